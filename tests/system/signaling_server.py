"""Signalling peers of velcast for the viewer tests, on python3-websockets, each on a thread
and asyncio loop of its own.

SignalingServer plays the remote signalling server that velcast's remote leg dials
(ws://host:port/connect?token=T):

    with SignalingServer() as server:          # binds 10.200.0.1 inside the tests' network
        parameters: server.url(token) as "server.url", the token as "server.token"
        path = server.wait_connected(10)       # velcast's leg is open; its request path
        offer = server.request("viewer-1")     # {"id", "sdp", "type": "offer"}
        server.answer("viewer-1", answer_sdp)
        server.send_text("..."), server.send_json({...}), server.send_binary(b"...")
        server.received()                      # every text velcast sent, in order
        mark = server.mark(); ...; server.wait_json(lambda o: ..., 10, start=mark)
        server.stop(); server.start()          # restart on the same port
        server.connections                     # connections accepted so far
        server.connect_times                   # their monotonic arrival times

It binds 10.200.0.1 when RTC_TEST_NETNS is set (scripts/run_in_netns), else 127.0.0.1, on a
free port that stays the same across stop() and start(). Messages go to the newest open
connection.

RelayGroundStation plays the ground station on velcast's local relay: it dials
ws(s)://127.0.0.1:<ws_local_port>/connect?name=GS<device>&partnerName=<device>, the two names
of velcast's local leg swapped, and offers the same request/answer/send/received/wait calls.

Every wait raises AssertionError naming what it waited for.
"""
import asyncio
import json
import os
import socket
import ssl
import threading
import time

import websockets

from polling import wait_on


def default_host():
    return "10.200.0.1" if os.environ.get("RTC_TEST_NETNS") else "127.0.0.1"


def _free_tcp_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class SignalingEndpoint:
    """What both peers share: the loop thread, the record of what velcast sent, the waits
    and the signalling messages. Subclasses keep self._open (open sockets, oldest first)."""

    def __init__(self, name):
        self._open = []
        self._texts = []            # (monotonic time, text) received from velcast
        self._binary = []
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name=name,
                                        daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._loop.is_closed():
            return
        try:
            self._call(self._shutdown())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)
            self._loop.close()

    # -- what velcast sent

    def received(self):
        """Every text message velcast sent, in order of arrival."""
        with self._cond:
            return [text for _, text in self._texts]

    def received_json(self, start=0):
        """The messages from position `start` on that are JSON objects, parsed."""
        objects = [_as_json(text) for text in self.received()[start:]]
        return [o for o in objects if isinstance(o, dict)]

    def received_binary(self):
        with self._cond:
            return list(self._binary)

    def mark(self):
        """A position in received(), for waits that look only at later messages."""
        with self._cond:
            return len(self._texts)

    def wait_text(self, predicate, timeout=10.0, start=0, what="message"):
        """The first text at or after position `start` for which predicate(text) is true."""
        def find():
            for _, text in self._texts[start:]:
                if predicate(text):
                    return text
            return None
        return self._wait(find, timeout, what)

    def wait_json(self, predicate, timeout=10.0, start=0, what="JSON message"):
        """The first JSON object at or after `start` for which predicate(obj) holds, parsed."""
        def matches(text):
            obj = _as_json(text)
            return isinstance(obj, dict) and predicate(obj)
        return json.loads(self.wait_text(matches, timeout, start, what))

    def quiet(self, predicate, seconds, start=0):
        """True when no text at or after `start` satisfies predicate within `seconds`."""
        try:
            self.wait_text(predicate, seconds, start)
        except AssertionError:
            return True
        return False

    # -- signalling

    def request(self, client_id, timeout=15.0):
        """Sends {"id", "type": "request"}; returns the offer velcast sends for that id."""
        start = self.mark()
        self.send_json({"id": client_id, "type": "request"})
        return self.wait_offer(client_id, timeout, start)

    def wait_offer(self, client_id, timeout=15.0, start=0):
        return self.wait_json(lambda o: o.get("id") == client_id and "sdp" in o, timeout,
                              start, "offer for %r" % (client_id,))

    def answer(self, client_id, sdp):
        self.send_json({"id": client_id, "type": "answer", "sdp": sdp})

    def send_json(self, obj):
        self.send_text(json.dumps(obj))

    def send_text(self, text):
        self._call(self._send(text))

    def send_binary(self, data):
        self._call(self._send(bytes(data)))

    # -- the loop's side

    def _call(self, coroutine, timeout=15.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    async def _send(self, message):
        with self._cond:
            target = self._open[-1] if self._open else None
        if target is None:
            raise AssertionError("no open signalling connection to send %r" % (message,))
        await target.send(message)

    async def _receive_all(self, ws):
        """Records what arrives on ws until it closes."""
        try:
            async for message in ws:
                with self._cond:
                    if isinstance(message, str):
                        self._texts.append((time.monotonic(), message))
                    else:
                        self._binary.append(message)
                    self._cond.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cond:
                if ws in self._open:
                    self._open.remove(ws)
                self._cond.notify_all()

    async def _shutdown(self):
        raise NotImplementedError

    def _wait(self, predicate, timeout, what):
        return wait_on(self._cond, predicate, timeout, "%s: %s" % (type(self).__name__, what))


class SignalingServer(SignalingEndpoint):
    def __init__(self, host=None, port=None):
        super().__init__("signaling-server")
        self.host = host or default_host()
        self.port = port or _free_tcp_port(self.host)
        self.connections = 0        # connections accepted so far, over every start
        self.paths = []             # their request paths, in order
        self.connect_times = []     # their monotonic arrival times
        self._server = None
        self.start()

    def url(self, token=""):
        """The URL that velcast dials with this token; usable as the "server.url" parameter
        too (velcast keeps only its scheme, host and port)."""
        return "ws://%s:%d/connect?token=%s" % (self.host, self.port, token)

    def start(self):
        """Listens (again) on the same host and port."""
        self._call(self._start())

    def stop(self):
        """Closes every connection and stops listening; velcast's leg then redials."""
        self._call(self._shutdown())

    def wait_connected(self, timeout=10.0, count=1):
        """Waits until `count` connections have been accepted since construction and one is
        open; returns the request path of the newest."""
        self._wait(lambda: self.connections >= count and self._open, timeout,
                   "%d signalling connection(s)" % count)
        return self.paths[-1]

    def wait_disconnected(self, timeout=10.0):
        self._wait(lambda: not self._open, timeout, "end of every signalling connection")

    async def _start(self):
        if self._server is None:
            self._server = await websockets.serve(self._serve, self.host, self.port,
                                                  max_size=None, ping_interval=None)

    async def _shutdown(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    async def _serve(self, ws, path=None):
        with self._cond:
            self.connections += 1
            self.paths.append(ws.path)
            self.connect_times.append(time.monotonic())
            self._open.append(ws)
            self._cond.notify_all()
        await self._receive_all(ws)


def relay_tls_context():
    """A client TLS context that takes the relay's self-signed certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class RelayGroundStation(SignalingEndpoint):
    """A ground station on velcast's local relay (see the module's text)."""

    def __init__(self, port, device="unit7", tls=False, name=None, partner=None):
        super().__init__("relay-ground-station")
        self.path = "/connect?name=%s&partnerName=%s" % (name or "GS" + device,
                                                        partner or device)
        self.uri = "%s://127.0.0.1:%d%s" % ("wss" if tls else "ws", port, self.path)
        self._tls = relay_tls_context() if tls else None
        self._reader = None
        self._call(self._connect())

    async def _connect(self):
        ws = await websockets.connect(self.uri, ssl=self._tls, open_timeout=10, max_size=None,
                                      ping_interval=None)
        with self._cond:
            self._open.append(ws)
        self._reader = asyncio.ensure_future(self._receive_all(ws))

    async def _shutdown(self):
        for ws in list(self._open):
            await ws.close()
        if self._reader is not None:
            await self._reader


def _as_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None
