# Answers each line of standard input, an SQLite expression, with its value: NULL for
# NULL, numbers in Python's shortest round-trip form (the test compares numbers by value),
# texts as they are.
import sqlite3
import sys

db = sqlite3.connect(":memory:")
for line in sys.stdin:
    value = db.execute("select " + line.rstrip("\n")).fetchone()[0]
    print("NULL" if value is None else repr(value) if isinstance(value, float) else value)
