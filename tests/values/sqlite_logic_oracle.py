#!/usr/bin/env python3
"""Oracle for three-valued logic and comparisons with NULL: evaluates each SQL
expression read from standard input (one per line) with SQLite and prints its value,
or NULL."""
import sqlite3
import sys

con = sqlite3.connect(":memory:")
for line in sys.stdin:
    expr = line.strip()
    if not expr:
        continue
    (value,) = con.execute("SELECT " + expr).fetchone()
    print("NULL" if value is None else int(value))
