#!/usr/bin/python3
"""WebRTC answerer for the rtc peer-connection tests (python3-aiortc).

Reads JSON lines on standard input. {"sdp": "<offer>"} closes the session before, if any,
answers the offer with a new one and prints "ANSWER <answer SDP as a JSON string>". Then it
prints, as they happen, for the current session:
  STATE <connection state>
  CHANNEL <label> id=<stream> ordered=<True|False> maxRetransmits=<n|None> protocol=<p>
  TEXT <label> <text as a JSON string>
  BINARY <label> <size> <hex, or sha256:<hex digest> above 1024 bytes>
  CLOSED <label>
and echoes every data-channel message back on its channel. Other JSON lines are commands:
  {"cmd": "send", "label": L, "text": T} or {"cmd": "send", "label": L, "hex": H}
  {"cmd": "close"}  closes the peer connection
"""
import asyncio
import hashlib
import json
import logging
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


def say(line):
    print(line, flush=True)


def describe_binary(data):
    if len(data) <= 1024:
        return "%d %s" % (len(data), data.hex())
    return "%d sha256:%s" % (len(data), hashlib.sha256(data).hexdigest())


class Answerer:
    def __init__(self):
        self.active = True  # a replaced session says nothing more
        self.pc = RTCPeerConnection()
        self.channels = {}
        self.pc.on("connectionstatechange", self.on_state)
        self.pc.on("datachannel", self.on_channel)

    def say(self, line):
        if self.active:
            say(line)

    def on_state(self):
        self.say("STATE " + self.pc.connectionState)

    def on_channel(self, channel):
        self.channels[channel.label] = channel
        self.say("CHANNEL %s id=%s ordered=%s maxRetransmits=%s protocol=%s" % (
            channel.label, channel.id, channel.ordered, channel.maxRetransmits,
            channel.protocol))

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                self.say("TEXT %s %s" % (channel.label, json.dumps(message)))
            else:
                self.say("BINARY %s %s" % (channel.label, describe_binary(message)))
            channel.send(message)

        @channel.on("close")
        def on_close():
            self.say("CLOSED " + channel.label)

    async def answer(self, offer_sdp):
        await self.pc.setRemoteDescription(RTCSessionDescription(offer_sdp, "offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        say("ANSWER " + json.dumps(self.pc.localDescription.sdp))

    async def command(self, request):
        if request["cmd"] == "send":
            channel = self.channels[request["label"]]
            if "text" in request:
                channel.send(request["text"])
            else:
                channel.send(bytes.fromhex(request["hex"]))
        elif request["cmd"] == "close":
            await self.pc.close()


async def read_line(loop):
    return await loop.run_in_executor(None, sys.stdin.readline)


async def main():
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    loop = asyncio.get_running_loop()
    answerer = None
    while True:
        line = await read_line(loop)
        if not line:
            break
        try:
            request = json.loads(line)
            if "sdp" in request:
                if answerer:
                    answerer.active = False
                    await answerer.pc.close()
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
