"""WebRTC viewers of velcast for the system tests and benchmarks.

All three answer velcast's offer and then act as the viewer's end of the session:

    viewer = AiortcViewer()            # aiortc on an asyncio loop thread of its own
    viewer = AiortcViewerProcess()     # the same in a child process; .kill() ends it hard
    viewer = ChromiumViewer()          # headless Chromium through Selenium and chromedriver
    answer_sdp = viewer.answer(offer["sdp"])
    viewer.wait_channels()             # "joystick", "telemetry", "bitrate" open; returns
                                       # {label: {"ordered", "maxRetransmits", "protocol"}}
    viewer.send("joystick", b"...")    # bytes: a binary message; str: a text message
    viewer.messages("telemetry")       # what arrived so far: str or bytes, in order
    viewer.wait_messages("telemetry", count, timeout)
    viewer.wait_state("connected")     # the connection state ("connected", "closed", ...)
    viewer.close()                     # closes the peer connection and the viewer

AiortcViewer only: `.tracks` (the received MediaStreamTracks), `.on_track` (callables run
with each track on the viewer's loop, added before answer()), `.call(coroutine)` runs a
coroutine on the viewer's loop and returns its result, `.pc` the RTCPeerConnection,
`.on_message` (callables run with (label, message) on the viewer's loop as each arrives),
`.channel(label)` the RTCDataChannel.
AiortcViewer and ChromiumViewer: `.event_times()` {"connected": t, "channel:<label>": t} (time.time()).
ChromiumViewer only: `.stats()` (getStats() as a list of dicts), `.tracks()`, `.driver`,
`.kill()` (SIGKILL to the browser's processes), `.hangup()` (closes the page's peer
connection; the next answer() makes a new one).
ChromiumViewer(extra_args=[...]) adds Chromium flags.

WebRTC needs the tests' network namespace (scripts/run_in_netns): mark such tests with
`needs_netns` (and `needs_chromium`). The velcast side lives in viewer_rig.py.
"""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict
from pathlib import Path

import pytest

from polling import wait_on, wait_until

HERE = Path(__file__).resolve().parent
LABELS = ("joystick", "telemetry", "bitrate")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

needs_netns = pytest.mark.skipif(
    not os.environ.get("RTC_TEST_NETNS"),
    reason="WebRTC tests need the network namespace of scripts/run_in_netns (root and "
           "unshare); run them through scripts/test")
needs_chromium = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
    reason="chromium and chromium-driver are not installed")


def _wait(cond, predicate, timeout, what):
    return wait_on(cond, predicate, timeout, "viewer: " + what)


class LoopThread:
    """An asyncio loop running on a daemon thread of its own."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def call(self, coroutine, timeout=30.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def soon(self, function, *args):
        self.loop.call_soon_threadsafe(function, *args)

    def stop(self):
        if self.loop.is_closed():
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        if not self.thread.is_alive():
            self.loop.close()


class AiortcViewer:
    def __init__(self, name="aiortc"):
        self.name = name
        self.tracks = []
        self.on_track = []
        self.on_message = []
        self.states = []
        self._times = {}
        self._channels = {}
        self._messages = defaultdict(list)
        self._cond = threading.Condition()
        self._runner = LoopThread("viewer-" + name)
        self.pc = self.call(self._make_pc())
        self._closed = False

    # -- public

    def call(self, coroutine, timeout=30.0):
        return self._runner.call(coroutine, timeout)

    def answer(self, offer_sdp, timeout=20.0):
        return self.call(self._answer(offer_sdp), timeout)

    @property
    def state(self):
        return self.pc.connectionState

    def wait_state(self, states, timeout=20.0):
        states = (states,) if isinstance(states, str) else tuple(states)
        return _wait(self._cond, lambda: self.pc.connectionState in states and
                     self.pc.connectionState, timeout, "connection state in %s" % (states,))

    def channel(self, label):
        """The RTCDataChannel of that label (use it on the viewer's loop)."""
        with self._cond:
            return self._channels[label]

    def channel_info(self):
        with self._cond:
            return {label: _channel_info(c) for label, c in self._channels.items()}

    def wait_channels(self, labels=LABELS, timeout=20.0):
        def all_open():
            info = {label: _channel_info(c) for label, c in self._channels.items()}
            if all(info.get(label, {}).get("state") == "open" for label in labels):
                return info
            return None
        return _wait(self._cond, all_open, timeout, "open channels %s" % (list(labels),))

    def send(self, label, data):
        with self._cond:
            channel = self._channels[label]
        self.call(_async(channel.send, data))

    def messages(self, label):
        with self._cond:
            return list(self._messages[label])

    def wait_messages(self, label, count=1, timeout=10.0):
        return _wait(self._cond, lambda: len(self._messages[label]) >= count and
                     list(self._messages[label]), timeout,
                     "%d message(s) on %r" % (count, label))

    def event_times(self):
        """Wall-clock times (time.time()) of the first "connected" (and other states) and of
        each channel's arrival, as {"connected": t, "channel:<label>": t, ...}."""
        with self._cond:
            return dict(self._times)

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            self.call(self.pc.close(), 10)
        finally:
            self._runner.stop()

    # -- the loop's side

    async def _make_pc(self):
        from aiortc import RTCConfiguration, RTCPeerConnection
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        pc.on("connectionstatechange", lambda: self._notify(self._on_state, pc.connectionState))
        pc.on("datachannel", self._on_channel)
        pc.on("track", self._on_track)
        return pc

    async def _answer(self, offer_sdp):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(offer_sdp, "offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    def _notify(self, function, *args):
        with self._cond:
            function(*args)
            self._cond.notify_all()

    def _on_state(self, state):
        self.states.append(state)
        self._times.setdefault(state, time.time())

    def _on_channel(self, channel):
        self._times.setdefault("channel:" + channel.label, time.time())
        self._notify(self._channels.__setitem__, channel.label, channel)

        def on_message(message):
            for hook in self.on_message:
                hook(channel.label, message)
            self._notify(self._messages[channel.label].append, message)
        channel.on("message", on_message)
        for event in ("open", "close"):
            channel.on(event, lambda: self._notify(lambda: None))

    def _on_track(self, track):
        self._notify(self.tracks.append, track)
        for hook in self.on_track:
            hook(track)


async def _async(function, *args):
    return function(*args)


def _channel_info(channel):
    return {"state": channel.readyState, "ordered": channel.ordered, "id": channel.id,
            "maxRetransmits": channel.maxRetransmits, "protocol": channel.protocol}


# -- an aiortc viewer in a child process


def _encode(value):
    if isinstance(value, (bytes, bytearray)):
        return {"hex": bytes(value).hex()}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    return value


def _decode(value):
    if isinstance(value, dict) and set(value) == {"hex"}:
        return bytes.fromhex(value["hex"])
    if isinstance(value, list):
        return [_decode(v) for v in value]
    return value


class AiortcViewerProcess:
    """An AiortcViewer in a child process (/usr/bin/python3 viewers.py), driven by JSON lines
    on its standard input and output, so that a test can kill it outright."""

    def __init__(self, name="aiortc-process"):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve())],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.pid = self.proc.pid
        self._lock = threading.Lock()

    def _rpc(self, method, *args, timeout=30.0):
        with self._lock:
            if self.proc.poll() is not None:
                raise AssertionError("viewer process has exited (%s)" % self.proc.returncode)
            self.proc.stdin.write(json.dumps({"call": method, "args": _encode(list(args))}) +
                                  "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("viewer process ended during %s" % method)
        reply = json.loads(line)
        if "error" in reply:
            raise AssertionError("viewer process: %s" % reply["error"])
        return _decode(reply["result"])

    def answer(self, offer_sdp, timeout=20.0):
        return self._rpc("answer", offer_sdp, timeout)

    @property
    def state(self):
        return self._rpc("state")

    def wait_state(self, states, timeout=20.0):
        return self._rpc("wait_state", states, timeout)

    def wait_channels(self, labels=LABELS, timeout=20.0):
        return self._rpc("wait_channels", list(labels), timeout)

    def send(self, label, data):
        self._rpc("send", label, data)

    def messages(self, label):
        return self._rpc("messages", label)

    def wait_messages(self, label, count=1, timeout=10.0):
        return self._rpc("wait_messages", label, count, timeout)

    def kill(self):
        """SIGKILL: the viewer vanishes without closing anything."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)

    def close(self):
        if self.proc.poll() is None:
            try:
                self._rpc("close", timeout=15)
            except AssertionError:
                pass
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _serve():
    """The child's side of AiortcViewerProcess."""
    viewer = AiortcViewer("child")
    calls = {"answer": viewer.answer, "state": lambda: viewer.state,
             "wait_state": viewer.wait_state, "wait_channels": viewer.wait_channels,
             "send": viewer.send, "messages": viewer.messages,
             "wait_messages": viewer.wait_messages, "close": viewer.close}
    for line in sys.stdin:
        request = json.loads(line)
        try:
            result = calls[request["call"]](*_decode(request["args"]))
            reply = {"result": _encode(result)}
        except Exception as error:  # the parent turns it into its own failure
            reply = {"error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
        if request["call"] == "close":
            break
    viewer.close()


# -- headless Chromium


class ChromiumViewer:
    """Headless Chromium on viewer_page.html, driven through chromedriver."""

    # The last two: play received media without a user gesture, and resolve no host names
    # (the namespace has no resolver; each lookup would wait out its time-out, which made
    # the first page load of every browser but the first take 10-15 s).
    FLAGS = ("--headless", "--disable-gpu", "--no-first-run", "--disable-quic",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--autoplay-policy=no-user-gesture-required",
             "--host-resolver-rules=MAP * ~NOTFOUND")

    def __init__(self, extra_args=(), name="chromium"):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.name = name
        self._profile = tempfile.mkdtemp(prefix="velcast-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in self.FLAGS + tuple(extra_args):
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self._profile)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self._lock = threading.Lock()
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_script_timeout(30)
        self.driver.get((HERE / "viewer_page.html").as_uri())

    def _js(self, script, *args):
        with self._lock:
            return self.driver.execute_script(script, *args)

    def answer(self, offer_sdp, timeout=20.0):
        return self._js("return viewer.answer(arguments[0]);", offer_sdp)

    @property
    def state(self):
        return self._js("return viewer.state();")

    def _poll(self, predicate, timeout, what):
        return wait_until(predicate, timeout, 0.05, "chromium viewer: " + what)

    def wait_state(self, states, timeout=20.0):
        states = (states,) if isinstance(states, str) else tuple(states)
        return self._poll(lambda: self.state in states and self.state, timeout,
                          "connection state in %s" % (states,))

    def channel_info(self):
        return self._js("return viewer.channelInfo();")

    def wait_channels(self, labels=LABELS, timeout=20.0):
        def all_open():
            info = self.channel_info()
            if all(info.get(label, {}).get("state") == "open" for label in labels):
                return info
            return None
        return self._poll(all_open, timeout, "open channels %s" % (list(labels),))

    def send(self, label, data):
        if isinstance(data, (bytes, bytearray)):
            self._js("viewer.send(arguments[0], 'binary', arguments[1]);", label,
                     bytes(data).hex())
        else:
            self._js("viewer.send(arguments[0], 'text', arguments[1]);", label, data)

    def messages(self, label):
        return [m["data"] if m["kind"] == "text" else bytes.fromhex(m["data"])
                for m in self._js("return viewer.messages(arguments[0]);", label)]

    def wait_messages(self, label, count=1, timeout=10.0):
        return self._poll(lambda: len(self.messages(label)) >= count and self.messages(label),
                          timeout, "%d message(s) on %r" % (count, label))

    def stats(self):
        return self._js("return viewer.stats();")

    def event_times(self):
        """As AiortcViewer.event_times, from the page's clock (ms resolution)."""
        return {k: v / 1000.0 for k, v in self._js("return viewer.times;").items()}

    def tracks(self):
        return self._js("return viewer.tracks;")

    def hangup(self):
        """Closes the page's peer connection; the next answer() makes a new one."""
        self._js("viewer.close();")

    def kill(self):
        """SIGKILL to the browser's processes: the viewer vanishes without closing anything."""
        driver_process = self.driver.service.process
        for pid in _descendants(driver_process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        driver_process.kill()
        driver_process.wait(10)
        self.driver = None
        shutil.rmtree(self._profile, ignore_errors=True)

    def close(self):
        if self.driver is None:
            return
        try:
            self._js("viewer.close();")
        finally:
            self.driver.quit()
            self.driver = None
            shutil.rmtree(self._profile, ignore_errors=True)


def _descendants(root):
    """The pids of every process below root, from /proc."""
    children = defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children[ppid].append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children[todo.pop()]:
            found.append(child)
            todo.append(child)
    return found


if __name__ == "__main__":
    _serve()
