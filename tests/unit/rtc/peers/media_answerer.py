#!/usr/bin/python3
"""WebRTC answerer for the rtc media-track tests (python3-aiortc): receives our tracks.

Reads JSON lines on standard input. {"sdp": "<offer>"} answers the offer (one session per
process) and prints "ANSWER <answer SDP as a JSON string>". Then, as they happen:
  STATE <connection state>
  CHANNEL <label>
  RTP <mid> pt=<n> seq=<n> ts=<n> ssrc=<n> marker=<0|1> size=<n> data=<payload>
  SR <mid> ssrc=<n> rtp=<n> packets=<n> octets=<n>
  BYE <mid> <ssrc>
where <payload> is the payload in hex up to 256 bytes, else sha256:<its digest in hex>, and <mid>
names the receiver that got the packet (after SRTP). Commands:
  {"cmd": "nack", "mid": M, "ssrc": S, "lost": [seq, ...]}  sends a generic NACK (RFC 4585)
  {"cmd": "pli", "mid": M, "ssrc": S}                       sends a picture loss indication
  {"cmd": "stats", "mid": M}  prints STATS <mid> <JSON: the receiver's getStats() entries>
  {"cmd": "close"}            closes the peer connection
Each command prints "DONE <cmd>" once carried out. With --quiet (for benchmarks) the RTP, SR
and BYE lines are left out.
"""
import asyncio
import hashlib
import json
import logging
import sys

from aiortc import RTCPeerConnection, RTCRtpReceiver, RTCSessionDescription
from aiortc.rtp import RtcpByePacket, RtcpSrPacket

RECEIVER_MIDS = {}  # id(receiver) -> mid


def say(line):
    print(line, flush=True)


def mid_of(receiver):
    return RECEIVER_MIDS.get(id(receiver), "?")


# Hooks on the receiver: every packet that reaches it is reported, then handled as usual.
original_rtp = RTCRtpReceiver._handle_rtp_packet
original_rtcp = RTCRtpReceiver._handle_rtcp_packet


def describe(payload):
    if len(payload) <= 256:
        return payload.hex()
    return "sha256:" + hashlib.sha256(payload).hexdigest()


async def report_rtp(self, packet, arrival_time_ms):
    say("RTP %s pt=%d seq=%d ts=%d ssrc=%d marker=%d size=%d data=%s" % (
        mid_of(self), packet.payload_type, packet.sequence_number, packet.timestamp,
        packet.ssrc, packet.marker, len(packet.payload), describe(packet.payload)))
    await original_rtp(self, packet, arrival_time_ms)


async def report_rtcp(self, packet):
    if isinstance(packet, RtcpSrPacket):
        info = packet.sender_info
        say("SR %s ssrc=%d rtp=%d packets=%d octets=%d" % (
            mid_of(self), packet.ssrc, info.rtp_timestamp, info.packet_count,
            info.octet_count))
    elif isinstance(packet, RtcpByePacket):
        for source in packet.sources:
            say("BYE %s %d" % (mid_of(self), source))
    await original_rtcp(self, packet)


if "--quiet" not in sys.argv[1:]:
    RTCRtpReceiver._handle_rtp_packet = report_rtp
    RTCRtpReceiver._handle_rtcp_packet = report_rtcp


def stats_entries(report):
    entries = []
    for stats in report.values():
        entry = {"type": stats.type}
        for name in ("ssrc", "packetsReceived", "packetsLost", "packetsSent", "bytesSent",
                     "remoteTimestamp"):
            value = getattr(stats, name, None)
            if value is not None:
                entry[name] = value if isinstance(value, (int, float)) else str(value)
        entries.append(entry)
    return entries


class Answerer:
    def __init__(self):
        self.pc = RTCPeerConnection()
        self.receivers = {}  # mid -> receiver
        self.drains = []
        self.pc.on("connectionstatechange", lambda: say("STATE " + self.pc.connectionState))
        self.pc.on("datachannel", lambda channel: say("CHANNEL " + channel.label))
        self.pc.on("track", self.on_track)

    def on_track(self, track):
        async def drain():  # decoded frames are not looked at, but must not pile up
            try:
                while True:
                    await track.recv()
            except Exception:
                pass
        self.drains.append(asyncio.ensure_future(drain()))

    async def answer(self, offer_sdp):
        await self.pc.setRemoteDescription(RTCSessionDescription(offer_sdp, "offer"))
        for transceiver in self.pc.getTransceivers():
            self.receivers[transceiver.mid] = transceiver.receiver
            RECEIVER_MIDS[id(transceiver.receiver)] = transceiver.mid
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        say("ANSWER " + json.dumps(self.pc.localDescription.sdp))

    async def command(self, request):
        cmd = request["cmd"]
        if cmd == "nack":
            await self.receivers[request["mid"]]._send_rtcp_nack(request["ssrc"], request["lost"])
        elif cmd == "pli":
            await self.receivers[request["mid"]]._send_rtcp_pli(request["ssrc"])
        elif cmd == "stats":
            report = await self.receivers[request["mid"]].getStats()
            say("STATS %s %s" % (request["mid"], json.dumps(stats_entries(report))))
        elif cmd == "close":
            await self.pc.close()
        say("DONE " + cmd)


async def read_line(loop):
    return await loop.run_in_executor(None, sys.stdin.readline)


async def main():
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    loop = asyncio.get_running_loop()
    answerer = None
    while True:
        line = await read_line(loop)
        if not line:
            break
        try:
            request = json.loads(line)
            if "sdp" in request:
                answerer = Answerer()
                await answerer.answer(request["sdp"])
            elif answerer:
                await answerer.command(request)
        except Exception as error:  # report and go on: the test decides
            say("ERROR %r" % (error,))
    if answerer:
        await answerer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
