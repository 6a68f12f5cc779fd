#!/usr/bin/env python3
"""Reference forms of date-time values sent to clients, computed with Python's datetime.

One case per line:
  y m d hh mi ss us | parts16 | wire17 | legacy4 | legacy8 | back8
parts16: the 16-byte parts area (u16 year, u8 month 0-11, u8 weekday 0=Sunday, u16 day of
year 0-based, u8 day, u8 hour, u8 minute, u8 second, u32 microseconds), little-endian hex.
wire17: the 14 bytes of type 17 packed without gaps (the same nine fields).
legacy4 / legacy8: the 4-byte (days since 1900-01-01, minutes) and 8-byte (days, ticks of
1/300 s) forms, little-endian hex.
back8: the timestamp the 8-byte form stands for, as y m d hh mi ss us.
Deterministic (fixed seed).
"""
import calendar
import datetime as dt
import random
import struct

rng = random.Random(20261214)
E1900 = dt.date(1900, 1, 1)


def parts(t):
    weekday = (t.weekday() + 1) % 7  # Python: Monday 0; ours: Sunday 0
    yday = t.timetuple().tm_yday - 1
    return (t.year, t.month - 1, weekday, yday, t.day, t.hour, t.minute, t.second,
            t.microsecond)


def legacy4(t):
    p = parts(t)
    if t.year < 1900:
        return struct.pack("<HH", 0, 0)
    if t.year >= 2080 or (t.year == 2079 and p[3] > 155):
        return struct.pack("<HH", 65535, 0)
    days = (t.date() - E1900).days
    return struct.pack("<HH", days, t.hour * 60 + t.minute)


def ticks(t):
    return (t.microsecond * 3 // 10000 + t.second * 300 + t.minute * 18000 +
            t.hour * 1080000)


def legacy8(t):
    if t.year < 1753:
        return struct.pack("<iI", -53690, 0)
    return struct.pack("<iI", (t.date() - E1900).days, ticks(t))


def back8(t):
    if t.year < 1753:
        return dt.datetime(1753, 1, 1)
    k = ticks(t)
    us = (k % 300) * 10000 // 3
    sec = k // 300
    return dt.datetime(t.year, t.month, t.day, sec // 3600, sec // 60 % 60, sec % 60, us)


def emit(t):
    p = parts(t)
    p16 = struct.pack("<HBBHBBBBxxI", *p)
    w17 = struct.pack("<HBBHBBBBI", *p)
    b = back8(t)
    print(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, "|",
          p16.hex(), "|", w17.hex(), "|", legacy4(t).hex(), "|", legacy8(t).hex(), "|",
          b.year, b.month, b.day, b.hour, b.minute, b.second, b.microsecond)


fixed = [
    dt.datetime(1900, 1, 1), dt.datetime(1899, 12, 31, 23, 59, 59, 999999),
    dt.datetime(1753, 1, 1), dt.datetime(1752, 12, 31, 12, 0), dt.datetime(1, 1, 1),
    dt.datetime(7910, 12, 31, 23, 59, 59, 999999), dt.datetime(2000, 2, 29, 12, 30, 15, 3333),
    dt.datetime(2079, 6, 5, 23, 59), dt.datetime(2079, 6, 7, 0, 1), dt.datetime(2080, 1, 1),
    dt.datetime(1600, 2, 29), dt.datetime(2026, 12, 14, 10, 42, 34, 500000),
]
for t in fixed:
    emit(t)
for _ in range(3000):
    # Timestamps carry a time of day up to the end of 7910.
    y = rng.choice([rng.randint(1, 7910), rng.randint(1890, 2090)])
    m = rng.randint(1, 12)
    d = rng.randint(1, calendar.monthrange(y, m)[1])
    emit(dt.datetime(y, m, d, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                     rng.randint(0, 999999)))
