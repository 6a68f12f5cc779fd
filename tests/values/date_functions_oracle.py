#!/usr/bin/env python3
"""Reference answers for the date functions (add, difference and part by unit), computed
with Python's datetime and calendar modules.

Prints one case per line; date_functions_test.cpp runs this script and evaluates every
line through the engine's routines. Deterministic (fixed seed).

  ADD unit amount <timestamp> <timestamp or "none">
  DIFF unit <timestamp> <timestamp> <count or "refused">
  PART unit <timestamp> <part>
A timestamp is "year month day hour minute second microsecond".
"""
import calendar
import datetime as dt
import random
import sys

rng = random.Random(1214)
out = []

YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, WEEKDAY, QUARTER, WEEK, DAYOFYEAR, MILLISECOND = range(1, 12)
ISO_WEEK, ISO_YEAR, ISO_WEEKDAY = 12, 13, 14
LAST_NORMAL_YEAR = 7910  # later years keep no time of day


def fmt(t):
    return f"{t.year} {t.month} {t.day} {t.hour} {t.minute} {t.second} {t.microsecond}"


def rand_ts(lo=1, hi=LAST_NORMAL_YEAR):
    y = rng.randint(lo, hi)
    if rng.random() < 0.15:
        y = rng.choice([1600, 1900, 2000, 2004, 2100, 2400, 1, 4, 7910, 1752])
    m = rng.randint(1, 12)
    last = calendar.monthrange(y, m)[1]
    r = rng.random()
    if r < 0.25:
        d = last  # month ends: where clamping bites
    elif r < 0.35:
        m, d = 2, calendar.monthrange(y, 2)[1]  # leap days
    else:
        d = rng.randint(1, last)
    return dt.datetime(y, m, d, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                       rng.choice([0, 500, 999999, rng.randint(0, 999999)]))


def add_months(t, k):
    idx = t.year * 12 + (t.month - 1) + k
    y, m = divmod(idx, 12)
    if y < 1 or y > 9999:
        return None
    return t.replace(year=y, month=m + 1, day=min(t.day, calendar.monthrange(y, m + 1)[1]))


def add_delta(t, **kw):
    try:
        return t + dt.timedelta(**kw)
    except OverflowError:
        return None


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def added(unit, k, t):
    if unit == YEAR:
        return add_months(t, 12 * k)
    if unit == MONTH:
        return add_months(t, k)
    if unit == QUARTER:
        return add_months(t, 3 * k)
    if unit in (DAY, WEEKDAY, DAYOFYEAR):
        return add_delta(t, days=k)
    if unit == WEEK:
        return add_delta(t, weeks=k)
    if unit == HOUR:
        return add_delta(t, hours=k)
    if unit == MINUTE:
        return add_delta(t, minutes=k)
    if unit == SECOND:
        return add_delta(t, seconds=k)
    if unit == MILLISECOND:
        # Sub-millisecond digits are dropped.
        r = add_delta(t.replace(microsecond=t.microsecond // 1000 * 1000), milliseconds=k)
        return r
    raise ValueError(unit)


def minute_index(t):
    return t.toordinal() * 1440 + t.hour * 60 + t.minute


def sunday_weekday(d):
    return (d.weekday() + 1) % 7  # Sunday 0


def diff(unit, a, b):
    years = b.year - a.year
    if unit == YEAR:
        return years
    if unit == MONTH:
        return (b.year * 12 + b.month) - (a.year * 12 + a.month)
    if unit == DAY:
        return (b.date() - a.date()).days
    dm = minute_index(b) - minute_index(a)
    if unit == HOUR:
        return trunc_div(dm, 60)
    if unit == MINUTE:
        return "refused" if abs(years) > 4082 else dm
    if unit == SECOND:
        if abs(years) > 67:
            return "refused"
        return (dm * 60_000_000 + (b.second * 1_000_000 + b.microsecond)
                - (a.second * 1_000_000 + a.microsecond)) // 1_000_000
    if unit == QUARTER:
        return (b.year * 4 + (b.month - 1) // 3) - (a.year * 4 + (a.month - 1) // 3)
    if unit == WEEK:
        da = a.toordinal() - sunday_weekday(a)
        db = b.toordinal() - sunday_weekday(b)
        return trunc_div(db - da, 7)
    if unit == DAYOFYEAR:
        return b.timetuple().tm_yday - a.timetuple().tm_yday
    if unit == MILLISECOND:
        if abs((b.date() - a.date()).days) > 23:
            return "refused"
        early, late = (a, b) if (a <= b) else (b, a)
        ms = (minute_index(late) - minute_index(early)) * 60000 + \
            (late.second * 1000 + late.microsecond // 1000) - (early.second * 1000 + early.microsecond // 1000)
        return ms if a <= b else -ms
    if unit == WEEKDAY:
        return 0
    raise ValueError(unit)


def part(unit, t):
    d = t.date()
    doy = t.timetuple().tm_yday
    if unit == YEAR:
        return t.year
    if unit == MONTH:
        return t.month
    if unit == DAY:
        return t.day
    if unit == HOUR:
        return t.hour
    if unit == MINUTE:
        return t.minute
    if unit == SECOND:
        return t.second
    if unit == WEEKDAY:
        return sunday_weekday(d) + 1
    if unit == QUARTER:
        return (t.month - 1) // 3 + 1
    if unit == WEEK:
        return (sunday_weekday(dt.date(t.year, 1, 1)) + doy - 1) // 7 + 1
    if unit == DAYOFYEAR:
        return doy
    if unit == MILLISECOND:
        return t.microsecond // 1000
    iso = d.isocalendar()
    if unit == ISO_WEEK:
        return iso[1]
    if unit == ISO_YEAR:
        return iso[0]
    if unit == ISO_WEEKDAY:
        return iso[2]
    raise ValueError(unit)


def amount(unit):
    big = {YEAR: 9998, MONTH: 119988, QUARTER: 39996, WEEK: 521000, DAY: 3650000,
           WEEKDAY: 3650000, DAYOFYEAR: 3650000, HOUR: 2**31 - 1, MINUTE: 2**31 - 1,
           SECOND: 2**31 - 1, MILLISECOND: 2**31 - 1}[unit]
    return rng.choice([1, -1, 2, -2, 12, -12, 13, 59, -59, 60, 61, 1000, -1000, 1440,
                       rng.randint(-100, 100), rng.randint(-big, big)])


ADD_UNITS = [YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, WEEKDAY, QUARTER, WEEK, DAYOFYEAR, MILLISECOND]
for _ in range(30000):
    unit = rng.choice(ADD_UNITS)
    t = rand_ts()
    k = amount(unit)
    r = added(unit, k, t)
    if r is not None and r.year > LAST_NORMAL_YEAR:
        continue  # the date-only years: the time of day is not kept
    out.append(f"ADD {unit} {k} {fmt(t)} {'none' if r is None else fmt(r)}")

DIFF_UNITS = [YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, WEEKDAY, QUARTER, WEEK, DAYOFYEAR, MILLISECOND]
for _ in range(30000):
    unit = rng.choice(DIFF_UNITS)
    a = rand_ts()
    r = rng.random()
    if r < 0.4:
        span = {MILLISECOND: 24 * 86400, SECOND: 68 * 366 * 86400}.get(unit, 400 * 366 * 86400)
        b = add_delta(a, seconds=rng.randint(-span, span), microseconds=rng.randint(-10**6, 10**6))
        if b is None or not (1 <= b.year <= LAST_NORMAL_YEAR):
            b = a
    elif r < 0.5:
        # Right at the refusal limits.
        years = {MINUTE: 4082, SECOND: 67}.get(unit, 1)
        b = add_months(a, 12 * rng.choice([years, years + 1, -years, -years - 1]))
        if unit == MILLISECOND:
            b = add_delta(a, days=rng.choice([23, 24, -23, -24]), seconds=rng.randint(-3600, 3600))
        if b is None or not (1 <= b.year <= LAST_NORMAL_YEAR):
            b = a
    else:
        b = rand_ts()
    out.append(f"DIFF {unit} {fmt(a)} {fmt(b)} {diff(unit, a, b)}")

PART_UNITS = [YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, WEEKDAY, QUARTER, WEEK, DAYOFYEAR, MILLISECOND,
              ISO_WEEK, ISO_YEAR, ISO_WEEKDAY]
for _ in range(20000):
    unit = rng.choice(PART_UNITS)
    t = rand_ts()
    out.append(f"PART {unit} {fmt(t)} {part(unit, t)}")

sys.stdout.write("\n".join(out) + "\n")
