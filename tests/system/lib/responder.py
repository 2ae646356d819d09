#!/usr/bin/env python3
"""A stand-in responder on a UDP port for LAN and client tests, used
where the agent is not needed: answers each framed or HTTP datagram with
the request echoed back. A framed request may ask for a reply padded to
"Data/Pad" bytes, sent in fragments the way the agent fragments replies,
and for a broadcast reply ("Data/Broadcast": 1). Fragmented requests are
put together first.
  responder.py PORT"""
import json
import socket
import struct
import sys

MAGIC = 0x73766E6F
HEAD = struct.Struct("<IiBBHI")
BLOCK = 1400
PIECE = BLOCK - HEAD.size - 12


def send_framed(sock, dest, text):
    seq = 0
    if len(text) + HEAD.size <= BLOCK:
        sock.sendto(HEAD.pack(MAGIC, len(text), 0, 0, 0x8000 | seq, 0) + text, dest)
        return
    count = (len(text) + PIECE - 1) // PIECE
    for index in range(count):
        piece = text[index * PIECE:(index + 1) * PIECE]
        head = HEAD.pack(MAGIC, len(piece), 0, 12, 0x8000 | seq, 0)
        ext = struct.pack("<IIHH", 1, len(text), count, index)
        sock.sendto(head + ext + piece, dest)
        seq += 1


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", int(sys.argv[1])))
    pending = {}
    while True:
        data, (host, port) = sock.recvfrom(2048)
        if data[:4] == struct.pack("<I", MAGIC):
            ext = data[9]
            if ext == 12:
                _, total, count, index = struct.unpack("<IIHH", data[16:28])
                parts = pending.setdefault((host, port), {})
                parts[index] = data[28:]
                if len(parts) < count:
                    continue
                payload = b"".join(parts[i] for i in range(count))
                del pending[(host, port)]
            else:
                payload = data[HEAD.size:]
            request = json.loads(payload.rstrip(b"\0"))
            asked = request.get("Data", {})
            reply = {"Header": {"Code": 0}, "Data": {"Echo": request, "From": host}}
            if asked.get("Pad"):
                reply["Data"]["Pad"] = "p" * asked["Pad"]
            dest = ("255.255.255.255" if asked.get("Broadcast") else host, port)
            send_framed(sock, dest, json.dumps(reply).encode() + b"\0")
        else:
            line = data.split(b"\r\n", 1)[0].decode()
            body = json.dumps({"Header": {"Code": 0}, "Data": {"RequestLine": line}}).encode()
            sock.sendto(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(body) + body, (host, port))


if __name__ == "__main__":
    main()
