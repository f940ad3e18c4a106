"""velcast's media to real viewers: the camera's H264 and the looped Opus tone decoded by
headless Chromium and by aiortc, viewers joining a running stream, the stream stopping with
its last viewer, RTCP sender reports, NACK retransmission through a lossy relay, and one
viewer vanishing while another watches.

The camera is ffmpeg (camera.FfmpegCamera) where the picture must come from a real encoder
in real time, and otherwise a replay of its capture with exact timing (camera.RtpSender), so
that frame times and key frames are known. The audio is opus_frames.c's 440 Hz tone written
as /sample-N.opus (audio_frames.RootFrames: root only).
"""
import os
import statistics
import time

import pytest

import media_checks as mc
import rtp_taps
from audio_frames import TONE_HZ, RootFrames, build_tool
from camera import FfmpegCamera, RtpSender, record_camera, write_sdp
from conftest import free_port
from media_relay import RelayHub
from polling import wait_until
from viewer_rig import rig, signaling, viewers  # noqa: F401 (fixtures)
from viewers import needs_chromium, needs_netns

pytestmark = needs_netns

FPS = 30
GOP = 30  # frames per key-frame interval of both cameras
FRAME_TICKS = mc.VIDEO_RATE // FPS


@pytest.fixture(scope="session")
def opus_tool(tmp_path_factory):
    tool, reason = build_tool(tmp_path_factory.mktemp("opus"))
    if tool is None:
        pytest.skip(reason)
    return tool


@pytest.fixture
def audio(opus_tool):
    """The tone's frame files at / for the test's duration."""
    if os.geteuid() != 0:
        pytest.skip("velcast reads its Opus frames from /sample-N.opus: writing them needs root")
    with RootFrames(opus_tool) as frames:
        yield frames


@pytest.fixture(scope="session")
def recording():
    return record_camera(2, rate=FPS, gop=GOP)


@pytest.fixture
def ffmpeg_camera(tmp_path):
    camera = FfmpegCamera(tmp_path, rate=FPS, gop=GOP)
    yield camera
    camera.stop()


@pytest.fixture
def replay(tmp_path, recording):
    """The capture replayed to a free port, with its SDP file."""
    port = free_port()
    sdp = write_sdp(tmp_path / "replay.sdp", port)
    sender = RtpSender(port, recording).start()
    sender.sdp_path = sdp
    yield sender
    sender.stop()


@pytest.fixture
def relays():
    hub = RelayHub()
    yield hub
    hub.close()


@pytest.fixture(autouse=True)
def taps():
    rtp_taps.install()


def streaming(rig, sdp_path):
    """velcast whose SDP file is `sdp_path`."""
    return rig(edit=lambda data: data["defaults"].__setitem__("rtsp_sdp_file", str(sdp_path)))


def join(r, viewer, client_id, relay=None):
    """Signals one viewer into velcast (through `relay` when given) and waits until it is
    connected; returns (offer, answer) as velcast sent and received them."""
    offer = r.server.request(client_id)["sdp"]
    answer = viewer.answer(relay.rewrite_offer(offer) if relay else offer)
    if relay:
        answer = relay.rewrite_answer(answer)
    r.server.answer(client_id, answer)
    viewer.wait_state("connected", 20)
    return offer, answer


def aiortc_viewer(viewers, name):
    frames = mc.Frames()
    viewer = viewers("aiortc", name=name)
    viewer.on_track.append(frames.hook)
    return viewer, frames


def receiver(viewer, kind):
    for r in viewer.pc.getReceivers():
        if r.track is not None and r.track.kind == kind:
            return r
    raise AssertionError("no %s receiver" % kind)


def wait_frames(frames, kind, count, timeout=15.0):
    wait_until(lambda: len(frames.snapshot(kind)) >= count, timeout,
               what="%d decoded %s frames (errors %s)" % (count, kind, frames.errors))


# ---------------------------------------------------------------------------------------
# Decoding


@needs_chromium
def test_chromium_decodes_the_camera_at_its_rate_and_size_and_the_opus_tone(
        rig, viewers, audio, ffmpeg_camera):
    r = streaming(rig, ffmpeg_camera.sdp_path)
    chromium = viewers("chromium")
    offer, answer = join(r, chromium, "chromium-1")
    diagnosis = "offer:\n%s\nanswer:\n%s" % (offer, answer)
    # The page plays its media muted; Chromium then measures the audio after the element's
    # volume, as silence. Unmuted (autoplay is allowed by the viewer's flags) it measures
    # the tone.
    chromium.driver.execute_script(
        "document.querySelectorAll('audio, video').forEach(e => { e.muted = false; });")

    def decoding():
        stats = chromium.stats()
        video, sound = mc.inbound(stats, "video"), mc.inbound(stats, "audio")
        if video and sound and video.get("framesDecoded", 0) > 10 and \
                sound.get("packetsReceived", 0) > 10:
            return stats
        return None
    try:
        wait_until(decoding, 20, interval=0.25, what="Chromium decoding video and audio")
    except AssertionError as error:
        raise AssertionError("%s\nstats: %s\n%s" % (error, chromium.stats(), diagnosis))

    before = chromium.stats()
    time.sleep(3)
    after = chromium.stats()
    video_before, video = mc.inbound(before, "video"), mc.inbound(after, "video")
    fps = mc.rate(video_before, video, "framesDecoded")
    assert FPS * 0.9 <= fps <= FPS * 1.1, (fps, video)
    assert (video["frameWidth"], video["frameHeight"]) == (640, 480), video
    assert mc.codec_of(after, video)["mimeType"] == "video/H264"
    assert video.get("framesDropped", 0) == 0 and video.get("packetsLost", 0) == 0, video

    sound_before, sound = mc.inbound(before, "audio"), mc.inbound(after, "audio")
    codec = mc.codec_of(after, sound)
    assert (codec["mimeType"], codec["payloadType"]) == ("audio/opus", mc.OPUS_PAYLOAD_TYPE)
    assert 45 <= mc.rate(sound_before, sound, "packetsReceived") <= 55, sound  # 20 ms frames
    samples = mc.rate(sound_before, sound, "totalSamplesReceived")
    assert 0.9 * mc.AUDIO_RATE <= samples <= 1.1 * mc.AUDIO_RATE, sound
    concealed = sound.get("concealedSamples", 0) - sound_before.get("concealedSamples", 0)
    received = sound["totalSamplesReceived"] - sound_before["totalSamplesReceived"]
    assert concealed < 0.05 * received, sound
    assert sound.get("audioLevel", 0) > 0.05, sound  # the tone, not silence


@needs_chromium
def test_chromium_agrees_to_the_packetization_mode_that_the_camera_sends(
        rig, viewers, replay):
    """The camera sends fragmentation units (FU-A), which only packetization mode 1 allows
    (RFC 6184 section 6.3); without an fmtp in the offer the mode is 0 (section 8.1)."""
    r = streaming(rig, replay.sdp_path)
    chromium = viewers("chromium")
    _, answer = join(r, chromium, "chromium-mode")
    fmtp = [line for line in answer.splitlines() if line.startswith("a=fmtp:96 ")]
    assert fmtp and "packetization-mode=1" in fmtp[0].split(" ", 1)[1].split(";"), fmtp


def test_aiortc_decodes_the_camera_and_the_opus_tone(rig, viewers, audio, ffmpeg_camera):
    r = streaming(rig, ffmpeg_camera.sdp_path)
    viewer, frames = aiortc_viewer(viewers, "decoder")
    join(r, viewer, "aiortc-1")
    wait_frames(frames, "video", 15)
    wait_frames(frames, "audio", 50)
    start = time.time()
    time.sleep(2)
    video = [f for t, f in frames.snapshot("video") if t >= start]
    assert {(f.width, f.height) for f in video} == {(640, 480)}
    assert FPS * 2 * 0.9 <= len(video) <= FPS * 2 * 1.1
    sound = [f for t, f in frames.snapshot("audio") if t >= start]
    assert {(f.sample_rate, len(f.layout.channels)) for f in sound} == {(48000, 2)}
    assert abs(mc.pitch(sound[-50:]) - TONE_HZ) < 5
    kinds = {(ssrc, pt) for r_ in (receiver(viewer, "video"), receiver(viewer, "audio"))
             for _, ssrc, _, _, pt in rtp_taps.packets(r_)}
    assert kinds == {(mc.VIDEO_SSRC, 96), (mc.AUDIO_SSRC, mc.OPUS_PAYLOAD_TYPE)}


# ---------------------------------------------------------------------------------------
# Joining and leaving


def test_a_viewer_joining_a_running_stream_gets_video_within_one_key_frame_interval(
        rig, viewers, replay):
    r = streaming(rig, replay.sdp_path)
    first, first_frames = aiortc_viewer(viewers, "first")
    join(r, first, "first")
    wait_frames(first_frames, "video", 10)
    for n, pause in enumerate((0.45, 0.8)):  # joins at two points of the key-frame interval
        time.sleep(pause)
        late, frames = aiortc_viewer(viewers, "late-%d" % n)
        join(r, late, "late-%d" % n)
        wait_frames(frames, "video", 1, timeout=5)
        packets = rtp_taps.packets(receiver(late, "video"))
        arrived, ts0 = packets[0][0], packets[0][3]
        shown_at, frame = frames.snapshot("video")[0]
        waited_ticks = (frames.video_timestamps(receiver(late, "video"))[0] - ts0) & 0xFFFFFFFF
        assert frame.key_frame
        assert waited_ticks <= GOP * FRAME_TICKS, (waited_ticks, GOP * FRAME_TICKS)
        assert shown_at - arrived <= GOP / FPS + 0.5
    r.velcast.wait_line("Stream started")
    time.sleep(0.5)
    assert r.velcast.count("Stream started") == 1  # later viewers join the running stream
    assert r.velcast.count("Stream stopped") == 0


def test_the_stream_stops_with_its_last_viewer_and_starts_again_with_the_next(
        rig, viewers, replay):
    r = streaming(rig, replay.sdp_path)
    one, one_frames = aiortc_viewer(viewers, "one")
    join(r, one, "one")
    wait_frames(one_frames, "video", 5)
    r.velcast.wait_line("Stream started", level="info")
    assert r.velcast.count("Stream stopped") == 0
    one.close()
    r.velcast.wait_line("Stream stopped", level="info", timeout=15)
    two, two_frames = aiortc_viewer(viewers, "two")
    join(r, two, "two")
    r.velcast.wait_line("Stream started", count=2, level="info")
    wait_frames(two_frames, "video", 5)
    texts = [t for t in r.velcast.texts() if t in ("Stream started", "Stream stopped")]
    assert texts == ["Stream started", "Stream stopped", "Stream started"]


# ---------------------------------------------------------------------------------------
# RTCP


def reports_through_a_relay(rig, viewers, replay, relays, seconds=6):
    """(viewer, relay) after `seconds` of media through the relay."""
    r = streaming(rig, replay.sdp_path)
    viewer, frames = aiortc_viewer(viewers, "reports")
    relay = relays.relay("reports")
    join(r, viewer, "reports", relay)
    wait_frames(frames, "video", 5)
    time.sleep(seconds)
    return viewer, relay


TRACKS = (("video", mc.VIDEO_SSRC, mc.VIDEO_RATE), ("audio", mc.AUDIO_SSRC, mc.AUDIO_RATE))


def test_sender_reports_come_about_every_second_per_track_and_match_the_packet_they_follow(
        rig, viewers, replay, audio, relays):
    viewer, relay = reports_through_a_relay(rig, viewers, replay, relays)
    for kind, ssrc, clock in TRACKS:
        reports = [sr for sr in rtp_taps.reports(receiver(viewer, kind)) if sr.ssrc == ssrc]
        assert len(reports) >= 5, (kind, len(reports))
        gaps = [b.unix - a.unix for a, b in zip(reports, reports[1:])]
        assert all(0.95 <= g <= 1.2 for g in gaps), (kind, gaps)
        records = relay.rtp(ssrc)
        seen = relay.sender_reports(ssrc)
        for report in reports:
            rx = min(seen, key=lambda t: abs(t / 1e9 - report.arrival))
            # The report rides after an RTP packet: its NTP time is when it left, its RTP
            # time that packet's timestamp.
            assert abs(rx / 1e9 - report.unix) < 0.001, (kind, rx / 1e9 - report.unix)
            packet = mc.last_before(records, rx)
            assert packet.ts == report.rtp, (kind, packet.ts, report.rtp)
            assert abs(packet.rx_ns / 1e9 - report.unix) < 0.001, kind
            # Its counts include every packet sent before it.
            assert report.packets == mc.packets_before(records, rx), (kind, report.packets)


def test_media_leaves_within_1_ms_of_the_times_that_the_sender_reports_give_it(
        rig, viewers, replay, audio, relays):
    """A report maps RTP time to the wall clock: every packet near it must have left when
    that mapping says (the camera replay and the Opus frames are paced exactly)."""
    viewer, relay = reports_through_a_relay(rig, viewers, replay, relays)
    offsets = {}
    for kind, ssrc, clock in TRACKS:
        reports = [sr for sr in rtp_taps.reports(receiver(viewer, kind)) if sr.ssrc == ssrc]
        for report in reports[1:]:
            near = mc.report_offsets(report, relay.rtp(ssrc), clock)
            assert near, (kind, "no media near the report")
            offsets.setdefault(kind, []).extend(abs(v) for v in near.values())
    # The mapping agrees with the media within 1 ms; no packet leaves a burst late (audio that
    # waited for the camera's next datagram was up to a frame interval, 33 ms, late). The bound
    # on single packets leaves room for a test machine that wakes a thread late.
    typical = {kind: statistics.median(v) for kind, v in offsets.items()}
    worst = {kind: max(v) for kind, v in offsets.items()}
    assert all(value < 0.001 for value in typical.values()), {
        kind: "median %.3f ms" % (value * 1e3) for kind, value in typical.items()}
    assert all(value < 0.005 for value in worst.values()), {
        kind: "worst %.3f ms" % (value * 1e3) for kind, value in worst.items()}


def test_packets_lost_on_the_way_are_resent_on_nack_and_every_frame_is_decoded(
        rig, viewers, replay, relays):
    r = streaming(rig, replay.sdp_path)
    viewer, frames = aiortc_viewer(viewers, "nack")
    relay = relays.relay("nack")
    join(r, viewer, "nack", relay)
    wait_frames(frames, "video", 10)
    last_seq = replay.sent[-1][1]
    chosen = [last_seq + 40, last_seq + 41, last_seq + 90, last_seq + 150]
    relay.drop_once(mc.VIDEO_SSRC, chosen)
    lost = {s & 0xFFFF for s in chosen}
    wait_until(lambda: len(relay.dropped) == len(chosen), 15, what="the chosen packets dropped")
    wait_until(lambda: {s for _, s in relay.resent} >= lost, 5,
               what="every dropped packet resent (resent %s)" % relay.resent)
    sent = {seq: ts for _, seq, ts, _ in replay.sent}
    hit = sorted({sent[s] for s in lost})  # the frames that lost a packet
    first, last = hit[0] - 10 * FRAME_TICKS, hit[-1] + 10 * FRAME_TICKS
    video = receiver(viewer, "video")
    wait_until(lambda: last in frames.video_timestamps(video), 10,
               what="the frames after the losses decoded")
    assert mc.missing_timestamps(frames.video_timestamps(video), FRAME_TICKS, first, last) == []


# ---------------------------------------------------------------------------------------
# A viewer that vanishes


def test_a_viewer_that_vanishes_leaves_the_other_viewer_served(rig, viewers, replay):
    r = streaming(rig, replay.sdp_path)
    watcher, frames = aiortc_viewer(viewers, "watcher")
    join(r, watcher, "watcher")
    doomed = viewers("process", name="doomed")
    join(r, doomed, "doomed")
    r.wait_listed("doomed", "Ready", timeout=10)
    wait_frames(frames, "video", 10)
    doomed.kill()
    video = receiver(watcher, "video")
    killed_at = frames.video_timestamps(video)[-1]
    r.wait_unlisted("doomed", timeout=60)
    time.sleep(1)
    decoded = frames.video_timestamps(video)
    after = decoded[-1]
    assert mc.missing_timestamps(decoded, FRAME_TICKS, killed_at, after) == []
    assert (after - killed_at) & 0xFFFFFFFF > FPS * FRAME_TICKS  # it went on being served
    assert r.velcast.count("Stream stopped") == 0
