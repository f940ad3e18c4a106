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
