"""Viewer sessions against the running velcast, with real viewers (aiortc and headless
Chromium) reached through the remote signalling server: the three data channels, the RC
override and telemetry bridges behind them, the bitrate record, and the session's life in
the supervision log until the viewer closes or vanishes."""
import struct
import time

import pytest

from streamer_peers import wait_until
from viewer_rig import datagrams, read_record, record
from viewer_rig import rig, signaling, viewers  # noqa: F401 (fixtures)
from viewers import needs_chromium, needs_netns

pytestmark = needs_netns

KINDS = ["aiortc", pytest.param("chromium", marks=needs_chromium)]


@pytest.mark.parametrize("kind", KINDS)
def test_three_channels_open_unordered_without_retransmissions(rig, viewers, kind):
    r = rig()
    viewer = viewers(kind)
    r.connect(viewer, "viewer-" + kind)
    info = viewer.wait_channels()
    for label in ("joystick", "telemetry", "bitrate"):
        assert info[label]["ordered"] is False, info
        assert info[label]["maxRetransmits"] == 0, info
        assert info[label]["protocol"] == "", info
    assert len({info[label]["id"] for label in info}) == 3
    viewer.wait_state("connected")
    r.velcast.wait_line("PeerConnection: onStateChange -> 'connected'", level="debug")
    # The open line is the same for all three channels and does not name the label.
    r.velcast.wait_line("DataChannel: onOpen from 'viewer-%s'" % kind, 3, level="debug")
    r.wait_listed("viewer-" + kind, "Waiting")  # no video in the SDP: the session waits


@pytest.mark.parametrize("kind", KINDS)
def test_joystick_messages_arrive_unchanged_one_datagram_each(rig, viewers, kind):
    r = rig()
    viewer = viewers(kind)
    r.connect(viewer, "joy")
    rc_10 = struct.pack("<10H", *range(1000, 2000, 100))
    rc_18 = struct.pack("<18H", *([1500] * 18))
    # Empty messages become empty datagrams; 60000 bytes still fit one UDP datagram.
    sent = [rc_10, rc_18, b"\x00\x00\x00", b"\x7f", bytes(range(256)) * 4, b"",
            bytes(range(250)) * 240, "text joystick \u2713", "{\"throttle\": 1500}", ""]
    for message in sent:
        viewer.send("joystick", message)
    expected = [m if isinstance(m, bytes) else m.encode() for m in sent]
    got = datagrams(r.rc, len(expected))
    # An unordered channel may reorder; each message is one whole datagram, nothing more.
    assert sorted(got) == sorted(expected)
    assert r.rc.receive() is None
    assert not any("onMessage from 'joy'" in t for t in r.velcast.texts())  # not logged


@pytest.mark.parametrize("kind", KINDS)
def test_telemetry_reaches_the_viewer_and_its_replies_reach_the_daemon(rig, viewers, kind):
    r = rig()
    viewer = viewers(kind)
    r.connect(viewer, "tele")
    heartbeat = bytes.fromhex("fd09000000010100000000000000000603590304ab12")
    frames = [heartbeat, bytes(range(200)) + bytes(80), b"\x00"]
    r.send_telemetry(b"")  # an empty datagram goes to nobody
    for frame in frames:
        r.send_telemetry(frame)
    viewer.wait_messages("telemetry", len(frames))
    time.sleep(0.2)  # room for anything more to arrive
    got = viewer.messages("telemetry")
    assert sorted(got) == sorted(frames)
    assert all(isinstance(m, bytes) for m in got)

    replies = [b"\xfe\x06\x00\x01\x01\x00reply\x00", "a text reply"]
    for reply in replies:
        viewer.send("telemetry", reply)
    back = datagrams(r.daemon, len(replies))
    assert sorted(back) == sorted([replies[0], replies[1].encode()])
    # Telemetry messages are traced at debug level with their text.
    r.velcast.wait_line("DataChannel: onMessage from 'tele' -> a text reply", level="debug")


def test_telemetry_datagram_is_cut_at_280_bytes(rig, viewers):
    r = rig()
    viewer = viewers("aiortc")
    r.connect(viewer, "long")
    whole = bytes(range(256)) + bytes(24)  # 280 bytes: the largest MAVLink 2 frame
    r.send_telemetry(whole)
    r.send_telemetry(b"\x01" * 300)
    got = viewer.wait_messages("telemetry", 2)
    assert sorted(got) == sorted([whole, b"\x01" * 280])


def test_telemetry_goes_to_every_viewer_and_each_viewers_joystick_arrives(rig, viewers):
    r = rig()
    first, second = viewers("aiortc"), viewers("aiortc")
    r.connect(first, "first")
    r.connect(second, "second")
    r.send_telemetry(b"to-both")
    assert first.wait_messages("telemetry") == [b"to-both"]
    assert second.wait_messages("telemetry") == [b"to-both"]
    first.send("joystick", b"J1" * 10)
    second.send("joystick", b"J2" * 10)
    assert sorted(datagrams(r.rc, 2)) == [b"J1" * 10, b"J2" * 10]

    first.close()  # the other viewer goes on being served
    r.wait_unlisted("first", timeout=15)
    r.send_telemetry(b"after")
    assert second.wait_messages("telemetry", 2)[1] == b"after"
    assert r.sessions() == {"second": "Waiting"}


@pytest.mark.parametrize("kind", KINDS)
def test_bitrate_reports_reach_the_controller_and_change_the_record(rig, viewers, kind):
    r = rig()
    viewer = viewers(kind)
    r.connect(viewer, "rate")
    assert read_record(r.record) is None
    viewer.send("bitrate", '{"available": 1500, "incoming": 1400}')
    # First window: the target is the report's available; incoming 1400 is no congestion.
    wait_until(lambda: read_record(r.record) == record(7, 1500, 1400), 10,
               what="record 1500/1400")
    viewer.send("bitrate", '{"available": 1000, "incoming": 950, "extra": [1]}')
    wait_until(lambda: read_record(r.record) == record(7, 1000, 950), 10,
               what="record 1000/950 (decrease)")
    r.velcast.wait_line('DataChannel: onMessage from \'rate\' -> {"available": 1500, '
                        '"incoming": 1400}', level="debug")


def test_bitrate_values_are_converted_to_int(rig, viewers):
    r = rig()
    viewer = viewers("aiortc")
    r.connect(viewer, "conv")
    viewer.send("bitrate", '{"available": 1500.9, "incoming": true}')
    # 1500.9 -> 1500, true -> 1; incoming 1 means congestion: the controller's floor, 300.
    wait_until(lambda: read_record(r.record) == record(7, 300, 1), 10, what="record 300/1")


BAD_REPORTS = [
    ('{"available": 1500}', "json missing 'available' or 'incoming'"),
    ("[1500, 1400]", "json missing 'available' or 'incoming'"),
    ('"available incoming"', "json missing 'available' or 'incoming'"),
    ("not json", None),
    ('{"available": "1500", "incoming": 1400}', None),
    ('{"available": 1500, "incoming": 1400} trailing', None),
]


def test_bad_bitrate_reports_are_logged_and_never_reach_the_controller(rig, viewers):
    r = rig()
    viewer = viewers("aiortc")
    r.connect(viewer, "bad")
    before = len(r.velcast.texts("error"))
    for text, _ in BAD_REPORTS:
        viewer.send("bitrate", text)
    viewer.send("bitrate", b'{"available": 1500, "incoming": 1400}')  # binary: logged only
    wait_until(lambda: len(r.velcast.texts("error")) - before >= len(BAD_REPORTS), 10,
               what="an error line per bad report")
    errors = r.velcast.texts("error")[before:]
    missing = sum(1 for _, line in BAD_REPORTS if line)
    assert errors.count("json missing 'available' or 'incoming'") == missing, errors
    assert len(errors) == len(BAD_REPORTS), errors
    r.velcast.wait_line('DataChannel: onMessage from \'bad\' -> {"available": 1500, '
                        '"incoming": 1400}', level="debug")
    time.sleep(2.5)  # two controller windows: nothing may have reached it
    assert read_record(r.record) is None
    viewer.send("bitrate", '{"available": 800, "incoming": 800}')  # the channel still works
    wait_until(lambda: read_record(r.record) == record(7, 800, 800), 10, what="record 800")


@pytest.mark.parametrize("kind", KINDS)
def test_session_listed_then_removed_when_the_viewer_closes(rig, viewers, kind):
    r = rig()
    viewer = viewers(kind)
    r.connect(viewer, "closing")
    r.wait_listed("closing", "Waiting")
    viewer.close()
    r.wait_unlisted("closing", timeout=15)
    wait_until(lambda: any(t in r.velcast.texts("debug") for t in (
        "PeerConnection: onStateChange -> 'closed'",
        "PeerConnection: onStateChange -> 'disconnected'",
        "PeerConnection: onStateChange -> 'failed'")), what="end of the peer connection")
    # With no client left, a pass logs no "Clients" line.
    seen = len(r.passes())
    wait_until(lambda: len(r.passes()) > seen, 5, what="next supervision pass")
    assert r.passes()[-1] == {}


@pytest.mark.parametrize("kind", ["process", pytest.param("chromium", marks=needs_chromium)])
def test_session_removed_after_the_viewer_process_is_killed(rig, viewers, kind):
    r = rig()
    viewer = viewers(kind)
    r.connect(viewer, "killed")
    r.wait_listed("killed")
    killed_at = time.monotonic()
    viewer.kill()
    # Consent freshness (RFC 7675 section 5.1): no consent for 30 s at most ends the session.
    r.wait_unlisted("killed", timeout=45)
    took = time.monotonic() - killed_at
    ends = [t for t in r.velcast.texts("debug") if t in (
        "PeerConnection: onStateChange -> 'disconnected'",
        "PeerConnection: onStateChange -> 'failed'")]
    assert ends, "the session ended without a disconnected or failed report"
    print("session removed %.1f s after the kill" % took)
