"""The link daemon's session with the ground server, its start and its shutdown, end to end:
yovapp with a dummy modem, no flight controller (its UART path does not exist) and no CRSF
port; pymavlink with the daemon's dialect as the ground server; a systemctl stand-in that
records its calls.

The daemon's own frames are compared byte for byte with what pymavlink packs for the same
message and sequence number, and pymavlink must accept each one whole (checksums with the
fixed crc_extra values). Timing is checked loosely; everything else waits for log lines or
frames rather than sleeping."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
from datetime import datetime
from pathlib import Path

import pytest

from session_peers import (CAMERA_UNITS, FIRMWARE, IMEI, SessionRig, expected_frame, logged,
                           positions, signal_bit, signal_masks, wait_until)

HERE = Path(__file__).resolve().parent
THREADS = ["led_state", "connect", "udp_listener_server", "udp_listener_rc",
           "udp_listener_proxy", "udp_listener_local", "system"]
# pymavlink 2.4.49's frame of the first authentication request (sequence 0).
AUTH_SEQ0 = "fd0b00000001bf34cb00a145d21ca2440100040801d867"
SERVICE_CALLS = ["restart %s" % unit for unit in CAMERA_UNITS] + [
    "restart velcast.service", "stop camera-watchdog.service"]
EXIT_LINE = r"\[warning\] Exit with code: [^\n]*\((\d+)\)"


@pytest.fixture
def session(tmp_path, run, params):
    """session(**options) starts yovapp with a SessionServer (SessionRig)."""
    rigs = []

    def make(**options):
        rig = SessionRig(tmp_path, run, params, **options)
        rigs.append(rig)
        return rig
    yield make
    for rig in rigs:
        rig.close()
        assert not rig.server.errors, rig.server.errors


def with_button(path):
    def edit(data):
        data["board"]["bind_button"] = {"value_file": str(path)}
    return edit


def assert_consecutive(frames):
    seqs = [f.seq for f in frames]
    assert all((b - a) % 256 == 1 for a, b in zip(seqs, seqs[1:])), seqs


# --- start and authentication --------------------------------------------------------------

def test_auth_requests_go_out_once_a_second_and_the_socket_is_reopened_after_three(session):
    rig = session()
    auth = rig.server.wait_frames("BREVOX_YOV_AUTH_REQUEST", 5, timeout=20)
    assert auth[0].data.hex() == AUTH_SEQ0  # the process's first frame: sequence 0
    for i, frame in enumerate(auth):
        assert frame.data == expected_frame(i, "brevox_yov_auth_request_encode", IMEI, FIRMWARE)
        assert len(frame.data) == 23  # the payload trimmed to 11 bytes
    gaps = [b.time - a.time for a, b in zip(auth, auth[1:])]
    # Try 1 after the close follows try 3 after one pause, not two.
    assert all(0.6 < gap < 1.6 for gap in gaps), gaps
    senders = [frame.sender for frame in auth]
    assert senders[0] == senders[1] == senders[2]
    assert senders[3] != senders[2], "'mavlink_remote' was not opened again"
    assert senders[3] == senders[4]

    log = rig.log()
    assert re.findall(r"\[debug\] Try auth\.\.\. (\d) of 3", log)[:5] == ["1", "2", "3", "1", "2"]
    tries = [m.start() for m in re.finditer(r"Try auth\.\.\. \d of 3", log)]
    closing = positions(log, [logged("warning", "Closing 'mavlink_remote'...")])[0]
    assert tries[2] < closing < tries[3]
    reopened = re.search(logged("debug", "socket 'mavlink_remote' is opened"), log[closing:])
    assert reopened and closing + reopened.start() < tries[3]
    assert rig.count(logged("debug", "\t with imei: '%d', version: '%d'" % (IMEI, FIRMWARE))) >= 5
    start = [logged("info", "restarting cameras"), logged("info", "restarting streamer"),
             logged("info", "streamer restarted"), logged("debug", "BREV-VOX YOV started"),
             logged("info", "IMEI: '%d', FIRMWARE: '%d'" % (IMEI, FIRMWARE))] + [
        logged("debug", "socket '%s' created" % name)
        for name in ("mavlink_remote", "rc_override_proxy", "mavlink_proxy", "mavlink_local")] + [
        logged("info", "status: AUTH"), r"Try auth\.\.\. 1 of 3"]
    at = positions(log, start)
    assert at == sorted(at), "start-up lines out of order"
    assert rig.systemctl_calls() == SERVICE_CALLS
    # The units' manager runs with SIGINT and SIGTERM neither blocked nor ignored.
    exit_signals = signal_bit(signal.SIGINT) | signal_bit(signal.SIGTERM)
    for call, blocked, ignored in rig.systemctl_signal_masks():
        assert blocked & exit_signals == 0 and ignored & exit_signals == 0, call


def test_accepted_session_sends_both_heartbeats_every_500_ms_until_the_server_is_silent(session):
    rig = session()
    rig.server.accept_auth = 1  # then silence
    rig.wait_log(logged("info", "status: CONNECTED"))
    connected = time.monotonic()
    silent = rig.wait_log(logged("warning", "Server not response: 5 of 5"), timeout=40)
    noticed = time.monotonic()
    assert 5.0 < noticed - connected < 25.0  # five empty reads of one second and a pause each
    assert re.search(logged("info", "status: AUTH"), rig.log()[silent.end():])
    again = rig.server.wait_frames("BREVOX_YOV_AUTH_REQUEST", 2, timeout=10)[1]
    assert re.search(r"\[debug\] Try auth\.\.\. 1 of 3", rig.log()[silent.end():])
    time.sleep(1.5)

    frames = rig.server.frames()
    assert_consecutive(frames)
    assert frames[0].seq == 0
    session_frames = [f for f in frames if f.kind in ("BREVOX_HEARTBEAT", "HEARTBEAT")]
    assert all(f.time < again.time for f in session_frames), "heartbeats after leaving CONNECTED"
    kinds = [f.kind for f in session_frames]
    assert kinds == ["BREVOX_HEARTBEAT", "HEARTBEAT"] * (len(kinds) // 2)
    beats = session_frames[0::2]
    assert len(beats) >= 8
    for beat, heartbeat in zip(beats, session_frames[1::2]):
        assert len(beat.data) == 21 and len(heartbeat.data) == 21
        assert beat.data == expected_frame(beat.seq, "brevox_heartbeat_encode", beat.msg.time, 2)
        assert abs(beat.msg.time - beat.wall * 1000) < 1000
        m = heartbeat.msg
        assert heartbeat.data == expected_frame(heartbeat.seq, "heartbeat_encode", 18, 8,
                                                m.base_mode, 0, m.system_status, 3)
        first = session_frames[1].msg  # base_mode and system_status: fixed values
        assert (m.base_mode, m.system_status) == (first.base_mode, first.system_status)
        assert heartbeat.time - beat.time < 0.2  # the same pass
    gaps = sorted(b.time - a.time for a, b in zip(beats, beats[1:]))
    assert 0.4 < gaps[len(gaps) // 2] < 0.7, gaps
    assert gaps[0] > 0.3 and gaps[-1] < 1.5, gaps


STAMP = r"(?m)^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] \[yovapp\] "


def test_retry_response_sends_the_request_again_at_once_and_keeps_the_status(session):
    rig = session()
    rig.server.wait_frames("BREVOX_YOV_AUTH_REQUEST", 1)
    rig.server.respond(2)
    rig.wait_log(logged("debug", "\tresp_type: 2"), timeout=10)

    def one_more_than_the_tries():
        """The log once every request sent has arrived and there is one more than tries."""
        log = rig.log()
        sends = len(re.findall(logged("debug", "SendAuth msg..."), log))
        tries = len(re.findall(r"\[debug\] Try auth\.\.\. \d of 3", log))
        frames = len(rig.server.frames("BREVOX_YOV_AUTH_REQUEST"))
        return log if sends == frames == tries + 1 else None
    log = wait_until(one_more_than_the_tries, 5, what="a request besides the tries")
    for i, frame in enumerate(rig.server.frames("BREVOX_YOV_AUTH_REQUEST")):
        assert frame.data == expected_frame(i, "brevox_yov_auth_request_encode", IMEI, FIRMWARE)
    # At once: the listener may have held the response for its pause after an empty read,
    # but from the handler on, the request goes out without waiting for a try.
    handled = times(log, "\tresp_type: 2")[0]
    soon = [t for t in times(log, "SendAuth msg...") if 0 <= t - handled < 0.1]
    soon_tries = [t for t in times(log, "Try auth... ") if 0 <= t - handled < 0.1]
    assert len(soon) == len(soon_tries) + 1
    assert rig.count(logged("debug", "\tresp_type: 2")) == 1
    assert re.findall(r"\[info\] status: (\w+)", log) == ["AUTH"]


def times(log, start):
    """Time stamps (s) of the debug lines of `log` that begin with `start`."""
    pattern = STAMP + re.escape("[debug] " + start)
    return [datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            for m in re.finditer(pattern, log)]


def test_a_failed_button_read_is_logged_as_its_text(session, tmp_path):
    folder = tmp_path / "gpio%s%n"
    folder.mkdir()
    value = folder / "value"
    value.write_text("x%d")
    rig = session(edit=with_button(value))
    rig.server.accept_auth = -1
    rig.wait_log(logged("info", "status: CONNECTED"))
    error = logged("error", "GPIO value file '%s': unexpected content 'x%%d'" % value)
    wait_until(lambda: rig.count(error) >= 2, 10, what="button read errors")
    assert "BIND SEND" not in rig.log()


# --- the bind button -----------------------------------------------------------------------

def test_held_button_binds_from_the_sixth_pass_and_resets_the_parameters_on_the_121st(
        session, tmp_path):
    """About a minute: 121 passes of 500 ms with the button held."""
    value = tmp_path / "button"
    value.write_text("0\n")  # held from the first CONNECTED pass on
    rig = session(edit=with_button(value))
    server = rig.server
    server.accept_auth = 1
    server.accept_bind_after = 0.15  # back to CONNECTED before the next pass
    first = server.wait_frames("BREVOX_BIND", 1, timeout=20)[0]
    server.start_beating()
    assert len([f for f in server.frames("BREVOX_HEARTBEAT") if f.time < first.time]) == 6
    assert first.data == expected_frame(first.seq, "brevox_bind_encode", 0)
    assert len(first.data) == 13  # no server heartbeat yet: one zero byte
    at = positions(rig.log(), [logged("warning", "BIND SEND"), logged("info", "status: BIND")])
    assert at == sorted(at)

    reset = rig.wait_log(logged("warning", "RESET PARAMS"), timeout=120)
    rig.wait_log(logged("info", "status: RESET"))
    time.sleep(0.5)
    binds = server.frames("BREVOX_BIND")
    assert len(server.frames("BREVOX_HEARTBEAT")) == 121
    assert len(server.frames("HEARTBEAT")) == 121
    assert len(binds) == 116
    for bind in binds[1:]:
        assert bind.msg.time in server.beat_times
        assert bind.data == expected_frame(bind.seq, "brevox_bind_encode", bind.msg.time)
        assert len(bind.data) == 18  # a time of about 1.7e12 ms: six payload bytes
    assert_consecutive(server.frames())
    log = rig.log()
    assert rig.count(logged("warning", "BIND SEND")) == 116
    last_bind = log.rfind("BIND SEND")
    assert last_bind < reset.start() < log.index("status: RESET")

    saved = json.loads(rig.params_path.read_text())
    assert saved["board"]["bind_button"] == {"value_file": str(value)}
    for key in ("mavlink_uart", "led", "modem", "dummy_modem", "qmi_device"):
        assert saved["board"][key] == rig.params["board"][key], key
    assert saved["services"]["cameras"] == CAMERA_UNITS
    assert saved["serverUrl"] != rig.params["serverUrl"]
    assert saved["defaults"]["mavlink_remote_port"] == 14550
    assert saved["logLevel"] == 2

    # "system" sends and logs nothing more, also once an auth response makes it CONNECTED.
    counts = [len(server.frames(k)) for k in ("BREVOX_HEARTBEAT", "HEARTBEAT", "BREVOX_BIND")]
    server.respond(0)
    wait_until(lambda: re.search(logged("info", "status: CONNECTED"),
                                 rig.log()[reset.end():]), 5, what="CONNECTED after the reset")
    time.sleep(2.0)
    assert [len(server.frames(k)) for k in ("BREVOX_HEARTBEAT", "HEARTBEAT",
                                            "BREVOX_BIND")] == counts
    assert "Client not connected" not in rig.log()[reset.end():]
    rig.daemon.proc.send_signal(signal.SIGTERM)
    assert rig.daemon.wait(10) == 15
    assert rig.count(logged("debug", "thread 'system' stopped")) == 1


# --- signals and the shutdown --------------------------------------------------------------

def test_sigterm_while_connected_joins_every_thread_and_exits_with_15(session):
    rig = session()
    rig.server.accept_auth = -1
    rig.wait_log(logged("info", "status: CONNECTED"))
    rig.server.wait_frames("HEARTBEAT", 1)
    rig.daemon.proc.send_signal(signal.SIGTERM)
    assert rig.daemon.wait(10) == 15
    log = rig.log()
    assert re.findall(EXIT_LINE, log) == ["15"]
    exit_at = re.search(EXIT_LINE, log).start()
    terminated = positions(log, [logged("debug", "BREV-VOX YOV terminated")])[0]
    for name in THREADS:
        stopped = [m.start() for m in re.finditer(logged("debug", "thread '%s' stopped" % name),
                                                  log)]
        assert len(stopped) == 1, name
        assert exit_at < stopped[0] < terminated, name
    assert rig.count(logged("debug", "BREV-VOX YOV terminated")) == 1


def test_sigint_exits_with_2(session):
    rig = session()
    rig.server.wait_frames("BREVOX_YOV_AUTH_REQUEST", 1)
    rig.daemon.proc.send_signal(signal.SIGINT)
    assert rig.daemon.wait(10) == 2
    assert re.findall(EXIT_LINE, rig.log()) == ["2"]
    assert rig.count(logged("debug", "BREV-VOX YOV terminated")) == 1


def test_further_signals_during_the_shutdown_change_nothing(session, tmp_path):
    # The button's value file is a FIFO without a writer: the "system" thread waits in its
    # first read, so the shutdown cannot end until the test releases it.
    fifo = tmp_path / "button-fifo"
    os.mkfifo(fifo)
    rig = session(edit=with_button(fifo))
    rig.server.wait_frames("BREVOX_YOV_AUTH_REQUEST", 1)
    rig.daemon.proc.send_signal(signal.SIGTERM)
    rig.wait_log(EXIT_LINE)
    rig.wait_log(logged("debug", "thread 'connect' stopped"))
    assert rig.daemon.proc.poll() is None
    rig.daemon.proc.send_signal(signal.SIGINT)
    rig.daemon.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    assert rig.daemon.proc.poll() is None
    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # the waiting read has it open
    os.write(fd, b"1")
    os.close(fd)
    assert rig.daemon.wait(10) == 15
    assert re.findall(EXIT_LINE, rig.log()) == ["15"]


def test_sigsegv_logs_the_exit_line_and_exits_with_11(session):
    rig = session()
    rig.server.accept_auth = -1
    rig.wait_log(logged("info", "status: CONNECTED"))
    rig.daemon.proc.send_signal(signal.SIGSEGV)
    assert rig.daemon.wait(10) == 11
    assert re.findall(EXIT_LINE, rig.log()) == ["11"]


def test_sigterm_during_the_streamer_restart_ends_the_daemon_before_the_client_starts(
        session, tmp_path):
    mark = tmp_path / "slow-restart"
    rig = session(env={"SYSTEMCTL_SLOW_CALL": "restart velcast.service",
                       "SYSTEMCTL_SLOW_MARK": str(mark), "SYSTEMCTL_SLOW_SECONDS": "2"})
    wait_until(mark.exists, 10, what="the streamer restart")
    rig.daemon.proc.send_signal(signal.SIGTERM)
    assert rig.daemon.wait(15) == 15
    log = rig.log()
    assert re.findall(EXIT_LINE, log) == ["15"]
    assert "BREV-VOX YOV started" not in log  # the run flag was not set after the signal
    assert rig.systemctl_calls() == SERVICE_CALLS[:-1]  # no "stop" of the watchdog
    assert rig.server.frames() == []


@pytest.fixture(scope="session")
def hold_open(tmp_path_factory):
    """The LD_PRELOAD shim of hold_open.c, built."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the hold_open.c shim")
    library = tmp_path_factory.mktemp("shim") / "hold_open.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(HERE / "hold_open.c"),
                    "-ldl"], check=True)
    return library


def test_sigterm_while_the_parameters_load_exits_with_15_before_any_client(
        session, tmp_path, hold_open):
    # The parameter file's open is held until the test opens the gate: the signal arrives
    # while the daemon is inside Parameters::init.
    entered = tmp_path / "entered"
    gate = tmp_path / "gate"
    rig = session(env=lambda path: {"LD_PRELOAD": str(hold_open), "HOLD_OPEN_PATH": str(path),
                                    "HOLD_OPEN_ENTERED": str(entered),
                                    "HOLD_OPEN_GATE": str(gate),
                                    "ASAN_OPTIONS": "verify_asan_link_order=0"})
    wait_until(entered.exists, 10, what="the parameter file opened")
    masks = signal_masks(rig.daemon.proc.pid)
    for number in (signal.SIGINT, signal.SIGTERM):  # taken (caught, or blocked for sigwait)
        assert (masks["SigCgt"] | masks["SigBlk"]) & signal_bit(number), number
    rig.daemon.proc.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    assert rig.daemon.proc.poll() is None  # taken by the daemon, not by the default action
    gate.touch()
    assert rig.daemon.wait(10) == 15
    log = rig.log()
    assert re.findall(r"\[FALLBACK\] Exit with code: [^\n]*\((\d+)\)", log) == ["15"]
    for absent in ("restarting cameras", "BREV-VOX YOV started", "BREV-VOX YOV terminated"):
        assert absent not in log
    assert rig.systemctl_calls() == []
    assert rig.server.frames() == []


def test_an_unparsable_server_url_ends_the_daemon_with_15_after_the_restarts(session):
    # The exception comes from Start's URL parse. SystemCtl reports failures as -1 and
    # throws nothing, so the camera restart itself cannot end the daemon this way.
    rig = session(edit=lambda data: data.update(serverUrl="udp://127.0.0.1:99999"))
    assert rig.daemon.wait(15) == 15
    log = rig.log()
    assert len(re.findall(r"\[error\] Error: \S", log)) == 1
    order = [logged("info", "restarting cameras"), logged("info", "restarting streamer"),
             logged("info", "streamer restarted"), logged("debug", "BREV-VOX YOV started"),
             logged("debug", "thread 'led_state' started"), r"\[error\] Error: ", EXIT_LINE,
             logged("debug", "thread 'led_state' stopped"),
             logged("debug", "BREV-VOX YOV terminated")]
    at = positions(log, order)
    assert at == sorted(at), "lines out of order"
    assert re.findall(EXIT_LINE, log) == ["15"]
    assert "socket 'mavlink_remote' created" not in log
    assert re.findall(r"thread '(\w+)' started", log) == ["led_state"]
    assert rig.systemctl_calls() == SERVICE_CALLS


# --- the command line ----------------------------------------------------------------------

@pytest.mark.parametrize("verbose", [False, True])
def test_verbose_flag_logs_debug_lines_whatever_the_configured_level(session, verbose):
    rig = session(args=["-v"] if verbose else [], log_level=4)
    rig.server.wait_frames("BREVOX_YOV_AUTH_REQUEST", 2)
    log = rig.log()
    if verbose:
        assert re.search(logged("debug", "BREV-VOX YOV started"), log)
        assert re.search(logged("info", "status: AUTH"), log)
    else:
        assert re.search(r"\[error\] ", log)  # the missing flight-controller UART
        for level in ("debug", "info", "warning"):
            assert "[%s]" % level not in log


@pytest.mark.parametrize("args", [["-h"], ["--no-such-option"]])
def test_help_and_a_bad_option_touch_no_service(session, args):
    rig = session(args=args)
    code = rig.daemon.wait(10)
    if args == ["-h"]:
        assert code == 0 and rig.daemon.stdout.startswith("Allowed options")
    else:
        assert code != 0 and "--no-such-option" in rig.daemon.stderr
    time.sleep(0.2)
    assert rig.systemctl_calls() == []
    assert rig.server.frames() == []
