#!/usr/bin/env python3
"""Independent oracle for Rowan's packed decimals, built on Python's decimal module.

Generates random cases for one operation with a fixed seed and prints one case per line:
operands as packed-decimal bytes in hex, the expected result computed with the decimal
module under the same rules as the engine (exact arithmetic, then the result cut toward
zero to m base-100 digits, digits below 10^-126 cut, an exponent field of 128 or more
overflowing to the invalid value).

    decimal_oracle.py --op add --seed 1 --count 100000
"""
import argparse
import math
import random
import re
import sys
from decimal import (Decimal, Context, setcontext, ROUND_DOWN, ROUND_HALF_UP,
                     ROUND_HALF_EVEN)

INVALID = None
BIG = Context(prec=2000, rounding=ROUND_DOWN, Emax=999999, Emin=-999999)
# Every operation without an explicit context (negation, comparison) stays exact.
setcontext(BIG)


# ---- the format -------------------------------------------------------------------------

def to_c100(x):
    """Nonzero Decimal -> (positive, C, k) with |x| = C * 100^k, C an int not ending in 00."""
    sign, _, exp = x.as_tuple()
    c = int(abs(x).scaleb(-exp))
    if exp % 2:
        c *= 10
        exp -= 1
    k = exp // 2
    while c % 100 == 0:
        c //= 100
        k += 1
    return (sign == 0, c, k)


def digits100(c):
    """Base-100 digits of c, least significant first."""
    if c == 0:
        return []
    t = str(c)
    if len(t) % 2:
        t = '0' + t
    return [int(t[i:i + 2]) for i in range(len(t) - 2, -1, -2)]


def norm(x, m):
    """The engine's normal form of the exact value x cut to m base-100 digits."""
    if x is INVALID:
        return INVALID
    if x == 0:
        return Decimal(0)
    pos, c, k = to_c100(x)
    nd = (len(str(c)) + 1) // 2
    top = k + nd - 1
    low = max(top - m + 1, -63)
    if low > k:
        c //= 100 ** (low - k)
        k = low
    if c == 0:
        return Decimal(0)
    while c % 100 == 0:
        c //= 100
        k += 1
    if k + 64 >= 128:
        return INVALID
    v = Decimal(c).scaleb(2 * k)
    return v if pos else -v


def encode(x):
    if x is INVALID:
        return '0080'
    if x == 0:
        return '0081'
    pos, c, k = to_c100(x)
    d = digits100(c)
    e = k + 64
    assert 1 <= e <= 127, x
    return bytes([len(d), (0x80 if pos else 0) | e] + d).hex()


def info(x):
    """(n, E) of a normal value's bytes."""
    if x is INVALID:
        return (0, 0)
    if x == 0:
        return (0, 1)
    pos, c, k = to_c100(x)
    return (len(digits100(c)), k + 64)


# ---- random operands --------------------------------------------------------------------

class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def m(self):
        r = self.r.random()
        if r < 0.70:
            return self.r.randint(1, 20)
        if r < 0.95:
            return self.r.randint(21, 64)
        return self.r.choice([100, 128, 200, 255])

    def digits(self, n):
        r = self.r.random()
        if r < 0.15:
            d = [99] * n
        elif r < 0.25:
            d = [0] * n
        else:
            d = [(b * 100) >> 8 for b in self.r.randbytes(n)]
        for _ in range(n // 20 + (self.r.random() < 0.3)):
            d[self.r.randrange(n)] = self.r.choice([0, 1, 9, 10, 50, 90, 99])
        d[0] = d[0] or self.r.randint(1, 99)
        d[-1] = d[-1] or self.r.randint(1, 99)
        return d

    def exponent(self, n):
        r = self.r.random()
        if r < 0.08:
            return self.r.randint(1, 4)
        if r < 0.16:
            return self.r.randint(max(1, 124 - n), 127)
        if r < 0.6:
            return self.r.randint(60, 66)
        return self.r.randint(40, 90)

    def value(self, m, special=True):
        """A normal value of at most m digits, with the encoding of its bytes."""
        if special:
            r = self.r.random()
            if r < 0.03:
                return Decimal(0), '0081'
            if r < 0.045:
                return Decimal(0), '0001'   # a zero with its sign bit clear
            if r < 0.055:
                return INVALID, '0080'
        n = self.r.randint(1, m)
        if self.r.random() < 0.3:
            n = m
        d = self.digits(n)
        e = self.exponent(n)
        c = int(''.join('%02d' % v for v in reversed(d)))
        x = Decimal(c).scaleb(2 * (e - 64))
        if self.r.random() < 0.5:
            x = -x
        return x, encode(x)


# ---- operations under the engine's rules -------------------------------------------------

def op_add(a, b, ha, hb, m, negate_b):
    if a is INVALID or b is INVALID:
        return INVALID
    if negate_b:
        b = -b
    na, ea = info(a) if a != 0 else (0, int(ha[2:4], 16) & 0x7F)
    nb, eb = info(b) if b != 0 else (0, int(hb[2:4], 16) & 0x7F)
    if ea >= eb:
        x, nx, ex, y, ny, ey = a, na, ea, b, nb, eb
    else:
        x, nx, ex, y, ny, ey = b, nb, eb, a, na, ea
    if ny + m <= nx + (ex - ey):
        return norm(x, m)   # y lies wholly below the kept digits
    return norm(BIG.add(a, b), m)


def op_mul(a, b, m):
    if a is INVALID or b is INVALID:
        return INVALID
    return norm(BIG.multiply(a, b), m)


def op_div(a, b, m):
    if a is INVALID or b is INVALID or b == 0:
        return INVALID
    ctx = Context(prec=2 * m + 8, rounding=ROUND_DOWN, Emax=999999, Emin=-999999)
    return norm(ctx.divide(a, b), m)


def int_digits(x):
    """Decimal digits left of the point."""
    if x == 0:
        return 0
    return max(x.adjusted() + 1, 0)


def op_scale(a, p, s, m, rounding):
    if a is INVALID or a == 0:
        return a
    q = Decimal(1).scaleb(-s)
    if rounding:
        y = a.quantize(q, rounding=ROUND_HALF_UP, context=BIG)
    else:
        if int_digits(a) > p - s:
            return INVALID
        y = a.quantize(q, rounding=ROUND_DOWN, context=BIG)
    if rounding and int_digits(y) > p - s:
        return INVALID
    return norm(y, m)


PARSE_RE = re.compile(r' *([+-]?)(\d*(?:\.\d*)?)')
EXP_RE = re.compile(r'[eE]([+-]?\d+)')


def op_parse(text, m):
    """(value, consumed) under the engine's parse rules."""
    mt = PARSE_RE.match(text)
    sign, mant = mt.group(1), mt.group(2)
    end = mt.end()
    expo = 0
    em = EXP_RE.match(text, end)
    if em:
        expo = int(em.group(1))
        end = em.end()
    digits = mant.replace('.', '')
    if not digits or int(digits) == 0:
        return Decimal(0), end
    after = len(mant.split('.')[1]) if '.' in mant else 0
    v = Decimal(digits).scaleb(expo - after, context=BIG)
    _, dg, f = v.normalize(context=BIG).as_tuple()
    e = len(dg)
    while e > 0 and (e + (e + f) % 2 > 2 * m or f < -126):
        e -= 1
        f += 1
    if e == 0:
        return Decimal(0), end
    c = int(''.join(map(str, dg[:e])))
    x = Decimal(c).scaleb(f, context=BIG)
    if sign == '-':
        x = -x
    return norm(x, m), end


def op_format(x, size, k):
    if x is INVALID:
        return '?' if size >= 1 else ''
    if x == 0:
        k = min(k, size - 2)
        if size < 1:
            return ''
        return '0' + ('.' + '0' * k if k > 0 else '')
    neg = x < 0
    ax = abs(x)
    _, dg, e2 = ax.normalize(context=BIG).as_tuple()
    f = len(dg)
    d = e2 + f
    int_len = max(d, 0)
    if e2 < 0 and k == 0:
        k = -e2
    if int_len + neg > size:
        if size < 9:
            return ''
        fd = min(f - 1, size - 8)
        s = ''.join(map(str, dg))
        return ('-' if neg else '') + s[0] + ('.' + s[1:1 + fd] if fd > 0 else '') + 'E' + str(d - 1)
    avail = size - int_len - neg - 1
    if k > avail:
        k = max(avail, 0)
    if int_len == 0 and k <= 0:
        return ''
    ip = int(ax)
    out = ('-' if neg else '') + (str(ip) if int_len > 0 else '')
    if k > 0:
        frac = BIG.subtract(ax, Decimal(ip))
        fd = int(BIG.multiply(frac, BIG.power(Decimal(10), k)))
        out += '.' + str(fd).rjust(k, '0')
    return out


def op_sqrt(a, m):
    if a is INVALID or a < 0:
        return INVALID
    if a == 0:
        return Decimal(0)
    # The exact root cut at the smallest weight (100^-63), through an integer root:
    # floor(sqrt(C * 100^k) / 100^-63) = isqrt(C * 100^(k + 126)).
    pos, c, k = to_c100(a)
    scaled = c * 100 ** (k + 126) if k + 126 >= 0 else c // 100 ** (-(k + 126))
    root = Decimal(math.isqrt(scaled)).scaleb(-126)
    return norm(root, m)


def op_power_int(a, b, m):
    if a is INVALID:
        return INVALID
    if a == 0:
        return INVALID if b <= 0 else Decimal(0)
    if b == 0:
        return Decimal(1)
    base = op_div(Decimal(1), a, m) if b < 0 else a
    e = abs(b)
    result = Decimal(1)
    while e:
        if e & 1:
            result = op_mul(result, base, m)
        e >>= 1
        if e:
            base = op_mul(base, base, m)
    return result


# ---- case writers -----------------------------------------------------------------------

def h(x):
    return encode(x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--op', required=True)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--count', type=int, default=1000)
    args = ap.parse_args()
    g = Gen(args.seed * 1000003 + sum(map(ord, args.op)))
    out = sys.stdout
    w = out.write
    for _ in range(args.count):
        op = args.op
        if op in ('add', 'subtract', 'multiply', 'divide'):
            m = g.m()
            a, ha = g.value(m)
            if g.r.random() < 0.1 and a is not INVALID:
                b, hb = a, ha   # equal operands: exact cancellation, squares
            else:
                b, hb = g.value(m)
            if op == 'add':
                r = op_add(a, b, ha, hb, m, False)
            elif op == 'subtract':
                r = op_add(a, b, ha, hb, m, True)
            elif op == 'multiply':
                r = op_mul(a, b, m)
            else:
                r = op_div(a, b, m)
            w(f'{m} {ha} {hb} {h(r)}\n')
        elif op in ('round', 'cut'):
            m = g.m()
            a, ha = g.value(m)
            p = g.r.randint(1, min(2 * m, 120))
            s = g.r.randint(0, p)
            r = op_scale(a, p, s, m, op == 'round')
            # Zero and invalid values are left as they are (a zero keeps its sign bit).
            w(f'{m} {p} {s} {ha} {ha if a is INVALID or a == 0 else h(r)}\n')
        elif op == 'compare':
            m = g.m()
            a, ha = g.value(m)
            r = g.r.random()
            if r < 0.2 and a is not INVALID and a != 0:
                # A neighbour: the same digits but the last one changed.
                pos, c, k = to_c100(a)
                c2 = c + g.r.choice([-1, 1]) if c > 1 else c + 1
                b = Decimal(c2).scaleb(2 * k)
                b = norm(b if pos else -b, 255)
                hb = h(b)
            elif r < 0.3:
                b, hb = a, ha
            else:
                b, hb = g.value(m)
            za = a is INVALID or a == 0
            zb = b is INVALID or b == 0
            if za and zb:
                res = 0
            elif za:
                res = -1 if b > 0 else 1
            elif zb:
                res = 1 if a > 0 else -1
            else:
                res = (a > b) - (a < b)
            w(f'{ha} {hb} {res}\n')
        elif op == 'parse':
            m = g.m()
            text = random_text(g)
            r, used = op_parse(text, m)
            w(f'{m} {text.encode().hex() or "-"} {h(r)} {used}\n')
        elif op == 'format':
            m = g.m()
            a, ha = g.value(m)
            size = g.r.choice([0, 1, 2, 3, 5, 8, 9, 10, 12, 20, 30, 40, 80, 300])
            k = g.r.choice([0, 0, 0, 1, 2, 3, 5, 10])
            w(f'{size} {k} {ha} {op_format(a, size, k).encode().hex() or "-"}\n')
        elif op == 'int':
            # Integers in (through dec_from_int64 at a random precision) and out.
            p = g.r.randint(1, 60)
            m = p // 2 + 1
            v = g.r.choice([g.r.randint(-2**63, 2**63 - 1), g.r.randint(-10**6, 10**6),
                            g.r.choice([0, -1, 2**63 - 1, -2**63, 2**31 - 1, -2**31, 10**18])])
            r = norm(Decimal(v), m)
            w(f'{p} {v} {h(r)}\n')
        elif op == 'sqrt':
            m = g.m() if g.r.random() < 0.5 else g.r.randint(1, 20)
            a, ha = g.value(m)
            if g.r.random() < 0.2 and a is not INVALID:
                a = norm(BIG.multiply(a, a), 255)   # exact squares
                if a is INVALID:
                    a = Decimal(4)
                ha = h(a)
            w(f'{m} {ha} {h(op_sqrt(a, m))}\n')
        elif op == 'power':
            m = g.r.randint(1, 20)
            a, ha = g.value(m)
            b = g.r.randint(-12, 12)
            w(f'{m} {ha} {h(Decimal(b))} {h(op_power_int(a, b, m))}\n')
        elif op in ('log10', 'pow10', 'powfrac'):
            m = g.r.randint(1, 30)
            ctx = Context(prec=2 * m + 40, rounding=ROUND_HALF_EVEN, Emax=999999, Emin=-999999)
            if op == 'log10':
                a = abs(g.value(m, special=False)[0])
                r = norm(ctx.log10(a), m)
                w(f'{m} {h(a)} - {h(r)}\n')
            elif op == 'pow10':
                a = Decimal(g.r.randint(-25000, 25000)).scaleb(-g.r.randint(0, 6))
                a = norm(a, m)
                r = INVALID if a is INVALID else norm(ctx.power(Decimal(10), a), m)
                w(f'{m} {h(a)} - {h(r)}\n')
            else:
                a = abs(g.value(min(m, 8), special=False)[0])
                while a > Decimal('1e50') or a < Decimal('1e-50'):
                    a = abs(g.value(min(m, 8), special=False)[0])
                b = norm(Decimal(g.r.randint(-3000, 3000)).scaleb(-g.r.randint(1, 3)), m)
                if b == b.to_integral_value():
                    b = b + Decimal('0.5')
                lg = ctx.multiply(ctx.log10(a), b)
                r = INVALID if lg > 250 else norm(ctx.power(a, b), m)
                w(f'{m} {h(a)} {h(b)} {h(r)}\n')
        else:
            sys.exit(f'unknown op {op}')


def random_text(g):
    r = g.r
    parts = [' ' * r.choice([0, 0, 0, 1, 2])]
    parts.append(r.choice(['', '', '-', '+']))
    intd = ''.join(r.choice('0123456789') for _ in range(r.choice([0, 1, 2, 3, 5, 10, 20, 40, 80])))
    if r.random() < 0.2:
        intd = '0' * r.randint(1, 5) + intd
    parts.append(intd)
    if r.random() < 0.6:
        frac = ''.join(r.choice('0123456789') for _ in range(r.choice([0, 1, 2, 3, 7, 20, 60])))
        if r.random() < 0.3:
            frac += '0' * r.randint(1, 4)
        parts.append('.' + frac)
    x = r.random()
    if x < 0.3:
        parts.append(r.choice('eE') + r.choice(['', '+', '-']) + str(r.choice(
            [0, 1, 2, 5, 20, 100, 120, 126, 127, 130, 200, 255, 300, 1000])))
    elif x < 0.35:
        parts.append(r.choice(['e', 'E', 'e+', 'e-', 'ex']))
    if r.random() < 0.2:
        parts.append(r.choice([' ', 'x', '  ', '.5', 'e5', ',']))
    return ''.join(parts)


if __name__ == '__main__':
    main()
