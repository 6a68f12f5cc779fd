#!/usr/bin/env python3
"""Single-precision values of decimal texts, computed exactly with Python's decimal module.

Each argument is a decimal number's text; one line is printed per argument: the float's
bits in hexadecimal (8 digits), or "range" when the value, rounded once to the nearest
single-precision value (ties to even), is infinite, or nonzero and below the smallest
normal value (1.1754944e-38), as Rowan refuses those.
"""
import struct
import sys
from decimal import Decimal, getcontext

getcontext().prec = 400

MAX_BITS = 0x7F7FFFFF
MIN_NORMAL = Decimal(struct.unpack('<f', struct.pack('<I', 0x00800000))[0])


def value_of(bits):
    return Decimal(struct.unpack('<f', struct.pack('<I', bits))[0])


def nearest(d):
    """Bits of the float nearest to d >= 0 (no double rounding: neighbours compared exactly)."""
    if d == 0:
        return 0
    # A first guess through the double, then walk the neighbours exactly.
    guess = float(d)
    if guess > 3.5e38:
        guess = 3.5e38
    bits = struct.unpack('<I', struct.pack('<f', min(guess, 3.4028234663852886e38)))[0]
    while bits > 0 and value_of(bits) > d:
        bits -= 1
    while bits < MAX_BITS and value_of(bits + 1) <= d:
        bits += 1
    below = value_of(bits)
    if bits == MAX_BITS:
        # Past the largest float: to infinity from half an ulp above it.
        ulp = below - value_of(bits - 1)
        return 0x7F800000 if d - below >= ulp / 2 else bits
    above = value_of(bits + 1)
    if d - below < above - d:
        return bits
    if d - below > above - d:
        return bits + 1
    return bits if bits % 2 == 0 else bits + 1


for text in sys.argv[1:]:
    d = Decimal(text)
    bits = nearest(abs(d))
    if bits == 0x7F800000 or (bits != 0 and value_of(bits) < MIN_NORMAL) or (bits == 0 and d != 0):
        print("range")
        continue
    if d < 0:
        bits |= 0x80000000
    print("%08x" % bits)
