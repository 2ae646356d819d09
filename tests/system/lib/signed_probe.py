#!/usr/bin/env python3
"""Signed requests from the PC side, for tests/system/test_signed_requests.sh.
Requests go framed over TCP from this one process; tidectl signs them
(`tidectl request --print --sign`), so what is checked is what the tool
sends.

  signed_probe.py refusals --tidectl T --keys DIR --serial S ENVELOPE...
      Each envelope unsigned, signed by DIR/stranger.key, signed by
      DIR/admin.key for another camera, and signed by DIR/admin.key with
      "Data" changed afterwards: every one must be refused with code 401
      and its reason, the refusals but the other camera's bringing a nonce.
  signed_probe.py signed --tidectl T --keys DIR --serial S [--key NAME]
                         [--replay] [--udp-http] ENVELOPE
      The envelope signed with a fresh nonce from discovery by DIR/NAME.key
      (default admin); prints the reply's body (with --udp-http, sent as
      HTTP over UDP: the reply as `tidectl request` prints it), and with
      --replay that of the same signed envelope sent again, one JSON
      object per line.
  signed_probe.py expired --tidectl T --keys DIR --serial S --life-ms L ENVELOPE...
      A nonce for each envelope, each signed by DIR/admin.key, sent once
      L ms (the camera's nonce life) have passed since the last nonce came,
      the last signed first: every one must be refused with code 401, the
      first sent as "nonce expired" (no nonce was issued after it).

Exit status 0 when every expectation held; the failures are printed.
"""
import argparse
import json
import socket
import struct
import subprocess
import sys
import time

CAM = ("192.0.2.10", 10008)
MAGIC = 0x73766E6F
HEAD = struct.Struct("<IiBBHI")
TIMEOUT_S = 30


def exchange(envelope):
    """The reply's body to one framed request over TCP."""
    payload = json.dumps(envelope, separators=(",", ":")).encode() + b"\0"
    with socket.create_connection(CAM, timeout=TIMEOUT_S) as c:
        c.sendall(HEAD.pack(MAGIC, len(payload), 0, 0, 0, 0) + payload)
        got = b""
        while len(got) < HEAD.size or len(got) < HEAD.size + HEAD.unpack(got[:HEAD.size])[1]:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    if len(got) <= HEAD.size:
        raise SystemExit(f"no reply to {envelope['Header']['Uri']}")
    return json.loads(got[HEAD.size:].split(b"\0", 1)[0])


def nonce():
    return exchange({"Header": {"Uri": "/Update/Discovery", "Method": "get"}})["Data"]["Nonce"]


class Probe:
    def __init__(self, args):
        self.args = args
        self.failures = []

    def key(self, name):
        return f"{self.args.keys}/{name}.key"

    def sign(self, envelope, nonce_text, key="admin", serial=None):
        out = subprocess.run(
            [self.args.tidectl, "request", "--print", "--sign", serial or self.args.serial, "--nonce", nonce_text,
             "--key", self.key(key), json.dumps(envelope)],
            check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    def expect(self, what, reply, reasons, with_nonce=True):
        """reply refused with code 401 and one of reasons; its nonce, if any."""
        header = reply.get("Header", {})
        got = (header.get("Code"), header.get("Describe"))
        if got[0] != 401 or got[1] not in reasons:
            self.failures.append(f"{what}: got {got}, expected (401, {' or '.join(reasons)})")
        nonce_text = reply.get("Data", {}).get("Nonce")
        if with_nonce and not nonce_text:
            self.failures.append(f"{what}: the refusal brings no nonce")
        if not with_nonce and nonce_text:
            self.failures.append(f"{what}: the refusal brings a nonce")
        return nonce_text

    def done(self):
        for f in self.failures:
            print("FAILED:", f)
        return 1 if self.failures else 0


def cmd_refusals(p, args):
    for text in args.envelopes:
        env = json.loads(text)
        uri = env["Header"]["Uri"]
        n = p.expect(f"unsigned {uri}", exchange(env), ["signed request required"])
        if not n:
            continue
        n = p.expect(f"stranger's key {uri}", exchange(p.sign(env, n, key="stranger")), ["unknown key"]) or nonce()
        # The nonce stays live: a request for another camera is refused
        # before it is looked at.
        p.expect(f"another camera {uri}", exchange(p.sign(env, n, serial="OTHER0000001")),
                 ["signed for another camera"], with_nonce=False)
        changed = p.sign(env, n)
        changed.setdefault("Data", {})["Injected"] = 1
        p.expect(f"body changed {uri}", exchange(changed), ["body does not match Content-Digest"])
        print("refused:", uri)
    return p.done()


def cmd_signed(p, args):
    env = p.sign(json.loads(args.envelopes[0]), nonce(), key=args.key)
    if args.udp_http:
        out = subprocess.run([args.tidectl, "request", "--udp", "--http", "--count", "1", json.dumps(env)],
                             check=True, capture_output=True, text=True).stdout
        print(json.dumps(json.loads(out)[0]))
    else:
        print(json.dumps(exchange(env)))
    if args.replay:
        print(json.dumps(exchange(env)))
    return 0


def cmd_expired(p, args):
    envs = [json.loads(t) for t in args.envelopes]
    nonces = [nonce() for _ in envs]
    last = time.monotonic()
    signed = [p.sign(e, n) for e, n in zip(envs, nonces)]
    time.sleep(max(0.0, last + args.life_ms / 1000 + 0.2 - time.monotonic()))
    # A refusal's new nonce takes the first slot whose nonce expired: after
    # the first, a request may find its nonce forgotten instead.
    reasons = ["nonce expired"]
    for env in reversed(signed):
        p.expect(f"expired {env['Header']['Uri']}", exchange(env), reasons)
        reasons = ["nonce expired", "unknown nonce"]
    return p.done()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["refusals", "signed", "expired"])
    ap.add_argument("--tidectl", required=True)
    ap.add_argument("--keys", required=True)
    ap.add_argument("--serial", required=True)
    ap.add_argument("--key", default="admin")
    ap.add_argument("--replay", action="store_true")
    ap.add_argument("--udp-http", action="store_true")
    ap.add_argument("--life-ms", type=int, default=0)
    ap.add_argument("envelopes", nargs="+")
    args = ap.parse_args()
    p = Probe(args)
    return {"refusals": cmd_refusals, "signed": cmd_signed, "expired": cmd_expired}[args.mode](p, args)


if __name__ == "__main__":
    sys.exit(main())
