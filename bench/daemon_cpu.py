#!/usr/bin/python3
"""CPU of the link daemon while it forwards flight-controller traffic: yovapp CONNECTED to a
test ground server, a CRSF port configured (its send thread wakes every 2 ms and writes
heartbeats), and --rate MAVLink frames/s written to its MAVLink UART (pseudo-terminals from
socat) and fanned out to the three UDP peers. Prints the share of one core (utime + stime of
/proc/<pid>/stat over the window), per thread as well, and checks that nothing was lost.

    YOVAPP_BUILD=build PYMAVLINK_DIR=... bench/daemon_cpu.py [--rate 2000 --seconds 20]
"""
import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from daemon_peers import StandaloneRig, wait_until  # noqa: E402


def cpu_seconds(path):
    with open(path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def threads(pid):
    """{thread id: cpu seconds}."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            found[int(tid)] = cpu_seconds("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return found


def frames(mav, count):
    out = []
    for i in range(count):
        mav.seq = i % 256
        out.append(mav.attitude_encode(i, 0.1, 0.2, 0.3, 0.01, 0.02, 0.03).pack(mav))
    return out


def window(rig, pid, rate, seconds, batch):
    """Writes `rate` frames/s for `seconds` (0: none); returns (cpu s, elapsed s, CRSF
    heartbeats read, cpu s per thread)."""
    count = int(rate * seconds)
    todo = frames(rig.fc.mav, count)
    before_threads = threads(pid)
    before, start = cpu_seconds("/proc/%d/stat" % pid), time.monotonic()
    if count == 0:
        time.sleep(seconds)
    for i in range(0, count, batch):
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        rig.fc.write(b"".join(todo[i:i + batch]))
    elapsed = time.monotonic() - start
    used = cpu_seconds("/proc/%d/stat" % pid) - before
    after_threads = threads(pid)
    per_thread = {t: after_threads[t] - before_threads.get(t, 0.0) for t in after_threads}
    beats = sum(1 for _, frame in rig.crsf.snapshot() if frame[2] == 0x0B)
    if count:
        wait_until(lambda: min(len(p.fc_frames()) for p in rig.peers()) >= count, 60.0,
                   interval=0.1, what="every frame at every peer")
        lost = [p.name for p in rig.peers() if p.fc_frames() != todo]
        assert not lost, "frames lost or changed at %s" % lost
    return used, elapsed, beats, per_thread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=2000.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--log-level", type=int, default=2)
    options = parser.parse_args()
    with StandaloneRig(crsf=True, log_level=options.log_level) as rig:
        rig.wait_ready()
        wait_until(lambda: "status: CONNECTED" in rig.daemon.stderr, 20.0,
                   what="session CONNECTED")
        rig.settle()
        pid = rig.daemon.proc.pid
        print("yovapp, CONNECTED, CRSF port configured (heartbeats every pass):")
        for rate in (0.0, options.rate):
            used, elapsed, beats, per_thread = window(rig, pid, rate, options.seconds,
                                                      max(1, int(rate) // 500))
            print("  %6.0f frames/s for %.1f s: CPU %.3f s = %.2f %% of one core "
                  "(CRSF heartbeats %.0f/s)" % (rate, elapsed, used, 100.0 * used / elapsed,
                                                 beats / elapsed))
            busy = sorted(per_thread.items(), key=lambda item: -item[1])[:4]
            print("      busiest threads: %s" % ", ".join(
                "%d %.2f %%" % (tid, 100.0 * cpu / elapsed) for tid, cpu in busy))
            rig.settle()


if __name__ == "__main__":
    main()
