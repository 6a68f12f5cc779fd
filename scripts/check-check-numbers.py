#!/usr/bin/env python3
"""Fails when one internal check number is given to two checks.

Internal check numbers (fatal_internal_error) are defined as named constants, CHECK_<what>
= <number>, in the folder's header or source that owns them; a few sites pass a number
directly. Each number names one check: a number defined under two names, or defined by a constant
and also passed directly somewhere else, is reported with every place it appears (one
check raised in two files may be defined in each under the same name).
  scripts/check-check-numbers.py [SRC_DIR=src]
"""
import os
import re
import sys

DEFINE = re.compile(r'\bconstexpr\s+(?:uint32_t|int|unsigned|uint64_t)\s+(CHECK_\w+)\s*=\s*(\d{5,7})\s*;')
LITERAL = re.compile(r'\bfatal_internal_error\(\s*(\d{5,7})\b')


def scan(root):
    defined = {}   # number -> [(place, name)]
    literal = {}   # number -> [place]
    for folder, _, files in os.walk(root):
        for f in sorted(files):
            if not f.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, f)
            with open(path, encoding='utf-8', errors='replace') as text:
                for n, line in enumerate(text, 1):
                    if line.lstrip().startswith('//'):
                        continue
                    for m in DEFINE.finditer(line):
                        defined.setdefault(int(m.group(2)), []).append((f'{path}:{n}', m.group(1)))
                    for m in LITERAL.finditer(line):
                        literal.setdefault(int(m.group(1)), []).append(f'{path}:{n}')
    return defined, literal


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else 'src'
    defined, literal = scan(root)
    problems = []
    for number, places in sorted(defined.items()):
        names = {name for _, name in places}
        # One check raised in two files of its module may be defined in each under its one
        # name; two names are two checks.
        if len(names) > 1:
            problems.append(f'{number} is defined {len(places)} times: ' +
                            ', '.join(f'{name} ({place})' for place, name in places))
        if number in literal:
            problems.append(f'{number} is {sorted(names)[0]} and also passed directly at ' + ', '.join(literal[number]))
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} internal check numbers given to more than one check')
        return 1
    print(f'{len(defined)} internal check numbers, each naming one check')
    return 0


if __name__ == '__main__':
    sys.exit(main())
