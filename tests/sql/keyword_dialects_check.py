#!/usr/bin/env python3
"""Checks the per-dialect reserved keywords against the grammar.

A reserved keyword (code 486 and above) that the keyword table marks as reserved in one
dialect only lexes as a name in the other, so no rule that the other dialect's statements
reach may read it; and a reserved keyword that the rules of only one dialect read must be
reserved in that dialect only (each dialect reserves what it needs). The dialects' rules are
those reachable from their entries in src/sql/grammar.y; the lists are the two tables of
src/sql/keywords.cpp.

Usage: keyword_dialects_check.py [source root]
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
DIALECT0_ENTRIES = ["top_statement_opt", "batch4"]
DIALECT1_ENTRIES = ["batch5", "second_statement", "second_definition", "remote_file_soft_statement"]


def skip_quoted(text, i, quote):
    j = i + 1
    while text[j] != quote:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def rule_symbols(grammar):
    """Nonterminal -> the symbols its alternatives name (actions, comments, literals dropped)."""
    rules_text = grammar.split("\n%%\n")[1]
    out, i, depth = [], 0, 0
    while i < len(rules_text):
        c = rules_text[i]
        if depth == 0 and rules_text.startswith("/*", i):
            i = rules_text.index("*/", i) + 2
        elif c == "{":
            depth, i = depth + 1, i + 1
        elif c == "}":
            depth, i = depth - 1, i + 1
        elif c in "'\"":
            i = skip_quoted(rules_text, i, c)
            if depth == 0:
                out.append(" ")
        else:
            if depth == 0:
                out.append(c)
            i += 1
    body = "".join(out)
    rules = {}
    for m in re.finditer(r"^([a-z_0-9]+)\s*:(.*?)^\s*;", body, re.S | re.M):
        rules[m.group(1)] = set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", m.group(2)))
    return rules


def keywords_reached(rules, entries):
    seen, keywords, stack = set(), set(), list(entries)
    while stack:
        name = stack.pop()
        if name in seen:
            continue
        seen.add(name)
        for symbol in rules.get(name, ()):
            if symbol.startswith("KW_"):
                keywords.add(symbol)
            elif symbol in rules:
                stack.append(symbol)
    return keywords


def code_list(source, name):
    m = re.search(r"%s\[\] = \{(.*?)\};" % name, source, re.S)
    if m is None:
        sys.exit("keywords.cpp: no table %s" % name)
    body = re.sub(r"//[^\n]*", "", m.group(1))
    return set(re.findall(r"KW_\w+", body))


def main():
    grammar = open(os.path.join(ROOT, "src/sql/grammar.y")).read()
    keywords = open(os.path.join(ROOT, "src/sql/keywords.cpp")).read()
    codes = {m.group(1): int(m.group(2)) for m in re.finditer(r"%token <text> (KW_\w+) (\d+)", grammar)}
    rules = rule_symbols(grammar)
    for entry in DIALECT0_ENTRIES + DIALECT1_ENTRIES:
        if entry not in rules:
            sys.exit("grammar.y: no rule %s" % entry)
    reached0 = keywords_reached(rules, DIALECT0_ENTRIES)
    reached1 = keywords_reached(rules, DIALECT1_ENTRIES)
    only0 = code_list(keywords, "kReservedInDialect0Only")
    only1 = code_list(keywords, "kReservedInDialect1Only")
    failures = []
    for kw in sorted(only0 & reached1):
        failures.append("%s is reserved in the default dialect only, but a second-dialect rule reads it" % kw)
    for kw in sorted(only1 & reached0):
        failures.append("%s is reserved in the second dialect only, but a default-dialect rule reads it" % kw)
    for kw in sorted(only0 & only1):
        failures.append("%s is in both lists" % kw)
    for kw, code in sorted(codes.items()):
        if code < 486:
            continue
        if kw in reached0 and kw not in reached1 and kw not in only0:
            failures.append("%s is read by default-dialect rules only; reserve it there only" % kw)
        if kw in reached1 and kw not in reached0 and kw not in only1:
            failures.append("%s is read by second-dialect rules only; reserve it there only" % kw)
    for kw in sorted(only0 | only1):
        if kw not in codes or codes[kw] < 486:
            failures.append("%s is no reserved keyword" % kw)
    for f in failures:
        print(f)
    print("%d rules, %d/%d reserved keywords read by the dialects, %d failures" %
          (len(rules), len([k for k in reached0 if codes.get(k, 0) >= 486]),
           len([k for k in reached1 if codes.get(k, 0) >= 486]), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
