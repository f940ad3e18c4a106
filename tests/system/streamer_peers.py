"""Peers of the streamer velcast, for the system tests and the benchmarks.

- Velcast: a parameter file with free ports, velcast started on it (by default with
  "-k,--insecure", so the local relay speaks plain ws://), and its log read back line by line.
- Relay clients: python3-websockets connections to the local relay on 127.0.0.1. `join`
  connects and returns once the relay has registered the connection: it sends one text
  "join:<name>" and waits for the relay's "Message: <path>" line, which the relay writes only
  after its open callback for that connection has run (a connection's callbacks run in
  order). A partner that is already registered receives that text.
- UDP peers on 127.0.0.1 for the bridges to the link daemon.
"""
import asyncio
import os
import re
import socket
import ssl
import time

import websockets
from polling import wait_until  # noqa: F401 (also used by importers)

# One line of the streamer's backend: "[date time] [velcast] [level] text".
LINE = re.compile(r"^\[[^\]]*\] \[velcast\] \[(\w+)\] (.*)$")


def relay_path(name, partner):
    return "/connect?name=%s&partnerName=%s" % (name, partner)


def insecure_tls():
    """A client TLS context that takes the relay's self-signed certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def port_accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Velcast:
    """velcast on a fresh parameter file. `edit` changes the parameter dict before it is
    written; `args` are velcast's flags."""

    def __init__(self, run, params, args=("-k",), edit=None, wait_relay=True):
        self.params_path, self.data = params(edit)
        self.port = self.data["defaults"]["ws_local_port"]
        self.program = run("velcast", list(args), self.params_path)
        self.tls = "-k" not in args and "--insecure" not in args
        self.clients = []
        if wait_relay:
            wait_until(lambda: self.program.proc.poll() is not None or port_accepts(self.port),
                       what="relay on port %d" % self.port)
            assert self.program.proc.poll() is None, self.program.stderr

    # The log, as (level, text) pairs of whole lines.
    def lines(self):
        out = []
        for raw in self.program.stderr.splitlines():
            m = LINE.match(raw)
            if m:
                out.append((m.group(1), m.group(2)))
        return out

    def texts(self, level=None):
        return [text for lvl, text in self.lines() if level is None or lvl == level]

    def count(self, text, level=None):
        return sum(1 for t in self.texts(level) if t == text)

    def wait_line(self, text, count=1, level=None, timeout=10.0):
        wait_until(lambda: self.count(text, level) >= count, timeout=timeout,
                   what="%d x %r%s" % (count, text, " at " + level if level else ""))

    async def await_line(self, text, count=1, level=None, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.count(text, level) < count:
            if time.monotonic() > deadline:
                raise AssertionError("no %d x %r within %.1f s; log:\n%s" %
                                     (count, text, timeout, self.program.stderr[-4000:]))
            if self.program.proc.poll() is not None:
                raise AssertionError("velcast exited with %s" % self.program.proc.returncode)
            await asyncio.sleep(0.02)

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % ("wss" if self.tls else "ws", self.port, path)

    async def connect(self, path):
        """A relay client on `path`, open; nothing else is waited for."""
        ws = await websockets.connect(self.url(path), ssl=insecure_tls() if self.tls else None,
                                      open_timeout=10, max_size=None, ping_interval=None)
        self.clients.append(ws)
        return ws

    def run(self, scenario):
        """Runs the coroutine function `scenario` on a fresh event loop, then closes every relay
        client it opened."""
        async def whole():
            try:
                await scenario()
            finally:
                await asyncio.gather(*(ws.close() for ws in self.clients))
                self.clients = []
        asyncio.run(whole())

    async def join(self, name, partner, path=None):
        """A relay client registered under its name (see the module's text)."""
        path = path or relay_path(name, partner)
        before = self.count("Message: " + path)
        ws = await self.connect(path)
        await ws.send("join:" + name)
        await self.await_line("Message: " + path, before + 1)
        return ws


async def receive(ws, timeout=5.0):
    return await asyncio.wait_for(ws.recv(), timeout)


async def silent(ws, seconds=0.5):
    """True when nothing arrives on ws within `seconds`."""
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError("unexpected message %r" % (message,))


class UdpPeer:
    """A UDP socket on 127.0.0.1 (port 0: an ephemeral one)."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]

    def send_to(self, port, data):
        self.sock.sendto(data, ("127.0.0.1", port))

    def receive(self):
        try:
            return self.sock.recvfrom(65536)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


def udp_sockets_of(pid):
    """(local, remote) "ip:port" pairs of the process's IPv4 UDP sockets, from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])

    def address(field):
        ip, port = field.split(":")
        octets = [str(int(ip[i:i + 2], 16)) for i in (6, 4, 2, 0)]
        return "%s:%d" % (".".join(octets), int(port, 16))

    pairs = []
    with open("/proc/%d/net/udp" % pid) as table:
        next(table)
        for row in table:
            cols = row.split()
            if cols[9] in inodes:
                pairs.append((address(cols[1]), address(cols[2])))
    return pairs
