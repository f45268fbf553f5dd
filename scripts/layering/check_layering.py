#!/usr/bin/env python3
"""Checks that the tree's includes follow its layering.

Every area (a folder built into one CMake target) may include only the areas
its target links, must link only areas it includes, and may depend only on
areas below it in AREA_ORDER. Cycles between areas are reported as such, and
so are cycles between the folders of one area (the first folder below the
area; files directly in it make the folder "."). A forward declaration of a
type that an area above (or a peer) defines hides that dependency from the includes,
and is reported too.

Input: the repository root, the area manifest that CMake writes at configure
time ("<folder> <target> <linked targets...>" per target registered as an
area) and the link graph it writes at generate time (per production target:
"<folder> <target> <type> <export header or -> <linked...>"), which holds
every link, whoever made it. An area's links are the union over the targets
of its folder, less its own targets. A shared library named with an export
header is reached through that header alone, so including the header counts
as including the library's area.
Only production files count: anything below a "tests" folder, and the
top-level tests/, bench/ and examples/ trees, is test or sample code and may reach further.

With --expected, the findings that file lists (one per line, "#" comments)
are known and pass; a listed finding that no longer occurs is a finding
itself, so the list can only shrink.

Exit status: 0 when the tree is clean, 1 with one line per finding otherwise.
"""

import argparse
import os
import re
import sys

# The check runs from the source tree: leave no __pycache__ in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import declarations  # noqa: E402

# The areas from top to bottom. An area may depend only on areas that come
# after it; areas on one line are peers and may not depend on each other.
AREA_ORDER = [
    ["clients/core"],
    ["clients/api"],
    ["clients/remote"],
    ["server/host", "server/lockserver"],
    ["server/api"],
    ["plugins/filesystem", "plugins/azure"],
    ["plugins/azure/storage"],
    ["plugins/common"],
    ["server/dedupedfiles"],
    ["server/rawrecords"],
    ["server/interinstance"],
    ["server/refcount"],
    ["server/compaction"],
    ["server/pipeline"],
    ["server/dedupecache"],
    ["server/workitems"],
    ["server/simplefiles"],
    ["server/datastores"],
    ["server/coordination"],
    ["server/remoting"],
    ["server/redis"],
    ["server/config"],
    ["server/foundation"],
    ["include/qor"],
    ["platform/hostvolume"],
    ["platform/dataprocessor", "platform/crash"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


class Areas:
    """The areas of the tree: {folder: [targets]}, {folder: {linked targets}},
    {target: folder} and {export header: folder of its library}."""

    def __init__(self):
        self.targets = {}
        self.linked = {}
        self.folder_of = {}
        self.export_headers = {}

    def add(self, folder, target, linked):
        targets = self.targets.setdefault(folder, [])
        if target not in targets:
            targets.append(target)
        self.linked.setdefault(folder, set()).update(linked)
        self.folder_of[target] = folder


def read_manifest(path, areas=None):
    """Adds the manifest's registered areas to `areas` (a new one if None)."""
    areas = areas if areas is not None else Areas()
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.split()
            if len(fields) >= 2:
                areas.add(fields[0], fields[1], fields[2:])
    return areas


def read_links(path, areas=None):
    """Adds the link graph's production targets to `areas`."""
    areas = areas if areas is not None else Areas()
    with open(path, encoding="utf-8") as graph:
        for line in graph:
            fields = line.split()
            if len(fields) < 4 or fields[0].startswith("#") or is_test_path(fields[0] + "/"):
                continue
            folder, target, _, header = fields[:4]
            # A link made from another directory comes wrapped in "::@(…)" markers.
            areas.add(folder, target, [f for f in fields[4:] if not f.startswith("::@")])
            if header != "-":
                areas.export_headers[header] = folder
    return areas


def read_expected(path):
    with open(path, encoding="utf-8") as expected:
        lines = [line.strip() for line in expected]
    return [line for line in lines if line and not line.startswith("#")]


def parse_order(text):
    """"a b,c,d" -> [["a", "b"], ["c"], ["d"]]: commas separate levels."""
    return [level.split() for level in text.split(",") if level.strip()]


def is_test_path(relative):
    parts = relative.split("/")
    return "tests" in parts[:-1] or parts[0] in ("tests", "bench", "examples")


def area_of(relative, folders):
    best = None
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def folder_in_area(relative, area):
    """The first folder below `area` that holds `relative`; "." directly in it."""
    parts = relative[len(area) + 1:].split("/")
    return parts[0] if len(parts) > 1 else "."


def public_header_path(include):
    """The public headers are included as "qor/X.h" (include/ is their
    include directory); everything else by its path in the tree."""
    return "include/" + include if include.startswith("qor/") else include


def find_cycles(graph):
    """Returns the strongly connected components of more than one node."""
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def production_files(root, folders):
    """Yields (area, relative path, text) of every production source file."""
    for folder in folders:
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                if is_test_path(relative) or area_of(relative, folders) != folder:
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    yield folder, relative, source.read()


def where(level, folder, other):
    """"above" or "a peer of" when `other` may not be reached from `folder`."""
    if folder not in level or other not in level or level[other] > level[folder]:
        return None
    return "a peer of" if level[other] == level[folder] else "above"


class Tree:
    """What the production files of each area include, by area and, within
    the area, by folder; and the types they define and only declare."""

    def __init__(self, root, areas, folders):
        self.included = {folder: {} for folder in folders}  # area -> {area: example}
        self.folder_graph = {folder: {} for folder in folders}  # area -> {folder: {folders}}
        self.defined_in = {}  # qualified name -> {areas}
        self.declared = []  # (area, file, qualified name)
        for folder, relative, text in production_files(root, folders):
            inner = folder_in_area(relative, folder)
            self.folder_graph[folder].setdefault(inner, set())
            for written in INCLUDE.findall(text):
                include = public_header_path(written)
                home = area_of(include, folders)
                for other in sorted({home, areas.export_headers.get(include)} - {None, folder}):
                    self.included[folder].setdefault(other, relative + " -> " + written)
                if home == folder and folder_in_area(include, folder) != inner:
                    self.folder_graph[folder][inner].add(folder_in_area(include, folder))
            definitions, declarations_only = declarations.scan(text)
            for name in definitions:
                self.defined_in.setdefault(name, set()).add(folder)
            self.declared.extend((folder, relative, name) for name in declarations_only)


def link_findings(areas, tree, level):
    findings = []
    for folder in sorted(areas.targets):
        target = areas.targets[folder][0]
        included = tree.included[folder]
        linked = {areas.folder_of[t] for t in areas.linked[folder] if t in areas.folder_of} - {folder}
        for other, example in sorted(included.items()):
            if other not in linked:
                findings.append(f"{example}: {target} does not link {areas.targets[other][0]} ({other})")
        for other in sorted(linked - set(included)):
            findings.append(f"{folder}: {target} links {areas.targets[other][0]} ({other}) but includes nothing of it")
        for other in sorted(linked | set(included)):
            relation = where(level, folder, other)
            if relation:
                findings.append(f"{folder}: depends on {other}, which is {relation} it in the stated order")
    return findings


def cycle_findings(tree):
    graph = {folder: set(included) for folder, included in tree.included.items()}
    findings = ["cycle between areas: " + " <-> ".join(component) for component in find_cycles(graph)]
    for folder, folder_graph in sorted(tree.folder_graph.items()):
        for component in find_cycles(folder_graph):
            findings.append(f"cycle between folders of {folder}: " + " <-> ".join(component))
    return findings


def declaration_findings(tree, level):
    """A declaration may name a type of its own area or one below; the same
    name defined by several areas counts as one of those if any is."""
    findings = []
    for folder, relative, name in tree.declared:
        owners = tree.defined_in.get(name, set())
        if owners and folder not in owners and all(where(level, folder, owner) for owner in owners):
            for owner in sorted(owners):
                findings.append(f"{relative}: forward-declares {name} of {owner}, "
                                f"which is {where(level, folder, owner)} it in the stated order")
    return findings


def check(root, areas, order):
    folders = sorted(areas.targets)
    level = {folder: depth for depth, peers in enumerate(order) for folder in peers}
    findings = [f"{folder}: area missing from the stated order" for folder in folders if folder not in level]
    tree = Tree(root, areas, folders)
    return findings + link_findings(areas, tree, level) + cycle_findings(tree) + declaration_findings(tree, level)


def compare_with_expected(findings, expected, expected_path):
    """Returns (the findings `expected` does not list, one finding for each
    line of `expected` that is no longer found)."""
    found = set(findings)
    listed = set(expected)
    new = [finding for finding in findings if finding not in listed]
    gone = [f"{expected_path}: no longer found, remove the line: {line}" for line in expected if line not in found]
    return new, gone


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="repository root")
    parser.add_argument("--areas", help="area manifest written by CMake at configure time")
    parser.add_argument("--links", help="link graph written by CMake at generate time")
    parser.add_argument("--expected", help="known findings, which pass while they last")
    parser.add_argument("--order", help="an order other than the stated one (tests of this script)")
    arguments = parser.parse_args(argv)
    if not arguments.areas and not arguments.links:
        parser.error("give --areas, --links or both")
    areas = Areas()
    if arguments.areas:
        read_manifest(arguments.areas, areas)
    if arguments.links:
        read_links(arguments.links, areas)
    order = parse_order(arguments.order) if arguments.order else AREA_ORDER
    findings = check(arguments.root, areas, order)
    if arguments.expected:
        expected = read_expected(arguments.expected)
        new, gone = compare_with_expected(findings, expected, arguments.expected)
        print(f"{len(expected) - len(gone)} known layering finding(s) listed in {arguments.expected}")
        findings = new + gone
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} layering finding(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
