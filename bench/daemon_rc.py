#!/usr/bin/python3
"""RC latency of the link daemon: raw RC datagrams (20 bytes, 10 channels) sent to yovapp's
RC-override port until the RC_CHANNELS_OVERRIDE they become arrives on the flight
controller's pseudo-terminal.

--count datagrams at --rate per second, each with distinct channel values; median, p99 and
maximum of send -> arrival. Then datagrams each after 1.1 to 2.9 s of silence: the RC
listener alternates a read that waits up to 1 s and, when nothing came, a 1-second pause,
so a datagram after silence may wait for the end of that pause.

    YOVAPP_BUILD=build PYMAVLINK_DIR=... bench/daemon_rc.py [--count 5000 --rate 100]
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from daemon_peers import StandaloneRig, dialect, frame_header, wait_until  # noqa: E402


def channels(i):
    return [1000 + (i % 1000)] + [1100 + n + (i // 1000) for n in range(9)]


def overrides(rig):
    """{channel values: arrival time} of the RC overrides the FC got."""
    module = dialect()
    parser = module.MAVLink(None)
    found = {}
    for at, frame in list(rig.fc.timed_frames):
        if frame_header(frame)[5] != module.MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE:
            continue
        msg = parser.parse_buffer(frame)[0]
        found.setdefault(tuple(getattr(msg, "chan%d_raw" % n) for n in range(1, 11)), at)
    return found


def measure(rig, indices, gap):
    sent = {}
    for i in indices:
        delay = gap(i)
        if delay:
            time.sleep(delay)
        values = channels(i)
        sent[tuple(values)] = time.monotonic()
        rig.rc.send(values)
    wait_until(lambda: len(overrides(rig)) >= len(sent), 30.0, interval=0.1,
               what="%d overrides at the FC" % len(sent))
    arrived = overrides(rig)
    return [(arrived[key] - at) * 1e3 for key, at in sent.items()]


def report(name, delays):
    ordered = sorted(delays)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    print("  %-26s %5d  median %.3f ms  p99 %.3f ms  max %.3f ms" % (
        name, len(delays), statistics.median(delays), p99, max(delays)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--cold", type=int, default=10, help="datagrams after silence")
    parser.add_argument("--log-level", type=int, default=2)
    options = parser.parse_args()
    with StandaloneRig(log_level=options.log_level) as rig:
        rig.wait_ready()
        for i in range(20):  # wake the listener up
            rig.rc.send(channels(900000 + i))
            time.sleep(0.01)
        rig.settle()
        print("RC datagram -> RC_CHANNELS_OVERRIDE on the FC pseudo-terminal:")
        steady = measure(rig, range(options.count), lambda i: 1.0 / options.rate)
        report("steady, %g datagrams/s" % options.rate, steady)
        rig.settle()
        gaps = [1.1 + 1.8 * k / max(1, options.cold - 1) for k in range(options.cold)]
        cold = measure(rig, range(options.count, options.count + options.cold),
                       lambda i: gaps[i - options.count])
        report("each after 1.1-2.9 s silence", cold)
        print("      each: %s ms" % ", ".join("%.0f" % d for d in cold))


if __name__ == "__main__":
    main()
