#!/usr/bin/env python3
"""Reference answers for the date tests, computed with Python's datetime.

Prints one case per line; date_time_test.cpp runs this script and checks the engine's
calendar routines against every line. Deterministic (fixed seed).
"""
import calendar
import datetime as dt
import random
import struct
import sys

rng = random.Random(20261214)
EPOCH_1900 = dt.date(1900, 1, 1)
out = []


def emit(*fields):
    out.append(" ".join(str(f) for f in fields))


def rand_date(lo=1, hi=9999):
    y = rng.randint(lo, hi)
    m = rng.randint(1, 12)
    d = rng.randint(1, calendar.monthrange(y, m)[1])
    # Month ends and leap days are where the rules bite: pick them often.
    r = rng.random()
    if r < 0.2:
        d = calendar.monthrange(y, m)[1]
    elif r < 0.3:
        y = rng.choice([1600, 1900, 2000, 2100, 2400, 1, 9999, 7910, 7911, 4, 1752, 1753])
        y = min(max(y, lo), hi)
        m = 2
        d = calendar.monthrange(y, m)[1]
    return dt.date(y, m, d)


def rand_ts(lo=1, hi=9999):
    d = rand_date(lo, hi)
    return dt.datetime(d.year, d.month, d.day, rng.randint(0, 23), rng.randint(0, 59),
                       rng.randint(0, 59), rng.randint(0, 999999))


def add_months(d, k):
    idx = d.year * 12 + (d.month - 1) + k
    y, m = divmod(idx, 12)
    if y < 1 or y > 9999:
        return None
    day = min(d.day, calendar.monthrange(y, m + 1)[1])
    return d.replace(year=y, month=m + 1, day=day)


def fmt(d):
    return "0 0 0" if d is None else f"{d.year} {d.month} {d.day}"


def fmt_ts(t):
    return f"{t.year} {t.month} {t.day} {t.hour} {t.minute} {t.second} {t.microsecond}"


def minute_index(t):
    return (t.toordinal() * 1440) + t.hour * 60 + t.minute


# Month and year arithmetic with month-end clamping.
for _ in range(20000):
    d = rand_date()
    k = rng.choice([1, -1, 12, -12, 11, 13, -13, 24, 48, rng.randint(-1200, 1200),
                    rng.randint(-119988, 119988)])
    emit("ADDMONTHS", fmt(d), k, fmt(add_months(d, k)))
    k = rng.choice([1, -1, 4, -4, 100, -100, 400, rng.randint(-9998, 9998)])
    emit("ADDYEARS", fmt(d), k, fmt(add_months(d, 12 * k)))

# Differences between two timestamps (normal form: years 1 to 7910).
for _ in range(20000):
    a = rand_ts(1, 7910)
    if rng.random() < 0.5:
        try:
            b = a + dt.timedelta(seconds=rng.randint(-10**7, 10**7),
                                 microseconds=rng.randint(-10**6, 10**6))
        except OverflowError:
            b = a
        if not (1 <= b.year <= 7910):
            b = a
    else:
        b = rand_ts(1, 7910)
    dm = minute_index(b) - minute_index(a)
    hours = abs(dm) // 60 * (1 if dm >= 0 else -1)
    us = (b - a) // dt.timedelta(microseconds=1)
    seconds = (dm * 60_000_000 + (b.second * 1_000_000 + b.microsecond)
               - (a.second * 1_000_000 + a.microsecond)) // 1_000_000
    emit("DIFF", fmt_ts(a), fmt_ts(b), (b.date() - a.date()).days, hours, dm, seconds,
          (b.year * 12 + b.month) - (a.year * 12 + a.month), b.year - a.year, us)

# ISO weeks and Sunday-based weeks of the year around every new year.
for y in range(1, 10000):
    for d in [dt.date(y, 1, k) for k in range(1, 8)] + [dt.date(y, 12, k) for k in range(25, 32)]:
        iy, iw, iwd = d.isocalendar()
        # Week 1 is the week (Sunday to Saturday) that holds 1 January; %U counts the
        # days before the first Sunday as week 0.
        jan1_is_sunday = dt.date(y, 1, 1).weekday() == 6
        emit("ISO", fmt(d), iy, iw, iwd, int(d.strftime("%U")) + (0 if jan1_is_sunday else 1))

# Legacy client encodings.
for _ in range(20000):
    t = rand_ts(1700, 2200)
    days = (t.date() - EPOCH_1900).days
    ticks = t.hour * 1080000 + t.minute * 18000 + t.second * 300 + t.microsecond * 3 // 10000
    if t.year < 1753:
        eight = struct.pack("<iI", -53690, 0)
    else:
        eight = struct.pack("<iI", days, ticks)
    if t.year < 1900:
        four = struct.pack("<HH", 0, 0)
    elif days > 65535:
        four = struct.pack("<HH", 65535, 0)
    else:
        four = struct.pack("<HH", days, ticks // 18000)
    emit("LEGACY", fmt_ts(t), four.hex(), eight.hex())

sys.stdout.write("\n".join(out) + "\n")
