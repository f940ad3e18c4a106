"""Taps on aiortc's receiving side, for the media tests and the benchmarks.

`install()` wraps, once per process, the two entry points through which aiortc's
RTCRtpReceiver takes what the sender sent after SRTP: `_handle_rtcp_packet` (each RTCP packet
of a compound, so every sender report, RFC 3550 section 6.4.1) and `_handle_rtp_packet`. Each
receiver then keeps on itself:

- `tap_reports`: a SenderReport per RTCP SR, with its arrival time on the wall clock;
- `tap_packets`: (arrival wall-clock seconds, SSRC, sequence, timestamp, payload type) per RTP
  packet, when `record_packets` is on (it is by default);
- `tap_count`: the number of RTP packets and `tap_octets` their payload octets.

`install(decode=False)` makes every receiver in the process count and drop its RTP packets
without jitter buffer or decoder: viewers for load runs that cost little CPU themselves.
"""
import time

from aiortc import RTCRtpReceiver
from aiortc.rtp import RtcpSrPacket

NTP_UNIX_OFFSET = 2208988800  # seconds from 1900-01-01 to 1970-01-01 (RFC 5905 section 6)

_installed = {}


class SenderReport:
    """One RTCP sender report: the sender's NTP time as Unix seconds and its RTP time."""
    __slots__ = ("arrival", "ssrc", "ntp", "unix", "rtp", "packets", "octets")

    def __init__(self, arrival, packet):
        info = packet.sender_info
        self.arrival, self.ssrc = arrival, packet.ssrc
        self.ntp, self.rtp = info.ntp_timestamp, info.rtp_timestamp
        self.unix = ntp_to_unix(info.ntp_timestamp)
        self.packets, self.octets = info.packet_count, info.octet_count


def ntp_to_unix(ntp):
    """A 64-bit NTP timestamp (32.32 fixed point, RFC 5905 section 6) as Unix seconds."""
    return (ntp >> 32) - NTP_UNIX_OFFSET + (ntp & 0xFFFFFFFF) / 2.0 ** 32


def _state(receiver):
    if not hasattr(receiver, "tap_reports"):
        receiver.tap_reports = []
        receiver.tap_packets = []
        receiver.tap_count = 0
        receiver.tap_octets = 0
        receiver.record_packets = True
    return receiver


def install(decode=True):
    """Wraps RTCRtpReceiver's handlers (see the module's text); idempotent per `decode`."""
    if _installed:
        assert _installed["decode"] == decode, "taps already installed with decode=%s" % (
            _installed["decode"],)
        return
    _installed["decode"] = decode
    original_rtcp = RTCRtpReceiver._handle_rtcp_packet
    original_rtp = RTCRtpReceiver._handle_rtp_packet

    async def handle_rtcp(self, packet):
        if isinstance(packet, RtcpSrPacket):
            _state(self).tap_reports.append(SenderReport(time.time(), packet))
        return await original_rtcp(self, packet)

    async def handle_rtp(self, packet, arrival_time_ms):
        state = _state(self)
        state.tap_count += 1
        state.tap_octets += len(packet.payload)
        if state.record_packets:
            state.tap_packets.append((time.time(), packet.ssrc, packet.sequence_number,
                                      packet.timestamp, packet.payload_type))
        if decode:
            return await original_rtp(self, packet, arrival_time_ms)
        return None

    RTCRtpReceiver._handle_rtcp_packet = handle_rtcp
    RTCRtpReceiver._handle_rtp_packet = handle_rtp


def reports(receiver):
    return list(_state(receiver).tap_reports)


def packets(receiver):
    return list(_state(receiver).tap_packets)
