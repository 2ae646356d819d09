#!/usr/bin/env python3
"""Writes an RPUF raw partition image or a BUPF package file.

  upgrade_file.py rpuf OUT --board 0xA31C --part ADDR_KIB,ERASE_KIB,DATA ...
  upgrade_file.py bupf OUT [--board 0xA31C ...] [--reset] --package TYPE,DATA[,OPTION...] ...

DATA is a file name, or "fill:BYTE:COUNT" for COUNT bytes of BYTE (both
decimal or 0x-hexadecimal), or "text:SOME TEXT".

RPUF parts are stored one after the other behind the 1024-byte header;
a part's data is padded with 0xFF to whole KiB. ADDR_KIB and ERASE_KIB are
the flash address (in the partitions laid end to end in device-number
order) and the bytes to erase there, both in KiB.

BUPF package options: name=TEXT (path or partition name stored before the
payload, types 8, 9 and 20), number=N (partition number plus one, type 21),
nodigest (digest switch set: the payload is not checked).

Imported as a module, rpuf() and bupf() return the file's bytes.
"""
import argparse
import hashlib
import struct
import sys

RPUF_HEADER_LEN = 1024
RPUF_BOARD_SLOTS = 16
RPUF_MAX_PARTS = 29
KIB = 1024

BUPF_MAGIC = b"FPUB"
BUPF_PACKAGE_MAGIC = b"*PPS"
BUPF_BASE_LEN = 36
BUPF_PACKAGE_HEADER_LEN = 56


def rpuf(boards, parts):
    """parts: list of (address_kib, erase_kib, data bytes)."""
    if len(boards) > RPUF_BOARD_SLOTS or len(parts) > RPUF_MAX_PARTS:
        raise ValueError("too many boards or parts")
    header = bytearray(RPUF_HEADER_LEN)
    header[0:4] = b"BRPU"
    struct.pack_into("<I", header, 4, RPUF_HEADER_LEN)
    for i, board in enumerate(boards):
        struct.pack_into("<I", header, 28 + 4 * i, board & 0xFFFF)
    header[95] = len(parts)
    body = bytearray()
    for i, (address, erase, data) in enumerate(parts):
        data = bytes(data) + b"\xff" * (-len(data) % KIB)
        struct.pack_into("<IIII16s", header, 96 + 32 * i, len(body) // KIB, len(data) // KIB,
                         address, erase, hashlib.md5(data).digest())
        body += data
    header[8:24] = hashlib.md5(bytes(header)).digest()
    return bytes(header) + bytes(body)


def package(kind, payload, name=b"", number=0, digest=True):
    """One BUPF package: header and payload (name first for types 8, 9, 20)."""
    payload = bytes(name) + bytes(payload)
    return struct.pack("<4sI8sII I16sIII", BUPF_PACKAGE_MAGIC, kind, bytes(8), len(payload), 0,
                       0 if digest else 1, hashlib.md5(payload).digest(), len(name), number,
                       0) + payload


def bupf(boards, packages, reset=False, type_mark=1):
    """packages: list of package() results, stored in table order."""
    boards = list(boards) or [0]
    board_table = BUPF_BASE_LEN
    package_table = board_table + 4 * len(boards)
    offset = package_table + 4 * len(packages)
    offsets = []
    for p in packages:
        offsets.append(offset)
        offset += len(p)
    out = struct.pack("<4sI8sIIIII", BUPF_MAGIC, type_mark, bytes(8), 1 if reset else 0,
                      len(boards), board_table, len(packages), package_table)
    out += b"".join(struct.pack("<I", b) for b in boards)
    out += b"".join(struct.pack("<I", o) for o in offsets)
    return out + b"".join(packages)


def number(text):
    return int(text, 0)


def data(spec):
    if spec.startswith("fill:"):
        _, byte, count = spec.split(":")
        return bytes([number(byte)]) * number(count)
    if spec.startswith("text:"):
        return spec[5:].encode()
    with open(spec, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("format", choices=["rpuf", "bupf"])
    ap.add_argument("out")
    ap.add_argument("--board", type=number, action="append", default=[])
    ap.add_argument("--reset", action="store_true")
    ap.add_argument("--part", action="append", default=[])
    ap.add_argument("--package", action="append", default=[])
    args = ap.parse_args()

    if args.format == "rpuf":
        parts = []
        for p in args.part:
            address, erase, source = p.split(",", 2)
            parts.append((number(address), number(erase), data(source)))
        blob = rpuf(args.board, parts)
    else:
        packages = []
        for p in args.package:
            fields = p.split(",")
            options = {"name": b"", "number": 0, "digest": True}
            for option in fields[2:]:
                if option == "nodigest":
                    options["digest"] = False
                elif option.startswith("name="):
                    options["name"] = option[5:].encode()
                elif option.startswith("number="):
                    options["number"] = number(option[7:])
                else:
                    sys.exit("unknown package option: " + option)
            packages.append(package(number(fields[0]), data(fields[1]), **options))
        blob = bupf(args.board, packages, reset=args.reset)
    with open(args.out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
