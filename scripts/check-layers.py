#!/usr/bin/env python3
"""Checks that the folders under src/ depend downward.

A folder may include headers of its own folder and of folders listed before it in
ROWAN_SUBSYSTEMS (CMakeLists.txt). An include that goes upward fails the check unless the
allow-list names it (the lower folder only reads a shared record layout: no calls). Any
include circle between folders (over the includes the allow-list does not name, and also
between folders outside ROWAN_SUBSYSTEMS) fails the check, since a circle means two folders
cannot be built, tested or loaded one without the other.

Usage: check-layers.py [--root DIR] [--allow FILE] [--folders a,b]
Exit status 0 when the tree is clean, 1 with one line per fault otherwise.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def subsystem_order(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"set\(ROWAN_SUBSYSTEMS\s+([^)]*)\)", text)
    if not m:
        sys.exit("check-layers: ROWAN_SUBSYSTEMS not found in CMakeLists.txt")
    return m.group(1).split()


def read_allow_list(path):
    """Lines: '<including file> -> <included header>  # reason'. A reason is required."""
    allowed = {}
    faults = []
    if not path or not os.path.exists(path):
        return allowed, faults
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    for number, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        entry, _, reason = line.partition("#")
        parts = [p.strip() for p in entry.split("->")]
        if len(parts) != 2 or not parts[0] or not parts[1]:
            faults.append(f"{path}:{number}: expected '<file> -> <header>  # reason'")
            continue
        if not reason.strip():
            faults.append(f"{path}:{number}: allowed include without a reason")
            continue
        allowed[(parts[0], parts[1])] = reason.strip()
    return allowed, faults


def includes_by_file(src):
    """Yields (including file relative to src, included header as written)."""
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c", ".inc", ".y")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m:
                        yield rel, m.group(1)


def find_circles(edges, order):
    """Strongly connected folder groups of more than one folder (Tarjan)."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    circles = []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                circles.append(sorted(group, key=lambda f: (order.index(f) if f in order else len(order), f)))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return circles


def check(root, allow_path, folders=None):
    order = subsystem_order(root)
    rank = {name: i for i, name in enumerate(order)}
    src = os.path.join(root, "src")
    allowed, faults = read_allow_list(allow_path)
    used = set()
    edges = {}
    for rel, header in includes_by_file(src):
        here = rel.split(os.sep)[0]
        there = header.split("/")[0]
        if "/" not in header or here == there or os.sep not in rel:
            continue
        if not os.path.isdir(os.path.join(src, there)):
            continue  # a system or generated header, not one of our folders
        if (rel, header) in allowed:
            used.add((rel, header))
            continue
        edges.setdefault(here, set()).add(there)
        if here not in rank or there not in rank or rank[there] <= rank[here]:
            continue
        if folders and here not in folders:
            continue
        faults.append(f"src/{rel}: includes {header}: {there} is above {here}")
    for group in find_circles(edges, order):
        if folders and not folders.intersection(group):
            continue
        faults.append("include circle between folders: " + ", ".join(group)
                      + " reach one another through their includes")
    for stale in sorted(s for s in set(allowed) - used
                        if not folders or s[0].split("/")[0] in folders):
        faults.append(f"{allow_path}: '{stale[0]} -> {stale[1]}' is allowed but no longer "
                      "included upward: remove it from the list")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allow", default=None)
    parser.add_argument("--folders", default="",
                        help="comma-separated including folders to check (default: all)")
    args = parser.parse_args()
    allow = args.allow or os.path.join(args.root, "scripts", "layer-allow.txt")
    folders = set(f for f in args.folders.split(",") if f)
    faults = check(args.root, allow, folders)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
