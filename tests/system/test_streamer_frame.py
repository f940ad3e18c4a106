"""The streamer's frame against the running velcast: the local signalling relay with
python3-websockets clients on 127.0.0.1, start-up and its failures, the supervision lines,
and the UDP bridges to the link daemon with real peers."""
import asyncio
import re
import socket
import time

import pytest
import websockets

from streamer_peers import (UdpPeer, Velcast, port_accepts, receive, relay_path, silent,
                            udp_sockets_of, wait_until)


def relay_started(run, params, **kwargs):
    return Velcast(run, params, **kwargs)


# ---------------------------------------------------------------------------------------
# The local relay


def test_two_partners_exchange_text_and_binary_unchanged_both_ways(run, params):
    velcast = relay_started(run, params)

    async def scenario():
        a = await velcast.join("A", "B")
        b = await velcast.join("B", "A")
        assert await receive(a) == "join:B"  # B's registration text, forwarded to A
        payloads = ["hello", "", "ünïcödé ✓ {\"id\":1}", b"\x00\x01\xfe\xff", b"",
                    bytes(range(256)) * 256, "x" * 70000]
        for payload in payloads:
            await a.send(payload)
            got = await receive(b)
            assert type(got) is type(payload) and got == payload
            await b.send(payload)
            got = await receive(a)
            assert type(got) is type(payload) and got == payload
        await a.close()
        await b.close()

    velcast.run(scenario)
    path = relay_path("A", "B")
    assert velcast.count("Open: " + path, "info") == 1
    assert velcast.count("Message: " + path, "info") == 8  # the join text and 7 payloads
    assert velcast.count("match: A", "info") >= 9 and velcast.count("match: B", "info") >= 9
    assert re.search(r"\[info\] Address: 127\.0\.0\.1:\d+", velcast.program.stderr)
    velcast.wait_line("Close: " + path, level="info")
    velcast.wait_line("Close: " + relay_path("B", "A"), level="info")


def test_a_message_for_a_missing_partner_is_dropped_not_kept_for_later(run, params):
    velcast = relay_started(run, params)

    async def scenario():
        a = await velcast.join("A", "B")  # its join text already finds no B
        await a.send("lost")
        await velcast.await_line("Connection: B not exist or not open", 2, "error")
        b = await velcast.join("B", "A")
        assert await receive(a) == "join:B"
        assert await silent(b)
        await a.send("now")
        assert await receive(b) == "now"  # the first thing B ever gets

    velcast.run(scenario)


def test_a_connection_that_is_its_own_partner_gets_its_messages_back(run, params):
    velcast = relay_started(run, params)

    async def scenario():
        a = await velcast.join("A", "A")
        assert await receive(a) == "join:A"
        await a.send(b"\x01\x02")
        assert await receive(a) == b"\x01\x02"
        await a.send("again")
        assert await receive(a) == "again"

    velcast.run(scenario)


def test_a_further_query_parameter_becomes_part_of_the_partner_name(run, params):
    velcast = relay_started(run, params)

    async def scenario():
        b = await velcast.join("B", "A")
        a = await velcast.join("A", "B&x=1")
        await velcast.await_line("Connection: B&x=1 not exist or not open", 1, "error")
        await a.send("for B&x=1")
        await velcast.await_line("Connection: B&x=1 not exist or not open", 2, "error")
        assert await silent(b)  # plain B is not the partner
        bx = await velcast.join("B&x=1", "A")
        assert await receive(a) == "join:B&x=1"
        await a.send("reached")
        assert await receive(bx) == "reached"
        assert await silent(b, 0.2)

    velcast.run(scenario)
    assert velcast.count("match: B&x=1", "info") >= 2


def test_a_name_may_contain_an_ampersand(run, params):
    velcast = relay_started(run, params)

    async def scenario():
        ab = await velcast.join("a&b", "c")
        c = await velcast.join("c", "a&b")
        assert await receive(ab) == "join:c"
        await ab.send("to c")
        assert await receive(c) == "to c"

    velcast.run(scenario)
    lines = velcast.texts("info")
    start = lines.index("Open: " + relay_path("a&b", "c"))
    assert lines[start + 1:start + 4] == ["match: /connect?name=a&b&partnerName=c",
                                          "match: a&b", "match: c"]


def test_a_second_connection_of_a_name_replaces_the_first_until_the_first_closes(run, params):
    velcast = relay_started(run, params)
    path = relay_path("A", "B")

    async def scenario():
        first = await velcast.join("A", "B")
        second = await velcast.join("A", "B")
        b = await velcast.join("B", "A")
        assert await receive(second) == "join:B"
        await b.send("one")
        assert await receive(second) == "one"
        assert await silent(first, 0.3)  # replaced: the relay forwards nothing more to it

        await first.close()
        await velcast.await_line("Close: " + path, 1, "info")
        await b.send("two")
        await velcast.await_line("Connection: A not exist or not open", 1, "error")
        assert await silent(second)  # still open, but no longer reachable
        assert second.open

        third = await velcast.join("A", "B")  # reconnecting makes A reachable again
        assert await receive(b) == "join:A"
        await b.send("three")
        assert await receive(third) == "three"
        assert await silent(second, 0.2)

    velcast.run(scenario)


@pytest.mark.parametrize("path", ["/other?name=A&partnerName=B", "/connect?partnerName=B&name=A",
                                  "/connect?name=&partnerName=B", "/connect?name=A&partnerName=",
                                  "/connect", "/"])
def test_a_path_that_does_not_parse_is_logged_and_its_messages_dropped(run, params, path):
    velcast = relay_started(run, params)

    async def scenario():
        b = await velcast.join("B", "A")
        odd = await velcast.connect(path)
        await velcast.await_line("Open: " + path, 1, "info")
        await odd.send("dropped")
        await velcast.await_line("Websocket arg 'partnerName' not found", 1, "error")
        assert await silent(b)
        assert odd.open  # the relay does not close it
        await odd.close()
        await velcast.await_line("Websocket arg 'name' not found", 2, "error")
        # The relay goes on serving.
        a = await velcast.join("A", "B")
        assert await receive(b) == "join:A"
        await a.close()

    velcast.run(scenario)
    errors = velcast.texts("error")
    assert errors.count("No matches found") == 3  # open, message, close
    assert "Close: " + path not in velcast.texts("info")
    assert "Message: " + path in velcast.texts("info")


def test_long_paths_are_refused_and_the_relay_goes_on(run, params):
    velcast = relay_started(run, params)
    near_limit = relay_path("n" * 15000, "B")  # within the 16 KiB upgrade request
    over_limit = relay_path("n" * 17000, "B")  # the WebSocket layer refuses the upgrade
    longest_name = "n" * (2048 - len(relay_path("", "B")))  # a path of exactly 2048 bytes

    async def scenario():
        b = await velcast.join("B", "A")
        long = await velcast.connect(near_limit)
        await long.send("dropped")
        await velcast.await_line("Websocket arg 'partnerName' not found", 1, "error")
        assert await silent(b)
        with pytest.raises(Exception):
            await velcast.connect(over_limit)
        await velcast.join(longest_name, "B")
        assert await receive(b) == "join:" + longest_name

    velcast.run(scenario)
    warning = "Relay path of %d bytes is longer than 2048" % len(near_limit)
    velcast.wait_line(warning, 3, "warning")  # open, message and close
    assert velcast.program.proc.poll() is None


def test_connections_that_never_complete_the_upgrade_do_not_disturb_the_relay(run, params):
    velcast = relay_started(run, params)
    # A bare TCP connection, a half request, and bytes that are not HTTP.
    for data in (b"", b"GET /connect?name=X&partnerName=Y HTTP/1.1\r\n", b"\x16\x03\x01junk\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", velcast.port), timeout=2) as raw:
            if data:
                raw.sendall(data)

    async def scenario():
        a = await velcast.join("A", "A")
        assert await receive(a) == "join:A"

    velcast.run(scenario)
    assert "Open: /connect?name=X&partnerName=Y" not in velcast.texts("info")
    assert velcast.program.proc.poll() is None


def test_without_insecure_the_relay_speaks_only_tls(run, params):
    velcast = relay_started(run, params, args=())
    assert velcast.tls

    async def plain_client():
        url = "ws://127.0.0.1:%d%s" % (velcast.port, relay_path("P", "Q"))
        with pytest.raises(Exception):
            ws = await websockets.connect(url, open_timeout=5)
            await ws.close()

    async def tls_clients():
        a = await velcast.join("A", "B")
        b = await velcast.join("B", "A")
        assert await receive(a) == "join:B"
        await b.send(b"\x00over tls")
        assert await receive(a) == b"\x00over tls"

    velcast.run(plain_client)
    velcast.run(tls_clients)
    assert "Open: " + relay_path("P", "Q") not in velcast.texts("info")


# ---------------------------------------------------------------------------------------
# Start-up


def test_an_undefined_option_gives_cli11s_extras_error(run, params):
    path, _ = params()
    program = run("velcast", ["--bogus"], path)
    assert program.wait() == 109  # CLI11's ExtrasError
    assert "The following argument was not expected: --bogus" in program.stderr
    assert "Run with --help for more information." in program.stderr


def test_help_exits_zero_before_the_parameters_are_read(run, params):
    path, _ = params(text="{ not json")
    program = run("velcast", ["--help"], path)
    assert program.wait() == 0
    assert program.stdout.splitlines()[0] == "Allowed options"
    assert program.stderr == ""


def test_configured_level_3_writes_no_debug_line_and_forwards_no_library_line(run, params):
    def edit(data):
        data["logLevel"] = 3
    velcast = relay_started(run, params, edit=edit)

    async def scenario():
        # No info line tells when the relay has registered it: repeat until it echoes.
        a = await velcast.connect(relay_path("A", "A"))
        for _ in range(50):
            await a.send("ping")
            try:
                assert await receive(a, 0.2) == "ping"
                break
            except asyncio.TimeoutError:
                continue
        else:
            raise AssertionError("the relay never echoed")
        await a.close()

    velcast.run(scenario)
    time.sleep(2.5)  # more than one supervision period
    levels = {level for level, _ in velcast.lines()}
    assert levels <= {"warning", "error", "critical"}, levels
    # What remains are the signalling legs' own warning and error lines (no server answers
    # the remote leg here); nothing of the library is forwarded at this level.
    legs = [t for t in velcast.texts() if "WebSocket" in t]
    assert all(re.fullmatch(r"WebSocket: (onClosed|error: .*)", t) for t in legs), legs
    assert "Queue size" not in velcast.program.stderr


@pytest.mark.parametrize("level,args", [(3, ["-k", "-v"]), (0, ["-k"])])
def test_verbose_or_level_0_writes_debug_lines_and_forwards_the_library_log(run, params, level,
                                                                            args):
    def edit(data):
        data["logLevel"] = level
    velcast = relay_started(run, params, edit=edit, args=args)
    velcast.wait_line("Queue size: 0", 2, "debug", timeout=6)

    async def scenario():
        a = await velcast.join("A", "A")
        assert await receive(a) == "join:A"
        await a.close()

    velcast.run(scenario)
    # The relay's WebSocket layer: Info lines arrive at info, Debug lines at debug.
    wait_until(lambda: any(t.startswith("WebSocketServer: listening on")
                           for t in velcast.texts("info")), what="server's listening line")
    wait_until(lambda: any(t.startswith("WebSocket: open") for t in velcast.texts("info")),
               what="forwarded open line")
    wait_until(lambda: any(t.startswith("WebSocket: closed by") for t in velcast.texts("debug")),
               what="forwarded debug line of the close")


@pytest.mark.parametrize("args", [["-k"], ["-k", "-v"]])
def test_a_server_url_that_does_not_parse_ends_main_with_status_255(run, params, args):
    def edit(data):
        data["server"]["url"] = "not a url"
    velcast = relay_started(run, params, edit=edit, args=args, wait_relay=False)
    assert velcast.program.wait() == 255
    assert ("error", "Error: bad optional access") in velcast.lines()
    assert not port_accepts(velcast.port)  # no task was started


def test_a_telemetry_socket_that_cannot_be_opened_ends_main_with_status_255(run, params):
    path, data = params()
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", data["defaults"]["mavlink_proxy_port"]))
    try:
        program = run("velcast", ["-k"], path)
        assert program.wait() == 255
    finally:
        taken.close()
    assert re.search(r"\[error\] Error: socket fc client open$", program.stderr, re.M)
    assert not port_accepts(data["defaults"]["ws_local_port"])


def test_a_relay_port_in_use_ends_only_the_relay_task(run, params):
    path, data = params()
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("0.0.0.0", data["defaults"]["ws_local_port"]))
    taken.listen(1)
    try:
        program = run("velcast", ["-k"], path)
        program.wait_for(r"\[debug\] Queue size: 0(.|\n)*\[debug\] Queue size: 0", timeout=6)
        assert program.proc.poll() is None
        assert "Error:" not in program.stderr
    finally:
        taken.close()


# ---------------------------------------------------------------------------------------
# Supervision and the UDP bridges


def test_with_no_client_and_no_stream_each_pass_logs_only_the_queue_size(run, params):
    velcast = relay_started(run, params)
    velcast.wait_line("Queue size: 0", 3, "debug", timeout=8)
    velcast.program.stop()
    # Besides the queue size, only the local leg's status lines (it is connected to the relay).
    debug = [text for text in velcast.texts("debug")
             if not re.fullmatch(r"WebSocket: '.*' is open", text)]
    assert debug and set(debug) == {"Queue size: 0"}, debug
    stamps = re.findall(r"^\[\S+ (\d\d):(\d\d):(\d\d\.\d+)\] \[velcast\] \[debug\] Queue size",
                        velcast.program.stderr, re.M)
    seconds = [int(h) * 3600 + int(m) * 60 + float(s) for h, m, s in stamps]
    gaps = [b - a for a, b in zip(seconds, seconds[1:])]
    assert all(gap >= 1.99 for gap in gaps), gaps  # one pass every 2 s
    assert not any(t.startswith(("Clients:", "Stream is")) for t in velcast.texts())


def test_the_bridges_take_real_datagrams_and_the_streamer_goes_on(run, params):
    rc_peer = None

    def edit(data):
        nonlocal rc_peer
        rc_peer = UdpPeer()
        data["defaults"]["rc_override_proxy_port"] = rc_peer.port
    velcast = relay_started(run, params, edit=edit)
    proxy_port = velcast.data["defaults"]["mavlink_proxy_port"]
    try:
        sockets = udp_sockets_of(velcast.program.proc.pid)
        # The telemetry proxy listens on its bind address; the RC-override client is
        # connected to the daemon's port.
        assert ("127.0.0.1:%d" % proxy_port, "0.0.0.0:0") in sockets, sockets
        assert any(remote == "127.0.0.1:%d" % rc_peer.port for _, remote in sockets), sockets

        daemon = UdpPeer()
        frames = [bytes([0xFD, 9]) + bytes(range(10)), bytes(280), bytes(300), bytes(65000),
                  b"\x00"]
        for _ in range(50):
            for frame in frames:
                daemon.send_to(proxy_port, frame)
        daemon.send_to(proxy_port, b"")
        queue_lines = velcast.count("Queue size: 0")
        velcast.wait_line("Queue size: 0", queue_lines + 1, timeout=5)
        assert velcast.program.proc.poll() is None
        assert rc_peer.receive() is None  # no viewer, so no RC goes out
        assert daemon.receive() is None   # no viewer telemetry goes back
        # No server answers the remote signalling leg here; nothing else may be an error.
        errors = [t for t in velcast.texts("error") if not t.startswith("WebSocket: error:")]
        assert errors == []
        daemon.close()
    finally:
        rc_peer.close()
