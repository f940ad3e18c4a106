"""The link daemon's routing, end to end: yovapp with pymavlink as flight controller on a
pseudo-terminal, the ground server, the streamer's proxy port and a local peer on UDP, raw
RC datagrams, and a CRSF port on a second pseudo-terminal.

Frames are forwarded exactly as they were received, so every check compares bytes; the
receiving pymavlink must also accept every frame (checksums, and signatures with the key)."""
import datetime
import re
import struct
import threading
import time

import pytest

from signaling_server import SignalingServer
from viewer_rig import Rig as ViewerRig
from viewers import AiortcViewer, needs_netns

from daemon_peers import (FC_COMPONENT, FC_SYSTEM, IMEI, Checker, CrsfPort, FlightController,
                          LinkRig, crsf_frame, crsf_unpack_channels, crsf_us_to_ticks,
                          dialect, frame_header, is_daemon_frame, mavlink_v2_untrimmed,
                          wait_until)

KEY = bytes(range(1, 33))  # the flight controller's signing key
HEARTBEAT_C8 = bytes.fromhex("C8040B00C8ED")


@pytest.fixture
def rig(tmp_path, run, params):
    """rig(**options) starts yovapp among its peers (LinkRig); all are closed at the end."""
    rigs = []

    def make(**options):
        made = LinkRig(tmp_path, run, params, **options)
        rigs.append(made)
        return made
    yield make
    for made in rigs:
        made.close()


# --- frames -------------------------------------------------------------------------------

def signing_mav(system, component, link_id=3, timestamp=1_000_000):
    module = dialect()
    mav = module.MAVLink(None, srcSystem=system, srcComponent=component)
    mav.signing.secret_key = KEY
    mav.signing.sign_outgoing = True
    mav.signing.link_id = link_id
    mav.signing.timestamp = timestamp
    return mav


def sample_frames(system, component, round_=0):
    """One of each kind of frame a sender may write: MAVLink 1; MAVLink 2 trimmed by
    pymavlink, with an all-zero payload, with its trailing zero bytes left in (by hand);
    signed MAVLink 2 (pymavlink's signing, and by hand untrimmed); the longest frame; one
    longer than this dialect's message."""
    module = dialect()
    mav = module.MAVLink(None, srcSystem=system, srcComponent=component)
    signed = signing_mav(system, component, timestamp=1_000_000 + 100 * round_)
    frames = []

    def add(msg, **how):
        mav.seq = signed.seq = (len(frames) + 40 * round_) % 256
        if how.get("v1"):
            frames.append(msg.pack(mav, force_mavlink1=True))
        elif how.get("untrimmed"):
            frames.append(mavlink_v2_untrimmed(msg, mav, key=how.get("key"), link_id=5,
                                               timestamp=2_000_000 + 100 * round_ +
                                               len(frames), extra=how.get("extra", b"")))
        elif how.get("signed"):
            frames.append(msg.pack(signed))
        else:
            frames.append(msg.pack(mav))

    add(mav.heartbeat_encode(2, 3, 81, 7, 4), v1=True)
    add(mav.attitude_encode(1000 + round_, 0.1, -0.2, 0.3, 0.0, 0.0, 0.0), v1=True)
    add(mav.gps_raw_int_encode(123456789, 3, 473977418, 85455939, 500000, 120, 150, 342, 9000,
                               9))
    add(mav.system_time_encode(0, 0))  # all-zero payload: pymavlink keeps 1 byte
    add(mav.attitude_encode(2000 + round_, 0.5, 0.25, -1.0, 0.0, 0.0, 0.0), untrimmed=True)
    add(mav.system_time_encode(0, 0), untrimmed=True)
    add(mav.heartbeat_encode(2, 3, 81, 7, 4), signed=True)
    add(mav.attitude_encode(3000 + round_, 1.5, 0.0, 0.0, 0.0, 0.0, 0.0), signed=True)
    add(mav.attitude_encode(4000 + round_, 0.0, 0.75, 0.0, 0.0, 0.0, 0.0), untrimmed=True,
        key=KEY)
    add(mav.file_transfer_protocol_encode(1, 2, 3, [(7 * i + round_) % 255 + 1
                                                     for i in range(251)]), signed=True)
    # Extension fields this dialect does not know yet (a newer flight controller).
    add(mav.attitude_encode(5000 + round_, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0), untrimmed=True,
        extra=b"\x01\x02\x00")
    return frames


NOISE = b"\xfd\x05garbage\x00"  # a stray magic byte and bytes that are no frame


def assert_same_frames(received, expected, who, key=KEY):
    checker = Checker(key)
    assert len(received) == len(expected), "%s: %d frames, %d sent" % (
        who, len(received), len(expected))
    for i, (got, sent) in enumerate(zip(received, expected)):
        assert got == sent, "%s: frame %d differs:\n got  %s\n sent %s" % (
            who, i, got.hex(), sent.hex())
        checker.decode(got)


def wait_for_frames(peer, count, timeout=20.0, fc_only=True):
    frames = peer.fc_frames if fc_only else peer.all
    wait_until(lambda: len(frames()) >= count, timeout,
               what="%d frames at the %s (have %d)" % (count, peer.name, len(frames())))
    time.sleep(0.3)  # anything more would be a duplicate
    return frames()


# --- flight controller to the UDP side ----------------------------------------------------

def test_every_flight_controller_frame_reaches_the_three_peers_once_in_order_as_written(rig):
    link = rig()
    link.wait_ready()
    expected = []
    for round_ in range(3):
        frames = sample_frames(FC_SYSTEM, FC_COMPONENT, round_)
        link.fc.write(NOISE.join(frames) + NOISE)
        expected += frames
    for peer in link.peers():
        assert_same_frames(wait_for_frames(peer, len(expected)), expected, peer.name)
    kinds = {(frame_header(f)[0], frame_header(f)[6]) for f in expected}
    assert kinds == {(1, False), (2, False), (2, True)}
    assert max(len(f) for f in expected) == 279


class FrameWriter:
    """Writes a distinct FC frame every `period` s on a thread of its own."""

    def __init__(self, fc, period=0.02):
        self.fc = fc
        self.period = period
        self.sent = []
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        mav = self.fc.mav
        i = 0
        while not self._stop.is_set():
            mav.seq = i % 256
            frame = mav.attitude_encode(i, 0.01 * (i % 100), 0.0, 0.0, 0.0, 0.0, 0.0).pack(mav)
            self.fc.write(frame)
            self.sent.append(frame)
            i += 1
            time.sleep(self.period)

    def stop(self):
        self._stop.set()
        self.thread.join(5)
        return list(self.sent)


def test_proxy_and_local_get_every_frame_while_the_ground_server_is_away(rig):
    link = rig()
    link.wait_ready()
    link.daemon.wait_for(r"status: CONNECTED")
    link.ground.stop()
    log_start = len(link.daemon.stderr)
    writer = FrameWriter(link.fc)
    try:
        # Silent for 5 passes: AUTH; after three tries the daemon reopens "mavlink_remote".
        wait_until(lambda: re.search(r"Closing 'mavlink_remote'\.\.\.",
                                     link.daemon.stderr[log_start:]), 40.0,
                   what="'mavlink_remote' closed during auth retries")
        time.sleep(1.5)  # the reopened socket, still without a ground server
        link.ground.start()
        wait_until(lambda: link.ground.fc_frames(), 20.0, what="FC frames at the new server")
        time.sleep(0.5)
    finally:
        sent = writer.stop()
    assert len(sent) > 300
    for peer in (link.proxy, link.local):
        assert_same_frames(wait_for_frames(peer, len(sent)), sent, peer.name)
    # The ground server gets, once it is back, an unbroken tail of what was written.
    back = link.ground.fc_frames()
    start = sent.index(back[0])
    assert back == sent[start:start + len(back)]
    assert len(back) >= len(sent) - start - 2


# --- the UDP side to the flight controller ------------------------------------------------

def test_messages_from_each_socket_reach_the_flight_controller_as_sent(rig):
    link = rig()
    link.wait_ready()
    for number, peer in enumerate(link.peers()):
        frames = sample_frames(255, 190 + number, number)
        for frame in frames:
            peer.send(frame)
        total = sum(len(f) for f in frames)
        wait_until(lambda: len(link.fc.received()) >= total, 10.0,
                   what="frames of the %s at the FC" % peer.name)
        time.sleep(0.3)
        assert link.fc.received() == b"".join(frames), peer.name
        Checker().decode_stream(link.fc.received())
        link.fc.clear()


def test_messages_from_every_source_at_once_reach_the_flight_controller_whole(rig):
    link = rig()
    link.wait_ready()
    module = dialect()
    sources = link.peers()
    sent = {}
    for number, peer in enumerate(sources):  # each listener awake, reading
        sentinel(peer, link.fc, 10 + number)
    link.fc.clear()

    def send_all(number, peer):
        mav = module.MAVLink(None, srcSystem=200 + number, srcComponent=1)
        frames = []
        for i in range(200):
            mav.seq = i % 256
            frames.append(mav.attitude_encode(i, 0.1 * number, 0.0, 0.0, 0.0, 0.0,
                                              0.0).pack(mav))
        sent[200 + number] = frames
        for frame in frames:
            peer.send(frame)
    threads = [threading.Thread(target=send_all, args=(n, p)) for n, p in enumerate(sources)]
    threads.append(threading.Thread(target=lambda: [link.rc.send([1500 + i] * 10) or
                                                    time.sleep(0.002) for i in range(100)]))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wait_until(lambda: len(link.fc.messages()) >= 700, 20.0, what="all frames at the FC")
    time.sleep(0.3)
    msgs = link.fc.messages()  # whole frames only: nothing interleaved
    assert len(msgs) == 700
    for system, frames in sent.items():
        assert [bytes(m.get_msgbuf()) for m in msgs if m.get_srcSystem() == system] == frames
    rc = [m.chan1_raw for m in msgs if m.get_type() == "RC_CHANNELS_OVERRIDE"]
    assert rc == [1500 + i for i in range(100)]


def own(link, types):
    return [m for m in link.ground.own_messages() if m.get_type() in types]


def sentinel(peer, fc, number):
    """Sends a HEARTBEAT from `peer` and waits until the FC has it: everything `peer` sent
    before has been handled by then."""
    module = dialect()
    mav = module.MAVLink(None, srcSystem=250, srcComponent=number)
    frame = mav.heartbeat_encode(6, 8, 0, 0, 4).pack(mav)
    peer.send(frame)
    wait_until(lambda: frame in fc.received(), 10.0, what="sentinel from %s" % peer.name)
    return frame


@pytest.mark.parametrize("source", ["ground", "proxy", "local"])
def test_parameter_requests_for_the_daemon_are_answered_towards_the_ground_server(rig, source):
    link = rig()
    link.wait_ready()
    peer = getattr(link, source)
    module = dialect()
    mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
    answers = ("PARAM_VALUE", "STATUSTEXT")

    peer.send(mav.param_request_list_encode(1, 191).pack(mav))
    wait_until(lambda: len(own(link, answers)) >= 3, 10.0, what="answers to the list")
    peer.send(mav.param_request_read_encode(1, 191, b"", 1).pack(mav))
    peer.send(mav.param_request_read_encode(0, 191, b"YOV_CAM_TYPE", -1).pack(mav))
    wait_until(lambda: len(own(link, answers)) >= 5, 10.0, what="answers to the reads")
    only = sentinel(peer, link.fc, 1)
    time.sleep(0.3)
    got = own(link, answers)
    assert [(m.get_type(), getattr(m, "param_id", None), getattr(m, "param_index", None))
            for m in got] == [("PARAM_VALUE", "YOV_CAM_TYPE", 0), ("STATUSTEXT", None, None),
                              ("STATUSTEXT", None, None), ("PARAM_VALUE", "YOV_DOMAIN", 1),
                              ("PARAM_VALUE", "YOV_CAM_TYPE", 65535)]
    assert got[1].text == "BREV-VOX YOV: IMEI %d" % IMEI
    assert got[2].text == "BREV-VOX YOV: Connected to udp://127.0.0.1"
    for m in got:
        assert (m.get_srcSystem(), m.get_srcComponent()) == (1, 191)
        if m.get_type() == "PARAM_VALUE":
            assert (m.param_value, m.param_count, m.param_type) == (0.0, 0, 1)
        else:
            assert m.severity == 6
    assert link.fc.received() == only  # none of the requests reached the FC
    if source != "ground":
        assert peer.all() == []  # and no answer went back to the asking socket

    # Requests for another component are the flight controller's.
    link.fc.clear()
    others = [mav.param_request_list_encode(1, 1).pack(mav),
              mav.param_request_read_encode(1, 1, b"RATE_RLL_P", -1).pack(mav),
              mav.param_request_read_encode(1, 0, b"", 3).pack(mav)]
    for frame in others:
        peer.send(frame)
    only = sentinel(peer, link.fc, 2)
    assert link.fc.received() == b"".join(others) + only
    assert len(own(link, answers)) == 5


def session_messages(mav):
    return [mav.brevox_yov_auth_response_encode(0).pack(mav),
            mav.brevox_heartbeat_encode(int(time.time() * 1000), 1).pack(mav),
            mav.brevox_gs_hp_encode(7).pack(mav)]


def test_session_messages_act_only_from_the_ground_server(rig):
    link = rig(session=False)  # the ground server answers nothing: the daemon stays in AUTH
    link.wait_ready()
    module = dialect()
    mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
    for number, peer in enumerate((link.proxy, link.local)):
        for frame in session_messages(mav):
            peer.send(frame)
        only = sentinel(peer, link.fc, number)
        assert link.fc.received() == only, peer.name
        link.fc.clear()
    log = link.daemon.stderr
    assert "MavlinkHandler msg id: 52021" in log  # handled, then dropped
    for text in ("status: CONNECTED", "HP from GS recv", "BREVOX_HEARTBEAT: ",
                 "BREVOX_YOV_AUTH_RESPONSE: "):
        assert text not in log

    # From the ground server they act (resent while the daemon reopens its socket).
    def acted():
        for frame in session_messages(mav):
            link.ground.send(frame)
        log = link.daemon.stderr
        return all(text in log for text in ("status: CONNECTED", "HP from GS recv",
                                            "BREVOX_HEARTBEAT: ", "\tresp_type: 0"))
    wait_until(acted, 20.0, interval=0.5, what="session messages acted on")
    only = sentinel(link.ground, link.fc, 3)
    assert link.fc.received() == only


# --- raw RC -------------------------------------------------------------------------------

def rc_overrides(link):
    return [m for m in link.fc.messages() if m.get_type() == "RC_CHANNELS_OVERRIDE"]


def channels_of(msg):
    return [getattr(msg, "chan%d_raw" % n) for n in range(1, 19)]


def test_raw_rc_datagrams_become_rc_overrides_on_a_sequence_of_their_own(rig):
    link = rig()
    link.wait_ready()
    module = dialect()
    mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
    sent = []
    for i in range(5):
        channels = [1000 + 100 * n + i for n in range(10)]
        link.rc.send(channels)
        sent.append(channels + [0] * 8)
        wait_until(lambda: len(rc_overrides(link)) == i + 1, 10.0, what="override %d" % i)
        # The daemon's own messages in between take sequence numbers of their own.
        link.local.send(mav.param_request_list_encode(1, 191).pack(mav))
        wait_until(lambda: len(own(link, ("STATUSTEXT",))) >= 2 * (i + 1), 10.0,
                   what="answer %d" % i)
    eighteen = [1100 + n for n in range(18)]
    link.rc.send(eighteen)
    link.rc.send_raw(struct.pack("<18H", *eighteen[::-1]) + b"\x07")  # odd last byte ignored
    sent += [eighteen, eighteen[::-1]]
    wait_until(lambda: len(rc_overrides(link)) == 7, 10.0, what="18-channel overrides")

    link.rc.send_raw(bytes(19))
    link.rc.send_raw(b"\x01")
    link.daemon.wait_for(r"\[warning\] Unexpected raw channels size 19 < 20")
    link.daemon.wait_for(r"\[warning\] Unexpected raw channels size 1 < 20")
    last = [1500] * 10
    link.rc.send(last)
    sent.append(last + [0] * 8)
    wait_until(lambda: len(rc_overrides(link)) == 8, 10.0, what="override after short ones")
    time.sleep(0.3)

    msgs = link.fc.messages()
    assert [m.get_type() for m in msgs] == ["RC_CHANNELS_OVERRIDE"] * 8  # nothing else
    assert [channels_of(m) for m in msgs] == sent
    first = msgs[0].get_seq()
    assert [m.get_seq() for m in msgs] == [(first + i) % 256 for i in range(8)]
    for m in msgs:
        assert (m.get_srcSystem(), m.get_srcComponent()) == (255, 190)
        assert (m.target_system, m.target_component) == (1, 1)
        assert m.get_msgbuf()[0] == 0xFD and not m.get_msgbuf()[2] & 1
    own_seqs = [m.get_seq() for m in link.ground.own_messages()]
    assert len(own_seqs) > 10  # they went on meanwhile, on their own counter


# --- CRSF ---------------------------------------------------------------------------------

def channel_frames(frames):
    return [(t, f) for t, f in frames if f[2] == 0x16]


def test_the_crsf_port_gets_heartbeats_until_rc_arrives(rig):
    link = rig(crsf=True)
    link.wait_ready()
    time.sleep(0.5)
    frames = link.crsf.snapshot()
    assert len(frames) >= 50  # one every pass of about 2 ms
    assert {f for _, f in frames} == {HEARTBEAT_C8}


def rc_datagram(i):
    """18 channels: channel 1 counts, channel 5 releases (0), channel 12 releases (65534),
    the others fixed; channels 17 and 18 have no place in a CRSF frame."""
    channels = [1000 + i] + [1100 + 50 * n for n in range(1, 18)]
    channels[4] = 0
    channels[11] = 65534
    return channels


def expected_ticks(channels):
    ticks = []
    for n, us in enumerate(channels[:16], start=1):
        special = us in (0, 65535) or (n > 8 and us == 65534)
        ticks.append(992 if special else crsf_us_to_ticks(us))
    return ticks


def test_crsf_channel_frames_are_paced_and_the_newest_wins(rig):
    link = rig(crsf=True)
    link.wait_ready()
    count = 400
    start = time.monotonic()
    for i in range(count):  # one push every 2 ms or so
        link.rc.send(rc_datagram(i))
        time.sleep(0.002)
    last_push = time.monotonic()
    wait_until(lambda: any(f == HEARTBEAT_C8 and t > last_push
                           for t, f in link.crsf.snapshot()), 5.0, what="heartbeats again")
    time.sleep(0.3)
    frames = link.crsf.snapshot()

    paced = channel_frames(frames)
    first_channel = frames.index(paced[0])
    assert all(f == HEARTBEAT_C8 for _, f in frames[:first_channel])
    index_of = {tuple(expected_ticks(rc_datagram(i))): i for i in range(count)}
    order = []
    for _, frame in paced:
        assert frame[:3] == bytes([0xC8, 24, 0x16]) and len(frame) == 26
        ticks = tuple(crsf_unpack_channels(frame[3:25]))
        assert ticks in index_of, "channel frame %s was never sent" % frame.hex()
        order.append(index_of[ticks])
    assert order == sorted(order)  # never an older frame after a newer one
    assert order[-1] == count - 1  # the newest wins
    assert len(set(order)) < count / 2  # most pushes were overtaken before their turn
    # At most one channel frame every 10 ms: n frames span at least (n - 1) x 10 ms.
    span = paced[-1][0] - paced[0][0]
    assert (len(paced) - 1) * 0.010 <= span + 0.020
    assert len(paced) >= (span / 0.020)  # and they keep coming while RC is fresh
    # 500 ms after the last push, heartbeats take over on every pass.
    first_beat = next(t for t, f in frames if f == HEARTBEAT_C8 and t > last_push)
    assert 0.45 <= first_beat - last_push <= 1.0
    after = [f for t, f in frames if t >= first_beat]
    assert set(after) == {HEARTBEAT_C8}
    assert len(after) >= 30
    assert paced[-1][0] - start < first_beat - start

    # RC back after the silence: the last frame pushed before it comes first, then the new.
    link.crsf.clear()
    fresh = [1500] * 18
    link.rc.send(fresh)
    wait_until(lambda: len(channel_frames(link.crsf.snapshot())) >= 3, 5.0,
               what="channel frames after the silence")
    ticks = [crsf_unpack_channels(f[3:25]) for _, f in channel_frames(link.crsf.snapshot())]
    assert ticks[0] == expected_ticks(rc_datagram(count - 1))
    assert ticks[1] == expected_ticks(fresh) == [992] * 16


def gps_payload(lat, lon, speed, heading, altitude, satellites):
    return struct.pack(">iiHHHB", lat, lon, speed, heading, altitude, satellites)


def test_crsf_telemetry_comes_out_of_the_three_sockets_as_mavlink(rig):
    link = rig(crsf=True)
    link.wait_ready()
    ea = 0xEA
    telemetry = [
        crsf_frame(ea, 0x02, gps_payload(473977418, -85455939, 123, 9000, 1500, 9)),
        crsf_frame(ea, 0x08, struct.pack(">HH", 168, 125) + (1234).to_bytes(3, "big") +
                   bytes([77])),
        crsf_frame(ea, 0x1E, struct.pack(">hhh", 1000, -2000, 31415)),
        crsf_frame(ea, 0x21, b"ACRO\x00"),
        crsf_frame(ea, 0x21, b"ACRO\x00"),  # a repeat: not converted again
        crsf_frame(ea, 0x07, struct.pack(">h", 50)),  # vario: not converted
        crsf_frame(ea, 0x14, struct.pack(">BBBbBBBBBb", 70, 80, 95, 10, 0, 2, 3, 60, 98, -5)),
        crsf_frame(ea, 0x1E, struct.pack(">hhh", 1, 2, 3))[:-1] + b"\x00",  # bad CRC
        crsf_frame(ea, 0x02, gps_payload(1, 2, 3, 4, 1000, 2)[:14]),  # too short
        crsf_frame(ea, 0x21, b"HOR\x00"),
    ]
    # Between the frames, bytes that look like the start of a frame: the parser must find
    # the next real frame once the false one fails its CRC (the vario frames at the end
    # complete the last false candidate).
    vario = crsf_frame(ea, 0x07, struct.pack(">h", 50))
    link.crsf.write(b"\x00\x17".join(telemetry) + vario * 5)
    converted = {24, 147, 30, 253, 109}

    def converted_at(peer):
        return [d for d in peer.all() if is_daemon_frame(d) and frame_header(d)[5] in converted]
    for peer in link.peers():
        wait_until(lambda: len(converted_at(peer)) >= 6, 10.0,
                   what="converted telemetry at the %s" % peer.name)
    time.sleep(0.3)
    datagrams = converted_at(link.ground)
    assert converted_at(link.proxy) == datagrams == converted_at(link.local)
    checker = Checker()
    msgs = [checker.decode(d) for d in datagrams]
    assert [m.get_type() for m in msgs] == ["GPS_RAW_INT", "BATTERY_STATUS", "ATTITUDE",
                                            "STATUSTEXT", "RADIO_STATUS", "STATUSTEXT"]
    first = msgs[0].get_seq()
    assert [m.get_seq() for m in msgs] == [(first + i) % 256 for i in range(6)]
    gps, battery, attitude, mode, radio, mode2 = msgs
    assert (gps.lat, gps.lon, gps.alt, gps.vel, gps.cog, gps.satellites_visible) == (
        473977418, -85455939, 500000, 342, 9000, 9)
    assert (gps.fix_type, gps.eph, gps.epv, gps.time_usec) == (3, 65535, 65535, 0)
    assert battery.voltages == [16800] + [65535] * 9
    assert (battery.current_battery, battery.current_consumed, battery.battery_remaining,
            battery.energy_consumed, battery.temperature, battery.id) == (
        1250, 1234, 77, -1, 32767, 0)
    assert (attitude.roll, attitude.pitch, attitude.yaw) == pytest.approx((-0.2, 0.1, 3.1415))
    assert (attitude.rollspeed, attitude.time_boot_ms) == (0.0, 0)
    assert (mode.severity, mode.text) == (6, "Flight mode: ACRO")
    assert mode2.text == "Flight mode: HOR"

    def sik(dbm):
        return min(max((dbm + 127) * 19 // 10, 0), 254)
    assert (radio.rssi, radio.remrssi, radio.noise, radio.remnoise) == (
        sik(-70), sik(-60), sik(-80), sik(-55))
    assert (radio.txbuf, radio.rxerrors, radio.fixed) == (100, 5, 0)


def test_rc_overrides_from_mavlink_peers_also_reach_the_crsf_port(rig):
    link = rig(crsf=True)
    link.wait_ready()
    assert re.search(r"UART '%s': open" % re.escape(str(link.crsf_port.device)),
                     link.daemon.stderr)  # at 416666 baud, which a pseudo-terminal takes
    assert not re.search(r"UART '%s': cannot open" % re.escape(str(link.crsf_port.device)),
                         link.daemon.stderr)
    module = dialect()
    mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
    values = [1000, 1200, 1400, 1600, 1800, 2000, 988, 2012, 1500, 1234, 1111, 1999, 1300,
              1700, 1050, 1950, 1555, 1666]
    override = mavlink_v2_untrimmed(mav.rc_channels_override_encode(1, 1, *values), mav)
    link.ground.send(override)
    wait_until(lambda: override in link.fc.received(), 10.0, what="override at the FC")
    wait_until(lambda: channel_frames(link.crsf.snapshot()), 5.0, what="CRSF channel frame")
    assert link.fc.received() == override
    frame = channel_frames(link.crsf.snapshot())[0][1]
    assert crsf_unpack_channels(frame[3:25]) == expected_ticks(values)


def test_crsf_telemetry_and_mavlink_fan_out_together(rig):
    link = rig(crsf=True)
    link.wait_ready()
    frames = [link.fc.mav.attitude_encode(i, 0.1, 0.0, 0.0, 0.0, 0.0, 0.0).pack(link.fc.mav)
              for i in range(5000)]
    telemetry = [crsf_frame(0xEA, 0x1E, struct.pack(">hhh", i, -i, 2 * i)) for i in range(300)]
    writer = threading.Thread(target=lambda: link.fc.write(b"".join(frames)))
    writer.start()
    for i in range(0, 300, 10):
        link.crsf.write(b"".join(telemetry[i:i + 10]))
        time.sleep(0.002)
    writer.join()

    def attitudes(peer):
        return [d for d in peer.all() if is_daemon_frame(d) and frame_header(d)[5] == 30]
    for peer in link.peers():
        wait_until(lambda: len(peer.fc_frames()) >= 5000 and len(attitudes(peer)) >= 300,
                   30.0, what="both streams at the %s" % peer.name)
    time.sleep(0.3)
    for peer in link.peers():
        assert peer.fc_frames() == frames, peer.name
        converted = [Checker().decode(d) for d in attitudes(peer)]
        assert [round(m.pitch * 10000) for m in converted] == list(range(300))
        others = [frame_header(d)[5] for d in peer.all() if is_daemon_frame(d) and
                  frame_header(d)[5] != 30]
        # Nothing torn or extra; the ground server also gets the session's heartbeats.
        assert set(others) <= ({0, 8004} if peer is link.ground else set()), peer.name


# --- the serial ports going away ----------------------------------------------------------

def error_times(log, text):
    """The times of the error lines `text`, in seconds after the first of them."""
    stamps = [datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
              for m in re.finditer(r"^\[([^\]]+)\] \[yovapp\] \[error\] %s$" % re.escape(text),
                                   log, re.M)]
    return [(s - stamps[0]).total_seconds() for s in stamps]


def test_the_serial_ports_going_away_and_coming_back(rig):
    link = rig(crsf=True)
    link.wait_ready()
    link.fc.close()
    link.crsf.close()
    log_start = len(link.daemon.stderr)
    link.fc_port.stop()
    link.crsf_port.stop()
    module = dialect()
    mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
    link.local.send(mav.heartbeat_encode(6, 8, 0, 0, 4).pack(mav))  # dropped: no port
    link.rc.send([1500] * 10)
    time.sleep(4.2)
    gap = link.daemon.stderr[log_start:]
    for text in ("MavlinkUart Read error", "CRSFUart Read error"):
        times = error_times(gap, text)
        assert 3 <= len(times) <= 6, (text, times)
        steps = [b - a for a, b in zip(times, times[1:])]
        assert all(0.9 <= step <= 1.6 for step in steps[1:]), (text, steps)

    link.fc_port.start()
    link.crsf_port.start()
    link.fc = FlightController(link.fc_port.peer_path)
    link.crsf = CrsfPort(link.crsf_port.peer_path)
    link.wait_ready()  # both directions work again, without any help
    frames = sample_frames(FC_SYSTEM, FC_COMPONENT, 9)
    link.fc.write(b"".join(frames))
    for peer in link.peers():
        assert_same_frames(wait_for_frames(peer, len(frames)), frames, peer.name)
    to_fc = sample_frames(255, 190, 8)
    for frame in to_fc:
        link.local.send(frame)
    wait_until(lambda: link.fc.received() == b"".join(to_fc), 10.0, what="frames at the FC")
    wait_until(lambda: HEARTBEAT_C8 in {f for _, f in link.crsf.snapshot()}, 5.0,
               what="CRSF heartbeats on the new port")


# --- load ---------------------------------------------------------------------------------

def load_frames(fc_mav, count):
    """`count` distinct frames of mixed kinds: mostly MAVLink 2, every 7th MAVLink 1, every
    11th signed."""
    signed = signing_mav(FC_SYSTEM, FC_COMPONENT)
    frames = []
    for i in range(count):
        msg = fc_mav.attitude_encode(i, 0.001 * (i % 1000), 0.5, -0.5, 0.0, 0.01, 0.0)
        fc_mav.seq = signed.seq = i % 256
        if i % 7 == 0:
            frames.append(msg.pack(fc_mav, force_mavlink1=True))
        elif i % 11 == 0:
            frames.append(msg.pack(signed))
        else:
            frames.append(msg.pack(fc_mav))
    return frames


def test_nothing_is_lost_under_load(rig):
    link = rig()
    if min(peer.receive_buffer for peer in link.peers()) < 16 * 1024 * 1024:
        pytest.skip("the peers need 16 MB receive buffers to hold 20,000 datagrams: run as "
                    "root or raise net.core.rmem_max")
    link.wait_ready()
    frames = load_frames(link.fc.mav, 20000)
    link.fc.write(b"".join(frames))
    for peer in link.peers():
        wait_until(lambda: len(peer.fc_frames()) >= len(frames), 60.0, interval=0.2,
                   what="%d frames at the %s (have %d)" % (len(frames), peer.name,
                                                           len(peer.fc_frames())))
    time.sleep(0.5)
    for peer in link.peers():
        got = peer.fc_frames()
        assert len(got) == len(frames), peer.name
        assert got == frames, peer.name


# --- the streamer's telemetry proxy -------------------------------------------------------

@needs_netns
def test_frames_pass_through_velcasts_telemetry_proxy(rig, run, params):
    """velcast binds the proxy port: an FC frame reaches a viewer's "telemetry" channel
    through it, and the viewer's reply reaches the FC."""
    link = rig(proxy=False)
    proxy_port = link.params["defaults"]["mavlink_proxy_port"]

    def share_proxy_port(data):
        data["defaults"]["mavlink_proxy_port"] = proxy_port
    with SignalingServer() as server:
        streamer = ViewerRig(run, params, server, edit=share_proxy_port)
        viewer = AiortcViewer()
        try:
            streamer.connect(viewer, "fc-viewer")
            link.wait_ready()
            frame = sample_frames(FC_SYSTEM, FC_COMPONENT)[2]
            # The proxy answers the daemon's last sender, so frames flow once the daemon
            # has sent one; keep writing until the viewer has it.
            def arrived():
                link.fc.write(frame)
                return frame in viewer.messages("telemetry")
            wait_until(arrived, 20.0, what="FC frame at the viewer")
            module = dialect()
            mav = module.MAVLink(None, srcSystem=255, srcComponent=190)
            reply = mav.param_request_list_encode(1, 1).pack(mav)
            viewer.send("telemetry", reply)
            wait_until(lambda: reply in link.fc.received(), 20.0,
                       what="viewer's reply at the FC")
        finally:
            viewer.close()
            streamer.close()
