#!/usr/bin/env python3
"""Tests of the layering check on small fixture trees."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_layering  # noqa: E402

ORDER = "top,middle,bottom"


class Fixture:
    """A tree of three areas, top > middle > bottom, and its manifest."""

    def __init__(self, directory):
        self.root = directory
        self.links = {"top": ["qor_middle", "qor_bottom"], "middle": ["qor_bottom"], "bottom": []}
        self.write("top/Top.cpp", '#include "middle/Middle.h"\n#include "bottom/Bottom.h"\n')
        self.write("middle/Middle.h", '#include "bottom/Bottom.h"\n')
        self.write("bottom/Bottom.h", "#include <vector>\n")

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    def run(self):
        manifest = os.path.join(self.root, "areas.txt")
        with open(manifest, "w", encoding="utf-8") as out:
            for folder, linked in self.links.items():
                out.write(" ".join([folder, "qor_" + folder] + linked) + "\n")
        return check_layering.check(self.root, check_layering.read_manifest(manifest),
                                    check_layering.parse_order(ORDER))


class LayeringCheckTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.fixture = Fixture(self.directory.name)

    def tearDown(self):
        self.directory.cleanup()

    def test_a_tree_that_includes_only_what_it_links_and_only_downward_passes(self):
        self.assertEqual(self.fixture.run(), [])

    def test_an_include_of_an_area_the_target_does_not_link_is_found(self):
        self.fixture.links["top"] = ["qor_middle"]
        findings = self.fixture.run()
        self.assertEqual(len(findings), 1, findings)
        self.assertIn("top/Top.cpp -> bottom/Bottom.h: qor_top does not link qor_bottom", findings[0])

    def test_a_linked_area_that_nothing_includes_is_found(self):
        self.fixture.write("top/Top.cpp", '#include "middle/Middle.h"\n')
        findings = self.fixture.run()
        self.assertEqual(findings, ["top: qor_top links qor_bottom (bottom) but includes nothing of it"])

    def test_two_areas_that_include_each_other_are_a_cycle_and_one_of_them_runs_upward(self):
        self.fixture.write("bottom/Bottom.cpp", '#include "middle/Middle.h"\n')
        self.fixture.links["bottom"] = ["qor_middle"]
        findings = self.fixture.run()
        self.assertIn("bottom: depends on middle, which is above it in the stated order", findings)
        self.assertIn("cycle between areas: bottom <-> middle", findings)

    def test_an_upward_include_is_found_even_when_the_target_links_it(self):
        self.fixture.write("middle/Middle.cpp", '#include "top/Top.h"\n')
        self.fixture.write("top/Top.h", "")
        self.fixture.links["middle"] = ["qor_bottom", "qor_top"]
        findings = self.fixture.run()
        self.assertIn("middle: depends on top, which is above it in the stated order", findings)

    def test_public_headers_included_as_qor_paths_belong_to_include_qor(self):
        # "qor/X.h" is the public header include/qor/X.h, whose include
        # directory is include/.
        self.fixture.write("include/qor/Api.h", "#include <cstdint>\n")
        self.fixture.write("bottom/Bottom.cpp", '#include "qor/Api.h"\n')
        self.fixture.links["include/qor"] = []
        self.fixture.run()  # writes the manifest
        manifest = os.path.join(self.fixture.root, "areas.txt")
        order = check_layering.parse_order(ORDER + ",include/qor")
        findings = check_layering.check(self.fixture.root, check_layering.read_manifest(manifest), order)
        self.assertEqual(len(findings), 1, findings)
        self.assertIn("bottom/Bottom.cpp -> qor/Api.h: qor_bottom does not link qor_include/qor", findings[0])
        self.fixture.links["bottom"] = ["qor_include/qor"]
        self.fixture.run()
        self.assertEqual(check_layering.check(self.fixture.root, check_layering.read_manifest(manifest), order), [])

    def test_test_code_may_include_any_area(self):
        self.fixture.write("bottom/tests/BottomTest.cpp", '#include "top/Top.h"\n')
        self.fixture.write("tests/e2e/EndToEnd.cpp", '#include "top/Top.h"\n')
        self.assertEqual(self.fixture.run(), [])

    def test_an_area_missing_from_the_order_is_reported(self):
        self.fixture.write("side/Side.h", "")
        self.fixture.links["side"] = []
        self.assertIn("side: area missing from the stated order", self.fixture.run())

    def test_the_command_line_exits_non_zero_on_a_finding(self):
        self.fixture.links["top"] = ["qor_middle"]
        self.fixture.run()  # writes the manifest
        manifest = os.path.join(self.fixture.root, "areas.txt")
        arguments = ["--root", self.fixture.root, "--areas", manifest, "--order", ORDER]
        self.assertEqual(check_layering.main(arguments), 1)


if __name__ == "__main__":
    unittest.main()
