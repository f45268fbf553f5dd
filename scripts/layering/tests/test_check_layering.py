#!/usr/bin/env python3
"""Tests of the layering check on small fixture trees."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_layering  # noqa: E402

ORDER = "top,middle,bottom"


class Fixture:
    """A tree of three areas, top > middle > bottom, its manifest and, when a
    test adds lines to `link_graph`, its link graph."""

    def __init__(self, directory):
        self.root = directory
        self.order = ORDER
        self.links = {"top": ["qor_middle", "qor_bottom"], "middle": ["qor_bottom"], "bottom": []}
        self.link_graph = []
        self.write("top/Top.cpp", '#include "middle/Middle.h"\n#include "bottom/Bottom.h"\n')
        self.write("middle/Middle.h", '#include "bottom/Bottom.h"\n')
        self.write("bottom/Bottom.h", "#include <vector>\n")

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    def write_inputs(self):
        """Writes the manifest and the link graph; returns their paths."""
        manifest = os.path.join(self.root, "areas.txt")
        with open(manifest, "w", encoding="utf-8") as out:
            for folder, linked in self.links.items():
                out.write(" ".join([folder, "qor_" + folder] + linked) + "\n")
        graph = os.path.join(self.root, "links.txt")
        with open(graph, "w", encoding="utf-8") as out:
            out.write("# folder target type export-header linked-libraries...\n")
            out.write("".join(line + "\n" for line in self.link_graph))
        return manifest, graph

    def run(self):
        manifest, graph = self.write_inputs()
        areas = check_layering.read_links(graph, check_layering.read_manifest(manifest))
        return check_layering.check(self.root, areas, check_layering.parse_order(self.order))


class FixtureTestCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.fixture = Fixture(self.directory.name)

    def tearDown(self):
        self.directory.cleanup()

    def fresh_fixture(self):
        """A new tree for one case of a table."""
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        return Fixture(directory.name)


class IncludeRulesTest(FixtureTestCase):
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


class LinkGraphTest(FixtureTestCase):
    """The links CMake really makes, not only those an area registers."""

    def test_a_link_made_outside_the_area_helper_is_checked(self):
        # Registered: middle links bottom. Made elsewhere: middle also links top.
        self.fixture.link_graph = ["middle qor_middle STATIC_LIBRARY - qor_bottom qor_top"]
        findings = self.fixture.run()
        self.assertIn("middle: qor_middle links qor_top (top) but includes nothing of it", findings)
        self.assertIn("middle: depends on top, which is above it in the stated order", findings)

    def test_a_target_only_the_link_graph_knows_counts_for_the_area_of_its_folder(self):
        self.fixture.link_graph = [
            "middle qor_middle_tool EXECUTABLE - qor_middle qor_top",
            # Targets of test code link anything; the graph leaves them out,
            # and a line of one in a test folder is no area.
            "tests/support qor_test_support STATIC_LIBRARY - qor_top",
        ]
        self.assertEqual(self.fixture.run(), [
            "middle: qor_middle links qor_top (top) but includes nothing of it",
            "middle: depends on top, which is above it in the stated order",
        ])

    def test_an_area_only_the_link_graph_knows_is_checked(self):
        self.fixture.write("bottom/Bottom.cpp", '#include "tool/Tool.h"\n')
        self.fixture.write("tool/Tool.h", "")
        self.fixture.link_graph = ["tool qor_tool EXECUTABLE - qor_bottom"]
        findings = self.fixture.run()
        self.assertIn("tool: area missing from the stated order", findings)
        self.assertIn("bottom/Bottom.cpp -> tool/Tool.h: qor_bottom does not link qor_tool (tool)", findings)

    def test_an_export_header_stands_for_its_shared_library(self):
        # "lib" builds a shared library whose exports pub/LibExports.h declares;
        # top reaches it through that header alone.
        self.fixture.order = "top,lib,middle,bottom,pub"
        self.fixture.write("lib/LibExports.cpp", '#include "pub/LibExports.h"\n')
        self.fixture.write("pub/LibExports.h", "")
        self.fixture.write("top/Top.cpp", '#include "middle/Middle.h"\n#include "bottom/Bottom.h"\n'
                           '#include "pub/LibExports.h"\n')
        self.fixture.links.update(top=["qor_middle", "qor_bottom", "qor_pub"], lib=["qor_pub"], pub=[])
        self.fixture.link_graph = ["lib qor_lib SHARED_LIBRARY pub/LibExports.h qor_pub",
                                   "top qor_top STATIC_LIBRARY - qor_lib"]
        self.assertEqual(self.fixture.run(), [])

        # Unnamed, the header no longer stands for the library's area.
        self.fixture.link_graph[0] = "lib qor_lib SHARED_LIBRARY - qor_pub"
        self.assertEqual(self.fixture.run(), ["top: qor_top links qor_lib (lib) but includes nothing of it"])

        # Below the library, including its header is an upward dependency.
        self.fixture.link_graph[0] = "lib qor_lib SHARED_LIBRARY pub/LibExports.h qor_pub"
        self.fixture.write("middle/Middle.cpp", '#include "pub/LibExports.h"\n')
        self.fixture.links["middle"] = ["qor_bottom", "qor_pub", "qor_lib"]
        self.assertIn("middle: depends on lib, which is above it in the stated order", self.fixture.run())


class FolderCycleTest(FixtureTestCase):
    """Folders of one area: the first folder below it, or "." for its own files."""

    def test_folders_that_include_each_other_are_a_cycle(self):
        cases = [
            ("two folders", {"middle/a/A.h": "middle/b/B.h", "middle/b/B.cpp": "middle/a/A.h"},
             "cycle between folders of middle: a <-> b"),
            ("the area's own files", {"middle/Api.h": "middle/detail/Codec.h",
                                      "middle/detail/Codec.cpp": "middle/Api.h"},
             "cycle between folders of middle: . <-> detail"),
            ("three folders round", {"middle/a/A.h": "middle/b/B.h", "middle/b/B.h": "middle/c/deep/C.h",
                                     "middle/c/deep/C.cpp": "middle/a/A.h"},
             "cycle between folders of middle: a <-> b <-> c"),
        ]
        for name, includes, finding in cases:
            with self.subTest(name):
                fixture = self.fresh_fixture()
                for path, include in includes.items():
                    fixture.write(path, f'#include "{include}"\n')
                self.assertEqual(fixture.run(), [finding])

    def test_one_way_includes_and_test_code_make_no_cycle(self):
        self.fixture.write("middle/a/A.h", '#include "middle/b/B.h"\n#include "middle/a/Other.h"\n')
        self.fixture.write("middle/a/Other.h", '#include "middle/a/A.h"\n')
        self.fixture.write("middle/b/B.h", '#include "middle/Middle.h"\n')
        self.fixture.write("middle/b/tests/BTest.cpp", '#include "middle/a/A.h"\n')
        self.assertEqual(self.fixture.run(), [])


HIGHER_TYPES = """
namespace Outer::Inner {
class [[deprecated("use Gizmo")]] QOR_EXPORT Widget final : public Base<int> {
 public:
  struct Nested {};
};
template <typename T, class U = int>
struct Box {};
enum class Mode : unsigned char { On, Off };
union alignas(8) Cell { int i; };
}
namespace Other {
class Gadget {};
}
"""


class ForwardDeclarationTest(FixtureTestCase):
    """Declaring a type of a higher area hides a dependency from the includes."""

    def test_a_forward_declaration_of_a_higher_areas_type_is_found(self):
        cases = [
            ("class", "namespace Outer { namespace Inner { class Widget; } }", "Outer::Inner::Widget"),
            ("struct template", "namespace Outer::Inner {\ntemplate <typename T, class U>\nstruct Box;\n}",
             "Outer::Inner::Box"),
            ("opaque enum", "namespace Outer::Inner { enum class Mode : unsigned char; }", "Outer::Inner::Mode"),
            ("union", "namespace Outer::Inner { union Cell; }", "Outer::Inner::Cell"),
            ("global namespace", "class Gadget;\nnamespace Other { class Gadget; }", "Other::Gadget"),
            ("inside a linkage block", 'extern "C" {\nnamespace Other { class Gadget; }\n}', "Other::Gadget"),
        ]
        for name, declaration, qualified in cases:
            with self.subTest(name):
                fixture = self.fresh_fixture()
                fixture.write("top/Types.h", HIGHER_TYPES)
                fixture.write("bottom/Services.h", declaration + "\n")
                self.assertEqual(fixture.run(), [
                    f"bottom/Services.h: forward-declares {qualified} of top, which is above it in the stated order"
                ])

    def test_a_forward_declaration_of_a_peer_areas_type_is_found(self):
        self.fixture.order = "top,middle bottom"
        self.fixture.write("middle/Types.h", HIGHER_TYPES)
        self.fixture.write("bottom/Services.h", "namespace Other { class Gadget; }\n")
        self.assertIn("bottom/Services.h: forward-declares Other::Gadget of middle, which is a peer of it "
                      "in the stated order", self.fixture.run())

    def test_declarations_that_name_no_higher_type_pass(self):
        services = "bottom/Services.h"
        cases = [
            ("own area's type", {"bottom/Own.h": "namespace Own { class Thing {}; }",
                                 services: "namespace Own { class Thing; }"}),
            ("lower area's type", {"bottom/Low.h": "namespace Low { struct Thing {}; }",
                                   "middle/Uses.h": "namespace Low { struct Thing; }"}),
            ("same name in another namespace", {services: "namespace Inner { class Widget; }"}),
            ("enclosing namespace only", {services: "namespace Outer { class Widget; }"}),
            ("type nothing defines", {services: "struct sqlite3;"}),
            ("nested class", {services: "namespace Other { class Holder { class Gadget; }; }"}),
            ("friend", {services: "namespace Other { class Holder { friend class Gadget; }; }"}),
            ("inside a function", {services: "namespace Other { void Make() { class Gadget; } }"}),
            ("inside a lambda", {services: "namespace Other { auto f = [] { class Gadget; }; }"}),
            ("anonymous namespace", {services: "namespace Other { namespace { class Gadget; } }"}),
            ("macro", {services: "#define QOR_DECLARE(name) \\\n  namespace Other { class name; }\n"
                                 "#define QOR_GADGET namespace Other { class Gadget; }"}),
            ("comment and text", {services: '// namespace Other { class Gadget; }\n'
                                            '/* namespace Other { class Gadget; } */\n'
                                            'const char* text = "namespace Other { class Gadget; }";\n'
                                            'const char* raw = R"x(" namespace Other { class Gadget; } ")x";'}),
            ("elaborated type in a declaration",
             {services: "namespace Other { class Gadget* Find(); struct Holder Gadget; void Use(class Gadget&); }"}),
            ("template parameter", {services: "namespace Other { template <class Gadget> class Holder; }"}),
            ("specialization", {services: "namespace Other { template <> class Gadget<int>; }"}),
            ("test code", {"bottom/tests/Fakes.h": "namespace Other { class Gadget; }"}),
        ]
        for name, files in cases:
            with self.subTest(name):
                fixture = self.fresh_fixture()
                fixture.write("top/Types.h", HIGHER_TYPES)
                for path, text in files.items():
                    fixture.write(path, text + "\n")
                self.assertEqual(fixture.run(), [])

    def test_a_definition_in_test_code_makes_no_area_own_a_type(self):
        self.fixture.write("top/tests/Fakes.h", "namespace Fake { class Service {}; }\n")
        self.fixture.write("bottom/Services.h", "namespace Fake { class Service; }\n")
        self.assertEqual(self.fixture.run(), [])


class CommandLineTest(FixtureTestCase):
    def run_main(self, expected_lines=None):
        manifest, graph = self.fixture.write_inputs()
        arguments = ["--root", self.fixture.root, "--areas", manifest, "--links", graph, "--order", ORDER]
        if expected_lines is not None:
            expected = os.path.join(self.fixture.root, "expected.txt")
            with open(expected, "w", encoding="utf-8") as out:
                out.write("# Known findings.\n\n" + "".join(line + "\n" for line in expected_lines))
            arguments += ["--expected", expected]
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = check_layering.main(arguments)
        return status, output.getvalue()

    def test_the_command_line_exits_non_zero_on_a_finding(self):
        self.fixture.links["top"] = ["qor_middle"]
        status, output = self.run_main()
        self.assertEqual(status, 1)
        self.assertIn("qor_top does not link qor_bottom", output)

    def test_the_command_line_reads_the_link_graph(self):
        self.fixture.link_graph = ["middle qor_middle STATIC_LIBRARY - qor_top"]
        status, output = self.run_main()
        self.assertEqual(status, 1)
        self.assertIn("middle: depends on top, which is above it in the stated order", output)

    def test_listed_findings_pass_and_the_list_may_only_shrink(self):
        unlinked = "top/Top.cpp -> bottom/Bottom.h: qor_top does not link qor_bottom (bottom)"
        cycle = "cycle between folders of middle: a <-> b"
        self.fixture.links["top"] = ["qor_middle"]
        self.fixture.write("middle/a/A.h", '#include "middle/b/B.h"\n')
        self.fixture.write("middle/b/B.h", '#include "middle/a/A.h"\n')

        status, output = self.run_main([unlinked, cycle])
        self.assertEqual(status, 0, output)
        self.assertIn("2 known layering finding(s)", output)

        # Mended: its line must go, or the check fails.
        self.fixture.write("middle/b/B.h", "")
        status, output = self.run_main([unlinked, cycle])
        self.assertEqual(status, 1)
        self.assertIn("no longer found, remove the line: " + cycle, output)

        # A finding the list does not name fails however many it names.
        self.fixture.write("middle/Middle.cpp", "namespace Up { class Top; }\n")
        self.fixture.write("top/Top.h", "namespace Up { class Top {}; }\n")
        status, output = self.run_main([unlinked])
        self.assertEqual(status, 1)
        self.assertIn("middle/Middle.cpp: forward-declares Up::Top of top", output)
        self.assertNotIn(unlinked, output)


if __name__ == "__main__":
    unittest.main()
