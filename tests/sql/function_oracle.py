# Answers each line of standard input, an SQLite expression, with its value: NULL for
# NULL, integers as integers, other numbers with 17 significant digits, texts as they are.
import sqlite3
import sys

db = sqlite3.connect(":memory:")
for line in sys.stdin:
    expression = line.rstrip("\n")
    value = db.execute("select " + expression).fetchone()[0]
    if value is None:
        print("NULL")
    elif isinstance(value, float):
        print(repr(value) if value != int(value) else repr(value) if abs(value) >= 1e15 else ("%.17g" % value))
    else:
        print(value)
