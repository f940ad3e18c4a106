"""What the media tests read from their viewers: decoded frames collected from aiortc tracks,
the pitch of decoded audio, Chromium's getStats() entries, and how an RTCP sender report's
NTP and RTP times line up with the media packets that a relay saw.
"""
import asyncio
import threading
import time

import numpy

VIDEO_SSRC, AUDIO_SSRC = 42, 2         # the SSRCs of velcast's offer
VIDEO_RATE, AUDIO_RATE = 90000, 48000  # RTP clock rates (RFC 6184 8.2.1, RFC 7587 4.1)
OPUS_PAYLOAD_TYPE = 111


class Frames:
    """Every frame that an aiortc track yields from recv(), with its arrival time, collected
    by a task on the viewer's loop (add `frames.hook` to the viewer's on_track)."""

    def __init__(self):
        self.video, self.audio = [], []  # (wall-clock s, frame)
        self._lock = threading.Lock()
        self.errors = []

    def hook(self, track):
        asyncio.ensure_future(self._pull(track))

    async def _pull(self, track):
        target = self.video if track.kind == "video" else self.audio
        try:
            while True:
                frame = await track.recv()
                with self._lock:
                    target.append((time.time(), frame))
        except Exception as error:  # MediaStreamError when the track ends
            self.errors.append(repr(error))

    def snapshot(self, kind):
        with self._lock:
            return list(self.video if kind == "video" else self.audio)

    def video_timestamps(self, receiver):
        """RTP timestamps of the decoded video frames. aiortc counts a frame's pts from the
        timestamp of the first RTP packet that its receiver took (rtp_taps records it)."""
        packets = receiver.tap_packets
        if not packets:
            return []
        return [(packets[0][3] + f.pts) & 0xFFFFFFFF for _, f in self.snapshot("video")]


def pitch(frames):
    """Dominant frequency in Hz of decoded audio frames (PyAV AudioFrames), first channel."""
    chunks = []
    for frame in frames:
        data = frame.to_ndarray()
        if frame.format.is_planar:
            chunks.append(data[0].astype(numpy.float64))
        else:
            chunks.append(data.reshape(-1, len(frame.layout.channels))[:, 0].astype(
                numpy.float64))
    samples = numpy.concatenate(chunks)
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    spectrum[0] = 0
    return numpy.argmax(spectrum) * frames[0].sample_rate / len(samples)


def missing_timestamps(timestamps, step, first, last):
    """Frame times between `first` and `last` (RTP ticks, one frame `step` apart) absent from
    `timestamps`; the 32-bit wrap is taken into account."""
    have = set(t & 0xFFFFFFFF for t in timestamps)
    count = ((last - first) & 0xFFFFFFFF) // step
    return [(first + i * step) & 0xFFFFFFFF for i in range(count + 1)
            if (first + i * step) & 0xFFFFFFFF not in have]


# -- Chromium's getStats() -------------------------------------------------------------


def stats_of(stats, kind_type, media_kind=None):
    return [s for s in stats if s.get("type") == kind_type and
            (media_kind is None or s.get("kind") == media_kind)]


def inbound(stats, media_kind):
    found = stats_of(stats, "inbound-rtp", media_kind)
    return found[0] if found else None


def codec_of(stats, entry):
    for s in stats:
        if s.get("type") == "codec" and s.get("id") == entry.get("codecId"):
            return s
    return None


def rate(before, after, key):
    """Per second growth of `key` between two getStats() entries (their "timestamp" is in
    milliseconds)."""
    seconds = (after["timestamp"] - before["timestamp"]) / 1000.0
    return (after.get(key, 0) - before.get(key, 0)) / seconds


# -- sender reports ----------------------------------------------------------------------


def first_packets(records):
    """{RTP timestamp: receive time in s} of the first packet of each timestamp."""
    first = {}
    for r in records:
        if not r.resent:
            first.setdefault(r.ts, r.rx_ns / 1e9)
    return first


def report_offsets(report, records, clock_rate, window=0.5):
    """For one SenderReport: {RTP timestamp: receive time minus the time that the report's
    (NTP, RTP) pair gives for it} in seconds, for the media within `window` s of the report's
    RTP time (the first packet of each timestamp)."""
    out = {}
    for ts, rx in first_packets(records).items():
        delta = ((ts - report.rtp + 0x80000000) & 0xFFFFFFFF) - 0x80000000
        if abs(delta) <= window * clock_rate:
            out[ts] = rx - (report.unix + delta / clock_rate)
    return out


def last_before(records, rx_ns):
    """The last RTP packet (a relay Record) received before `rx_ns`."""
    before = [r for r in records if r.rx_ns < rx_ns]
    return before[-1] if before else None


def packets_before(records, rx_ns):
    """RTP packets (not retransmissions) received before `rx_ns`."""
    return sum(1 for r in records if r.rx_ns < rx_ns and not r.resent)
