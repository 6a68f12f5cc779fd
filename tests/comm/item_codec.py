#!/usr/bin/env python3
"""An independent reader and writer of the native item stream, written from its wire
description: packets of type 24 (4-byte header: type, status, big-endian total length),
whose bodies hold items: a length byte L, a code, L - 1 data bytes; L = 252 starts a long
value: the start carries only the code, then item 192 (4 data bytes, the total length,
little-endian), items 193 (at most 250 data bytes each) and item 194 (no data). The
connection reply is a type-25 packet: one length byte (106), then a 106-byte record.

  item_codec.py decode FILE        prints one line per value: "<code> <hex data>"
  item_codec.py encode SIZE FILE   reads "<code> <hex data>" lines from stdin and writes
                                   type-24 packets of at most SIZE bytes to FILE, the last
                                   one with status 0x01
  item_codec.py reply FILE         prints the fields of the 106-byte record of the first
                                   type-25 packet in FILE as "name=value" lines
"""
import struct
import sys


def packets(data):
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            raise ValueError("truncated header")
        ptype, status, length = data[at], data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        header = 4 if 24 <= ptype <= 26 else 8
        if length < header or at + length > len(data):
            raise ValueError("bad packet length")
        yield ptype, status, data[at + header:at + length]
        at += length


def items(data):
    for ptype, status, body in packets(data):
        if ptype != 24:
            continue
        i = 0
        while i < len(body):
            length = body[i]
            if length == 0:
                raise ValueError("item length 0")
            if length >= 252:
                yield body[i + 1], None
                i += 2
                continue
            if i + 1 + length > len(body):
                raise ValueError("item crosses its packet")
            yield body[i + 1], body[i + 2:i + 1 + length]
            i += 1 + length


def values(data):
    stream = items(data)
    for code, payload in stream:
        if payload is not None:
            yield code, payload
            continue
        c192, total = next(stream)
        if c192 != 192 or len(total) != 4:
            raise ValueError("long value without its length item")
        want = struct.unpack("<I", total)[0]
        value = b""
        while True:
            c, chunk = next(stream)
            if c == 194:
                break
            if c != 193 or len(chunk) > 250:
                raise ValueError("bad chunk")
            value += chunk
        if len(value) != want:
            raise ValueError("long value of %d bytes announced %d" % (len(value), want))
        yield code, value


def encode(size, lines):
    room = size - 4
    bodies = [bytearray()]

    def put(length_byte, code, payload=b""):
        need = 2 if length_byte >= 252 else length_byte + 1
        if len(bodies[-1]) + need > room:
            bodies.append(bytearray())
        bodies[-1] += bytes([length_byte, code]) + payload

    for line in lines:
        if not line.strip():
            continue
        code_text, _, hex_text = line.strip().partition(" ")
        code, value = int(code_text), bytes.fromhex(hex_text)
        if len(value) <= 250:
            put(len(value) + 1, code, value)
            continue
        put(252, code)
        put(5, 192, struct.pack("<I", len(value)))
        for start in range(0, len(value), 250):
            chunk = value[start:start + 250]
            put(len(chunk) + 1, 193, chunk)
        put(1, 194)
    out = bytearray()
    for n, body in enumerate(bodies):
        status = 1 if n == len(bodies) - 1 else 0
        out += bytes([24, status]) + struct.pack(">H", len(body) + 4) + body
    return bytes(out)


REPLY_FIELDS = [("record_length", 0, "<H"), ("version", 2, "<B"), ("refusal", 3, "<B"), ("format", 4, "<H"),
                ("encryption_level", 6, "<B"), ("liveness", 8, "<h"), ("encryption_kind", 10, "<B"),
                ("id_low", 12, "<I"), ("id_high", 16, "<I"), ("level", 20, "<H"), ("packet_size", 22, "<H"),
                ("options", 24, "<I"), ("threshold", 28, "<H"), ("idle", 30, "<h"), ("interface", 32, "<H"),
                ("marker", 34, "<B")]


def reply(data):
    for ptype, status, body in packets(data):
        if ptype != 25:
            continue
        if body[0] != 106 or len(body) != 107:
            raise ValueError("reply body of %d bytes, length byte %d" % (len(body), body[0]))
        record = body[1:]
        print("status=%d" % status)
        for name, offset, fmt in REPLY_FIELDS:
            print("%s=%d" % (name, struct.unpack_from(fmt, record, offset)[0]))
        print("charset=%s" % record[44:75].rstrip(b"\0").decode("latin-1"))
        print("server_charset=%s" % record[75:106].rstrip(b"\0").decode("latin-1"))
        return
    raise ValueError("no reply packet")


def main():
    if sys.argv[1] == "decode":
        with open(sys.argv[2], "rb") as f:
            for code, value in values(f.read()):
                print(code, value.hex())
    elif sys.argv[1] == "encode":
        with open(sys.argv[3], "wb") as f:
            f.write(encode(int(sys.argv[2]), sys.stdin.readlines()))
    elif sys.argv[1] == "reply":
        with open(sys.argv[2], "rb") as f:
            reply(f.read())


if __name__ == "__main__":
    main()
