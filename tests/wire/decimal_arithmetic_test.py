#!/usr/bin/env python3
"""Decimal arithmetic of rowan-server, read with rowan-sql, against Python's decimal module.

Each case multiplies, divides, adds or subtracts two DECIMAL(p, s) columns (exact types, so
that the result's precision and scale follow from the operands alone) or casts a column to
DECIMAL without precision. The result's precision and scale are those of the engine's rules
for decimal results: a sum has max(s1, s2) places and max(p1 - s1, p2 - s2) + scale + 1
digits, a product p1 + p2 digits with s1 + s2 places, a quotient p1 + p2 + 1 digits with
p2 + s1 - s2 + 1 places; a precision above the connection's decimal_precision M is cut to M,
taking the excess from the scale but not below decimal_scale m; DECIMAL without precision is
DECIMAL(M, m). The value is Python's exact result rounded half away from zero to the scale.

M and m are the connection's options (30 and 6 unless set): they used to be ignored for
15 and 2, the per-request defaults of the task, so that a product of two wide decimals
overflowed and a cast to DECIMAL kept two places.

    decimal_arithmetic_test.py --build <build dir>
"""
import argparse
import os
import subprocess
import sys
import tempfile
from decimal import ROUND_HALF_UP, Decimal, localcontext

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "host"))
from tds_tools_test import LIMIT, Server, free_port, server_environment  # noqa: E402

# (p1, s1, a, operator, p2, s2, b); operator "cast" casts a to DECIMAL.
CASES = [
    (2, 1, "2.0", "/", 1, 0, "3"),
    (1, 0, "1", "/", 2, 1, "3.0"),
    (3, 1, "10.0", "/", 1, 0, "7"),
    (3, 1, "-2.0", "/", 1, 0, "3"),
    (15, 1, "12345678901234.5", "/", 1, 0, "3"),
    (21, 1, "12345678901234567890.5", "/", 1, 0, "3"),
    (28, 1, "123456789012345678901234567.8", "/", 1, 0, "9"),
    (29, 1, "1234567890123456789012345678.9", "/", 1, 0, "3"),
    (10, 4, "1.0000", "/", 10, 4, "7.0000"),
    (12, 2, "-1000.00", "/", 9, 7, "0.0000003"),
    (3, 2, "1.50", "*", 4, 2, "2.25"),
    (12, 3, "123456789.123", "*", 9, 4, "98765.4321"),
    (21, 6, "123456789012345.123456", "*", 17, 16, "1.1234567890123456"),
    (20, 10, "-1234567890.0123456789", "*", 20, 10, "0.5000000001"),
    (18, 2, "9999999999999999.99", "+", 3, 2, "0.01"),
    (10, 8, "0.12345678", "-", 30, 0, "123456789012345678901234567890"),
    (5, 1, "1234.5", "+", 12, 11, "-0.00000000001"),
    (12, 10, "1.2345678912", "cast", 0, 0, ""),
    (20, 0, "12345678901234567890", "cast", 0, 0, ""),
]


def result_type(p1, s1, operator, p2, s2, top, least):
    if operator == "cast":
        return top, least
    if operator in "+-":
        s = max(s1, s2)
        return max(p1 - s1, p2 - s2) + s + 1, s
    if operator == "*":
        p, s = p1 + p2, s1 + s2
    else:
        p, s = p1 + p2 + 1, p2 + s1 - s2 + 1
    if p > top:
        if s > least:
            s = max(least, s - (p - top))
        p = top
    return p, s


def expected(case, top, least):
    p1, s1, a, operator, p2, s2, b = case
    p, s = result_type(p1, s1, operator, p2, s2, top, least)
    with localcontext() as c:
        c.prec = 200
        x, y = Decimal(a), Decimal(b or "0")
        exact = {"+": lambda: x + y, "-": lambda: x - y, "*": lambda: x * y, "/": lambda: x / y,
                 "cast": lambda: x}[operator]()
        value = exact.quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
    digits = len(str(abs(value)).split(".")[0].lstrip("0"))
    if digits > p - s:
        return None  # the value does not fit its type (not a case of this table)
    text = format(value, "f")
    return "0" if text.lstrip("-").strip("0.") == "" and s == 0 else text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    build = os.path.abspath(parser.parse_args().build)
    client = os.path.join(build, "client", "rowan-sql")
    failures = []
    with tempfile.TemporaryDirectory(prefix="rowan-decimal-") as work:
        port = free_port()
        secret = "Dz7-decimal-secret"
        env = server_environment(build, work, port, "decimal%d" % os.getpid(), secret)
        server = Server(os.path.join(work, "data"), env)
        if not server.ready():
            print("the server did not start:\n" + server.text(), file=sys.stderr)
            server.stop()
            return 1

        def run(statements):
            answer = subprocess.run([client, "-h", "127.0.0.1", "-p", str(port), "-u", "admin", "-d", "rowan"]
                                    + statements, env=dict(env, ROWAN_PASSWORD=secret), capture_output=True,
                                    text=True, timeout=LIMIT)
            return answer.stdout + answer.stderr

        try:
            setup = []
            for n, (p1, s1, a, operator, p2, s2, b) in enumerate(CASES):
                setup.append("create table d%d (a decimal(%d, %d), b decimal(%d, %d))" % (n, p1, s1, p2 or 1, s2))
                setup.append("insert into d%d values (%s, %s)" % (n, a, b or "0"))
            setup.append("commit")
            out = run(setup)
            if "error" in out:
                failures.append("the tables: " + out)
            # The connection's defaults, then other settings of the two options.
            for top, least in ((30, 6), (40, 10), (20, 4)):
                settings = [] if (top, least) == (30, 6) else [
                    "set temporary option decimal_precision = %d" % top,
                    "set temporary option decimal_scale = %d" % least]
                for n, case in enumerate(CASES):
                    want = expected(case, top, least)
                    if want is None:
                        continue
                    operator = case[3]
                    select = ("select cast(a as decimal) from d%d" % n if operator == "cast"
                              else "select a %s b from d%d" % (operator, n))
                    out = run(settings + [select])
                    lines = out.splitlines()
                    # After the settings' "ok" lines: the column name, the value, the count.
                    got = lines[len(settings) + 1] if len(lines) > len(settings) + 1 else out
                    if got != want:
                        failures.append("M=%d m=%d %s %s %s: got %r, want %r\n%s" % (
                            top, least, case[2], operator, case[6], got, want, out))
        finally:
            status = server.stop()
            if status != 0:
                failures.append("the server stops in order (status %s)" % status)
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    if failures:
        return 1
    print("decimal arithmetic: %d cases in three settings agree with Python's decimal" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
