"""Peers of the link daemon yovapp, for the system tests and the benchmarks.

- PtyPair: two pseudo-terminals joined by socat; the daemon opens `device`, the test
  `peer_path`. Killing socat makes the device go away; start() again brings it back under
  the same path.
- FlightController and CrsfPort: the test's ends of the MAVLink and CRSF serial ports, each
  with a reader thread that keeps every byte (and, for CRSF, every frame with its arrival
  time).
- GroundServer, ProxyPeer, LocalPeer: UDP peers on the daemon's "mavlink_remote",
  "mavlink_proxy" and "mavlink_local" sockets, each with a receive thread and a large
  receive buffer; every datagram is kept with its arrival time. The ground server can play
  the session (answer authentication requests, send BREVOX_HEARTBEAT every 500 ms).
- RcSender: raw RC datagrams to the daemon's "rc_override_proxy" port.
- LinkRig: a parameter file, the peers and yovapp started among them.

MAVLink is packed and checked with pymavlink and the daemon's dialect (brevox_dialect.py).
"""
import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
if os.environ.get("PYMAVLINK_DIR") and os.environ["PYMAVLINK_DIR"] not in sys.path:
    sys.path.insert(0, os.environ["PYMAVLINK_DIR"])

import brevox_dialect  # noqa: E402
from polling import wait_until  # noqa: F401 (also used by importers)

DAEMON_SYSTEM = 1
DAEMON_COMPONENT = 191
FC_SYSTEM = 1
FC_COMPONENT = 1
IMEI = 490154203237518
RECEIVE_BUFFER = 64 * 1024 * 1024


def dialect():
    """The pymavlink module of the daemon's dialect (common set plus the custom messages)."""
    return brevox_dialect.load()


# --- MAVLink frames -----------------------------------------------------------------------

def frame_header(frame):
    """(version, length, seq, sysid, compid, msgid, signed) of a raw MAVLink frame."""
    if frame[0] == 0xFE:
        return 1, frame[1], frame[2], frame[3], frame[4], frame[5], False
    msgid = frame[7] | frame[8] << 8 | frame[9] << 16
    return 2, frame[1], frame[4], frame[5], frame[6], msgid, bool(frame[2] & 1)


def is_daemon_frame(frame):
    """True for frames from the daemon's own identity (its messages, converted CRSF)."""
    _, _, _, sysid, compid, _, _ = frame_header(frame)
    return (sysid, compid) == (DAEMON_SYSTEM, DAEMON_COMPONENT)


def mavlink_v2_untrimmed(msg, mav, key=None, link_id=0, timestamp=0, extra=b""):
    """MAVLink 2 frame of `msg` with its payload's trailing zero bytes left in, as a sender
    that does not trim writes it (checksum over the full payload); signed with `key`, the
    link id and the timestamp when a key is given; `extra` bytes after the payload stand
    for extension fields of a newer dialect."""
    module = dialect()
    payload = msg.pack(mav, force_mavlink1=True)[6:-2] + bytes(extra)  # untrimmed
    msgid = msg.get_msgId()
    flags = 1 if key is not None else 0
    header = struct.pack("<BBBBBBBHB", 0xFD, len(payload), flags, 0, mav.seq, mav.srcSystem,
                         mav.srcComponent, msgid & 0xFFFF, msgid >> 16)
    crc = module.x25crc(header[1:] + payload)
    crc.accumulate(struct.pack("B", module.mavlink_map[msgid].crc_extra))
    frame = header + payload + struct.pack("<H", crc.crc)
    if key is None:
        return frame
    frame += struct.pack("<BQ", link_id, timestamp)[:7]
    return frame + hashlib.sha256(key + frame).digest()[:6]


class Checker:
    """Decodes received frames with pymavlink and insists that each is accepted whole;
    with `key`, signatures are verified too."""

    def __init__(self, key=None):
        module = dialect()
        self.mav = module.MAVLink(None)
        self.mav.robust_parsing = True
        self.signed = module.MAVLink(None)
        self.signed.robust_parsing = True
        if key is not None:
            self.signed.signing.secret_key = key

    def decode(self, frame):
        """The one message that `frame` holds; fails unless pymavlink takes all of it."""
        signed = frame[0] == 0xFD and frame[2] & 1
        parser = self.signed if signed and self.signed.signing.secret_key else self.mav
        msgs = parser.parse_buffer(bytes(frame)) or []
        assert len(msgs) == 1, "frame %s gave %r" % (bytes(frame).hex(), msgs)
        msg = msgs[0]
        assert msg.get_type() != "BAD_DATA", "pymavlink refused %s: %s" % (
            bytes(frame).hex(), getattr(msg, "reason", ""))
        assert bytes(msg.get_msgbuf()) == bytes(frame)
        if signed and parser is self.signed:
            assert msg._signed, "signature of %s not accepted" % bytes(frame).hex()
        return msg

    def decode_stream(self, data):
        """All messages of a byte stream; fails on any byte that is not part of a frame."""
        msgs = self.mav.parse_buffer(bytes(data)) or []
        for msg in msgs:
            assert msg.get_type() != "BAD_DATA", "bad data in stream: %s (%s)" % (
                bytes(msg.get_msgbuf()).hex(), getattr(msg, "reason", ""))
        assert b"".join(bytes(m.get_msgbuf()) for m in msgs) == bytes(data)
        return msgs


def split_frames(data):
    """Raw frames of a stream of well-formed MAVLink frames (no checking)."""
    frames, at = [], 0
    while at < len(data):
        if data[at] == 0xFE:
            size = data[at + 1] + 8
        else:
            size = data[at + 1] + 12 + (13 if data[at + 2] & 1 else 0)
        frames.append(bytes(data[at:at + size]))
        at += size
    return frames


# --- CRSF ---------------------------------------------------------------------------------

def crsf_crc8(data):
    """CRC-8/DVB-S2: polynomial 0xD5, initial value 0."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0xD5) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def crsf_frame(address, frame_type, payload):
    body = bytes([frame_type]) + bytes(payload)
    return bytes([address, len(body) + 1]) + body + bytes([crsf_crc8(body)])


def crsf_unpack_channels(payload):
    """16 channels of 11 bits, channel 1 in the lowest bits of the first byte."""
    bits = int.from_bytes(bytes(payload[:22]), "little")
    return [(bits >> (11 * i)) & 0x7FF for i in range(16)]


def crsf_us_to_ticks(us):
    return min(max(992 + (us - 1500) * 8 // 5, 0), 2047)


class CrsfStream:
    """Finds CRSF frames in a byte stream: an address byte, a size of 2..62, a good CRC."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        frames = []
        while len(self.buffer) >= 2:
            size = self.buffer[1]
            if not 2 <= size <= 62:
                del self.buffer[0]
                continue
            if len(self.buffer) < size + 2:
                break
            frame = bytes(self.buffer[:size + 2])
            if crsf_crc8(frame[2:-1]) != frame[-1]:
                del self.buffer[0]
                continue
            frames.append(frame)
            del self.buffer[:size + 2]
        return frames


# --- serial ports -------------------------------------------------------------------------

class PtyPair:
    """Two pseudo-terminals joined by socat, under fixed link paths."""

    def __init__(self, folder, name):
        self.device = Path(folder) / name
        self.peer_path = Path(folder) / (name + "-peer")
        self.log_path = Path(folder) / ("socat-%s.log" % name)
        self.proc = None

    def start(self, timeout=10.0):
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["socat", "-d", "-d", "pty,raw,echo=0,link=%s" % self.device,
             "pty,raw,echo=0,link=%s" % self.peer_path],
            stdout=subprocess.DEVNULL, stderr=self._log)
        wait_until(lambda: self.device.exists() and self.peer_path.exists(), timeout,
                   what="socat's pseudo-terminals %s" % self.device)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self._log.close()
        self.proc = None
        wait_until(lambda: not self.device.is_symlink(), 5.0, what="socat's links removed")


class SerialPeer:
    """The test's end of a serial port: a reader thread keeps every chunk read."""

    def __init__(self, path):
        self.fd = os.open(str(path), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.lock = threading.Lock()
        self.data = bytearray()
        self.closed = False
        self._stop = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self._stop:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                if not ready:
                    continue
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            now = time.monotonic()
            with self.lock:
                self.data += chunk
                self.on_chunk(now, chunk)
        self.closed = True

    def on_chunk(self, now, chunk):
        """Called under the lock for every chunk read."""

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            written = os.write(self.fd, view)
            view = view[written:]

    def received(self):
        with self.lock:
            return bytes(self.data)

    def clear(self):
        with self.lock:
            self.data.clear()
            self.on_clear()

    def on_clear(self):
        """Called under the lock by clear()."""

    def close(self):
        self._stop = True
        self.thread.join(5)
        try:
            os.close(self.fd)
        except OSError:
            pass


class FlightController(SerialPeer):
    """pymavlink as the flight controller: packs frames, writes them, keeps what it reads,
    also frame by frame with the arrival times (`timed_frames`)."""

    def __init__(self, path):
        self.timed_frames = []  # (monotonic time, frame bytes)
        self._pending = bytearray()
        super().__init__(path)
        module = dialect()
        self.mav = module.MAVLink(None, srcSystem=FC_SYSTEM, srcComponent=FC_COMPONENT)

    def on_chunk(self, now, chunk):
        self._pending += chunk
        while len(self._pending) >= 3:
            if self._pending[0] not in (0xFE, 0xFD):
                del self._pending[0]  # not a frame: messages() reports such bytes
                continue
            if self._pending[0] == 0xFE:
                size = self._pending[1] + 8
            else:
                size = self._pending[1] + 12 + (13 if self._pending[2] & 1 else 0)
            if len(self._pending) < size:
                break
            self.timed_frames.append((now, bytes(self._pending[:size])))
            del self._pending[:size]

    def on_clear(self):
        self.timed_frames = []
        self._pending = bytearray()

    def messages(self):
        """Every message read so far; fails on bytes that are not whole valid frames."""
        return Checker().decode_stream(self.received())


class CrsfPort(SerialPeer):
    """The test's end of the CRSF port: every frame read, with its arrival time."""

    def __init__(self, path):
        self.stream = CrsfStream()
        self.frames = []  # (monotonic time, frame bytes)
        super().__init__(path)

    def on_chunk(self, now, chunk):
        for frame in self.stream.feed(chunk):
            self.frames.append((now, frame))

    def on_clear(self):
        self.frames = []

    def snapshot(self):
        with self.lock:
            return list(self.frames)


# --- UDP peers ----------------------------------------------------------------------------

def udp_socket(bind=("127.0.0.1", 0)):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:  # SO_RCVBUFFORCE passes rmem_max as root
        sock.setsockopt(socket.SOL_SOCKET, 33, RECEIVE_BUFFER)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    sock.bind(bind)
    sock.settimeout(0.1)
    return sock


class UdpPeer:
    """A UDP peer of the daemon with a receive thread; datagrams are kept with their
    arrival times; send() goes to `target`, else to the last sender."""

    def __init__(self, name, bind=("127.0.0.1", 0), target=None):
        self.name = name
        self.bind = bind
        self.target = target
        self.lock = threading.Lock()
        self.datagrams = []  # (monotonic time, bytes)
        self.last_sender = None
        self.sock = None
        self.thread = None
        self.start()

    def start(self):
        self.sock = udp_socket(self.bind)
        # What the kernel granted (it reports twice the size asked for).
        self.receive_buffer = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) // 2
        self._stop = False
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        sock = self.sock
        while not self._stop:
            try:
                data, sender = sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                if self._stop:
                    break
                continue  # an ICMP error reported on this socket
            now = time.monotonic()
            with self.lock:
                self.last_sender = sender
                self.datagrams.append((now, data))
            self.on_datagram(data, sender)

    def on_datagram(self, data, sender):
        """Called on the receive thread for every datagram."""

    def stop(self):
        """Closes the socket (the port is free again; start() binds it anew)."""
        self._stop = True
        if self.thread is not None:
            self.thread.join(5)
        if self.sock is not None:
            self.sock.close()
        self.sock = None

    def send(self, data):
        target = self.target or self.last_sender
        assert target is not None, "%s: nobody to send to yet" % self.name
        self.sock.sendto(bytes(data), target)

    def all(self):
        with self.lock:
            return [data for _, data in self.datagrams]

    def timed(self):
        """(arrival time, datagram) of everything received."""
        with self.lock:
            return list(self.datagrams)

    def fc_frames(self):
        """The datagrams that are not the daemon's own messages."""
        return [d for d in self.all() if not is_daemon_frame(d)]

    def count(self):
        with self.lock:
            return len(self.datagrams)

    def clear(self):
        with self.lock:
            self.datagrams = []


class GroundServer(UdpPeer):
    """The ground server on 127.0.0.1:`port`. With `session`, it accepts every
    authentication request (BREVOX_YOV_AUTH_RESPONSE 0) and sends BREVOX_HEARTBEAT every
    500 ms once it knows the daemon, so the daemon stays CONNECTED."""

    def __init__(self, port, session=True):
        module = dialect()
        self.mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
        self.session = session
        self.auth_requests = 0
        self._closed = False
        # The receive and heartbeat threads both send; re-entrant, since a subclass may hold it
        # around its own send_message.
        self._send_lock = threading.RLock()
        self._parser = module.MAVLink(None)
        self._parser.robust_parsing = True
        super().__init__("ground server", bind=("127.0.0.1", port))
        self._beat = threading.Thread(target=self._heartbeats, daemon=True)
        self._beat.start()

    def on_datagram(self, data, sender):
        if not self.session or not is_daemon_frame(data):
            return
        for msg in self._parser.parse_buffer(data) or []:
            if msg.get_type() == "BREVOX_YOV_AUTH_REQUEST":
                self.auth_requests += 1
                self.send_message(self.mav.brevox_yov_auth_response_encode(0))

    def _heartbeats(self):
        while not self._closed:
            time.sleep(0.5)
            if self.session and not self._stop and self.last_sender is not None:
                try:
                    self.send_message(self.mav.brevox_heartbeat_encode(
                        int(time.time() * 1000), 1))
                except OSError:
                    pass  # the socket closed under us (stop())

    def send_message(self, msg):
        """Sends `msg` to the daemon (the last sender); nothing while stopped."""
        with self._send_lock:
            sock = self.sock
            if sock is None:
                return
            frame = msg.pack(self.mav)
            self.mav.seq = (self.mav.seq + 1) % 256
            sock.sendto(frame, self.last_sender)

    def own_messages(self):
        """The daemon's own messages, decoded."""
        checker = Checker()
        return [checker.decode(d) for d in self.all() if is_daemon_frame(d)]

    def close(self):
        self._closed = True
        self.stop()


class ProxyPeer(UdpPeer):
    """The streamer's MAVLink proxy port: a server on 127.0.0.1:`port` that answers the
    last sender (the daemon's "mavlink_proxy" socket)."""

    def __init__(self, port):
        super().__init__("proxy", bind=("127.0.0.1", port))


class LocalPeer(UdpPeer):
    """A local MAVLink peer: a client of the daemon's "mavlink_local" port."""

    def __init__(self, port):
        super().__init__("local peer", target=("127.0.0.1", port))


class RcSender:
    """Raw RC datagrams to the daemon's RC-override port."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.target = ("127.0.0.1", port)

    def send_raw(self, data):
        self.sock.sendto(bytes(data), self.target)

    def send(self, channels):
        self.send_raw(struct.pack("<%dH" % len(channels), *channels))

    def close(self):
        self.sock.close()


# --- the rig ------------------------------------------------------------------------------

_ports_taken = set()


def quiet_port():
    """A port that is free for UDP and TCP right now, below the ephemeral range, so that no
    socket bound to port 0 (ours, the daemon's UDP clients, other tests') can take it before
    the daemon binds it. Each pytest-xdist worker draws from a slice of its own, so that two
    workers never pick the same port."""
    import random
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    base = max(1024, low - 12000)
    workers = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:] or 0) % workers
    span = (low - base) // workers
    first = base + worker * span
    while True:
        port = random.randrange(first, first + span)
        if port in _ports_taken:
            continue
        try:
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("0.0.0.0", port))
        except OSError:
            continue
        _ports_taken.add(port)
        return port


def daemon_env(folder):
    """Environment for yovapp: a systemctl on PATH that does nothing."""
    bin_dir = Path(folder) / "fake-bin"
    bin_dir.mkdir(exist_ok=True)
    systemctl = bin_dir / "systemctl"
    systemctl.write_text("#!/bin/sh\nexit 0\n")
    systemctl.chmod(0o755)
    return {"PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin"))}


class LinkRig:
    """yovapp with its flight controller on a pseudo-terminal (and optionally a CRSF port),
    the ground server, the proxy port, a local peer and an RC sender.

    `params` and `run` are the harness's fixtures (conftest.py); `edit` changes the
    parameter file further. Without `proxy` the proxy port is left to another program
    (velcast) and `self.proxy` is None."""

    def __init__(self, folder, run, params, crsf=False, session=True, proxy=True,
                 log_level=1, mav_baud=921600, edit=None):
        self.folder = Path(folder)
        (self.folder / "imei").write_text("%d\n" % IMEI)
        self.fc_port = PtyPair(self.folder, "fc")
        self.fc_port.start()
        self.crsf_port = None
        if crsf:
            self.crsf_port = PtyPair(self.folder, "crsf")
            self.crsf_port.start()

        def change(data):
            data["logLevel"] = log_level
            data["mavBaud"] = mav_baud
            data["crsfBaud"] = 416666
            data["board"]["mavlink_uart"] = str(self.fc_port.device)
            data["board"]["crsf_uart"] = str(self.crsf_port.device) if crsf else ""
            data["board"]["modem"] = 1
            data["board"]["dummy_modem"] = str(self.folder / "imei")
            for key in ("mavlink_remote_port", "mavlink_proxy_port", "rc_override_proxy_port",
                        "mavlink_local_port"):
                data["defaults"][key] = quiet_port()
            if edit:
                edit(data)

        self.params_path, self.params = params(change)
        ports = self.params["defaults"]
        self.ground = GroundServer(ports["mavlink_remote_port"], session=session)
        self.proxy = ProxyPeer(ports["mavlink_proxy_port"]) if proxy else None
        self.local = LocalPeer(ports["mavlink_local_port"])
        self.rc = RcSender(ports["rc_override_proxy_port"])
        self.fc = FlightController(self.fc_port.peer_path)
        self.crsf = CrsfPort(self.crsf_port.peer_path) if crsf else None
        self.daemon = run("yovapp", [], self.params_path, env=daemon_env(self.folder))

    def peers(self):
        return [p for p in (self.ground, self.proxy, self.local) if p is not None]

    def probe(self):
        """A HEARTBEAT frame of the FC, for the set-up; not part of any test's traffic."""
        module = dialect()
        return self.fc.mav.heartbeat_encode(module.MAV_TYPE_QUADROTOR,
                                             module.MAV_AUTOPILOT_ARDUPILOTMEGA, 0, 0,
                                             module.MAV_STATE_STANDBY).pack(self.fc.mav)

    def wait_ready(self, timeout=30.0, ground=True):
        """Waits until every path works: the local peer reaches the FC (so the daemon knows
        it), FC frames reach the three peers; then clears everything received. A failure
        names the daemon's error lines."""
        try:
            self._wait_ready(timeout, ground)
        except AssertionError as failure:
            errors = [line for line in self.daemon.stderr.splitlines()
                      if "] [error] " in line and "Read error" not in line]
            raise AssertionError("%s; the daemon's errors: %s" % (failure, errors[-8:]))

    def _wait_ready(self, timeout, ground):
        if ground:
            wait_until(lambda: any(is_daemon_frame(d) for d in self.ground.all()), timeout,
                       what="daemon message at the ground server")
        module = dialect()
        local_mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
        hello = local_mav.heartbeat_encode(module.MAV_TYPE_GCS, module.MAV_AUTOPILOT_INVALID,
                                           0, 0, module.MAV_STATE_ACTIVE).pack(local_mav)

        def local_reaches_fc():
            self.local.send(hello)
            return hello in self.fc.received()
        wait_until(local_reaches_fc, timeout, interval=0.2, what="local peer -> FC")

        probe = self.probe()
        targets = [p for p in self.peers() if ground or p is not self.ground]

        def probes_arrive():
            self.fc.write(probe)
            return all(probe in p.all() for p in targets)
        wait_until(probes_arrive, timeout, interval=0.2, what="FC -> every UDP peer")
        self.settle()

    def settle(self, quiet=0.3):
        """Waits until nothing from the FC side is in flight, then clears what was received."""
        time.sleep(quiet)
        for peer in self.peers():
            peer.clear()
        self.fc.clear()
        if self.crsf:
            self.crsf.clear()

    def close(self):
        self.rc.close()
        for peer in (self.fc, self.crsf):
            if peer:
                peer.close()
        self.ground.close()
        if self.proxy:
            self.proxy.stop()
        self.local.stop()
        for port in (self.fc_port, self.crsf_port):
            if port:
                port.stop()


class StandaloneRig:
    """A LinkRig outside pytest (the benchmarks): a temporary folder, the harness's parameter
    file and program runner; `with StandaloneRig(**options) as rig:` stops everything and
    removes the folder afterwards."""

    def __init__(self, **options):
        import tempfile
        import conftest
        self._conftest = conftest
        self.folder = Path(tempfile.mkdtemp(prefix="yovapp-bench-"))
        self.programs = []
        self.options = options

    def _params(self, edit=None):
        data = self._conftest.default_params(self.folder)
        if edit:
            edit(data)
        path = self.folder / "params.json"
        path.write_text(json.dumps(data, indent=2))
        return path, data

    def _run(self, name, args=(), params_path=None, env=None):
        program = self._conftest.Program(name, args, params_path, self.folder, env)
        self.programs.append(program)
        return program

    def __enter__(self):
        self.rig = LinkRig(self.folder, self._run, self._params, **self.options)
        return self.rig

    def __exit__(self, kind, value, trace):
        import shutil
        try:
            self.rig.close()
        finally:
            for program in self.programs:
                program.stop()
            if kind is None:
                shutil.rmtree(self.folder, ignore_errors=True)
            else:
                print("logs kept in %s" % self.folder, file=sys.stderr)
        return False
