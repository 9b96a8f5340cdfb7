#!/usr/bin/env python3
"""Folder map of the product code, drawn from its #include lines.

Prints the folders, the arrows between them (folder A includes a header of folder B), how
many arrows run up (against the layering: arrows inside a folder cycle that a best order of
the cycle's folders cannot avoid), the levels of the layering, and include cycles between
modules (a module is x.h with its x.cpp). Tests, benchmarks, tools and generated code are
left out.

  scripts/folder-graph.py [--list]   (from the repository root; --list names the arrows and cycles)
"""
import os
import re
import sys
from collections import defaultdict

ROOTS = ["kiv_messenger", "kiv_messenger_calls", "kiv_messenger_push", "kiv_connect_client",
         "quorvale", "testserver", "host"]
SKIP_PARTS = {"tests", "bench", "tools", "build", "screenshots", "assets", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def product_files():
    for root in ROOTS:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d not in SKIP_PARTS and not d.startswith("build")]
            for name in filenames:
                if name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    yield os.path.join(dirpath, name)


def main():
    files = sorted(product_files())
    known = set(files)
    # Include roots: the file's own folder, every src/ folder and the repository's root.
    roots = sorted({f.split("/src/")[0] + "/src" for f in files if "/src/" in f}) + ["."]

    def resolve(src, inc):
        for base in [os.path.dirname(src)] + roots:
            cand = os.path.normpath(os.path.join(base, inc))
            if cand in known:
                return cand
        return None

    module_edges = defaultdict(set)
    folder_edges = defaultdict(set)
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            target = resolve(f, inc)
            if not target:
                continue
            a, b = os.path.dirname(f), os.path.dirname(target)
            if a != b:
                folder_edges[a].add(b)
            ma, mb = os.path.splitext(f)[0], os.path.splitext(target)[0]
            if ma != mb:
                module_edges[ma].add(mb)

    folders = sorted({os.path.dirname(f) for f in files})
    arrows = sum(len(v) for v in folder_edges.values())

    def sccs(nodes, edges):
        index, low, stack, on, out = {}, {}, [], set(), []
        counter = [0]
        sys.setrecursionlimit(100000)

        def visit(v):
            index[v] = low[v] = counter[0]
            counter[0] += 1
            stack.append(v)
            on.add(v)
            for w in edges.get(v, ()):
                if w not in index:
                    visit(w)
                    low[v] = min(low[v], low[w])
                elif w in on:
                    low[v] = min(low[v], index[w])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                out.append(comp)

        for v in nodes:
            if v not in index:
                visit(v)
        return out

    comps = sccs(folders, folder_edges)
    comp_of = {v: i for i, c in enumerate(comps) for v in c}

    # Arrows up: inside each cycle, order its folders greedily (sinks last, sources first) and
    # count the arrows that run against that order.
    up = []
    for comp in comps:
        if len(comp) < 2:
            continue
        members = set(comp)
        left = set(comp)
        head, tail = [], []
        while left:
            changed = True
            while changed:
                changed = False
                for v in sorted(left):
                    outs = [w for w in folder_edges.get(v, ()) if w in left]
                    ins = [u for u in left if v in folder_edges.get(u, ())]
                    if not outs:
                        tail.insert(0, v); left.discard(v); changed = True
                    elif not ins:
                        head.append(v); left.discard(v); changed = True
            if left:
                best = max(sorted(left), key=lambda v: len([w for w in folder_edges.get(v, ()) if w in left])
                           - len([u for u in left if v in folder_edges.get(u, ())]))
                head.append(best)
                left.discard(best)
        order = {v: i for i, v in enumerate(head + tail)}
        for v in members:
            for w in folder_edges.get(v, ()):
                if w in members and order[w] < order[v]:
                    up.append((v, w))

    # Levels: longest path over the cycles' condensation.
    cedges = defaultdict(set)
    for v, ws in folder_edges.items():
        for w in ws:
            if comp_of[v] != comp_of[w]:
                cedges[comp_of[v]].add(comp_of[w])
    level = {}

    def depth(c):
        if c not in level:
            level[c] = 1 + max((depth(d) for d in cedges.get(c, ())), default=0)
        return level[c]

    levels = max(depth(c) for c in range(len(comps)))

    mod_cycles = [c for c in sccs(sorted(module_edges), module_edges) if len(c) > 1]

    print(f"folders: {len(folders)}  arrows: {arrows}  arrows up: {len(up)}  levels: {levels}  "
          f"module include cycles: {len(mod_cycles)}")
    if "--list" in sys.argv:
        for v, w in sorted(up):
            print(f"up: {v} -> {w}")
        for c in mod_cycles:
            print("cycle: " + " <-> ".join(sorted(c)))
        for c in comps:
            if len(c) > 1:
                print("folder cycle: " + ", ".join(sorted(c)))


if __name__ == "__main__":
    main()
