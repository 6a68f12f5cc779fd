#!/usr/bin/env python3
"""Lists file-local names (anonymous namespace or file-scope static) that two source files of
one engine folder both define, or that one file defines while another declares the same name
at file scope outside an anonymous namespace. The engine folders are compiled in unity batches,
so such a pair breaks the build (or quietly changes which overload a call picks) as soon as
both files land in one batch, whichever batch that is."""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DEF_FUNC = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:(?:static|inline|constexpr|const|unsigned|signed|struct|class)\s+)*"
                      r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*\(")
DEF_VAR = re.compile(r"^(?:(?:static|inline|constexpr|const|thread_local|unsigned|signed)\s+)*"
                     r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)")
DEF_TYPE = re.compile(r"^(?:struct|class|union|enum(?:\s+class)?)\s+([A-Za-z_]\w*)\s*(?:final\s*)?(?::|\{)")
DEF_ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
SKIP = {"operator", "if", "for", "while", "switch", "return", "sizeof", "main"}


def file_names(path):
    """The file-local names of `path` and the names it declares at file scope outside any
    namespace (functions and variables)."""
    names = set()
    outside = set()
    depth = 0          # brace depth
    anon = []          # depths at which an anonymous namespace opened
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for line in text.split("\n"):
        code = re.sub(r"//.*", "", line)
        code = re.sub(r'"(?:\\.|[^"\\])*"', '""', code)
        code = re.sub(r"'(?:\\.|[^'\\])*'", "''", code)
        stripped = code.strip()
        at_top = depth == (anon[-1] + 1 if anon else 0)
        if re.match(r"^namespace\s*\{", stripped):
            anon.append(depth)
        elif at_top and line[:1] not in (" ", "\t", "#", "}") and stripped:
            in_anon = bool(anon)
            is_static = stripped.startswith("static ")
            if in_anon or is_static:
                for rx in (DEF_TYPE, DEF_ALIAS, DEF_FUNC, DEF_VAR):
                    m = rx.match(stripped)
                    if m and m.group(1) not in SKIP:
                        names.add(m.group(1))
                        break
            elif depth == 0 and not stripped.startswith(("using ", "typedef ", "template")):
                for rx in (DEF_FUNC, DEF_VAR):
                    m = rx.match(re.sub(r"^extern\s+", "", stripped))
                    if m and m.group(1) not in SKIP:
                        outside.add(m.group(1))
                        break
        for ch in code:
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if anon and depth == anon[-1]:
                    anon.pop()
    return names, outside


def unity_built(d):
    """A folder without its own CMakeLists.txt is batched by src/CMakeLists.txt; one with its
    own is batched when that file gives its engine target the ROWAN_ENGINE_UNITY property."""
    own = os.path.join(d, "CMakeLists.txt")
    if not os.path.exists(own):
        return True
    with open(own, encoding="utf-8") as f:
        return re.search(r"UNITY_BUILD\s+\$\{ROWAN_ENGINE_UNITY\}", f.read()) is not None


def main():
    src = os.path.join(ROOT, "src")
    found = 0
    for folder in sorted(os.listdir(src)):
        d = os.path.join(src, folder)
        if not os.path.isdir(d) or not unity_built(d):
            continue
        owners = {}
        declared = {}
        for name in sorted(os.listdir(d)):
            if name.endswith(".cpp"):
                local, outside = file_names(os.path.join(d, name))
                for n in local:
                    owners.setdefault(n, []).append(name)
                for n in outside:
                    declared.setdefault(n, []).append(name)
        for n, files in sorted(owners.items()):
            if len(files) > 1:
                found += 1
                print(f"src/{folder}: file-local '{n}' in {', '.join(files)}")
            others = [f for f in declared.get(n, []) if f not in files]
            if others:
                found += 1
                print(f"src/{folder}: file-local '{n}' in {', '.join(files)}, "
                      f"declared at file scope in {', '.join(others)}")
    if found:
        print(f"{found} file-local names repeat within a folder: rename them per file or share them from a header")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
