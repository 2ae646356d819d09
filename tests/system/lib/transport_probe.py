#!/usr/bin/env python3
"""Load probes for the transport system tests, run on the PC side (single
requests go through tidectl request).

  transport_probe.py flood --host H [--silent N] [--busy N] [--seconds S]
      Holds N silent connections, runs N concurrent framed requests (to
      --uri, default /Update/Flood) and,
      all the while, sends a discovery datagram every 0.1 s; prints counts.
  transport_probe.py hostile --host H [--clients N] [--seconds S]
      N clients, half over HTTP and half framed, each sending requests
      whose body is the largest array of zeros the limits allow, one after
      the other; all the while a discovery datagram every 0.1 s. Prints
      the requests answered, refused (code -5 or 503) and lost, and the
      discovery round trips (p50, p99, max in ms; a lost datagram counts
      as the time-out).
  transport_probe.py garbage --host H [--seconds S] [--rate N]
      Datagrams of random bytes, bad and lying frame headers and broken
      JSON (N a second), and TCP connections sending malformed and
      oversized requests of every kind, one after the other, for S
      seconds; all the while a discovery datagram every 0.1 s. Prints what
      each kind got back and the discovery round trips.
  transport_probe.py requests --host H --count N [--clients C] [--uri U]
      N small requests, a third each framed over TCP, HTTP and framed
      over UDP, from C clients; all the while a discovery datagram every
      0.1 s. Prints the requests answered and lost, the rate, and the
      discovery round trips.
  transport_probe.py progress --host H [--port 80] [--seconds S]
      A client that connects to the progress endpoint and sends nothing,
      again as soon as it is closed, while progress is polled every 0.1 s;
      prints the polls answered and lost and their round trips.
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
                                     {"Header": {"Uri": args.uri, "Method": "GET"}}, 5)
            with lock:
                counts["tcp_" + result] += 1

    workers = [threading.Thread(target=busy) for _ in range(args.busy)]
    for w in workers:
        w.start()
    # Discovery keeps being asked while the connections pile up.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1.0)
    request = framed({"Header": {"Uri": "/Update/Discovery", "Method": "GET"}})
    rtts = []
    while time.monotonic() < stop:
        sent = time.monotonic()
        u.sendto(request, (args.host, args.port))
        counts["udp_sent"] += 1
        try:
            while True:
                data, _ = u.recvfrom(65536)
                if data[:4] == struct.pack("<I", MAGIC):
                    counts["udp_answered"] += 1
                    rtts.append((time.monotonic() - sent) * 1000)
                    break
        except socket.timeout:
            rtts.append(1000.0)
        time.sleep(0.1)
    for w in workers:
        w.join()
    for c in silent:
        c.close()
    counts["discovery_p99_ms"] = round(percentile(rtts, 99) or 0, 1)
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


class Discovery:
    """Asks discovery every 0.1 s on a thread of its own and keeps the
    round trips (a lost datagram counts as the time-out)."""

    def __init__(self, host, port, timeout):
        self.host, self.port, self.timeout = host, port, timeout
        self.rtts, self.lost, self.stop = [], 0, threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        request = framed({"Header": {"Uri": "/Update/Discovery", "Method": "GET"}})
        while not self.stop.is_set():
            sent = time.monotonic()
            u.sendto(request, (self.host, self.port))
            answered = False
            while not answered:
                left = sent + self.timeout - time.monotonic()
                if left <= 0:
                    break
                u.settimeout(left)
                try:
                    data, _ = u.recvfrom(65536)
                except socket.timeout:
                    break
                answered = data[:4] == struct.pack("<I", MAGIC) and b"SerialNumber" in data
            self.rtts.append((time.monotonic() - sent) * 1000 if answered else self.timeout * 1000)
            self.lost += 0 if answered else 1
            time.sleep(0.1)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return {"discovery_sent": len(self.rtts), "discovery_lost": self.lost,
                "discovery_p50_ms": round(percentile(self.rtts, 50) or 0, 1),
                "discovery_p99_ms": round(percentile(self.rtts, 99) or 0, 1),
                "discovery_max_ms": round(max(self.rtts or [0]), 1)}


def garbage_datagrams(rng):
    """Datagrams no peer should send: noise, lying frame headers, frames of
    broken JSON, the largest datagram."""
    magic = struct.pack("<I", MAGIC)
    return [
        rng.randbytes(rng.randrange(1, 1400)),
        magic + rng.randbytes(rng.randrange(0, 40)),
        HEAD.pack(MAGIC, 0x7FFFFFFF, 0, 0, 0, 0),
        HEAD.pack(MAGIC, -1, 0, 0, 0, 0) + b"{}",
        HEAD.pack(MAGIC, 40, 0, 0, 0, 0) + b'{"Header":{"Uri":"/Update/Disc',
        HEAD.pack(MAGIC, 17, 0xFF, 0xFF, 0xFFFF, 0xFFFFFFFF) + b'{"Header":[1,2]}\0',
        framed({"Header": {"Uri": "/Update/Discovery", "Method": "GET"}})[:-5],
        HEAD.pack(MAGIC, 65000, 0, 0, 0, 0) + rng.randbytes(65000),
        b"GET /Update HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
        framed({"Header": {"Uri": "/Update/" + "A" * 4000, "Method": "GET"}}),
    ]


def frame_text(text):
    payload = text.encode() + b"\0"
    return HEAD.pack(MAGIC, len(payload), 0, 0, 0, 0) + payload


def garbage_requests(rng):
    """(kind, bytes) of malformed and oversized TCP requests."""
    deep = "[" * 5000 + "]" * 5000
    return [
        ("noise", rng.randbytes(3000)),
        ("frame_huge_length", HEAD.pack(MAGIC, 0x7FFFFFFF, 0, 0, 0, 0)),
        ("frame_negative_length", HEAD.pack(MAGIC, -5, 0, 0, 0, 0) + b"{}"),
        ("frame_broken_json", HEAD.pack(MAGIC, 24, 0, 0, 0, 0) + b'{"Header":{"Uri":"/Upd\0\0\0'),
        ("frame_too_deep", frame_text('{"Header":{"Uri":"/Update/Discovery","Method":"GET"},"Data":'
                                      + "[" * 3000 + "]" * 3000 + "}")),
        ("frame_over_limit", HEAD.pack(MAGIC, MAX_REQUEST + 1, 0, 0, 0, 0) + b"x" * (MAX_REQUEST + 1)),
        ("http_head_too_long", b"GET /Update/" + b"a" * 4000 + b" HTTP/1.1\r\n\r\n"),
        ("http_many_headers", b"GET /Update HTTP/1.1\r\n" + b"X-A: b\r\n" * 300 + b"\r\n"),
        ("http_body_over_limit", b"POST /Update HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n" + b"{" * 100),
        ("http_bad_length", b"POST /Update HTTP/1.1\r\nContent-Length: -3\r\n\r\n{}"),
        ("http_broken_json", b"POST /Update/Start HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"Data\":{\"Tr"),
        ("http_too_deep", b"POST /Update HTTP/1.1\r\nContent-Length: 8000\r\n\r\n" + deep[:8000].encode()),
        ("http_not_http", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + rng.randbytes(500)),
        ("body_never_finished", b"POST /Update HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\""),
    ]


def send_and_read(host, port, wire, timeout):
    """'answered' (bytes came back), 'closed' (closed with none) or 'open'
    (neither within the time-out: the agent's own time-out closes it)."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as c:
            try:
                c.sendall(wire)
            except (BrokenPipeError, ConnectionResetError):
                return "closed"
            try:
                got = c.recv(65536)
            except ConnectionResetError:
                return "closed"
            return "answered" if got else "closed"
    except socket.timeout:
        return "open"
    except OSError:
        return "closed"


def cmd_garbage(args):
    import random
    rng = random.Random(10008)
    discovery = Discovery(args.host, args.port, args.timeout)
    stop = time.monotonic() + args.seconds
    sent = {"datagrams": 0}
    kinds = {}
    lock = threading.Lock()

    def datagrams():
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setblocking(False)
        pool = garbage_datagrams(rng)
        while time.monotonic() < stop:
            for d in pool:
                try:
                    u.sendto(d, (args.host, args.port))
                    sent["datagrams"] += 1
                except OSError:
                    pass
                time.sleep(1.0 / args.rate)
            pool[0] = rng.randbytes(rng.randrange(1, 1400))
            try:
                while u.recv(65536):
                    pass
            except OSError:
                pass

    def connections(offset):
        requests = garbage_requests(random.Random(offset))
        i = offset
        while time.monotonic() < stop:
            kind, wire = requests[i % len(requests)]
            i += 1
            result = send_and_read(args.host, args.port, wire, 2)
            with lock:
                kinds.setdefault(kind, {"answered": 0, "closed": 0, "open": 0})[result] += 1

    workers = [threading.Thread(target=datagrams)] + [
        threading.Thread(target=connections, args=(n,)) for n in range(args.clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out = dict(discovery.finish(), datagrams=sent["datagrams"], tcp=kinds)
    json.dump(out, sys.stdout)
    print()
    return 0


def cmd_requests(args):
    envelope = {"Header": {"Uri": args.uri, "Method": "GET"}}
    framed_bytes = framed(envelope)
    http_bytes = f"GET {args.uri} HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode()
    counts = {"answered": 0, "lost": 0}
    lock = threading.Lock()
    next_request = [0]
    discovery = Discovery(args.host, args.port, args.timeout)

    def client():
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(args.timeout)
        while True:
            with lock:
                n = next_request[0]
                if n >= args.count:
                    return
                next_request[0] += 1
            if n % 3 == 2:
                u.sendto(framed_bytes, (args.host, args.port))
                try:
                    data = u.recv(65536)
                    ok = data[:4] == struct.pack("<I", MAGIC)
                except socket.timeout:
                    ok = False
            else:
                is_http = n % 3 == 1
                result = exchange(args.host, args.port, http_bytes if is_http else framed_bytes,
                                  is_http, args.timeout)
                ok = result == "answered"
            with lock:
                counts["answered" if ok else "lost"] += 1

    start = time.monotonic()
    workers = [threading.Thread(target=client) for _ in range(args.clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    took = time.monotonic() - start
    out = dict(counts, seconds=round(took, 1), per_second=round(args.count / took),
               **discovery.finish())
    json.dump(out, sys.stdout)
    print()
    return 0


def cmd_progress(args):
    stop = time.monotonic() + args.seconds
    silent = {"connections": 0}

    def silent_client():
        while time.monotonic() < stop:
            try:
                with socket.create_connection((args.host, args.port), timeout=5) as c:
                    silent["connections"] += 1
                    c.recv(1)  # until the endpoint closes it
            except OSError:
                time.sleep(0.05)

    holder = threading.Thread(target=silent_client)
    holder.start()
    poll = f"GET /cgi-bin/GetProgress HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode()
    rtts, answered, lost = [], 0, 0
    while time.monotonic() < stop:
        sent = time.monotonic()
        got = b""
        try:
            with socket.create_connection((args.host, args.port), timeout=args.timeout) as c:
                c.sendall(poll)
                # The reply is chunked: a browser stops at its last chunk.
                while not got.endswith(b"\r\n0\r\n\r\n"):
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    got += chunk
        except OSError:
            pass
        ok = got.startswith(b"HTTP/1.1 200") and got.endswith(b"\r\n0\r\n\r\n")
        rtts.append((time.monotonic() - sent) * 1000)
        answered += 1 if ok else 0
        lost += 0 if ok else 1
        time.sleep(0.1)
    holder.join()
    out = {"polls_answered": answered, "polls_lost": lost, "silent_connections": silent["connections"],
           "poll_p50_ms": round(percentile(rtts, 50) or 0, 1),
           "poll_p99_ms": round(percentile(rtts, 99) or 0, 1), "poll_max_ms": round(max(rtts or [0]), 1)}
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
    f.add_argument("--uri", default="/Update/Flood")
    o = sub.add_parser("hostile")
    o.add_argument("--clients", type=int, default=40)
    o.add_argument("--seconds", type=float, default=20)
    h = sub.add_parser("hugeframe")
    g = sub.add_parser("garbage")
    g.add_argument("--seconds", type=float, default=8)
    g.add_argument("--rate", type=float, default=2000)
    g.add_argument("--clients", type=int, default=8)
    r = sub.add_parser("requests")
    r.add_argument("--count", type=int, default=50000)
    r.add_argument("--clients", type=int, default=8)
    r.add_argument("--uri", default="/Update/TransMode")
    pr = sub.add_parser("progress")
    pr.add_argument("--seconds", type=float, default=5)
    for p in (f, o, h, g, r, pr):
        p.add_argument("--host", default="192.0.2.10")
        p.add_argument("--port", type=int, default=10008)
        p.add_argument("--timeout", type=float, default=2.0)
    args = ap.parse_args(argv)
    if args.cmd == "progress" and args.port == 10008:
        args.port = 80
    return {"flood": cmd_flood, "hostile": cmd_hostile, "hugeframe": cmd_hugeframe,
            "garbage": cmd_garbage, "requests": cmd_requests, "progress": cmd_progress}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
