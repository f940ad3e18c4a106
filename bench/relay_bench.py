#!/usr/bin/python3
"""Benchmark of velcast's local signalling relay with python3-websockets peers on loopback.

Run with Debian's /usr/bin/python3 after a build (YOVAPP_BUILD names the build folder,
default build/):

    /usr/bin/python3 bench/relay_bench.py [--messages N] [--size BYTES] [--pings N]
                                          [--log-level L ...]

For each configured log level it starts `velcast -k` on a fresh parameter file with free
ports and measures:

- Forwarding rate: client A (name A, partner B) sends N text messages of the given size as
  fast as its connection takes them while client B receives them; messages per second from
  the first send to the last receipt, all messages checked to arrive whole and in order.
  velcast's CPU time (user and system, from /proc) per forwarded message tells how much of
  that the relay itself costs, since the python peers may be the limit.
- Latency, by round trips: A sends one text message, B sends it straight back (B's partner
  is A), A waits for it before the next. Each message crosses the relay twice, so the one-way
  time A to B is taken as half the round trip. The same ping-pong against a python
  websockets echo server on loopback (no relay) gives the baseline; the relay's added
  latency is the relay's half round trip minus the baseline's, at the median and the 99th
  percentile. The first messages of each connection are a warm-up and not counted.

The relay logs four info lines per message ("Message: %s" and three "match: %s"); at log
level 2 they are written (to a file here), at 3 they are formatted and filtered out.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

import websockets  # noqa: E402

from conftest import BIN, default_params  # noqa: E402
from streamer_peers import port_accepts, relay_path, wait_until  # noqa: E402

WARMUP = 200


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def start_velcast(folder, log_level):
    data = default_params(folder)
    data["logLevel"] = log_level
    params = folder / ("params-%d.json" % log_level)
    params.write_text(json.dumps(data))
    err = open(folder / ("velcast-%d.stderr" % log_level), "wb")
    proc = subprocess.Popen([str(BIN / "velcast"), "-k"], stdout=subprocess.DEVNULL, stderr=err,
                            env=dict(os.environ, YOVAPP_PARAMS=str(params)))
    port = data["defaults"]["ws_local_port"]
    wait_until(lambda: proc.poll() is not None or port_accepts(port), what="relay")
    if proc.poll() is not None:
        raise SystemExit("velcast exited with %s" % proc.returncode)
    return proc, err, port


async def connect(url):
    return await websockets.connect(url, max_size=None, ping_interval=None, compression=None)


async def registered_pair(port):
    """A and B, each registered: A's partner echoes a probe before measuring starts."""
    base = "ws://127.0.0.1:%d" % port
    a = await connect(base + relay_path("A", "B"))
    b = await connect(base + relay_path("B", "A"))
    # Both are registered once a probe has gone A to B and one B to A.
    for sender, receiver in ((a, b), (b, a)):
        while True:
            await sender.send("probe")
            try:
                if await asyncio.wait_for(receiver.recv(), 0.2) == "probe":
                    break
            except asyncio.TimeoutError:
                continue
    await asyncio.sleep(0.3)  # late duplicates of the probes
    for ws in (a, b):
        while True:
            try:
                await asyncio.wait_for(ws.recv(), 0.05)
            except asyncio.TimeoutError:
                break
    return a, b


async def forwarding_rate(a, b, count, size):
    payload = "m" * max(size - 8, 0)

    async def sender():
        for i in range(count):
            await a.send("%08d%s" % (i, payload))

    async def receiver():
        for i in range(count):
            message = await b.recv()
            if message[:8] != "%08d" % i:
                raise AssertionError("message %d arrived as %r" % (i, message[:8]))
        return time.perf_counter()

    start = time.perf_counter()
    _, end = await asyncio.wait_for(asyncio.gather(sender(), receiver()), 300)
    return count / (end - start)


async def ping_pong(client, count):
    """Round-trip times in seconds of `count` messages from client, after the warm-up; the
    other end sends each message back."""
    times = []
    for i in range(WARMUP + count):
        start = time.perf_counter()
        await client.send("p%d" % i)
        reply = await client.recv()
        elapsed = time.perf_counter() - start
        if reply != "p%d" % i:
            raise AssertionError("reply %r to p%d" % (reply, i))
        if i >= WARMUP:
            times.append(elapsed)
    return times


async def echo_back(ws):
    async for message in ws:
        await ws.send(message)


async def relay_latency(a, b, count):
    echo = asyncio.ensure_future(echo_back(b))
    try:
        return await ping_pong(a, count)
    finally:
        echo.cancel()


async def direct_latency(count):
    async def handler(ws, _path=None):
        await echo_back(ws)

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        client = await connect("ws://127.0.0.1:%d/" % port)
        try:
            return await ping_pong(client, count)
        finally:
            await client.close()


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ms(seconds):
    return "%.3f ms" % (seconds * 1000)


async def measure(pid, port, args):
    a, b = await registered_pair(port)
    try:
        cpu = cpu_seconds(pid)
        rate = await forwarding_rate(a, b, args.messages, args.size)
        cpu = cpu_seconds(pid) - cpu
        relay = await relay_latency(a, b, args.pings)
    finally:
        await a.close()
        await b.close()
    return rate, cpu / args.messages, relay


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--size", type=int, default=100, help="bytes per message")
    parser.add_argument("--pings", type=int, default=2000)
    parser.add_argument("--log-level", type=int, nargs="+", default=[3, 2])
    args = parser.parse_args()

    direct = asyncio.run(direct_latency(args.pings))
    direct_half = [t / 2 for t in direct]
    print("baseline: python echo server on loopback, one-way (RTT/2): median %s, p99 %s" %
          (ms(statistics.median(direct_half)), ms(percentile(direct_half, 0.99))))
    with tempfile.TemporaryDirectory(prefix="relay-bench-") as tmp:
        for level in args.log_level:
            proc, err, port = start_velcast(Path(tmp), level)
            try:
                rate, cpu, relay = asyncio.run(measure(proc.pid, port, args))
            finally:
                proc.terminate()
                proc.wait()
                err.close()
            half = [t / 2 for t in relay]
            med, p99 = statistics.median(half), percentile(half, 0.99)
            print("logLevel %d: forwarding %.0f messages/s (%d x %d bytes, A to B); "
                  "velcast CPU %.1f us per message" %
                  (level, rate, args.messages, args.size, cpu * 1e6))
            print("logLevel %d: A to B through the relay (RTT/2): median %s, p99 %s; "
                  "added by the relay: median %s, p99 %s" %
                  (level, ms(med), ms(p99), ms(med - statistics.median(direct_half)),
                   ms(p99 - percentile(direct_half, 0.99))))


if __name__ == "__main__":
    main()
