#!/usr/bin/python3
"""WebSocket server peer for the rtc tests (python3-websockets).

Prints "LISTEN <port>" once listening, then per connection "CONNECT <path>",
"TEXT <text>" / "BINARY <hex>" for each message and "CLOSED <code>".
Echoes every message, except text commands:
  !path        answer with the request path
  !big N       send N bytes of binary
  !close CODE  close with CODE
  !drop        drop the TCP connection without a closing handshake
"""
import argparse
import asyncio
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def command(ws, text):
    words = text.split()
    if words[0] == "!path":
        await ws.send(ws.path)
    elif words[0] == "!big":
        await ws.send(b"\x01" * int(words[1]))
    elif words[0] == "!close":
        await ws.close(int(words[1]))
    elif words[0] == "!drop":
        ws.transport.abort()


async def handler(ws):
    say("CONNECT " + ws.path)
    try:
        async for message in ws:
            if isinstance(message, str):
                say("TEXT " + message)
                if message.startswith("!"):
                    await command(ws, message)
                    continue
            else:
                say("BINARY " + message.hex())
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    say("CLOSED %d" % ws.close_code)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None) as server:
        say("LISTEN %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
