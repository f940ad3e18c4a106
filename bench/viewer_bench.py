#!/usr/bin/python3
"""Benchmark of velcast's viewer sessions and data channels.

Run as root, inside the tests' network namespace (the WebRTC peers gather no candidate on
loopback), after a build (YOVAPP_BUILD names the build folder, default build/):

    scripts/run_in_netns /usr/bin/python3 bench/viewer_bench.py [--samples 10000]
        [--setups 50] [--no-chromium]

velcast runs on a parameter file of free ports at log level 1 (debug: its peer-connection
state lines are the streamer's side of the set-up time; neither measured message direction
logs a line per message), with the test signalling server (tests/system/signaling_server.py)
as its remote server. The viewers are tests/system/viewers.py's.

- Telemetry latency: one aiortc viewer; the benchmark, playing the link daemon, sends a
  32-byte datagram (a sequence number and padding) to the telemetry proxy's port and waits
  until it arrives on the viewer's "telemetry" channel before sending the next. Measured
  from just before the sendto to the viewer's message handler (both time.perf_counter_ns in
  this process; the handler runs on the viewer's asyncio thread). Median and 99th
  percentile over --samples datagrams.
- Joystick latency: the same viewer sends a 20-byte raw RC datagram on "joystick" and waits
  until it arrives on the RC-override port before sending the next. Measured from the wall
  clock just before the viewer's send (on its asyncio thread) to the kernel's receive
  timestamp (SO_TIMESTAMPNS, the same clock) of the datagram at the RC socket.
- Session set-up: from just before the "request" is sent to the last of: the viewer's
  connection state "connected", its three channels open, and velcast's "PeerConnection:
  onStateChange -> 'connected'" line (its own millisecond timestamp). Wall clock. One
  session at a time, each ended and removed before the next: a fresh aiortc viewer per
  session; one Chromium whose page answers each offer with a new peer connection.
- RSS: a fresh velcast's VmRSS (/proc/<pid>/status) with 0, 1 and 20 connected aiortc
  viewers, each 3 s after the viewers' channels opened, and again after they all left.
"""
import argparse
import datetime
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from conftest import BIN, default_params  # noqa: E402
from signaling_server import SignalingServer  # noqa: E402
from streamer_peers import LINE, UdpPeer  # noqa: E402
from viewer_rig import supervision_passes  # noqa: E402
from viewers import AiortcViewer, ChromiumViewer  # noqa: E402
from polling import wait_until  # noqa: E402

TOKEN = "bench-token"
SO_TIMESTAMPNS = 35  # Linux, asm-generic/socket.h; the socket module does not name it
CONNECTED = "PeerConnection: onStateChange -> 'connected'"
ENDED = tuple("PeerConnection: onStateChange -> '%s'" % state
              for state in ("disconnected", "failed", "closed"))


class Streamer:
    """velcast on a fresh parameter file, dialling `server`; its RC port is `rc`'s."""

    def __init__(self, folder, server, rc):
        data = default_params(Path(folder))
        data["logLevel"] = 1
        data["server"].update(url=server.url(TOKEN), token=TOKEN)
        data["defaults"]["rc_override_proxy_port"] = rc.port
        self.telemetry_port = data["defaults"]["mavlink_proxy_port"]
        params = Path(folder) / ("params.%d.json" % time.monotonic_ns())
        params.write_text(json.dumps(data))
        self.log_path = params.with_suffix(".log")
        self._log = open(self.log_path, "wb")
        env = dict(os.environ, YOVAPP_PARAMS=str(params))
        self.proc = subprocess.Popen([str(BIN / "velcast"), "-k"], stdout=self._log,
                                     stderr=self._log, env=env, cwd=folder)
        server.wait_connected(15, count=server.connections + 1)

    def lines(self):
        """(wall-clock time, text) of every log line."""
        out = []
        for raw in self.log_path.read_text(errors="replace").splitlines():
            m = LINE.match(raw)
            if m:
                stamp = datetime.datetime.strptime(raw[1:24], "%Y-%m-%d %H:%M:%S.%f")
                out.append((stamp.timestamp(), m.group(2)))
        return out

    def connected_times(self):
        return [t for t, text in self.lines() if text == CONNECTED]

    def wait_no_clients(self):
        def empty():
            passes = supervision_passes([text for _, text in self.lines()])
            return passes and passes[-1] == {}
        seen = len(supervision_passes([text for _, text in self.lines()]))
        wait_until(lambda: len(supervision_passes([t for _, t in self.lines()])) > seen and
                   empty(), 20, what="no clients")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self._log.close()


def connect(server, viewer, client_id):
    offer = server.request(client_id)
    server.answer(client_id, viewer.answer(offer["sdp"]))
    viewer.wait_channels()
    viewer.wait_state("connected")


def summary(values):
    ordered = sorted(values)
    return {"n": len(ordered), "median": round(statistics.median(ordered), 1),
            "p99": round(ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))], 1),
            "max": round(ordered[-1], 1)}


def telemetry_latency(streamer, viewer, daemon, samples):
    arrived = {}
    event = threading.Event()

    def on_message(label, message):
        if label == "telemetry" and len(message) == 32:
            arrived[struct.unpack_from("<I", message)[0]] = time.perf_counter_ns()
            event.set()
    viewer.on_message.append(on_message)
    sent, lost = {}, 0
    for seq in range(samples):
        payload = struct.pack("<I", seq) + bytes(28)
        event.clear()
        sent[seq] = time.perf_counter_ns()
        daemon.send_to(streamer.telemetry_port, payload)
        if not event.wait(1.0):
            lost += 1
    viewer.on_message.remove(on_message)
    values = [(arrived[s] - sent[s]) / 1000.0 for s in sent if s in arrived]
    return dict(summary(values), lost=lost)


def joystick_latency(viewer, rc, samples):
    rc.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    rc.sock.settimeout(1.0)
    channel = viewer.channel("joystick")
    values, lost = [], 0

    async def send(payload):
        started = time.time_ns()
        channel.send(payload)
        return started

    for seq in range(samples):
        payload = struct.pack("<I", seq) + struct.pack("<8H", *([1500] * 8))
        started = viewer.call(send(payload))
        while True:
            try:
                data, ancillary, _, _ = rc.sock.recvmsg(64, 64)
            except socket.timeout:
                lost += 1
                break
            if data == payload:
                level, kind, raw = ancillary[0]
                seconds, nanos = struct.unpack("qq", raw[:16])
                values.append((seconds * 10**9 + nanos - started) / 1000.0)
                break
    return dict(summary(values), lost=lost)


def ended_count(streamer):
    return sum(1 for _, text in streamer.lines() if text in ENDED)


def setup_times(streamer, server, make_viewer, end_session, count, prefix):
    values = []
    viewer = None
    for number in range(count):
        viewer = make_viewer(viewer)
        before = len(streamer.connected_times())
        started = time.time()
        connect(server, viewer, "%s-%d" % (prefix, number))
        wait_until(lambda: len(streamer.connected_times()) > before, 10,
                   what="velcast connected line")
        times = viewer.event_times()
        ends = [times["connected"], streamer.connected_times()[before]]
        ends += [times["channel:" + label] for label in ("joystick", "telemetry", "bitrate")]
        values.append((max(ends) - started) * 1000.0)
        ended = ended_count(streamer)
        end_session(viewer)
        wait_until(lambda: ended_count(streamer) > ended, 10, what="end of the session")
    return summary(values)


def rss_by_viewers(folder, server, counts=(1, 20)):
    rc = UdpPeer()
    streamer = Streamer(folder, server, rc)
    viewers, figures = [], {}
    try:
        time.sleep(3)
        figures[0] = streamer.rss_kib()
        for count in counts:
            while len(viewers) < count:
                viewer = AiortcViewer()
                connect(server, viewer, "rss-%d" % len(viewers))
                viewers.append(viewer)
            time.sleep(3)
            figures[count] = streamer.rss_kib()
        for viewer in viewers:
            viewer.close()
        streamer.wait_no_clients()
        time.sleep(6)
        figures["0 after"] = streamer.rss_kib()
    finally:
        streamer.stop()
        rc.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--samples", type=int, default=10000)
    parser.add_argument("--setups", type=int, default=50)
    parser.add_argument("--no-chromium", action="store_true")
    args = parser.parse_args()
    if not os.environ.get("RTC_TEST_NETNS"):
        sys.exit("run it inside scripts/run_in_netns (see the module's text)")
    results = {}
    with tempfile.TemporaryDirectory(prefix="viewer-bench-") as folder, \
            SignalingServer() as server:
        rc, daemon = UdpPeer(), UdpPeer()
        streamer = Streamer(folder, server, rc)
        try:
            viewer = AiortcViewer()
            connect(server, viewer, "latency")
            results["telemetry latency us"] = telemetry_latency(streamer, viewer, daemon,
                                                                args.samples)
            results["joystick latency us"] = joystick_latency(viewer, rc, args.samples)
            viewer.close()
            streamer.wait_no_clients()
            results["set-up ms, aiortc"] = setup_times(
                streamer, server, lambda previous: AiortcViewer(), lambda v: v.close(),
                args.setups, "setup-aiortc")
            if not args.no_chromium:
                browser = ChromiumViewer()
                results["set-up ms, chromium"] = setup_times(
                    streamer, server, lambda previous: browser, lambda v: v.hangup(),
                    args.setups, "setup-chromium")
                browser.close()
        finally:
            streamer.stop()
            rc.close()
            daemon.close()
        results["velcast RSS KiB by connected viewers"] = rss_by_viewers(folder, server)
    for name, figures in results.items():
        print("%-40s %s" % (name, json.dumps(figures, default=str)))


if __name__ == "__main__":
    main()
