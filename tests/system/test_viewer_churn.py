"""Session churn against the running velcast: 300 aiortc viewer sessions made and ended, ten
at a time, leave velcast's open descriptors, threads and resident memory where they were."""
import os
import time
from concurrent.futures import ThreadPoolExecutor

from streamer_peers import wait_until
from viewer_rig import rig, signaling  # noqa: F401 (fixtures)
from viewers import AiortcViewer, needs_netns

pytestmark = needs_netns

SESSIONS = 300
AT_ONCE = 10
WARM_UP = 200
RSS_SLACK_KIB = 1024


def usage(pid):
    """(open descriptors, threads, resident KiB) of the process, from /proc."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f)
    return (len(os.listdir("/proc/%d/fd" % pid)), int(status["Threads"]),
            int(status["VmRSS"].split()[0]))


def churn(r, first, count):
    """`count` sessions, AT_ONCE at a time: each connects, sends one joystick message and
    closes; returns once velcast lists none of them."""
    def one(number):
        viewer = AiortcViewer("churn-%d" % number)
        try:
            r.connect(viewer, "churn-%d" % number)
            viewer.send("joystick", number.to_bytes(20, "little"))
        finally:
            viewer.close()

    with ThreadPoolExecutor(AT_ONCE) as pool:
        list(pool.map(one, range(first, first + count)))
    seen = len(r.passes())
    wait_until(lambda: len(r.passes()) > seen and r.passes()[-1] == {}, 20,
               what="a supervision pass without clients")


def settled(pid, start):
    """Waits until descriptors and threads are back at their start values (idle callback
    threads end after a few seconds) and returns the usage then."""
    def back():
        now = usage(pid)
        return now if now[:2] == start[:2] and now[2] <= start[2] + RSS_SLACK_KIB else None
    try:
        return wait_until(back, 20, interval=0.5, what="usage back at %s" % (start,))
    except AssertionError:
        return usage(pid)


def test_300_sessions_leave_descriptors_threads_and_memory_as_they_were(
        rig, monkeypatch):
    # One malloc arena: with one per thread, the concurrent sessions' allocations spread over
    # arenas whose retained free memory varies by a few MiB from run to run and would hide
    # a leak; with one, a leak of 4 KiB per session shows.
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")
    r = rig()
    # The first sessions make what the process keeps for good (the ICE main loop and the
    # SCTP stack's thread, the first callback threads); the heap reaches its steady size
    # after about 250 sessions ten at a time.
    churn(r, 0, WARM_UP)
    time.sleep(6)  # idle callback threads end after 5 s
    start = usage(r.pid)

    began = time.monotonic()
    churn(r, WARM_UP, SESSIONS)
    took = time.monotonic() - began
    end = settled(r.pid, start)
    print("%d sessions in %.1f s; usage (fds, threads, RSS KiB) %s -> %s" %
          (SESSIONS, took, start, end))
    assert r.velcast.count("Create remote Peer Connection") == WARM_UP + SESSIONS
    assert end[0] == start[0], "open descriptors %d -> %d" % (start[0], end[0])
    assert end[1] == start[1], "threads %d -> %d" % (start[1], end[1])
    assert end[2] <= start[2] + RSS_SLACK_KIB, "RSS %d -> %d KiB" % (start[2], end[2])
