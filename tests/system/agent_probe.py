#!/usr/bin/env python3
"""Send one request to the agent over UDP and report, for every reply, the
address it was sent to as well as its sender and body, so that a test can
tell a broadcast reply from a unicast one.

  agent_probe.py [--http] [--iface IF] [--timeout S] [--count N] DEST ENVELOPE

Prints a JSON array of {"to": ..., "from": ..., "body": ...}.
"""
import argparse
import json
import socket
import struct
import sys
import time

MAGIC = 0x73766E6F
HEAD = struct.Struct("<IiBBHI")
FRAG = struct.Struct("<IIHH")
PORT = 10008
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def framed(env):
    payload = json.dumps(env).encode() + b"\0"
    return HEAD.pack(MAGIC, len(payload), 0, 0, 0, 0) + payload


def http(env, dest):
    body = json.dumps(env.get("Data", {})).encode()
    head = env["Header"]
    lines = ["%s %s HTTP/1.1" % (head["Method"].upper(), head["Uri"]), "Host: %s" % dest,
             "Content-Type: application/json", "Content-Length: %d" % len(body)]
    for name, value in head.items():
        if name not in ("Method", "Uri"):
            lines.append("%s: %s" % (name, value))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def body_of(data, pieces):
    """The reply body, or None while fragments are missing."""
    if len(data) >= HEAD.size and struct.unpack("<I", data[:4])[0] == MAGIC:
        magic, length, _, ext, seq, _ = HEAD.unpack(data[:HEAD.size])
        if ext == 0:
            return json.loads(data[HEAD.size:HEAD.size + length].rstrip(b"\0"))
        first, total, count, index = FRAG.unpack(data[HEAD.size:HEAD.size + FRAG.size])
        pieces[index] = data[HEAD.size + ext:HEAD.size + ext + length]
        if len(pieces) < count:
            return None
        whole = b"".join(pieces[i] for i in range(count))
        pieces.clear()
        return json.loads(whole.rstrip(b"\0"))
    text = data.decode("utf-8", "replace")
    head, _, body = text.partition("\r\n\r\n")
    return {"status": head.split("\r\n")[0], "json": json.loads(body) if body.strip() else None}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--http", action="store_true")
    ap.add_argument("--iface")
    ap.add_argument("--timeout", type=float, default=3.0)
    ap.add_argument("--count", type=int, default=1, help="stop after this many replies (0: wait out the time)")
    ap.add_argument("dest")
    ap.add_argument("envelope")
    args = ap.parse_args()
    env = json.loads(args.envelope)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    if args.iface:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.iface.encode())
    sock.bind(("0.0.0.0", 0))
    sock.sendto(http(env, args.dest) if args.http else framed(env), (args.dest, PORT))

    replies, pieces = [], {}
    deadline = time.monotonic() + args.timeout
    while not (args.count and len(replies) >= args.count):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, anc, _, addr = sock.recvmsg(65535, 256)
        except socket.timeout:
            break
        to = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                # struct in_pktinfo: ifindex, local address, destination address
                to = socket.inet_ntoa(value[8:12])
        body = body_of(data, pieces)
        if body is not None:
            replies.append({"to": to, "from": addr[0], "body": body})
    print(json.dumps(replies))
    return 0 if replies else 1


if __name__ == "__main__":
    sys.exit(main())
