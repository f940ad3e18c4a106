#!/usr/bin/python3
"""Idle cost of the link daemon: yovapp CONNECTED to a test ground server (which accepts the
authentication and sends BREVOX_HEARTBEAT every 500 ms), with no flight-controller traffic
(its UART path does not exist) and no CRSF port. Prints the resident memory (VmRSS and
VmHWM from /proc/<pid>/status) and the CPU time (utime + stime of /proc/<pid>/stat) used
over the measuring window.

    YOVAPP_BUILD=build PYMAVLINK_DIR=... bench/daemon_idle.py [--seconds 30]

All traffic is on 127.0.0.1 with free ports; the parameter file and logs go to a temporary
folder that is removed afterwards.
"""
import argparse
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

import conftest  # noqa: E402  (free ports, parameter file, Program)
from session_peers import IMEI, SessionServer, logged, recording_systemctl  # noqa: E402


def cpu_seconds(pid):
    """utime + stime of the process, in seconds."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)
    return ticks / os.sysconf("SC_CLK_TCK")


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="measuring window")
    options = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="yovapp-idle-"))
    server = program = None
    try:
        (folder / "imei").write_text("%d\n" % IMEI)
        env, _ = recording_systemctl(folder)
        data = conftest.default_params(folder)
        data["logLevel"] = 2  # as on a unit: no debug lines
        data["board"]["dummy_modem"] = str(folder / "imei")
        params = folder / "params.json"
        params.write_text(json.dumps(data))
        server = SessionServer(data["defaults"]["mavlink_remote_port"])
        server.accept_auth = -1
        program = conftest.Program("yovapp", [], params, folder, env)
        program.wait_for(logged("info", "status: CONNECTED"), timeout=30)
        server.start_beating()
        time.sleep(3.0)  # settle: first passes, sockets open, serial retries under way
        pid = program.proc.pid
        start_cpu, start = cpu_seconds(pid), time.monotonic()
        time.sleep(options.seconds)
        used, elapsed = cpu_seconds(pid) - start_cpu, time.monotonic() - start
        rss, hwm = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
        threads = len(os.listdir("/proc/%d/task" % pid))
        still_connected = not re.search(r"status: AUTH", program.stderr.split(
            "status: CONNECTED", 1)[1])
        beats = len(server.frames("BREVOX_HEARTBEAT"))
        print("yovapp idle, CONNECTED, no flight-controller traffic")
        print("  window        %.1f s" % elapsed)
        print("  CPU time      %.3f s (utime+stime) = %.3f %% of one core" %
              (used, 100.0 * used / elapsed))
        print("  VmRSS         %d KiB" % rss)
        print("  VmHWM         %d KiB" % hwm)
        print("  threads       %d" % threads)
        print("  heartbeats    %d BREVOX_HEARTBEAT at the server; stayed CONNECTED: %s" %
              (beats, still_connected))
        return 0 if still_connected else 1
    finally:
        if program is not None:
            program.stop(signal.SIGTERM)
        if server is not None:
            server.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
