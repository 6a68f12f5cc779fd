#!/usr/bin/env python3
"""Tests of scripts/check-layers.py on small made-up trees: it passes a tree that depends
downward, and fails on an upward include that the allow-list does not name, on an allow-list
entry without a reason or that no longer matches, and on an include circle between folders."""
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-layers.py")
module_origin = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(module_origin)
module_origin.loader.exec_module(check_layers)


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.allow = os.path.join(self.root, "allow.txt")
        self.write("CMakeLists.txt", "set(ROWAN_SUBSYSTEMS platform runtime\n    values cache)\n")
        self.write("src/platform/clock.h", "#pragma once\n")
        self.write("src/runtime/heap.cpp", '#include "runtime/heap.h"\n#include "platform/clock.h"\n')
        self.write("src/runtime/heap.h", "#pragma once\n")
        self.write("src/values/row.cpp", '#include <cstdint>\n#include "platform/clock.h"\n')
        self.write("src/cache/page.cpp", '#include "values/row.h"\n#include "platform/clock.h"\n')
        self.write("allow.txt", "# nothing allowed\n")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def add_include(self, rel, header):
        with open(os.path.join(self.root, rel), "a", encoding="utf-8") as f:
            f.write(f'#include "{header}"\n')

    def faults(self, folders=None):
        return check_layers.check(self.root, self.allow, folders)

    def test_a_tree_that_depends_downward_passes(self):
        self.assertEqual(self.faults(), [])

    def test_an_added_upward_include_fails(self):
        self.add_include("src/runtime/heap.cpp", "values/row.h")
        faults = self.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("src/runtime/heap.cpp: includes values/row.h: values is above runtime", faults[0])

    def test_an_allowed_upward_include_passes_and_needs_a_reason(self):
        self.add_include("src/runtime/heap.cpp", "values/row_layout.h")
        self.write("allow.txt", "runtime/heap.cpp -> values/row_layout.h  # reads the row header only\n")
        self.assertEqual(self.faults(), [])
        self.write("allow.txt", "runtime/heap.cpp -> values/row_layout.h\n")
        faults = self.faults()
        self.assertTrue(any("without a reason" in f for f in faults), faults)

    def test_a_stale_allow_list_entry_fails(self):
        self.write("allow.txt", "runtime/heap.cpp -> values/row_layout.h  # reads the row header only\n")
        faults = self.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("no longer included upward", faults[0])

    def test_a_circle_between_folders_fails(self):
        # Through an upward include: both the include and the circle it closes are reported.
        self.add_include("src/platform/clock.h", "values/row.h")
        faults = self.faults()
        self.assertEqual(len(faults), 2, faults)
        self.assertIn("src/platform/clock.h: includes values/row.h: values is above platform", faults[0])
        self.assertIn("include circle between folders: platform, values", faults[1])
        # An allowed record-layout include closes no circle.
        self.write("allow.txt", "platform/clock.h -> values/row.h  # reads the row header only\n")
        self.assertEqual(self.faults(), [])
        # Between folders outside the order, where no upward rule applies.
        self.write("src/tools/a.cpp", '#include "extras/b.h"\n')
        self.write("src/extras/b.h", '#include "tools/a.h"\n')
        faults = self.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("include circle between folders: extras, tools", faults[0])

    def test_folders_limit_the_check_to_their_includers(self):
        self.add_include("src/values/row.cpp", "cache/page.h")
        self.assertEqual(self.faults({"platform", "runtime"}), [])
        self.assertEqual(len(self.faults({"values"})), 2)  # the include and the circle it closes

    def test_the_command_answers_nonzero_on_a_fault(self):
        run = lambda: subprocess.run([sys.executable, SCRIPT, "--root", self.root, "--allow", self.allow],
                                     capture_output=True, text=True)
        self.assertEqual(run().returncode, 0)
        self.add_include("src/platform/clock.h", "runtime/heap.h")
        result = run()
        self.assertEqual(result.returncode, 1)
        self.assertIn("runtime is above platform", result.stdout)


if __name__ == "__main__":
    unittest.main()
