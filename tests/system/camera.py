"""Camera stand-ins for the media tests and the benchmarks.

- FfmpegCamera: ffmpeg as the unit's camera encoder, sending H264 RTP (RFC 6184,
  packetization mode 1, payload type 96, 90 kHz) of a lavfi test picture to a UDP port on
  127.0.0.1, with the SDP file that velcast reads (`defaults.rtsp_sdp_file` of the parameter
  file names it). A bitrate gives the high-rate runs: noise on the picture makes the encoder
  spend it.
- record_camera: the RTP packets of a few seconds of that ffmpeg camera, captured once and
  cut at key-frame intervals, for replay.
- RtpSender: replays a recording with exact timing (every packet of frame k leaves at
  start + k / rate, back to back, as an encoder emits a frame), with contiguous sequence
  numbers and RTP timestamps across loops, and remembers when each packet left, by sequence
  number, for the latency measurement.
- write_sdp: the SDP file of an RTP sender, in ffmpeg's own layout.
"""
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

from polling import wait_until

PAYLOAD_TYPE = 96
CLOCK_RATE = 90000  # H264 RTP clock (RFC 6184 section 8.2.1)
SO_RCVBUFFORCE = 33  # Linux <asm-generic/socket.h>; the socket module lacks the name
RTP_HEADER = struct.Struct("!BBHII")  # V/P/X/CC, M/PT, sequence, timestamp, SSRC (RFC 3550 5.1)
PACKET_SIZE = 1200  # keeps every datagram below the usual path MTU


def rtp_fields(data):
    """(payload type, marker, sequence, timestamp, SSRC) of an RTP packet, or None when
    `data` is not one (RFC 3550 section 5.1; RTCP told apart by its type, RFC 5761 section 4)."""
    if len(data) < RTP_HEADER.size or data[0] >> 6 != 2 or 64 <= (data[1] & 0x7F) < 96:
        return None
    first, second, seq, ts, ssrc = RTP_HEADER.unpack_from(data)
    return second & 0x7F, second >> 7, seq, ts, ssrc


def write_sdp(path, port, payload_type=PAYLOAD_TYPE):
    """The SDP file of an H264 RTP sender on 127.0.0.1:port, laid out as ffmpeg writes it."""
    Path(path).write_text(
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "a=tool:libavformat\r\nm=video %d RTP/AVP %d\r\na=rtpmap:%d H264/90000\r\n"
        "a=fmtp:%d packetization-mode=1\r\n" % (port, payload_type, payload_type, payload_type))
    return Path(path)


def ffmpeg_command(target_port, size="640x480", rate=30, gop=30, bitrate=None, frames=None,
                   realtime=True, sdp_file=None):
    """ffmpeg as the camera: x264 baseline, one key frame per `gop` frames, RTP to
    127.0.0.1:target_port. `bitrate` in bit/s selects a noisy picture and rate control."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning"]
    if realtime:
        cmd.append("-re")
    cmd += ["-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (size, rate)]
    if bitrate:
        cmd += ["-vf", "noise=alls=20:allf=t+u"]
    cmd += ["-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
            "-tune", "zerolatency", "-g", str(gop)]
    if bitrate:
        cmd += ["-b:v", str(bitrate), "-maxrate", str(bitrate), "-bufsize", str(bitrate // 4)]
    if frames:
        cmd += ["-frames:v", str(frames)]
    cmd += ["-pkt_size", str(PACKET_SIZE), "-f", "rtp"]
    if sdp_file:
        cmd += ["-sdp_file", str(sdp_file)]
    cmd.append("rtp://127.0.0.1:%d" % target_port)
    return cmd


class FfmpegCamera:
    """ffmpeg sending RTP to 127.0.0.1:port (a free one unless given) in real time; the SDP
    file is written at `folder`/camera.sdp. Stop it with stop()."""

    def __init__(self, folder, port=None, size="640x480", rate=30, gop=30, bitrate=None):
        from conftest import free_port
        self.port = port or free_port()
        self.rate, self.gop, self.size = rate, gop, size
        self.sdp_path = Path(folder) / "camera.sdp"
        self.log_path = Path(folder) / ("ffmpeg.%d.log" % time.monotonic_ns())
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ffmpeg_command(self.port, size, rate, gop, bitrate, sdp_file=self.sdp_path),
            stdout=subprocess.DEVNULL, stderr=self._log)
        wait_until(lambda: self.proc.poll() is not None or self._sdp_complete(), timeout=10,
                   what="ffmpeg's SDP file")
        assert self.proc.poll() is None, "ffmpeg exited: " + self.log

    def _sdp_complete(self):
        return self.sdp_path.exists() and "a=rtpmap" in self.sdp_path.read_text()

    @property
    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


class Recording:
    """Frames of an RTP capture: `frames` is a list of packet lists, one per RTP timestamp,
    frame 0 a key frame; `rate` frames per second."""

    def __init__(self, frames, rate):
        self.frames, self.rate = frames, rate

    @property
    def packets(self):
        return sum(len(f) for f in self.frames)

    @property
    def bitrate(self):
        octets = sum(len(p) for f in self.frames for p in f)
        return octets * 8 * self.rate / len(self.frames)


def nal_type(packet):
    """NAL unit type of an H264 RTP payload; for FU-A and STAP-A the type of the first unit
    inside (RFC 6184 sections 5.7.1 and 5.8)."""
    payload = packet[RTP_HEADER.size + 4 * (packet[0] & 0x0F):]
    kind = payload[0] & 0x1F
    if kind == 24:
        return payload[3] & 0x1F
    if kind == 28:
        return payload[1] & 0x1F
    return kind


def record_camera(seconds=2, size="640x480", rate=30, gop=30, bitrate=None):
    """Captures `seconds` of key-frame intervals from the ffmpeg camera, faster than real
    time, into a Recording (fails on a lost packet or a missing key frame)."""
    frames_wanted = max(1, round(seconds * rate / gop)) * gop
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    except PermissionError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    sock.bind(("127.0.0.1", 0))
    try:
        subprocess.run(ffmpeg_command(sock.getsockname()[1], size, rate, gop, bitrate,
                                      frames=frames_wanted, realtime=False),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=120)
        packets = []
        sock.settimeout(0.2)
        while True:
            try:
                packets.append(sock.recv(65536))
            except socket.timeout:
                break
    finally:
        sock.close()
    return _cut(packets, frames_wanted, rate)


def _cut(packets, frames_wanted, rate):
    frames, last_ts, last_seq = [], None, None
    for data in packets:
        fields = rtp_fields(data)
        if fields is None:
            continue
        _, _, seq, ts, _ = fields
        assert last_seq is None or seq == (last_seq + 1) & 0xFFFF, "capture lost packets"
        last_seq = seq
        if ts != last_ts:
            frames.append([])
            last_ts = ts
        frames[-1].append(data)
    assert len(frames) >= frames_wanted, "%d of %d frames captured" % (len(frames),
                                                                      frames_wanted)
    frames = frames[:frames_wanted]
    assert nal_type(frames[0][0]) in (5, 7), "the capture does not begin with a key frame"
    return Recording(frames, rate)


class RtpSender:
    """Replays a Recording to 127.0.0.1:port in a thread of its own (see the module's text).
    `sent` holds (wall-clock nanoseconds just before sendto, sequence number, RTP timestamp,
    frame index) per packet in order."""

    def __init__(self, port, recording, ssrc=0x51C0FFEE, first_seq=1000, first_ts=123456,
                 host="127.0.0.1"):
        self.target = (host, port)
        self.recording, self.ssrc = recording, ssrc
        self.first_seq, self.first_ts = first_seq, first_ts
        self.sent = []
        self.frames_sent = 0
        self.start_wall = None
        self._stop = threading.Event()
        self._thread = None
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)

    def start(self):
        self._thread = threading.Thread(target=self._run, name="rtp-sender", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        self._sock.close()

    def _run(self):
        step = CLOCK_RATE // self.recording.rate
        frames = self.recording.frames
        start = time.monotonic() + 0.01
        self.start_wall = time.time() + 0.01
        seq, k = self.first_seq, 0
        while not self._stop.is_set():
            due = start + k / self.recording.rate
            _sleep_until(due)
            ts = (self.first_ts + k * step) & 0xFFFFFFFF
            for data in frames[k % len(frames)]:
                packet = bytearray(data)
                struct.pack_into("!HII", packet, 2, seq & 0xFFFF, ts, self.ssrc)
                self.sent.append((time.time_ns(), seq & 0xFFFF, ts, k))
                try:
                    self._sock.sendto(packet, self.target)
                except OSError:
                    pass  # nobody listening yet: a camera goes on regardless
                seq += 1
            k += 1
            self.frames_sent = k

    def wait_frames(self, count, timeout=30.0):
        wait_until(lambda: self.frames_sent >= count, timeout=timeout,
                   what="%d frames sent" % count)


def _sleep_until(due):
    """Sleeps until time.monotonic() reaches `due`: coarse sleep, then a short spin."""
    while True:
        left = due - time.monotonic()
        if left <= 0:
            return
        if left > 0.002:
            time.sleep(left - 0.0015)
