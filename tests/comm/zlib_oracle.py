#!/usr/bin/env python3
"""Independent zlib side of the data-packet compression tests.

inflate THRESHOLD FILE
    FILE holds native packets as sent (type, status, big-endian length, body). Acts as the
    receiver: compressed data packets (status 0x40) go through one decompressobj(12); an
    uncompressed data packet at least THRESHOLD long starts a new one. Prints the hex of
    every data body in order, one packet per line, prefixed by its status.
deflate SIZE CHUNK IN OUT
    IN holds a stream of items (length byte L, then L bytes; 2 bytes when L >= 252). Cuts it
    at item boundaries into chunks of at most CHUNK bytes, compresses each with
    compressobj(9, DEFLATED, 12, 5) and a partial flush, and writes one compressed type-24
    packet per chunk to OUT (the last one ends the message). Fails when a packet would
    exceed SIZE.
"""
import sys
import zlib


def inflate(threshold, path):
    data = open(path, "rb").read()
    d = zlib.decompressobj(12)
    at = 0
    while at < len(data):
        ptype, status = data[at], data[at + 1]
        length = (data[at + 2] << 8) | data[at + 3]
        body = data[at + 4:at + length]
        at += length
        if ptype != 24:
            continue
        if status & 0x40:
            body = d.decompress(body)
        elif length >= threshold:
            d = zlib.decompressobj(12)
        print("%d %s" % (status & ~0x40, body.hex()))


def deflate(size, chunk, src, dst):
    raw = open(src, "rb").read()
    cuts, start, at = [], 0, 0
    while at < len(raw):
        step = 2 if raw[at] >= 252 else raw[at] + 1
        if at + step - start > chunk:
            cuts.append(raw[start:at])
            start = at
        at += step
    cuts.append(raw[start:])
    c = zlib.compressobj(9, zlib.DEFLATED, 12, 5)
    out = bytearray()
    for i, piece in enumerate(cuts):
        body = c.compress(piece) + c.flush(zlib.Z_PARTIAL_FLUSH)
        if len(body) + 4 > size:
            sys.exit("compressed chunk too long")
        status = 0x40 | (0x01 if i == len(cuts) - 1 else 0)
        out += bytes([24, status, (len(body) + 4) >> 8, (len(body) + 4) & 0xFF]) + body
    open(dst, "wb").write(out)


if __name__ == "__main__":
    if sys.argv[1] == "inflate":
        inflate(int(sys.argv[2]), sys.argv[3])
    else:
        deflate(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
