#!/usr/bin/python3
"""Fan-out of the link daemon: flight-controller frames written to yovapp's MAVLink UART (a
pseudo-terminal pair from socat) until they arrive at the ground server, the proxy port and
the local peer (UDP on 127.0.0.1).

1. Latency: --frames frames (ATTITUDE, 40 bytes each) written one by one at --rate frames/s;
   for each peer the median, p99 and maximum of write -> arrival.
2. Highest loss-free rate: --frames frames at each rate of --rates (and once all in one
   write, "burst"); a rate passes when every peer gets every frame, in order, unchanged.
   For the burst, the rate at which the daemon took the bytes off the pseudo-terminal (the
   write returns once the small terminal buffers have room for the last bytes) and its CPU
   time; the peers drain their large receive buffers later.

    YOVAPP_BUILD=build PYMAVLINK_DIR=... bench/daemon_fanout.py [--frames 20000]

Times are taken by the Python peers (time.monotonic around the write, in the receive
thread after recvfrom), so they include the peers' own scheduling.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from daemon_peers import StandaloneRig, wait_until  # noqa: E402


def frames_for(mav, count, offset=0):
    frames = []
    for i in range(count):
        mav.seq = (offset + i) % 256
        frames.append(mav.attitude_encode(offset + i, 0.1, 0.2, 0.3, 0.01, 0.02,
                                          0.03).pack(mav))
    return frames


def write_paced(fc, frames, rate, batch=1):
    """Writes the frames `batch` at a time, frame i at start + i / rate (sleeping in between,
    so that the receive threads keep the interpreter); returns each frame's write time."""
    times = []
    start = time.monotonic()
    for i in range(0, len(frames), batch):
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        now = time.monotonic()
        times += [now] * len(frames[i:i + batch])
        fc.write(b"".join(frames[i:i + batch]))
    return times


def wait_all(rig, count, quiet=3.0):
    """Waits until every peer holds `count` FC frames, or nothing more comes for `quiet` s."""
    last, last_change = None, time.monotonic()
    while True:
        counts = [len(p.fc_frames()) for p in rig.peers()]
        if min(counts) >= count:
            return
        if counts != last:
            last, last_change = counts, time.monotonic()
        elif time.monotonic() - last_change > quiet:
            return
        time.sleep(0.05)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def latency(rig, count, rate):
    frames = frames_for(rig.fc.mav, count)
    written = write_paced(rig.fc, frames, rate)
    wait_all(rig, count)
    sent_at = dict(zip(frames, written))
    print("Latency, FC write -> UDP arrival, %d frames at %d frames/s:" % (count, rate))
    for peer in rig.peers():
        arrivals = [(t, d) for t, d in peer.timed() if d in sent_at]
        delays = [(t - sent_at[d]) * 1e3 for t, d in arrivals]
        print("  %-14s %6d frames  median %.3f ms  p99 %.3f ms  max %.3f ms" % (
            peer.name, len(delays), statistics.median(delays), percentile(delays, 0.99),
            max(delays)))
    rig.settle()


def wake(rig):
    """Gets the daemon's receive thread out of the 1-second pause that follows a read that
    brought nothing, so that a burst measures the reading, not the pause."""
    probe = rig.probe()
    rig.fc.write(probe)
    wait_until(lambda: all(probe in p.all() for p in rig.peers()), 5.0, what="probe")
    time.sleep(0.05)
    for peer in rig.peers():
        peer.clear()


def lossless(rig, count, rates):
    print("Loss-free rate, %d frames per step:" % count)
    best = None
    offset = 0
    for rate in rates + ["burst"]:
        frames = frames_for(rig.fc.mav, count, offset)
        offset += count
        start = time.monotonic()
        if rate == "burst":
            wake(rig)
            start = time.monotonic()
            cpu = cpu_seconds(rig.daemon.proc.pid)
            rig.fc.write(b"".join(frames))
            taken = time.monotonic() - start
            cpu = cpu_seconds(rig.daemon.proc.pid) - cpu
            print("  burst: the daemon read %d frames in %.2f s (%.0f frames/s), CPU %.2f s"
                  % (count, taken, count / taken, cpu))
        else:
            write_paced(rig.fc, frames, rate, batch=max(1, rate // 1000))
        wait_all(rig, count)
        elapsed = time.monotonic() - start
        results = [p.fc_frames() == frames for p in rig.peers()]
        counts = [len(p.fc_frames()) for p in rig.peers()]
        achieved = count / elapsed
        print("  %-6s  %s  delivered %s, %.0f frames/s end to end" % (
            rate, "ok  " if all(results) else "LOSS", counts, achieved))
        if all(results):
            best = (rate, achieved)
        rig.settle()
    if best:
        print("  highest loss-free step: %s (%.0f frames/s end to end)" % best)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--rate", type=int, default=1000, help="rate of the latency run")
    parser.add_argument("--rates", default="2000,5000,10000,20000,50000,100000")
    parser.add_argument("--log-level", type=int, default=2)
    options = parser.parse_args()
    with StandaloneRig(log_level=options.log_level) as rig:
        rig.wait_ready()
        wait_until(lambda: "status: CONNECTED" in rig.daemon.stderr, 20.0,
                   what="session CONNECTED")
        rig.settle()
        latency(rig, options.frames, options.rate)
        lossless(rig, options.frames, [int(r) for r in options.rates.split(",")])


if __name__ == "__main__":
    main()
