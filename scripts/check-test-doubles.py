#!/usr/bin/env python3
"""Test doubles install through the service seams; they never redefine an engine symbol.

Compares the external symbols defined by the engine archive (librowan_static.a) with those
defined by every test object (tests/<folder>/*.o of a build tree). A symbol defined on both
sides means a test replaces engine code behind the engine's back: the link then depends on
archive member order, and the test no longer exercises what the engine ships.

Inline functions, template instances and other COMDAT definitions (weak 'W'/'V', unique
'u') are shared by design and are not reported; nor are symbols of the test frameworks.

The few redefinitions that remain until their seam exists are listed, each with its
reason, in scripts/test-double-allow.txt ("<test source> <symbol name> <reason>"); they are
reported as pending, and an entry that no longer matches is reported too so the list only
shrinks.

Usage: scripts/check-test-doubles.py [build-dir]   (default build/release)
Exit status 0 when no symbol is defined twice outside the list, 1 otherwise, 2 when the
build is missing.
"""
import os
import subprocess
import sys

STRONG_TYPES = set("TDBR")  # text, data, bss, read-only data


def defined_symbols(path):
    """External, strongly defined symbols of an object file or archive."""
    out = subprocess.run(["nm", "--defined-only", "--extern-only", path],
                         check=True, capture_output=True, text=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in STRONG_TYPES:
            symbols.add(parts[2])
    return symbols


def test_objects(build):
    root = os.path.join(build, "tests", "CMakeFiles")
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith(".o"):
                yield os.path.join(dirpath, name)


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def load_allowed(path):
    """{(test source, symbol name)}: the pending redefinitions, each with a reason."""
    allowed = {}
    if not os.path.exists(path):
        return allowed
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                raise SystemExit(f"{path}:{number}: needs <test source> <symbol> <reason>")
            allowed[(parts[0], parts[1])] = parts[2]
    return allowed


def sources_of(obj, build):
    """The test sources compiled into an object: tests/<folder>/<file>.cpp of
    tests/CMakeFiles/<target>.dir/<folder>/<file>.cpp.o, or every source a unity batch
    (tests/CMakeFiles/<target>.dir/Unity/unity_<n>_cxx.cxx.o) includes."""
    rel = os.path.relpath(obj, os.path.join(build, "tests", "CMakeFiles"))
    parts = rel.split(os.sep)
    if len(parts) >= 3 and parts[1] == "Unity":
        top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        found = []
        with open(obj[: -len(".o")]) as batch:
            for line in batch:
                line = line.strip()
                if line.startswith("#include \""):
                    path = line[len("#include \""):].rstrip('"')
                    found.append(os.path.relpath(path, top).replace(os.sep, "/"))
        return found
    return ["/".join(["tests"] + parts[1:])[: -len(".o")]]


def main(argv):
    build = argv[1] if len(argv) > 1 else "build/release"
    archive = os.path.join(build, "src", "librowan_static.a")
    if not os.path.exists(archive):
        print(f"check-test-doubles: {archive} not built", file=sys.stderr)
        return 2
    engine = defined_symbols(archive)
    allowed = load_allowed(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "test-double-allow.txt"))
    used = set()
    failures = 0
    pending = 0
    objects = 0
    for obj in test_objects(build):
        objects += 1
        clash = sorted(defined_symbols(obj) & engine)
        if not clash:
            continue
        sources = sources_of(obj, build)
        source = " + ".join(sources)
        for mangled, readable in zip(clash, demangle(clash)):
            name = readable.split("(", 1)[0]
            keys = [(src, name) for src in sources if (src, name) in allowed]
            if keys:
                used.update(keys)
                pending += 1
                continue
            failures += 1
            print(f"{source}: defines engine symbol {readable} ({mangled})")
    for key in sorted(set(allowed) - used):
        failures += 1
        print(f"test-double-allow.txt: {key[0]} {key[1]} no longer redefined: drop the entry")
    if objects == 0:
        print(f"check-test-doubles: no test objects under {build}/tests", file=sys.stderr)
        return 2
    if failures:
        print(f"check-test-doubles: {failures} engine symbol(s) redefined by test objects; "
              "install the double through its service seam instead")
        return 1
    print(f"check-test-doubles: {objects} test objects, no engine symbol redefined"
          + (f" ({pending} pending in test-double-allow.txt)" if pending else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
