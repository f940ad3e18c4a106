"""Peers of the link daemon's session tests.

- SessionServer: the ground server on the daemon's "mavlink_remote" port, which decides
  when to answer: it accepts a given number of authentication requests (or none, or all),
  can accept each BREVOX_BIND after a delay, and can send its own BREVOX_HEARTBEAT every
  500 ms. Every datagram is kept with its arrival time, its sender and the message that
  pymavlink (the daemon's dialect) decoded from it; a datagram that pymavlink does not take
  whole is recorded as an error.
- A systemctl stand-in, first on PATH, that records its arguments one call a line.
- SessionRig: a parameter file (dummy modem with IMEI, no flight controller, no CRSF), the
  server, the stand-in and yovapp started with them.
"""
import os
import re
import threading
import time
from pathlib import Path

from daemon_peers import Checker, GroundServer, dialect, wait_until

IMEI = 356938035643809  # 15 digits
FIRMWARE = 67588        # 1.8.4
CAMERA_UNITS = ["camera.service", "camera-ir.service"]


class Received:
    """One datagram at the ground server."""
    __slots__ = ("time", "wall", "data", "sender", "msg")

    def __init__(self, data, sender, msg):
        self.time, self.wall = time.monotonic(), time.time()
        self.data, self.sender, self.msg = data, sender, msg

    @property
    def kind(self):
        return self.msg.get_type()

    @property
    def seq(self):
        return self.data[4]


class SessionServer(GroundServer):
    """The ground server; answers as configured (see the module's text)."""

    def __init__(self, port):
        self.received = []
        self.errors = []
        self.accept_auth = 0          # requests still to accept; -1: every one
        self.accept_bind_after = None  # seconds after each BREVOX_BIND, or None
        self.beat_times = []          # `time` of every BREVOX_HEARTBEAT sent
        self._cond = threading.Condition()
        self._checker = Checker()
        self._beating = False
        super().__init__(port, session=False)

    def on_datagram(self, data, sender):
        try:
            msg = self._checker.decode(data)
        except AssertionError as e:
            self.errors.append(str(e))
            return
        with self._cond:
            self.received.append(Received(data, sender, msg))
            self._cond.notify_all()
        kind = msg.get_type()
        if kind == "BREVOX_YOV_AUTH_REQUEST" and self.accept_auth != 0:
            if self.accept_auth > 0:
                self.accept_auth -= 1
            self.respond(0)
        elif kind == "BREVOX_BIND" and self.accept_bind_after is not None:
            timer = threading.Timer(self.accept_bind_after, self.respond, (0,))
            timer.daemon = True
            timer.start()

    def respond(self, resp_type):
        """A BREVOX_YOV_AUTH_RESPONSE to the daemon."""
        self.send_message(self.mav.brevox_yov_auth_response_encode(resp_type))

    def start_beating(self):
        """From now on a BREVOX_HEARTBEAT with the wall-clock time every 500 ms."""
        if self._beating:
            return
        self._beating = True

        def beat():
            while self._beating and self.sock is not None:
                millis = int(time.time() * 1000)
                try:
                    self.send_message(self.mav.brevox_heartbeat_encode(millis, 1))
                    self.beat_times.append(millis)
                except (OSError, AttributeError):
                    pass
                time.sleep(0.5)
        threading.Thread(target=beat, daemon=True).start()

    def frames(self, kind=None):
        with self._cond:
            return [r for r in self.received if kind is None or r.kind == kind]

    def wait_frames(self, kind, count, timeout=15.0):
        """The first `count` frames of `kind` once they have arrived."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self.received if r.kind == kind]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d of %d %s frames within %.1f s" %
                                         (len(found), count, kind, timeout))
                self._cond.wait(left)

    def close(self):
        self._beating = False
        super().close()


def expected_frame(seq, encode, *args):
    """The daemon's frame of a message as pymavlink packs it (system 1, component 191)."""
    mav = dialect().MAVLink(None, srcSystem=1, srcComponent=191)
    mav.seq = seq
    return bytes(getattr(mav, encode)(*args).pack(mav))


STAND_IN = """#!/usr/bin/python3
# systemctl stand-in of the system tests: records its arguments, and the signals it was
# started with blocked or ignored (SigBlk, SigIgn of /proc/self/status).
import os, sys, time
args = " ".join(sys.argv[1:])
status = dict(line.split(":", 1) for line in open("/proc/self/status").read().splitlines())
with open(%(log)r, "a") as log:
    log.write(args + "\\n")
with open(%(log)r + ".signals", "a") as log:
    log.write("%%s|%%s|%%s\\n" %% (args, status["SigBlk"].strip(), status["SigIgn"].strip()))
if os.environ.get("SYSTEMCTL_SLOW_CALL") == args:
    open(os.environ["SYSTEMCTL_SLOW_MARK"], "w").close()
    time.sleep(float(os.environ["SYSTEMCTL_SLOW_SECONDS"]))
"""


def recording_systemctl(folder):
    """A systemctl stand-in first on PATH that appends its arguments to `log` (and, to
    `log`.signals, the masks of signals it was started with); returns (environment changes,
    log path). A call whose arguments equal $SYSTEMCTL_SLOW_CALL creates the file
    $SYSTEMCTL_SLOW_MARK and then takes $SYSTEMCTL_SLOW_SECONDS."""
    bin_dir = Path(folder) / "systemctl-bin"
    bin_dir.mkdir(exist_ok=True)
    log = Path(folder) / "systemctl.log"
    script = bin_dir / "systemctl"
    script.write_text(STAND_IN % {"log": str(log)})
    script.chmod(0o755)
    return {"PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin"))}, log


def logged(level, text):
    """Regular expression of one log line of the daemon's backend."""
    return r"\[%s\] %s" % (level, re.escape(text))


class SessionRig:
    """yovapp with a SessionServer and the systemctl stand-in. `edit` changes the parameter
    file further; `env` adds to the daemon's environment (a dict, or a function of the
    parameter file's path that gives one)."""

    def __init__(self, folder, run, params, edit=None, args=(), env=None, log_level=1):
        self.folder = Path(folder)
        (self.folder / "imei").write_text("%d\n" % IMEI)
        path_env, self.systemctl_log = recording_systemctl(self.folder)

        def change(data):
            data["logLevel"] = log_level
            data["board"]["modem"] = 1
            data["board"]["dummy_modem"] = str(self.folder / "imei")
            data["board"]["crsf_uart"] = ""
            data["services"]["cameras"] = list(CAMERA_UNITS)
            if edit:
                edit(data)

        self.params_path, self.params = params(change)
        self.server = SessionServer(self.params["defaults"]["mavlink_remote_port"])
        full_env = dict(path_env)
        full_env.update((env(self.params_path) if callable(env) else env) or {})
        self.daemon = run("yovapp", list(args), self.params_path, env=full_env)

    def log(self):
        return self.daemon.stderr

    def wait_log(self, pattern, timeout=15.0):
        return self.daemon.wait_for(pattern, timeout)

    def count(self, pattern):
        return len(re.findall(pattern, self.log()))

    def systemctl_calls(self):
        if not self.systemctl_log.exists():
            return []
        return self.systemctl_log.read_text().splitlines()

    def systemctl_signal_masks(self):
        """(arguments, blocked mask, ignored mask) of every systemctl call."""
        path = Path(str(self.systemctl_log) + ".signals")
        if not path.exists():
            return []
        return [(a, int(b, 16), int(i, 16)) for a, b, i in
                (line.split("|") for line in path.read_text().splitlines())]

    def close(self):
        self.server.close()


def positions(text, patterns):
    """Offsets of the first match of each pattern in `text` (fails on a missing one)."""
    found = []
    for pattern in patterns:
        m = re.search(pattern, text)
        assert m, "no %r in the log" % pattern
        found.append(m.start())
    return found


def signal_masks(pid):
    """{"SigPnd", "SigBlk", "SigIgn", "SigCgt": mask} of a running process."""
    masks = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("SigPnd", "SigBlk", "SigIgn", "SigCgt"):
                masks[key] = int(value.strip(), 16)
    return masks


def signal_bit(number):
    return 1 << (number - 1)


__all__ = ["IMEI", "FIRMWARE", "CAMERA_UNITS", "SessionServer", "SessionRig", "expected_frame",
           "logged", "positions", "recording_systemctl", "signal_bit", "signal_masks",
           "wait_until"]
