"""A UDP relay between velcast and one viewer, for the media tests and the benchmarks.

The relay becomes each side's only candidate: `rewrite_offer` gives the viewer an offer whose
candidates are replaced by one relay socket, `rewrite_answer` gives velcast an answer whose
candidates are replaced by another. It works as a two-sided NAT, so that every ICE pair stays
symmetric (RFC 8445 section 7.2.5.2.1) whichever local candidates the peers check from:

- each viewer address y gets a socket A_y facing velcast (A_0, for the viewer's first
  candidate, is the one in the answer); each velcast address x gets a socket B_x facing the
  viewer (B_0, for velcast's first candidate, is the one in the offer);
- a datagram from velcast x to A_y leaves B_x for y; one from the viewer y to B_x leaves A_y
  for x. Sockets for new addresses are made on their first datagram.

Everything velcast sends is recorded with its kernel receive time (SO_TIMESTAMPNS, wall
clock): for RTP (the SRTP header is in the clear, RFC 3711 section 3.1) its SSRC, sequence
number and timestamp; for RTCP the type and sender SSRC of the compound's first packet (the
first 8 octets of SRTCP are in the clear, RFC 3711 section 3.4). Chosen RTP packets can be
dropped, once each, by (SSRC, sequence); a later packet with the same pair is a
retransmission (RFC 4585 NACK, sent without RTX) and is let through and counted. STUN, DTLS
and RTCP are always passed.
"""
import re
import selectors
import socket
import struct
import threading

SO_TIMESTAMPNS = 35   # Linux <asm-generic/socket.h>
SCM_TIMESTAMPNS = SO_TIMESTAMPNS
TIMESPEC = struct.Struct("@qq")
CANDIDATE = re.compile(r"^a=candidate:\S+ (\d+) (\S+) \d+ (\S+) (\d+) typ (\S+)")


def rtp_header(data):
    """(SSRC, sequence, timestamp, payload type, marker) of an (S)RTP packet, or None for
    anything else: STUN, DTLS (RFC 7983 section 7) and RTCP (RFC 5761 section 4)."""
    if len(data) < 12 or not 128 <= data[0] <= 191 or 64 <= (data[1] & 0x7F) < 96:
        return None
    seq, ts, ssrc = struct.unpack_from("!HII", data, 2)
    return ssrc, seq, ts, data[1] & 0x7F, data[1] >> 7


def is_rtcp(data):
    return len(data) >= 8 and 128 <= data[0] <= 191 and 192 <= data[1] <= 223


RTCP_SR = 200  # RFC 3550 section 6.4.1


def first_candidate(sdp):
    """(ip, port) of the first IPv4 UDP candidate of component 1 in an SDP, or None."""
    for line in sdp.splitlines():
        m = CANDIDATE.match(line.strip())
        if m and m.group(1) == "1" and m.group(2).upper() == "UDP" and ":" not in m.group(3):
            return m.group(3), int(m.group(4))
    return None


def replace_candidates(sdp, address):
    """The SDP with every candidate of each media section replaced by one host candidate at
    `address` (ip, port), placed where that section's first candidate stood."""
    line = "a=candidate:1 1 UDP 2130706431 %s %d typ host" % address
    out, placed = [], False
    for raw in sdp.splitlines():
        text = raw.strip()
        if text.startswith("m="):
            placed = False
        if text.startswith("a=candidate:"):
            if not placed:
                out.append(line)
                placed = True
            continue
        out.append(text)
    return "\r\n".join(out) + "\r\n"


class Record:
    """One datagram from velcast as the relay saw it."""
    __slots__ = ("rx_ns", "size", "ssrc", "seq", "ts", "pt", "marker", "resent", "viewer")

    def __init__(self, rx_ns, size, rtp, resent, viewer):
        self.rx_ns, self.size, self.resent, self.viewer = rx_ns, size, resent, viewer
        self.ssrc, self.seq, self.ts, self.pt, self.marker = rtp or (None,) * 5


class ViewerRelay:
    """The relay of one viewer, served by a RelayHub (see the module's text)."""

    def __init__(self, hub, name="viewer"):
        self.hub, self.name = hub, name
        self.records = []          # Record per RTP packet from velcast, in arrival order
        self.rtcp_from_velcast = []  # (receive ns, packet type, sender SSRC) per compound
        self.rtcp_from_viewer = 0
        self.datagrams = [0, 0]    # from velcast, from the viewer
        self.drop = set()          # (ssrc, seq) still to drop
        self.dropped = []          # (ssrc, seq) dropped
        self.resent = []           # (ssrc, seq) seen again after being dropped
        self._dropped_keys = set()
        self.keep_records = True
        self._a = {}               # viewer address -> socket facing velcast
        self._b = {}               # velcast address -> socket facing the viewer
        self._a0 = self._b0 = None
        self.velcast_host = self.viewer_host = None

    # -- signalling ---------------------------------------------------------------------
    def rewrite_offer(self, offer):
        """velcast's offer as the viewer must see it: B_0 as velcast's only candidate."""
        x0 = first_candidate(offer)
        assert x0, "no IPv4 UDP candidate in the offer:\n" + offer
        self.velcast_host = x0[0]
        self._b0 = self._socket(x0[0], "b", x0)
        return replace_candidates(offer, self._b0.getsockname())

    def rewrite_answer(self, answer):
        """The viewer's answer as velcast must see it: A_0 as the viewer's only candidate."""
        y0 = first_candidate(answer)
        assert y0, "no IPv4 UDP candidate in the answer:\n" + answer
        self.viewer_host = y0[0]
        self._a0 = self._socket(y0[0], "a", y0)
        return replace_candidates(answer, self._a0.getsockname())

    def drop_once(self, ssrc, seqs):
        self.drop.update((ssrc, s & 0xFFFF) for s in seqs)

    def sender_reports(self, ssrc):
        """Receive times (ns) of the RTCP compounds from velcast that begin with a sender
        report of `ssrc`."""
        return [rx for rx, kind, sender in self.rtcp_from_velcast
                if kind == RTCP_SR and sender == ssrc]

    def rtp(self, ssrc):
        return [r for r in self.records if r.ssrc == ssrc]

    # -- forwarding (on the hub's thread) -------------------------------------------------
    def _socket(self, host, side, peer):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.bind((host, 0))
        sock.setblocking(False)
        (self._a if side == "a" else self._b)[peer] = sock
        self.hub.register(sock, self, side, peer)
        return sock

    def _toward_viewer(self, x, y, data, rx_ns):
        self.datagrams[0] += 1
        rtp = rtp_header(data)
        resent = False
        if rtp is not None:
            key = (rtp[0], rtp[1])
            if key in self.drop:
                self.drop.discard(key)
                self.dropped.append(key)
                self._dropped_keys.add(key)
                return
            if key in self._dropped_keys:
                resent = True
                self.resent.append(key)
            if self.keep_records:
                self.records.append(Record(rx_ns, len(data), rtp, resent, self.name))
        elif is_rtcp(data):
            sender = struct.unpack_from("!I", data, 4)[0]
            self.rtcp_from_velcast.append((rx_ns, data[1], sender))
        out = self._b.get(x) or self._socket(self.velcast_host or x[0], "b", x)
        self._send(out, data, y)

    def _toward_velcast(self, y, x, data):
        self.datagrams[1] += 1
        if is_rtcp(data):
            self.rtcp_from_viewer += 1
        out = self._a.get(y) or self._socket(self.viewer_host or y[0], "a", y)
        self._send(out, data, x)

    @staticmethod
    def _send(sock, data, target):
        try:
            sock.sendto(data, target)
        except OSError:
            pass  # a peer gone: as on a real path, the datagram is lost

    def close(self):
        for sock in list(self._a.values()) + list(self._b.values()):
            self.hub.unregister(sock)
            sock.close()
        self._a.clear()
        self._b.clear()


class RelayHub:
    """One thread that serves the sockets of any number of ViewerRelays. Sockets are added
    while it waits (epoll takes them at once); the selector's table is only read there."""

    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._selector.register(self._wake_r, selectors.EVENT_READ, None)
        self._running = True
        self._thread = threading.Thread(target=self._run, name="relay-hub", daemon=True)
        self._thread.start()
        self.relays = []

    def relay(self, name="viewer"):
        relay = ViewerRelay(self, name)
        self.relays.append(relay)
        return relay

    def register(self, sock, relay, side, peer):
        self._selector.register(sock, selectors.EVENT_READ, (relay, side, peer))

    def unregister(self, sock):
        try:
            self._selector.unregister(sock)
        except (KeyError, ValueError):
            pass

    def _run(self):
        while self._running:
            for key, _ in self._selector.select(0.2):
                if key.data is None:
                    self._drain_wake()
                    continue
                self._serve(key.fileobj, *key.data)

    def _drain_wake(self):
        try:
            while self._wake_r.recv(64):
                pass
        except BlockingIOError:
            pass

    @staticmethod
    def _serve(sock, relay, side, peer):
        for _ in range(64):
            try:
                data, anc, _, source = sock.recvmsg(65536, 64)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            rx_ns = 0
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                    sec, nsec = TIMESPEC.unpack_from(payload)
                    rx_ns = sec * 1000000000 + nsec
            if side == "a":   # from velcast `source` to the socket of viewer address `peer`
                relay._toward_viewer(source, peer, data, rx_ns)
            else:             # from the viewer `source` to the socket of velcast address `peer`
                relay._toward_velcast(source, peer, data)

    def close(self):
        self._running = False
        self._wake_w.send(b"w")
        self._thread.join(5)
        for relay in self.relays:
            relay.close()
        self._selector.close()
        self._wake_r.close()
        self._wake_w.close()
