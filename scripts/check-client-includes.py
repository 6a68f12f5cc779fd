#!/usr/bin/env python3
"""The project's client (client/) includes nothing of the engine: a misreading of the wire
must not be able to hide in both ends. Every quoted include of a client source names a
header of client/ itself ("client/..."); no include, quoted or angled, names a header that
lies under src/, and none climbs out with "..". Exit status 1 lists the offending lines.

  check-client-includes.py CLIENT_DIR      checks the folder
  check-client-includes.py --self-test     shows that the check catches each kind of fault
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def faults(client_dir, src_dir):
    found = []
    for name in sorted(os.listdir(client_dir)):
        if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
            continue
        path = os.path.join(client_dir, name)
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, header = m.groups()
                where = "%s:%d: %s" % (name, number, line.strip())
                if ".." in header.split("/"):
                    found.append(where + " (climbs out of the folder)")
                elif os.path.exists(os.path.join(src_dir, header)):
                    found.append(where + " (a header of the engine)")
                elif kind == '"' and not (header.startswith("client/")
                                          and os.path.exists(os.path.join(client_dir, header[len("client/"):]))):
                    found.append(where + " (not a header of client/)")
    return found


def self_test():
    cases = [
        ('#include "client/native_client.h"\n', 0),
        ("#include <vector>\n", 0),
        ('#include "server/login.h"\n', 1),
        ("#include <runtime/error_table.h>\n", 1),
        ('#include "../src/server/login.h"\n', 1),
        ('#include "native_client.h"\n', 1),
    ]
    failed = 0
    for text, expected in cases:
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "native_client.h"), "w") as f:
                f.write("#pragma once\n")
            with open(os.path.join(d, "probe.cpp"), "w") as f:
                f.write(text)
            got = len(faults(d, os.path.join(ROOT, "src")))
            if got != expected:
                print("self-test: %r gave %d faults, expected %d" % (text, got, expected), file=sys.stderr)
                failed += 1
    return failed


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return 1 if self_test() else 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if self_test():
        return 1
    found = faults(sys.argv[1], os.path.join(ROOT, "src"))
    for f in found:
        print(f, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
