#!/usr/bin/env python3
"""Independent oracle for the pattern-index function: the 1-based character position of
the first match of a LIKE pattern, computed with Python's re on decoded text.

A pattern that begins with "%" matches at the first character position from which the
rest of the pattern matches the whole remainder of the text; any other pattern must match
the whole text (position 1) or gives 0. "%" is any run, "_" any one character, "[...]" a
class ("^" negates). Prints one case per line: pattern and text as UTF-8 hex, then the
expected position.
"""
import random
import re

ALPHABET = ["a", "b", "c", "\u00e9", "\u4e2d", "\U0001f600"]
PATTERN_ITEMS = ALPHABET + ["%", "_", "[a\u00e9]", "[^b]", "[\u4e2dc]"]


def to_regex(pattern):
    out = []
    i = 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "%":
            out.append(".*")
        elif ch == "_":
            out.append(".")
        elif ch == "[":
            close = pattern.index("]", i)
            body = pattern[i + 1:close]
            if body.startswith("^"):
                out.append("[^" + "".join(re.escape(c) for c in body[1:]) + "]")
            else:
                out.append("[" + "".join(re.escape(c) for c in body) + "]")
            i = close
        else:
            out.append(re.escape(ch))
        i += 1
    return "".join(out)


def position(pattern, text):
    if pattern.startswith("%"):
        rest = re.compile(to_regex(pattern[1:]), re.DOTALL)
        for start in range(len(text) + 1):
            if rest.fullmatch(text, start):
                return start + 1
        return 0
    return 1 if re.fullmatch(to_regex(pattern), text, re.DOTALL) else 0


def main():
    rng = random.Random(2139)
    for _ in range(3000):
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 8)))
        items = [rng.choice(PATTERN_ITEMS) for _ in range(rng.randint(0, 4))]
        if rng.random() < 0.6:
            items.insert(0, "%")
        if rng.random() < 0.5:
            items.append("%")
        pattern = "".join(items)
        print(pattern.encode().hex() or "-", text.encode().hex() or "-", position(pattern, text))


if __name__ == "__main__":
    main()
