#!/usr/bin/env python3
"""Independent writer of the stored page image form, for the cache tests.

Makes pseudo-random pages of the compacted kinds (row, free-list, B-tree index, bit-trie
index), takes their compact form (front area then data area) and encodes it as an expansion
stream with the page compressor of compressed database files (hash head table of 1024
positions, chain table of 512, matches of 3 to 511 bytes less than 512 bytes back, literal
runs of at most 63 bytes scrambled with a running byte). Prints one line per page:
"<page hex> <stream hex>".

Usage: page_image_oracle.py SEED COUNT PAGE_SIZE LITERAL_SEED
"""
import random
import struct
import sys


def make_page(rng, size, kind, number):
    usable = size - 20
    page = bytearray(rng.getrandbits(8) for _ in range(size))
    if kind == "row":
        count = rng.randint(0, 40)
        area = rng.randint(2 * count, usable)
        type_word = 2
        # Data with repetitions so that matches are found.
        words = [bytes(rng.choice([b"ab", b"xyz", b"\x00\x00\x00\x00", b"row"])) for _ in range(size)]
        filler = b"".join(words)[:size]
        page[20 + area:] = filler[: size - 20 - area]
    elif kind == "free":
        count = rng.randint(1, 50)
        area = usable
        type_word = 0
        for i in range(count):
            struct.pack_into("<I", page, 20 + 4 * i, rng.randint(1, 5000))
    elif kind == "btree":
        count = rng.randint(0, 30)
        wide = rng.random() < 0.5
        front = 20 + (count + 1) * (8 if wide else 12)
        area = rng.randint(front - 20, usable)
        type_word = 3 | (0x20 if wide else 0)
        page[20 + area:] = bytes((i * 7) % 13 for i in range(size - 20 - area))
    else:  # bit-trie
        count = rng.randint(1, 40)
        wide = rng.random() < 0.5
        front = 28 + count * (5 if wide else 4)
        start = rng.randint(front, size - 4)
        area = start - 4 + 4 * count
        type_word = 3 | 0x200 | (0x20 if wide else 0)
        page[start:] = bytes([0x55, 0x66] * size)[: size - start]
    struct.pack_into("<IHHH", page, 0, number, type_word, count, area)
    return page, front_and_data(page, size)


def front_and_data(page, size):
    number, word, count, area = struct.unpack_from("<IHHH", page, 0)
    t = word & 7
    if t == 0:
        return 20 + 4 * count, 20 + area
    if t == 2:
        return 20 + 2 * count, 20 + area
    if word & 0x200:
        return 28 + count * (5 if word & 0x20 else 4), area + 4 - 4 * count
    return 20 + (count + 1) * (8 if word & 0x20 else 12), 20 + area


def compress(data, seed):
    out = bytearray()
    head = [0xFFFF] * 1024
    chain = [0xFFFF] * 512
    run_start = [seed, True]
    literals = bytearray()

    def flush_literals(final=False):
        while literals or final:
            if final:
                chunk, control = bytes(literals), 0
                literals.clear()
            else:
                chunk = bytes(literals[:63])
                del literals[:63]
                control = len(chunk)
            if run_start[1]:
                r = run_start[0]
                run_start[1] = False
            else:
                run_start[0] = (run_start[0] + 1) & 0xFF
                r = run_start[0]
            out.append(control)
            for b in chunk:
                out.append(b ^ r)
                r = (r + b) & 0xFF
            if final:
                return

    def enter(pos):
        if pos + 3 <= len(data):
            h = (data[pos + 2] + ((data[pos + 1] ^ (data[pos] << 1)) * 2)) % 1024
            chain[pos % 512] = head[h]
            head[h] = pos
            return h
        return None

    pos = 0
    n = len(data)
    while pos < n:
        best_len, best_dist = 0, 0
        if n - pos >= 3:
            h = (data[pos + 2] + ((data[pos + 1] ^ (data[pos] << 1)) * 2)) % 1024
            cand = head[h]
            while cand != 0xFFFF and pos - cand < 512 and cand < pos:
                length = 0
                limit = min(511, n - pos)
                while length < limit and data[cand + length] == data[pos + length]:
                    length += 1
                if length > best_len:
                    best_len, best_dist = length, pos - cand
                    if pos + length >= n or cand + length >= pos:
                        break
                nxt = chain[cand % 512]
                if nxt == 0xFFFF or nxt >= cand:
                    break
                cand = nxt
        if best_len >= 3:
            d, length = best_dist, best_len
            if d >= length and d - length <= 7 and length <= 10:
                code = [0x40 | ((length - 3) * 8 + (d - length))]
            elif d < 32:
                w = 0xC000 | (d * 512) | (length - 3)
                code = [w >> 8, w & 0xFF]
            else:
                length = min(length, 34)
                w = 0x8000 | ((length - 3) * 512) | d
                code = [w >> 8, w & 0xFF]
            flush_literals()
            out.extend(code)
            for p in range(pos, pos + length):
                enter(p)
            pos += length
        else:
            enter(pos)
            literals.append(data[pos])
            pos += 1
    if literals:
        flush_literals(final=True)
    return bytes(out)


def main():
    seed, count, size, literal_seed = (int(a) for a in sys.argv[1:5])
    rng = random.Random(seed)
    kinds = ["row", "free", "btree", "trie"]
    for i in range(count):
        page, (front, data_start) = make_page(rng, size, kinds[i % 4], 1000 + i)
        compact = bytes(page[:front]) + bytes(page[data_start:])
        # The whole page as it reads back: the gap is zeroed by the reopening.
        whole = bytearray(page)
        whole[front:data_start] = bytes(data_start - front)
        stream = compress(compact, literal_seed)
        print(whole.hex(), stream.hex())


if __name__ == "__main__":
    main()
