#!/usr/bin/env python3
"""Checks the XML plans the sqlrun suite wrote (SQLRUN_PLAN_XML_DIR): xmllint accepts every
document, Python's xml.etree reads each one as a plan whose nodes all carry a class, a
category, a summary and details, and the corpus shows each section of a node's details
(predicates, sort keys, grouping keys, aggregates, a statement's result columns, an index
key's selectivity) somewhere. Usage: check_xml_plans.py DIR"""
import glob
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET


def main():
    folder = sys.argv[1]
    paths = sorted(glob.glob(os.path.join(folder, "*.xml")))
    if not paths:
        print("no XML plans in", folder)
        print("0 passed, 1 failed")
        return 1
    failed = []
    sections = {"<h3>Predicates</h3>": 0, "<h3>Sort keys</h3>": 0, "<h3>Grouping keys</h3>": 0,
                "<h3>Aggregates</h3>": 0, "<h3>Output</h3>": 0, "<i>Key selectivity</i>": 0}
    if shutil.which("xmllint") is None:
        print("xmllint is not installed (scripts/install-deps.sh installs it)")
        failed.append("xmllint")
    else:
        for start in range(0, len(paths), 200):
            batch = paths[start:start + 200]
            run = subprocess.run(["xmllint", "--noout", *batch], capture_output=True, text=True)
            if run.returncode != 0:
                print(run.stderr[:4000])
                failed.append("xmllint batch %d" % start)
    for path in paths:
        try:
            root = ET.parse(path).getroot()
            assert root.tag == "plan" and root.get("version"), "not a plan"
            nodes = list(root.iter("node"))
            assert nodes, "no node"
            for n in nodes:
                assert n.get("class") and n.get("category"), "node without class"
                assert n.find("summary") is not None and n.find("details") is not None, "node without sections"
                for heading in sections:
                    if heading in (n.find("details").text or ""):
                        sections[heading] += 1
        except Exception as e:  # noqa: BLE001 - every failure is reported by file
            failed.append(path)
            print(path, e)
    for heading, count in sections.items():
        print(heading, "in", count, "nodes")
        if count == 0:
            failed.append(heading)
    print("%d passed, %d failed" % (len(paths) - len([f for f in failed if f in paths]), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
