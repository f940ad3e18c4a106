#!/usr/bin/python3
"""STUN server (RFC 8489 Binding only) for the rtc ICE tests.

  stun_server.py <bind address> <mapped address> <mapped port>

Prints "LISTEN <port>" once bound to an ephemeral UDP port, then "BINDING <ip>:<port>" for each
Binding request, which it answers with the given mapped address instead of the real source:
the client then has a server-reflexive candidate that its host candidates cannot hide.
Requests with the magic cookie get an XOR-MAPPED-ADDRESS and a FINGERPRINT; classic ones
(RFC 3489, which libnice sends to find its reflexive address) get a MAPPED-ADDRESS.
"""
import socket
import struct
import sys
import zlib

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020
FINGERPRINT = 0x8028


def classic_answer(request, mapped_ip, mapped_port):
    value = struct.pack("!BBH", 0, 1, mapped_port) + socket.inet_aton(mapped_ip)
    body = struct.pack("!HH", MAPPED_ADDRESS, len(value)) + value
    return struct.pack("!HH", BINDING_SUCCESS, len(body)) + request[4:20] + body


def answer(request, mapped_ip, mapped_port):
    transaction = request[8:20]
    port = mapped_port ^ (MAGIC >> 16)
    address = struct.unpack("!I", socket.inet_aton(mapped_ip))[0] ^ MAGIC
    value = struct.pack("!BBHI", 0, 1, port, address)
    body = struct.pack("!HH", XOR_MAPPED_ADDRESS, len(value)) + value
    # The FINGERPRINT (RFC 8489 section 14.7) covers the header with the final length.
    header = struct.pack("!HHI", BINDING_SUCCESS, len(body) + 8, MAGIC) + transaction
    crc = (zlib.crc32(header + body) ^ 0x5354554E) & 0xFFFFFFFF
    return header + body + struct.pack("!HHI", FINGERPRINT, 4, crc)


def main():
    bind_address, mapped_ip, mapped_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind_address, 0))
    print("LISTEN %d" % sock.getsockname()[1], flush=True)
    while True:
        request, source = sock.recvfrom(2048)
        if len(request) < 20:
            continue
        kind, _, cookie = struct.unpack("!HHI", request[:8])
        if kind != BINDING_REQUEST:
            continue
        print("BINDING %s:%d" % source, flush=True)
        reply = answer if cookie == MAGIC else classic_answer
        sock.sendto(reply(request, mapped_ip, mapped_port), source)


if __name__ == "__main__":
    main()
