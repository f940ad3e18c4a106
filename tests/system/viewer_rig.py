"""velcast between a test signalling server and UDP peers on its bridge ports, for the viewer
tests and benchmarks.

Fixtures (import them into the test module: `from viewer_rig import signaling, rig, viewers`):
- `signaling`: a SignalingServer (signaling_server.py), closed after the test.
- `rig`: a factory, rig(args=("-k",), edit=None) -> Rig: velcast started on a parameter file
  whose "server" names the signalling server (with TOKEN), whose log level is debug, and whose
  bridge ports are free; it waits until velcast's remote leg has connected. The Rig has
    .velcast      streamer_peers.Velcast (texts(), count(), wait_line(), program.proc.pid)
    .server       the signalling server
    .rc           a UdpPeer bound on the RC-override port: .rc.receive() -> (bytes, address)
    .daemon       a UdpPeer that plays the link daemon towards the telemetry proxy:
                  rig.send_telemetry(bytes), then .daemon.receive() for the viewers' replies
    .record       the path of the bitrate record file
    .connect(viewer, client_id, signaling=None) -> the offer: request, answer, channels open
    .sessions()   {id: state} of the newest supervision pass of the log
    .wait_listed(id, state=None), .wait_unlisted(id)
- helpers: record(camera, available, incoming) -> the 9 record bytes, read_record(path),
  datagrams(udp_peer, count) -> the bytes of `count` datagrams.
- `viewers`: a factory, viewers(kind) with kind "aiortc", "process" or "chromium", closed after
  the test.
"""
import struct
import time

import pytest

from signaling_server import SignalingServer
from streamer_peers import UdpPeer, Velcast, wait_until
from viewers import AiortcViewer, AiortcViewerProcess, ChromiumViewer

TOKEN = "tok-3f9a-secret"
DEVICE = "unit7"


def record(camera, available, incoming):
    """The bitrate record: the camera-settings byte, then two little-endian int32."""
    return struct.pack("<Bii", camera, available, incoming)


def read_record(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def datagrams(peer, count, timeout=10.0):
    """`count` datagrams received by the UdpPeer, as bytes."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        item = peer.receive()
        if item is not None:
            got.append(item[0])
    return got


def supervision_passes(texts):
    """The supervision passes in velcast's log texts, oldest first, each {id: state}.

    A pass is an optional "Clients: N" line and its "\\t id: 'state'" lines, closed by the
    "Queue size: N" line."""
    passes, current = [], {}
    for text in texts:
        if text.startswith("Clients: "):
            current = {}
        elif text.startswith("\t ") and text.endswith("'") and ": '" in text:
            client_id, state = text[2:-1].rsplit(": '", 1)
            current[client_id] = state
        elif text.startswith("Queue size: "):
            passes.append(current)
            current = {}
    return passes


class Rig:
    def __init__(self, run, params, server, args=("-k",), edit=None):
        self.server = server
        self.rc = UdpPeer()
        self.daemon = UdpPeer()
        rc_port = self.rc.port

        def configure(data):
            data["logLevel"] = 1
            data["server"]["url"] = server.url(TOKEN)
            data["server"]["token"] = TOKEN
            data["server"]["deviceName"] = DEVICE
            data["defaults"]["rc_override_proxy_port"] = rc_port
            if edit:
                edit(data)

        self.velcast = Velcast(run, params, args=args, edit=configure)
        self.data = self.velcast.data
        self.record = self.data["defaults"]["abr_file_lock"]
        self.telemetry_port = self.data["defaults"]["mavlink_proxy_port"]
        self.connected_path = server.wait_connected(15)

    @property
    def pid(self):
        return self.velcast.program.proc.pid

    def send_telemetry(self, data):
        self.daemon.send_to(self.telemetry_port, data)

    def connect(self, viewer, client_id, signaling=None, timeout=20.0):
        """One whole session set-up; returns velcast's offer."""
        signaling = signaling or self.server
        offer = signaling.request(client_id, timeout)
        signaling.answer(client_id, viewer.answer(offer["sdp"]))
        viewer.wait_channels(timeout=timeout)
        return offer

    def passes(self):
        return supervision_passes(self.velcast.texts())

    def sessions(self):
        passes = self.passes()
        return passes[-1] if passes else {}

    def wait_listed(self, client_id, state=None, timeout=10.0):
        """Waits for a supervision pass, later than now, that lists the id (in that state)."""
        seen = len(self.passes())

        def listed():
            later = self.passes()[seen:]
            return any(client_id in p and (state is None or p[client_id] == state)
                       for p in later)
        wait_until(listed, timeout, what="supervision pass listing %r" % client_id)

    def wait_unlisted(self, client_id, timeout=10.0):
        """Waits for a supervision pass, later than now, that no longer lists the id."""
        seen = len(self.passes())
        wait_until(lambda: any(client_id not in p for p in self.passes()[seen:]), timeout,
                   what="supervision pass without %r" % client_id)

    def close(self):
        self.rc.close()
        self.daemon.close()


@pytest.fixture
def signaling():
    with SignalingServer() as server:
        yield server


@pytest.fixture
def rig(run, params, signaling):
    made = []

    def make(args=("-k",), edit=None, server=None):
        made.append(Rig(run, params, server or signaling, args, edit))
        return made[-1]
    yield make
    for r in made:
        r.close()


VIEWER_KINDS = {"aiortc": AiortcViewer, "process": AiortcViewerProcess,
                "chromium": ChromiumViewer}


@pytest.fixture
def viewers():
    made = []

    def make(kind="aiortc", **kwargs):
        made.append(VIEWER_KINDS[kind](**kwargs))
        return made[-1]
    yield make
    for viewer in reversed(made):
        try:
            viewer.close()
        except Exception:  # a viewer the test already ended or killed
            pass
