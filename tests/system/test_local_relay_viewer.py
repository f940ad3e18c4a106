"""Viewer sessions through velcast's local relay: a ground station dials the relay with the
two names of velcast's local leg swapped (velcast started with "-k,--insecure", so the relay
speaks plain ws://), and its viewers get the same session as through the remote server."""
import struct

import pytest

from signaling_server import RelayGroundStation
from streamer_peers import relay_path, wait_until
from viewer_rig import DEVICE, datagrams, read_record, record
from viewer_rig import rig, signaling, viewers  # noqa: F401 (fixtures)
from viewers import needs_chromium, needs_netns

pytestmark = needs_netns

KINDS = ["aiortc", pytest.param("chromium", marks=needs_chromium)]


@pytest.fixture
def relay_rig(rig):
    """velcast with its local leg registered on the relay, and a ground station beside it."""
    stations = []

    def make():
        r = rig(args=("-k",))
        r.velcast.wait_line("Open: " + relay_path(DEVICE, "GS" + DEVICE), level="info")
        station = RelayGroundStation(r.data["defaults"]["ws_local_port"], DEVICE)
        stations.append(station)
        r.velcast.wait_line("Open: " + station.path, level="info")
        return r, station
    yield make
    for station in stations:
        station.close()


@pytest.mark.parametrize("kind", KINDS)
def test_a_ground_station_viewer_gets_the_whole_session_through_the_relay(
        relay_rig, viewers, kind):
    r, station = relay_rig()
    viewer = viewers(kind)
    offer = r.connect(viewer, "gs-" + kind, signaling=station)
    assert offer["type"] == "offer" and list(offer) == ["id", "sdp", "type"]
    r.velcast.wait_line("Create local Peer Connection", level="debug")
    assert "Create remote Peer Connection" not in r.velcast.texts()
    assert r.server.received() == []  # nothing went to the remote server

    rc = struct.pack("<12H", *([1500] * 12))
    viewer.send("joystick", rc)
    viewer.send("joystick", "text")
    assert sorted(datagrams(r.rc, 2)) == sorted([rc, b"text"])
    r.send_telemetry(b"\xfd\x01telemetry")
    assert viewer.wait_messages("telemetry") == [b"\xfd\x01telemetry"]
    viewer.send("telemetry", b"up")
    assert datagrams(r.daemon, 1) == [b"up"]
    viewer.send("bitrate", '{"available": 2500, "incoming": 2400}')
    wait_until(lambda: read_record(r.record) == record(7, 2500, 2400), 10, what="record")

    r.wait_listed("gs-" + kind, "Waiting")
    viewer.close()
    r.wait_unlisted("gs-" + kind, timeout=15)


def test_the_local_leg_echoes_pings_and_ignores_binary(relay_rig):
    r, station = relay_rig()
    mark = len(r.velcast.texts())
    station.send_binary(b'{"id": "b", "type": "ping"}')
    start = station.mark()
    station.send_text('{"type": "ping", "id": "gs-ping", "n": 1}')
    reply = station.wait_text(lambda t: "gs-ping" in t, 10, start)
    assert reply == '{"id":"gs-ping","n":1,"type":"ping"}'
    assert station.received() == [reply]
    new = r.velcast.texts()[mark:]
    assert new.count("WebSocket: onMessage") == 1, new


def test_viewers_of_both_legs_are_served_side_by_side(relay_rig, viewers):
    r, station = relay_rig()
    local, remote = viewers("aiortc"), viewers("aiortc")
    r.connect(local, "same-id", signaling=station)
    r.connect(remote, "other-id")
    r.wait_listed("same-id")
    assert set(r.sessions()) == {"same-id", "other-id"}
    r.send_telemetry(b"fan-out")
    assert local.wait_messages("telemetry") == [b"fan-out"]
    assert remote.wait_messages("telemetry") == [b"fan-out"]
    local.send("joystick", b"L" * 20)
    remote.send("joystick", b"R" * 20)
    assert sorted(datagrams(r.rc, 2)) == [b"L" * 20, b"R" * 20]
    assert r.velcast.count("Create local Peer Connection") == 1
    assert r.velcast.count("Create remote Peer Connection") == 1


def test_a_killed_ground_station_viewer_is_removed(relay_rig, viewers):
    r, station = relay_rig()
    viewer = viewers("process")
    r.connect(viewer, "gs-killed", signaling=station)
    r.wait_listed("gs-killed")
    viewer.kill()
    r.wait_unlisted("gs-killed", timeout=45)  # consent freshness, RFC 7675
    assert "PeerConnection: onStateChange -> 'failed'" in r.velcast.texts("debug") or \
        "PeerConnection: onStateChange -> 'disconnected'" in r.velcast.texts("debug")
