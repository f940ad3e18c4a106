#!/usr/bin/python3
"""WebSocket client peer for the rtc tests (python3-websockets).

Usage: ws_client.py URL [--insecure] [--cafile FILE]
Prints "OPEN <local port>", then "TEXT <text>" / "BINARY <hex>" for each message received,
and "CLOSED <code>" at the end ("ERROR <text>" when the connection cannot be made).
Reads commands from standard input, one a line:
  text <text>     send a text message
  binary <hex>    send a binary message
  big N           send N bytes of binary
  close           close with 1000
"""
import argparse
import asyncio
import ssl
import sys
import threading

import websockets


def say(line):
    print(line, flush=True)


def read_stdin(loop, queue):
    for line in sys.stdin:
        loop.call_soon_threadsafe(queue.put_nowait, line.rstrip("\n"))
    loop.call_soon_threadsafe(queue.put_nowait, None)


async def send_commands(ws, queue):
    while True:
        line = await queue.get()
        if line is None:
            return
        verb, _, arg = line.partition(" ")
        if verb == "text":
            await ws.send(arg)
        elif verb == "binary":
            await ws.send(bytes.fromhex(arg))
        elif verb == "big":
            await ws.send(b"\x02" * int(arg))
        elif verb == "close":
            await ws.close(1000)
            return


async def receive(ws):
    try:
        async for message in ws:
            if isinstance(message, str):
                say("TEXT " + message)
            else:
                say("BINARY " + message.hex())
    except websockets.ConnectionClosed:
        pass


def tls_context(args):
    if not args.url.startswith("wss:"):
        return None
    context = ssl.create_default_context(cafile=args.cafile)
    if args.insecure:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--insecure", action="store_true")
    parser.add_argument("--cafile")
    args = parser.parse_args()
    try:
        ws = await websockets.connect(args.url, ssl=tls_context(args), max_size=None,
                                      ping_interval=None, open_timeout=10)
    except Exception as e:  # noqa: BLE001 - reported to the test
        say("ERROR " + str(e))
        return
    say("OPEN %d" % ws.local_address[1])
    queue = asyncio.Queue()
    threading.Thread(target=read_stdin, args=(asyncio.get_running_loop(), queue),
                     daemon=True).start()
    sender = asyncio.create_task(send_commands(ws, queue))
    await receive(ws)
    sender.cancel()
    say("CLOSED %d" % ws.close_code)


if __name__ == "__main__":
    asyncio.run(main())
