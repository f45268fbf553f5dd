#!/usr/bin/env python3
"""Checks that the tree's includes follow its layering.

Every area (a folder built into one CMake target) may include only the areas
its target links, must link only areas it includes, and may depend only on
areas below it in AREA_ORDER. Cycles between areas are reported as such.

Input: the repository root and the area manifest that CMake writes at
configure time, one line per target: "<folder> <target> <linked targets...>".
An area built into several targets (a static library and the shared library
around it, say) has a line for each; its links are their union, less its own
targets.
Only production files count: anything below a "tests" folder, and the
top-level tests/ and bench/ trees, is test code and may reach further.

Exit status: 0 when the tree is clean, 1 with one line per finding otherwise.
"""

import argparse
import os
import re
import sys

# The areas from top to bottom. An area may depend only on areas that come
# after it; areas on one line are peers and may not depend on each other.
AREA_ORDER = [
    ["clients/core"],
    ["clients/api"],
    ["clients/remote"],
    ["server/host", "platform/lockserver"],
    ["server/api"],
    ["plugins/filesystem", "plugins/azure"],
    ["plugins/azure/storage"],
    ["plugins/common"],
    ["server/dedupedfiles"],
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


def read_manifest(path):
    """Returns {folder: ([targets], [linked targets])}."""
    areas = {}
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.split()
            if len(fields) >= 2:
                targets, linked = areas.setdefault(fields[0], ([], []))
                targets.append(fields[1])
                linked.extend(fields[2:])
    return areas


def parse_order(text):
    """"a b,c,d" -> [["a", "b"], ["c"], ["d"]]: commas separate levels."""
    return [level.split() for level in text.split(",") if level.strip()]


def is_test_path(relative):
    parts = relative.split("/")
    return "tests" in parts[:-1] or parts[0] in ("tests", "bench")


def area_of(relative, folders):
    best = None
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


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


def check(root, areas, order):
    findings = []
    folders = sorted(areas)
    target_folder = {target: folder for folder, (targets, _) in areas.items() for target in targets}
    level = {}
    for depth, peers in enumerate(order):
        for folder in peers:
            level[folder] = depth
    for folder in folders:
        if folder not in level:
            findings.append(f"{folder}: area missing from the stated order")

    # What each area's production files include, by area.
    included = {folder: {} for folder in folders}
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
                    text = source.read()
                for include in INCLUDE.findall(text):
                    other = area_of(public_header_path(include), folders)
                    if other is None or other == folder:
                        continue
                    included[folder].setdefault(other, relative + " -> " + include)

    for folder in folders:
        targets, linked = areas[folder]
        target = targets[0]
        linked_areas = {target_folder[t] for t in linked if t in target_folder} - {folder}
        for other, example in sorted(included[folder].items()):
            if other not in linked_areas:
                findings.append(f"{example}: {target} does not link {areas[other][0][0]} ({other})")
        for other in sorted(linked_areas - set(included[folder])):
            findings.append(f"{folder}: {target} links {areas[other][0][0]} ({other}) but includes nothing of it")
        for other in sorted(linked_areas | set(included[folder])):
            if folder in level and other in level and level[other] <= level[folder]:
                where = "a peer of" if level[other] == level[folder] else "above"
                findings.append(f"{folder}: depends on {other}, which is {where} it in the stated order")

    graph = {folder: set(included[folder]) for folder in folders}
    for component in find_cycles(graph):
        findings.append("cycle between areas: " + " <-> ".join(component))
    return findings


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="repository root")
    parser.add_argument("--areas", required=True, help="area manifest written by CMake")
    parser.add_argument("--order", help="an order other than the stated one (tests of this script)")
    arguments = parser.parse_args(argv)
    order = parse_order(arguments.order) if arguments.order else AREA_ORDER
    findings = check(arguments.root, read_manifest(arguments.areas), order)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} layering finding(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
