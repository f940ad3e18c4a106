"""Polling helper shared by the system tests' peers."""
import time


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Polls until predicate() is true; returns its value or fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %.1f s" % (what, timeout))
        time.sleep(interval)


def wait_on(cond, predicate, timeout=10.0, what="condition"):
    """Like wait_until, for state guarded by a threading.Condition that its writers notify:
    predicate() runs with cond held."""
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            value = predicate()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %.1f s" % (what, timeout))
            cond.wait(min(left, 0.1))
