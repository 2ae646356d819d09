#!/usr/bin/env python3
"""Load probes for the transport system tests, run on the PC side (single
requests go through tidectl request).

  transport_probe.py flood --host H [--silent N] [--busy N] [--seconds S]
      Holds N silent connections, runs N concurrent framed requests and,
      all the while, sends a discovery datagram every 0.1 s; prints counts.
  transport_probe.py hostile --host H [--clients N] [--seconds S]
      N clients, half over HTTP and half framed, each sending requests
      whose body is the largest array of zeros the limits allow, one after
      the other; all the while a discovery datagram every 0.1 s. Prints
      the requests answered, refused (code -5 or 503) and lost, and the
      discovery round trips (p50, p99, max in ms; a lost datagram counts
      as the time-out).
  transport_probe.py hugeframe --host H
      Announces a framed payload of 0x7fffffff bytes and prints how long
      the agent took to close the connection.
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time

MAGIC = 0x73766E6F
HEAD = struct.Struct("<IiBBHI")


def framed(envelope):
    payload = json.dumps(envelope, separators=(",", ":")).encode() + b"\0"
    return HEAD.pack(MAGIC, len(payload), 0, 0, 0, 0) + payload


def framed_exchange(host, port, envelope, timeout):
    """'ok' with a reply, 'closed' when closed without one, 'error' otherwise."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as c:
            c.sendall(framed(envelope))
            got = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
            return "ok" if len(got) > HEAD.size else "closed"
    except (ConnectionResetError, BrokenPipeError):
        return "closed"
    except OSError:
        return "error"


def cmd_flood(args):
    counts = {"udp_sent": 0, "udp_answered": 0, "tcp_ok": 0, "tcp_closed": 0, "tcp_error": 0,
              "silent_open": 0}
    lock = threading.Lock()
    silent = []
    for _ in range(args.silent):
        try:
            silent.append(socket.create_connection((args.host, args.port), timeout=2))
        except OSError:
            pass
    counts["silent_open"] = len(silent)
    stop = time.monotonic() + args.seconds

    def busy():
        while time.monotonic() < stop:
            result = framed_exchange(args.host, args.port,
                                     {"Header": {"Uri": "/Update/Flood", "Method": "GET"}}, 5)
            with lock:
                counts["tcp_" + result] += 1

    workers = [threading.Thread(target=busy) for _ in range(args.busy)]
    for w in workers:
        w.start()
    # Discovery keeps being asked while the connections pile up.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1.0)
    request = framed({"Header": {"Uri": "/Update/Discovery", "Method": "GET"}})
    while time.monotonic() < stop:
        u.sendto(request, (args.host, args.port))
        counts["udp_sent"] += 1
        try:
            while True:
                data, _ = u.recvfrom(65536)
                if data[:4] == struct.pack("<I", MAGIC):
                    counts["udp_answered"] += 1
                    break
        except socket.timeout:
            pass
        time.sleep(0.1)
    for w in workers:
        w.join()
    for c in silent:
        c.close()
    json.dump(counts, sys.stdout)
    print()
    return 0

MAX_REQUEST = 16 * 1024  # framed payload and HTTP body alike


def zeros_array(size):
    """The text of a JSON array of zeros of exactly size bytes (size >= 3)."""
    count = (size - 1) // 2
    text = "[" + ",".join(["0"] * count) + "]"
    return text[:-1] + " " * (size - len(text)) + "]"


def hostile_requests():
    """(framed, http) wire bytes of maximum-size array requests."""
    head = {"Header": {"Uri": "/Update/Flood", "Method": "POST"}, "Data": []}
    shell = json.dumps(head, separators=(",", ":")).encode()
    room = MAX_REQUEST - 1 - (len(shell) - 2)  # the payload ends with its zero
    payload = shell.replace(b"[]", zeros_array(room).encode()) + b"\0"
    assert len(payload) == MAX_REQUEST
    framed_bytes = HEAD.pack(MAGIC, len(payload), 0, 0, 0, 0) + payload
    body = zeros_array(MAX_REQUEST).encode()
    http_bytes = (f"POST /Update/Flood HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n"
                  .encode() + body)
    return framed_bytes, http_bytes


def exchange(host, port, wire, is_http, timeout):
    """'answered', 'refused' (code -5 or 503) or 'lost'."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as c:
            c.sendall(wire)
            got = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return "lost"
    if is_http:
        if not got.startswith(b"HTTP/1.1 "):
            return "lost"
        return "refused" if got.startswith(b"HTTP/1.1 503 ") else "answered"
    if len(got) <= HEAD.size:
        return "lost"
    try:
        code = json.loads(got[HEAD.size:].split(b"\0", 1)[0])["Header"]["Code"]
    except (ValueError, KeyError, TypeError):
        return "lost"
    return "refused" if code == -5 else "answered"


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def cmd_hostile(args):
    framed_bytes, http_bytes = hostile_requests()
    counts = {"answered": 0, "refused": 0, "lost": 0}
    lock = threading.Lock()
    stop = time.monotonic() + args.seconds

    def client(is_http):
        wire = http_bytes if is_http else framed_bytes
        while time.monotonic() < stop:
            result = exchange(args.host, args.port, wire, is_http, 15)
            with lock:
                counts[result] += 1

    workers = [threading.Thread(target=client, args=(i % 2 == 0,)) for i in range(args.clients)]
    for w in workers:
        w.start()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = framed({"Header": {"Uri": "/Update/Discovery", "Method": "GET"}})
    rtts, lost = [], 0
    while time.monotonic() < stop:
        sent = time.monotonic()
        u.sendto(request, (args.host, args.port))
        answered = False
        while not answered:
            left = sent + args.timeout - time.monotonic()
            if left <= 0:
                break
            u.settimeout(left)
            try:
                data, _ = u.recvfrom(65536)
            except socket.timeout:
                break
            answered = data[:4] == struct.pack("<I", MAGIC)
        rtts.append((time.monotonic() - sent) * 1000 if answered else args.timeout * 1000)
        lost += 0 if answered else 1
        time.sleep(0.1)
    for w in workers:
        w.join()
    out = dict(counts, discovery_sent=len(rtts), discovery_lost=lost,
               discovery_p50_ms=round(percentile(rtts, 50), 1),
               discovery_p99_ms=round(percentile(rtts, 99), 1),
               discovery_max_ms=round(max(rtts), 1))
    json.dump(out, sys.stdout)
    print()
    return 0


def cmd_hugeframe(args):
    with socket.create_connection((args.host, args.port), timeout=args.timeout) as c:
        c.sendall(HEAD.pack(MAGIC, 0x7FFFFFFF, 0, 0, 0, 0))
        start = time.monotonic()
        try:
            got = c.recv(1)
        except ConnectionResetError:
            got = b""
        except socket.timeout:
            got = None
        took = time.monotonic() - start
    json.dump({"closed": got == b"", "seconds": round(took, 3)}, sys.stdout)
    print()
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("flood")
    f.add_argument("--silent", type=int, default=200)
    f.add_argument("--busy", type=int, default=300)
    f.add_argument("--seconds", type=float, default=8)
    o = sub.add_parser("hostile")
    o.add_argument("--clients", type=int, default=40)
    o.add_argument("--seconds", type=float, default=20)
    h = sub.add_parser("hugeframe")
    for p in (f, o, h):
        p.add_argument("--host", default="192.0.2.10")
        p.add_argument("--port", type=int, default=10008)
        p.add_argument("--timeout", type=float, default=2.0)
    args = ap.parse_args(argv)
    return {"flood": cmd_flood, "hostile": cmd_hostile, "hugeframe": cmd_hugeframe}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
