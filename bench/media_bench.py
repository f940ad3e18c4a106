#!/usr/bin/python3
"""Benchmark of velcast's media path: 30 fps H264 at 4 Mbit/s plus the looped Opus audio to
aiortc viewers.

Run as root, inside the tests' network namespace (aiortc gathers no candidate on loopback),
after a build (YOVAPP_BUILD names the build folder, default build/):

    scripts/run_in_netns /usr/bin/python3 bench/media_bench.py [--seconds 30]
        [--latency-viewers 1,10] [--load-viewers 1,10,50] [--bitrate 4000000]

The camera is a python RTP sender (tests/system/camera.py) in a process of its own that
replays a capture of the ffmpeg camera (x264 baseline, 640x480, a key frame a second, noise
on the picture so that the encoder spends the bitrate) with exact timing: every packet of
frame k leaves at start + k / 30 s, back to back, as an encoder emits a frame. The audio is
tests/system/opus_frames.c's 440 Hz tone as /sample-N.opus (50 frames, looped). The viewers
are aiortc peers in worker processes (10 per process) that take SRTP, ICE and DTLS as usual
but count their RTP packets instead of decoding them (tests/system/rtp_taps.py), so that
they cost little CPU; they reach velcast through the test signalling server.

(a) Added latency. Each viewer of a latency run gets a UDP relay (tests/system/
    media_relay.py) as its only candidate, so everything velcast sends that viewer passes
    the relay. Measured: from the sender's wall clock just before its sendto of an RTP
    datagram to the camera port, to the kernel's receive timestamp (SO_TIMESTAMPNS, the same
    clock) of the SRTP packet with that sequence number at the viewer's relay socket.
    Nothing is subtracted: the figure includes two loopback deliveries and the sender's own
    call into the kernel. Median, 99th percentile and maximum over every packet sent in the
    window: over all viewers, over the first packet of each frame only (the others wait
    behind their frame's earlier packets), and for the viewers served first and last (velcast
    serves the ready viewers one after another: the lowest and the highest median).
(b) Load. Viewers connect directly (no relay). Over the window: velcast's CPU time (utime +
    stime of /proc/<pid>/stat) as a share of one core, and its RSS (VmRSS of
    /proc/<pid>/status: at the end and the largest sampled once a second); and, to show that
    velcast kept up, the video and audio packets that each viewer received against what was
    sent, and the camera datagrams that the kernel dropped at velcast's RTP input socket
    because its receive buffer was full (/proc/<pid>/net/udp).
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from audio_frames import RootFrames, build_tool  # noqa: E402
from camera import RtpSender, record_camera, write_sdp  # noqa: E402
from conftest import BIN, default_params, free_port  # noqa: E402
from polling import wait_until  # noqa: E402

VIEWERS_PER_WORKER = 10
WARMUP_SECONDS = 3.0
VIDEO_SSRC = 42  # the video track's SSRC in velcast's offer
AUDIO_SSRC = 2


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


# ---------------------------------------------------------------------------------------
# Processes: the camera and the viewers


def sender_process(port, frames, rate, commands, results):
    """The camera: replays `frames` until told to stop, then returns what it sent."""
    from camera import Recording
    sender = RtpSender(port, Recording(frames, rate)).start()
    commands.get()
    sender.stop()
    results.put(sender.sent)


def worker_process(commands, replies):
    """Up to VIEWERS_PER_WORKER aiortc viewers that count instead of decoding."""
    import rtp_taps
    rtp_taps.install(decode=False)
    asyncio.run(_worker(commands, replies))


async def _worker(commands, replies):
    from aiortc import RTCPeerConnection, RTCSessionDescription
    loop = asyncio.get_running_loop()
    peers = {}
    while True:
        command = await loop.run_in_executor(None, commands.get)
        kind = command[0]
        if kind == "answer":
            _, name, offer = command
            pc = RTCPeerConnection()
            peers[name] = pc
            await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            while pc.iceGatheringState != "complete":
                await asyncio.sleep(0.01)
            replies.put(("answer", name, pc.localDescription.sdp))
        elif kind == "counts":
            replies.put(("counts", {name: _counts(pc) for name, pc in peers.items()}))
        elif kind == "record":
            for pc in peers.values():
                for receiver in pc.getReceivers():
                    receiver.record_packets = command[1]
            replies.put(("record",))
        elif kind == "close":
            await asyncio.gather(*(pc.close() for pc in peers.values()))
            replies.put(("closed",))
            return


def _counts(pc):
    counts = {"state": pc.connectionState}
    for receiver in pc.getReceivers():
        counts[receiver.track.kind] = getattr(receiver, "tap_count", 0)
    return counts


class Workers:
    """Viewer worker processes, filled VIEWERS_PER_WORKER at a time."""

    def __init__(self, context):
        self.context = context
        self.workers = []  # (process, commands, replies)
        self.where = {}

    def answer(self, name, offer):
        if not self.workers or len(self._names(self.workers[-1])) >= VIEWERS_PER_WORKER:
            commands, replies = self.context.Queue(), self.context.Queue()
            process = self.context.Process(target=worker_process, args=(commands, replies),
                                           daemon=True)
            process.start()
            self.workers.append((process, commands, replies))
        worker = self.workers[-1]
        self.where[name] = worker
        worker[1].put(("answer", name, offer))
        reply = worker[2].get(timeout=30)
        assert reply[0] == "answer" and reply[1] == name, reply
        return reply[2]

    def _names(self, worker):
        return [n for n, w in self.where.items() if w is worker]

    def call(self, *command):
        out = []
        for _, commands, replies in self.workers:
            commands.put(command)
            out.append(replies.get(timeout=60))
        return out

    def counts(self):
        merged = {}
        for reply in self.call("counts"):
            merged.update(reply[1])
        return merged

    def close(self):
        try:
            self.call("close")
        except queue.Empty:
            pass
        for process, _, _ in self.workers:
            process.join(10)
            if process.is_alive():
                process.kill()


# ---------------------------------------------------------------------------------------
# velcast and the rig


class Rig:
    """velcast on a fresh parameter file whose SDP names the sender's port, the signalling
    server it dials, the camera process and the viewer workers."""

    def __init__(self, folder, recording, log_level):
        from signaling_server import SignalingServer
        self.folder = Path(folder)
        self.context = multiprocessing.get_context("spawn")
        self.server = SignalingServer()
        self.server.__enter__()
        self.port = free_port()
        data = default_params(self.folder)
        data["logLevel"] = log_level
        data["server"]["url"] = self.server.url("bench-token")
        data["server"]["token"] = "bench-token"
        write_sdp(data["defaults"]["rtsp_sdp_file"], self.port)
        params = self.folder / "params.json"
        params.write_text(json.dumps(data))
        self.err_path = self.folder / "velcast.stderr"
        self._err = open(self.err_path, "wb")
        self.velcast = subprocess.Popen([str(BIN / "velcast"), "-k"], stdout=subprocess.DEVNULL,
                                        stderr=self._err,
                                        env=dict(os.environ, YOVAPP_PARAMS=str(params)))
        self.server.wait_connected(15)
        self.pid = self.velcast.pid
        self._sender_commands = self.context.Queue()
        self._sender_results = self.context.Queue()
        self.sender = self.context.Process(
            target=sender_process, daemon=True,
            args=(self.port, recording.frames, recording.rate, self._sender_commands,
                  self._sender_results))
        self.sender.start()
        self.workers = Workers(self.context)

    def add_viewer(self, name, relay=None):
        offer = self.server.request(name, 20)["sdp"]
        answer = self.workers.answer(name, relay.rewrite_offer(offer) if relay else offer)
        self.server.answer(name, relay.rewrite_answer(answer) if relay else answer)

    def wait_streaming(self, names, timeout=60):
        def flowing():
            counts = self.workers.counts()
            return all(counts[n].get("video", 0) > 0 and counts[n].get("audio", 0) > 0
                       for n in names)
        wait_until(flowing, timeout, interval=0.5, what="media at every viewer")

    def stop_sender(self):
        self._sender_commands.put("stop")
        sent = self._sender_results.get(timeout=60)
        self.sender.join(10)
        return sent

    def close(self):
        self.workers.close()
        if self.sender.is_alive():
            self.sender.kill()
        self.velcast.terminate()
        try:
            self.velcast.wait(10)
        except subprocess.TimeoutExpired:
            self.velcast.kill()
        self._err.close()
        self.server.__exit__(None, None, None)

    def log(self):
        return self.err_path.read_text(errors="replace")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def input_drops(pid, port):
    """Datagrams that the kernel dropped at velcast's RTP input socket (its receive buffer
    full): the "drops" column of /proc/<pid>/net/udp for the camera port; None without one."""
    with open("/proc/%d/net/udp" % pid) as table:
        next(table)
        for row in table:
            cols = row.split()
            if int(cols[1].split(":")[1], 16) == port:
                return int(cols[-1])
    return None


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------------------
# (a) latency


def latency_run(folder, recording, viewers, seconds, log_level):
    from media_relay import RelayHub
    rig = Rig(folder, recording, log_level)
    hub = RelayHub()
    try:
        relays = []
        for i in range(viewers):
            relay = hub.relay("v%d" % i)
            relays.append(relay)
            rig.add_viewer(relay.name, relay)
        names = [r.name for r in relays]
        rig.wait_streaming(names)
        time.sleep(WARMUP_SECONDS)
        window_start = time.time_ns()
        time.sleep(seconds)
        window_end = time.time_ns()
        time.sleep(0.5)  # the window's last packets on their way
        sent = rig.stop_sender()
        return latencies(sent, relays, window_start, window_end), rig.log()
    finally:
        hub.close()
        rig.close()


def latencies(sent, relays, start_ns, end_ns):
    """{viewer name: ([seconds], [seconds of each frame's first packet], lost)} for the
    packets sent inside the window."""
    sent_at, leading, last_frame = {}, set(), None
    for send_ns, seq, _, frame in sent:
        if start_ns <= send_ns <= end_ns:
            sent_at[seq] = send_ns
            if frame != last_frame:
                leading.add(seq)
        last_frame = frame
    result = {}
    for relay in relays:
        arrivals = {}
        for record in relay.records:
            if record.ssrc == VIDEO_SSRC and not record.resent and record.seq in sent_at:
                arrivals.setdefault(record.seq, record.rx_ns)
        values = [(arrivals[s] - sent_at[s]) / 1e9 for s in sent_at if s in arrivals]
        firsts = [(arrivals[s] - sent_at[s]) / 1e9 for s in leading if s in arrivals]
        result[relay.name] = (values, firsts, len(sent_at) - len(values))
    return result


def report_latency(viewers, result):
    every = [v for values, _, _ in result.values() for v in values]
    firsts = [v for _, values, _ in result.values() for v in values]
    lost = sum(lost for _, _, lost in result.values())
    # velcast serves its ready viewers one after another, in its registry's order: the
    # viewer with the lowest median is the one it serves first.
    names = sorted(result, key=lambda n: statistics.median(result[n][0]))

    def line(label, values):
        return "    %-26s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%d packets)" % (
            label, 1e3 * statistics.median(values), 1e3 * percentile(values, 0.99),
            1e3 * max(values), len(values))
    print("  %d viewer(s):" % viewers)
    print(line("all viewers", every))
    print(line("  first packet of a frame", firsts))
    if viewers > 1:
        print(line("viewer served first", result[names[0]][0]))
        print(line("viewer served last", result[names[-1]][0]))
    print("    packets of the window not seen at a relay: %d" % lost)


# ---------------------------------------------------------------------------------------
# (b) load


def load_run(folder, recording, viewers, seconds, log_level):
    rig = Rig(folder, recording, log_level)
    try:
        rss_before = rss_kib(rig.pid)
        names = ["v%d" % i for i in range(viewers)]
        for name in names:
            rig.add_viewer(name)
        rig.wait_streaming(names, timeout=120)
        rig.workers.call("record", False)
        time.sleep(WARMUP_SECONDS)
        counts_before = rig.workers.counts()
        drops_before = input_drops(rig.pid, rig.port)
        cpu_before, wall_before = cpu_seconds(rig.pid), time.monotonic()
        peak = 0
        while time.monotonic() - wall_before < seconds:
            time.sleep(1.0)
            peak = max(peak, rss_kib(rig.pid))
        cpu = cpu_seconds(rig.pid) - cpu_before
        wall = time.monotonic() - wall_before
        counts_after = rig.workers.counts()
        drops = input_drops(rig.pid, rig.port) - drops_before
        rss_end = rss_kib(rig.pid)
        received = {kind: [counts_after[n].get(kind, 0) - counts_before[n].get(kind, 0)
                           for n in names] for kind in ("video", "audio")}
        sent = rig.stop_sender()
        video_rate = recording.packets * recording.rate / len(recording.frames)
        return {"cpu": cpu / wall, "wall": wall, "rss_before": rss_before, "rss_peak": peak,
                "rss_end": rss_end, "received": received, "video_expected": video_rate * wall,
                "audio_expected": 50 * wall, "sent": len(sent), "drops": drops}, rig.log()
    finally:
        rig.close()


def report_load(viewers, r):
    video, audio = r["received"]["video"], r["received"]["audio"]
    print("  %2d viewer(s): CPU %5.1f %% of one core over %.1f s; RSS %.1f MiB (idle before the "
          "viewers %.1f MiB, peak %.1f MiB)" % (
              viewers, 100 * r["cpu"], r["wall"], r["rss_end"] / 1024, r["rss_before"] / 1024,
              r["rss_peak"] / 1024))
    print("      per viewer received: video %d..%d packets (sent about %d), audio %d..%d "
          "(expected about %d); camera datagrams dropped at velcast's input socket: %d" % (
              min(video), max(video), r["video_expected"], min(audio), max(audio),
              r["audio_expected"], r["drops"]))


# ---------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--latency-viewers", default="1,10")
    parser.add_argument("--load-viewers", default="1,10,50")
    parser.add_argument("--bitrate", type=int, default=4000000)
    parser.add_argument("--log-level", type=int, default=2)
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("media_bench: needs root (the Opus frames lie at /)")
    with tempfile.TemporaryDirectory(prefix="media-bench-") as scratch:
        tool, reason = build_tool(scratch)
        if tool is None:
            raise SystemExit("media_bench: " + reason)
        recording = record_camera(2, bitrate=options.bitrate)
        print("camera: %d frames looped at %d fps, %.2f Mbit/s, %.0f packets/s" % (
            len(recording.frames), recording.rate, recording.bitrate / 1e6,
            recording.packets * recording.rate / len(recording.frames)))
        with RootFrames(tool):
            run_all(options, scratch, recording)


def run_all(options, scratch, recording):
    print("(a) added latency, camera datagram sent -> SRTP packet at the viewer's relay:")
    for viewers in [int(v) for v in options.latency_viewers.split(",") if v]:
        folder = Path(tempfile.mkdtemp(dir=scratch))
        result, _ = latency_run(folder, recording, viewers, options.seconds,
                                options.log_level)
        report_latency(viewers, result)
    print("(b) velcast CPU and RSS:")
    for viewers in [int(v) for v in options.load_viewers.split(",") if v]:
        folder = Path(tempfile.mkdtemp(dir=scratch))
        result, _ = load_run(folder, recording, viewers, options.seconds, options.log_level)
        report_load(viewers, result)


if __name__ == "__main__":
    main()
