#!/usr/bin/env python3
"""Lists the GoogleTest cases a CTest tree runs, one full name a line (Suite.Test, with the
instantiation prefix and parameter suffix of parameterized cases).

    list-tests.py BUILD_DIR [--match REGEX] [--count]

Each executable CTest names is asked once with --gtest_list_tests, under the GTEST_FILTER
its tests set (shard variables are left out, so the list is the union of the shards).
ThreadSanitizer executables are run through `setarch -R` when that is available.
"""
import json
import os
import re
import shutil
import subprocess
import sys


def ctest_commands(build_dir):
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    seen = {}
    for test in json.loads(out).get("tests", []):
        command = test.get("command")
        labels = [v for prop in test.get("properties", []) if prop["name"] == "LABELS" for v in prop["value"]]
        if "scripts" in labels or "fuzz" in labels:
            continue  # test scripts and fuzz-corpus replays are no GoogleTest executables
        if not command:
            raise SystemExit(f"{test['name']}: executable not built")
        if not os.path.basename(command[0]).startswith("test_"):
            continue  # servers' runners, scripts and Python tests: only test_* are GoogleTest
        env = {}
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                for item in prop["value"]:
                    key, _, value = item.partition("=")
                    if not key.startswith("GTEST_SHARD") and key != "GTEST_TOTAL_SHARDS":
                        env[key] = value
        seen[(command[0], tuple(sorted(env.items())))] = env
    return seen


def list_cases(exe, env):
    runner = []
    if "tsan" in exe or "concurrency" in os.path.basename(exe):
        if shutil.which("setarch"):
            runner = ["setarch", os.uname().machine, "-R"]
    full_env = dict(os.environ)
    full_env.update(env)
    out = subprocess.run(runner + [exe, "--gtest_list_tests"], check=True, capture_output=True,
                         text=True, env=full_env).stdout
    cases, suite = [], ""
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            cases.append(suite + line.split("#")[0].strip())
    return cases


def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__)
    build_dir, match, count = args[0], None, False
    if "--match" in args:
        match = re.compile(args[args.index("--match") + 1])
    count = "--count" in args
    names = []
    for (exe, _), env in ctest_commands(build_dir).items():
        names.extend(list_cases(exe, env))
    if match:
        names = [n for n in names if match.search(n)]
    if count:
        print(len(names))
    else:
        print("\n".join(sorted(names)))


if __name__ == "__main__":
    main()
