"""Harness of the system tests: parameter files with free ports and temporary paths, the
programs started and stopped with them, and their logs kept for the report."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("YOVAPP_BUILD", ROOT / "build"))
BIN = BUILD / "bin"
# The unpacked pymavlink: PYMAVLINK_DIR when set, else where scripts/setup unpacks it.
PYMAVLINK = Path(os.environ.get("PYMAVLINK_DIR") or
                 BUILD / "mavlink" / "pymavlink" / "usr" / "lib" / "python3" / "dist-packages")
if PYMAVLINK.is_dir() and str(PYMAVLINK) not in sys.path:
    sys.path.insert(0, str(PYMAVLINK))


def free_port(kind=socket.SOCK_DGRAM):
    """A port that is free for both UDP and TCP on 127.0.0.1 right now."""
    while True:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


def default_params(tmp_path):
    """A complete parameter file whose ports are free and whose paths lie under tmp_path."""
    return {
        "logLevel": 1,
        "logFile": "",
        "server": {
            "url": "ws://127.0.0.1:%d/" % free_port(socket.SOCK_STREAM),
            "token": "test-token-secret",
            "deviceName": "unit7",
            "stunServers": [],
            "turnServers": [],
        },
        "camera": {"settings": 7},
        "serverUrl": "udp://127.0.0.1",
        "mavBaud": 115200,
        "crsfBaud": 416666,
        "crsfMode": 0,
        "defaults": {
            "ws_local_port": free_port(socket.SOCK_STREAM),
            "mavlink_remote_port": free_port(),
            "mavlink_proxy_port": free_port(),
            "rc_override_proxy_port": free_port(),
            "mavlink_local_port": free_port(),
            "rtsp_sdp_file": str(tmp_path / "video.sdp"),
            "abr_file_lock": str(tmp_path / "bitrate"),
        },
        "bind": {"rc_override_proxy": "127.0.0.1", "mavlink_proxy": "127.0.0.1",
                 "mavlink_local": "127.0.0.1"},
        "board": {
            "mavlink_uart": str(tmp_path / "no-such-uart"),
            "crsf_uart": "",
            "led": str(tmp_path / "no-such-i2c") + ":0x62",
            "modem": 1,
            "dummy_modem": str(tmp_path / "imei"),
            "qmi_device": str(tmp_path / "no-such-cdc-wdm"),
        },
        "services": {"cameras": ["camera.service"], "4": "velcast.service",
                     "4096": "camera-watchdog.service"},
    }


class Program:
    """One run of velcast or yovapp, its output kept in files under the test's folder."""

    def __init__(self, name, args, params_path, workdir, env=None, preexec=None):
        self.name = name
        self.out_path = workdir / ("%s.%d.stdout" % (name, time.monotonic_ns()))
        self.err_path = self.out_path.with_suffix(".stderr")
        full_env = dict(os.environ)
        if params_path is not None:
            full_env["YOVAPP_PARAMS"] = str(params_path)
        full_env.update(env or {})
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([str(BIN / name)] + list(args), stdout=self._out,
                                     stderr=self._err, env=full_env, cwd=workdir,
                                     preexec_fn=preexec)

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout=10.0, stream="stderr"):
        """Waits until the output matches the regular expression; returns the match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            text = self.stderr if stream == "stderr" else self.stdout
            m = regex.search(text)
            if m:
                return m
            if time.monotonic() > deadline:
                raise AssertionError("%s: no %r within %.1f s" % (self.name, pattern, timeout))
            if self.proc.poll() is not None and not regex.search(
                    self.stderr if stream == "stderr" else self.stdout):
                raise AssertionError("%s exited with %s before %r" %
                                     (self.name, self.proc.returncode, pattern))
            time.sleep(0.05)

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()
        return self.proc.returncode


@pytest.fixture
def params(tmp_path):
    """A factory: params(**changes) writes a parameter file and returns (path, dict)."""
    def make(edit=None, text=None):
        data = default_params(tmp_path)
        if edit:
            edit(data)
        path = tmp_path / ("params.%d.json" % time.monotonic_ns())
        path.write_text(text if text is not None else json.dumps(data, indent=2))
        return path, data
    return make


@pytest.fixture
def run(request, tmp_path):
    """A factory: run(name, args, params_path) starts a program; all are stopped at the end and
    their output is attached to the report."""
    started = []

    def start(name, args=(), params_path=None, env=None, preexec=None):
        program = Program(name, args, params_path, tmp_path, env, preexec)
        started.append(program)
        return program

    yield start
    for program in started:
        program.stop()
        for stream in ("stdout", "stderr"):
            text = getattr(program, stream)
            if text:
                request.node.add_report_section("call", "%s %s" % (program.name, stream),
                                                text[-20000:])
