"""The signalling messages and the remote leg against the running velcast, from the test
signalling server's side: what is ignored, warned about or dropped, the ping echo, requests
and answers (with aiortc viewers where a session must connect), the offer's text, the leg's
redialling and the masked token."""
import json
import re
import time

import pytest

from streamer_peers import wait_until
from viewer_rig import TOKEN, rig, signaling, viewers  # noqa: F401 (fixtures)
from viewers import needs_netns

pytestmark = needs_netns

FORMAT_ERROR = "Log message formatting error - message too long or invalid"


def compact(obj):
    """JSON as velcast writes it: no white space, keys in ascending order, UTF-8."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def since(r, mark, level=None):
    return r.velcast.texts(level)[mark:]


def ping_round_trip(server, ping_id):
    """Sends a ping and returns velcast's reply; proves the leg is handling messages."""
    start = server.mark()
    server.send_json({"id": ping_id, "type": "ping"})
    return server.wait_json(lambda o: o.get("id") == ping_id, 10, start, "pong " + ping_id)


def test_a_binary_message_is_ignored_without_a_log_line(rig, signaling):
    r = rig()
    mark = len(r.velcast.texts())
    signaling.send_binary(b'{"id": "bin", "type": "ping"}')
    signaling.send_binary(b"\x00\xff")
    assert ping_round_trip(signaling, "after-binary") == {"id": "after-binary", "type": "ping"}
    new = since(r, mark)
    assert new.count("WebSocket: onMessage") == 1, new  # the ping's, nothing for the binary
    assert '"bin"' not in r.velcast.program.stderr  # never parsed, so never dumped
    assert signaling.quiet(lambda t: '"bin"' in t, 0.5)


@pytest.mark.parametrize("text", [
    "[1, 2]", '"a string"', "5", "null", '{"id": "x"}', '{"type": "request"}', "{}",
    '{"ID": "x", "TYPE": "request"}'])
def test_a_message_without_id_or_type_is_warned_about_and_dropped(rig, signaling, text):
    r = rig()
    start = signaling.mark()
    signaling.send_text(text)
    r.velcast.wait_line("message missing 'id' or 'type'", level="warning")
    ping_round_trip(signaling, "next")
    assert [o for o in signaling.received_json(start) if "sdp" in o] == []
    assert "Create remote Peer Connection" not in r.velcast.texts()


@pytest.mark.parametrize("kind", ["PING", "Request", "offer", "", "pong"])
def test_message_types_are_case_sensitive_and_unknown_ones_warned(rig, signaling, kind):
    r = rig()
    start = signaling.mark()
    signaling.send_json({"id": "u", "type": kind})
    r.velcast.wait_line("Unknown message type: %s" % kind, level="warning")
    ping_round_trip(signaling, "next")
    assert [o.get("type") for o in signaling.received_json(start)] == ["ping"]


def test_a_ping_comes_back_compact_with_sorted_keys(rig, signaling):
    r = rig()
    start = signaling.mark()
    text = ('{ "type" : "ping",  "zeta": [1, 2.5, {"b": null, "a": true}],\n'
            '  "id": "p-1", "alpha": {"\u00e9t\u00e9": "\u2713", "a": -0} }')
    signaling.send_text(text)
    reply = signaling.wait_text(lambda t: '"p-1"' in t, 10, start)
    expected = '{"alpha":{"a":0,"\u00e9t\u00e9":"\u2713"},"id":"p-1","type":"ping",' \
               '"zeta":[1,2.5,{"a":true,"b":null}]}'
    assert reply == expected
    assert reply == compact(json.loads(text))
    r.velcast.wait_line("pong: " + expected, level="debug")


@pytest.mark.parametrize("text", [
    "not json", '{"id": "a", "type": "ping"} trailing', '{"id": "a", /* c */ "type": "ping"}',
    '{"id": "a", "type": "ping"', "", "[" * 100000])
def test_text_that_is_not_one_json_value_is_a_parse_error(rig, signaling, text):
    r = rig()
    start = signaling.mark()
    signaling.send_text(text)
    wait_until(lambda: any(t.startswith("WebSocket: JSON parse error: ")
                           for t in r.velcast.texts("error")), what="parse error line")
    ping_round_trip(signaling, "next")
    assert [o["id"] for o in signaling.received_json(start)] == ["next"]


@pytest.mark.parametrize("message", [
    {"id": 5, "type": "request"}, {"id": "a", "type": 7}, {"id": None, "type": "ping"},
    {"id": ["x"], "type": "request"}, {"id": "a", "type": "answer", "sdp": 5}])
def test_a_non_string_id_type_or_sdp_is_dropped_and_the_next_message_handled(
        rig, signaling, message):
    r = rig()
    errors = len(r.velcast.texts("error"))
    start = signaling.mark()
    signaling.send_json(message)
    wait_until(lambda: len(r.velcast.texts("error")) > errors, what="error line")
    assert "type must be string" in r.velcast.texts("error")[errors], r.velcast.texts("error")
    assert r.velcast.program.proc.poll() is None
    ping_round_trip(signaling, "next")
    assert [o["id"] for o in signaling.received_json(start)] == ["next"]
    assert "Create remote Peer Connection" not in r.velcast.texts()


def test_a_message_longer_than_the_log_buffer_is_handled_normally(rig, signaling):
    r = rig()
    big = "x" * 5000
    start = signaling.mark()
    signaling.send_json({"id": "big", "type": "ping", "pad": big})
    reply = signaling.wait_json(lambda o: o.get("id") == "big", 10, start)
    assert reply == {"id": "big", "pad": big, "type": "ping"}
    # The indented debug line (and the pong line) no longer fit: only they are replaced.
    r.velcast.wait_line(FORMAT_ERROR, 2)


def test_the_offer_has_its_keys_in_order_and_no_white_space(rig, signaling):
    r = rig()
    start = signaling.mark()
    signaling.send_json({"type": "request", "id": "ord\u00e9"})
    text = signaling.wait_text(lambda t: '"sdp"' in t, 15, start)
    offer = json.loads(text)
    assert list(offer) == ["id", "sdp", "type"]
    assert offer["id"] == "ord\u00e9" and offer["type"] == "offer"
    assert text == compact(offer)
    assert text.startswith('{"id":"ord\u00e9","sdp":"v=0\\r\\n')
    assert text.endswith('\\r\\n","type":"offer"}')
    assert "\r" not in text and "\n" not in text
    lines = offer["sdp"].split("\r\n")
    for needed in ("a=group:BUNDLE", "a=fingerprint:sha-256 ", "a=setup:actpass",
                   "a=ice-ufrag:", "a=ice-pwd:", "a=candidate:"):
        assert any(line.startswith(needed) for line in lines), (needed, lines)
    r.velcast.wait_line("Create remote Peer Connection", level="debug")


def test_two_requests_with_one_id_leave_one_session_the_second(rig, signaling, viewers):
    r = rig()
    first, second = viewers("aiortc"), viewers("aiortc")
    r.connect(first, "dup")
    first.send("joystick", b"first-before" + bytes(8))
    assert r.rc.receive()[0] == b"first-before" + bytes(8)
    r.connect(second, "dup")  # the second request erases the first session
    r.wait_listed("dup")
    assert r.sessions() == {"dup": "Waiting"}
    assert r.velcast.count("Create remote Peer Connection") == 2
    second.send("joystick", b"second" + bytes(14))
    assert r.rc.receive()[0] == b"second" + bytes(14)
    # The first session's peer connection was released and closed: its viewer sees its
    # channels close.
    wait_until(lambda: all(i["state"] == "closed" for i in first.channel_info().values()),
               what="the first viewer's channels closed")
    r.send_telemetry(b"only-second")
    assert second.wait_messages("telemetry") == [b"only-second"]
    time.sleep(0.5)
    assert first.messages("telemetry") == []


def test_an_answer_without_sdp_is_warned_about_and_changes_nothing(rig, signaling, viewers):
    r = rig()
    viewer = viewers("aiortc")
    offer = signaling.request("nosdp")
    signaling.send_json({"id": "nosdp", "type": "answer"})
    r.velcast.wait_line("message missing 'sdp' for answer", level="warning")
    signaling.answer("nosdp", viewer.answer(offer["sdp"]))  # the session still takes one
    viewer.wait_channels()


def test_an_answer_for_an_unknown_id_is_warned_about(rig, signaling, viewers):
    r = rig()
    viewer = viewers("aiortc")
    offer = signaling.request("known")
    sdp = viewer.answer(offer["sdp"])
    signaling.answer("unknown", sdp)
    r.velcast.wait_line("client id 'unknown' not found", level="warning")
    signaling.answer("known", sdp)
    viewer.wait_channels()


def test_an_answer_that_is_not_sdp_is_logged_and_dropped(rig, signaling, viewers):
    r = rig()
    viewer = viewers("aiortc")
    offer = signaling.request("garbled")
    errors = len(r.velcast.texts("error"))
    signaling.answer("garbled", "this is not SDP\r\n")
    wait_until(lambda: len(r.velcast.texts("error")) > errors, what="error line")
    r.wait_listed("garbled", "Waiting")  # the session stays and still takes a real answer
    signaling.answer("garbled", viewer.answer(offer["sdp"]))
    viewer.wait_channels()


def flip_fingerprint(sdp):
    """The answer with one byte of its certificate fingerprint changed."""
    def change(m):
        first = "%02X" % (int(m.group(2), 16) ^ 0x01)
        return m.group(1) + first + m.group(3)
    changed = re.sub(r"(a=fingerprint:sha-256 )([0-9A-Fa-f]{2})(:)", change, sdp, count=1)
    assert changed != sdp
    return changed


def test_an_answer_with_a_wrong_fingerprint_never_connects_and_its_session_goes(
        rig, signaling, viewers):
    r = rig()
    viewer = viewers("aiortc")
    offer = signaling.request("forged")
    signaling.answer("forged", flip_fingerprint(viewer.answer(offer["sdp"])))
    r.wait_unlisted("forged", timeout=30)
    states = [t for t in r.velcast.texts("debug") if t.startswith("PeerConnection: onStateChange")]
    assert "PeerConnection: onStateChange -> 'connected'" not in states, states
    assert "PeerConnection: onStateChange -> 'failed'" in states, states
    assert viewer.channel_info() == {}


def test_the_remote_leg_redials_about_once_a_second_while_its_server_is_down(rig, signaling):
    r = rig()
    accepted = signaling.connections
    signaling.stop()
    r.velcast.wait_line("WebSocket: onClosed", level="warning")
    before = r.velcast.count("Waiting for signaling to be connected...")
    time.sleep(5.0)
    attempts = r.velcast.count("Waiting for signaling to be connected...") - before
    assert 3 <= attempts <= 6, attempts  # one per second plus the refused connect
    signaling.start()
    signaling.wait_connected(5, count=accepted + 1)
    offer = signaling.request("after-restart")
    assert offer["type"] == "offer"
    remote = "URL is: '%s" % signaling.url()
    urls = [t for t in r.velcast.texts("info") if t.startswith(remote)]
    assert len(urls) >= attempts + 2 and len(set(urls)) == 1, urls


def test_the_token_is_masked_in_every_logged_url(rig, signaling):
    r = rig()
    wait_until(lambda: any(t.startswith("WebSocket: '") for t in r.velcast.texts("debug")),
               what="open status line")
    assert signaling.paths[-1] == "/connect?token=" + TOKEN  # dialled with the real token
    log = r.velcast.program.stderr
    assert TOKEN not in log
    prefix = "ws://%s:%d/connect?token=" % (signaling.host, signaling.port)
    shown = [t for t in r.velcast.texts() if prefix in t]
    assert any(t.startswith("URL is: '" + prefix) for t in shown), shown
    assert any(t.startswith("WebSocket: '" + prefix) and t.endswith("' is open")
               for t in shown), shown
    for text in shown:
        value = text.split(prefix, 1)[1].split("'", 1)[0]
        assert value and value != TOKEN, text
