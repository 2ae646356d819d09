#!/usr/bin/env python3
"""Waits until an upgrade job reports a stage, asking every 20 ms over
framed TCP (a window of one main-loop second is caught even on a busy
host), and prints the status that showed it.

  wait_stage.py HOST URI STAGE SECONDS

Exits 1 when the job ends (Status not 0) or SECONDS pass first.
"""
import json
import socket
import sys
import time

from transport_probe import HEAD, framed

POLL_S = 0.02


def status(host, uri):
    try:
        with socket.create_connection((host, 10008), timeout=2) as c:
            c.sendall(framed({"Header": {"Uri": uri, "Method": "get"}}))
            got = b""
            while len(got) < HEAD.size or len(got) < HEAD.size + HEAD.unpack_from(got)[1]:
                chunk = c.recv(65536)
                if not chunk:
                    return None
                got += chunk
            body = got[HEAD.size:HEAD.size + HEAD.unpack_from(got)[1]].rstrip(b"\0")
            return json.loads(body)
    except (OSError, ValueError):
        return None


def main():
    host, uri, stage, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        reply = status(host, uri)
        data = (reply or {}).get("Data") or {}
        if data:
            last = reply
            if data.get("Partial") == stage:
                print(json.dumps(reply))
                return 0
            if data.get("Status") not in (0, None):
                break
        time.sleep(POLL_S)
    print(json.dumps(last))
    return 1


if __name__ == "__main__":
    sys.exit(main())
