#!/usr/bin/env python3
"""The C++ blocks of README.md and docs/*.md, checked against the tree.

Each ```cpp (or ```c++) block is preceded, on the line right before it, by
exactly one marker:

  <!-- snippet: program -->             a complete program: built with the
                                        tests and run alone (it must exit 0
                                        within 20 s by itself)
  <!-- snippet: fragment of PATH -->    every non-blank line of the block,
                                        whitespace-trimmed, is a line of the
                                        repository file PATH (trimmed), in
                                        the same order

  snippets.py check ROOT [GENERATED]    markers (also one that marks no block)
                                        and fragments; with GENERATED,
                                        also that the programs built there are
                                        the documents' current ones
  snippets.py extract ROOT GENERATED    writes each program to GENERATED/NAME.cpp
                                        and the list GENERATED/programs.txt
                                        (NAME, 1 when it needs ACE); files
                                        whose text is unchanged are left alone
"""
import glob
import os
import re
import sys

FENCE_OPEN = re.compile(r"^(\s*)```(cpp|c\+\+)\s*$", re.I)
FENCE = re.compile(r"^\s*```")
MARKER = re.compile(r"^\s*<!-- snippet: (program|fragment of (\S+)) -->\s*$")
ACE_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](ace/|IPC/IPC_Ace)', re.M)


def documents(root):
    found = [os.path.join(root, "README.md")]
    found += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    return [path for path in found if os.path.isfile(path)]


class Block:
    def __init__(self, document, line, marker, text):
        self.document = document  # relative to the root
        self.line = line          # of the opening fence, from 1
        self.marker = marker      # the marker line, or None
        self.text = text

    def where(self):
        return "%s:%d" % (self.document, self.line)


def blocks(root):
    """Every C++ block of the documents, with the line before it if that is a marker."""
    found = []
    for path in documents(root):
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        document = os.path.relpath(path, root)
        i = 0
        while i < len(lines):
            opening = FENCE_OPEN.match(lines[i])
            if not opening:
                if FENCE.match(lines[i]):
                    # Any other fenced block: skip to its end, so that its
                    # contents are not read as fences.
                    i += 1
                    while i < len(lines) and not FENCE.match(lines[i]):
                        i += 1
                i += 1
                continue
            indent = len(opening.group(1))
            end = i + 1
            while end < len(lines) and not FENCE.match(lines[end]):
                end += 1
            # An indented block (in a list item): its indentation removed.
            body = [line[indent:] if not indent or line[:indent].isspace() else line.lstrip()
                    for line in lines[i + 1:end]]
            marker = lines[i - 1] if i > 0 and MARKER.match(lines[i - 1]) else None
            found.append(Block(document, i + 1, marker, "\n".join(body) + "\n"))
            i = end + 1
    return found


def programs(all_blocks):
    """(name, block) for each program, named after its document and its order there."""
    named = []
    count = {}
    for block in all_blocks:
        if block.marker is None or MARKER.match(block.marker).group(1) != "program":
            continue
        stem = re.sub(r"\W", "_", os.path.splitext(os.path.basename(block.document))[0])
        count[stem] = count.get(stem, 0) + 1
        named.append(("%s_%d" % (stem, count[stem]), block))
    return named


def fragment_problem(root, block, path):
    target = os.path.normpath(os.path.join(root, path))
    if os.path.relpath(target, root).startswith(os.pardir) or not os.path.isfile(target):
        return "names %s, which is not a file of the repository" % path
    with open(target, encoding="utf-8", errors="replace") as f:
        have = [line.strip() for line in f.read().split("\n")]
    at = 0
    for wanted in (line.strip() for line in block.text.split("\n")):
        if not wanted:
            continue
        try:
            at = have.index(wanted, at) + 1
        except ValueError:
            return "line not found in %s (after its line %d): %s" % (path, at, wanted)
    return None


def stray_markers(root):
    """Marker lines not right before a C++ block: a marker that marks nothing."""
    found = []
    for path in documents(root):
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            if MARKER.match(line) and (i + 1 == len(lines) or not FENCE_OPEN.match(lines[i + 1])):
                found.append("%s:%d: a snippet marker not followed by a C++ block"
                             % (os.path.relpath(path, root), i + 1))
    return found


def check(root, generated):
    problems = stray_markers(root)
    all_blocks = blocks(root)
    for block in all_blocks:
        if block.marker is None:
            problems.append("%s: no snippet marker on the line before the block" % block.where())
            continue
        path = MARKER.match(block.marker).group(2)
        if path:
            problem = fragment_problem(root, block, path)
            if problem:
                problems.append("%s: fragment %s" % (block.where(), problem))
    if generated is not None:
        for name, block in programs(all_blocks):
            built = os.path.join(generated, name + ".cpp")
            text = None
            if os.path.isfile(built):
                with open(built, encoding="utf-8") as f:
                    text = f.read()
            if text != block.text:
                problems.append("%s: program %s is not the one built; re-run cmake" % (block.where(), name))
    for problem in problems:
        print(problem)
    print("%d blocks, %d problems" % (len(all_blocks), len(problems)))
    return 1 if problems else 0


def extract(root, generated):
    os.makedirs(generated, exist_ok=True)
    listing = []
    for name, block in programs(blocks(root)):
        path = os.path.join(generated, name + ".cpp")
        old = None
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != block.text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(block.text)
        listing.append("%s %d %s" % (name, 1 if ACE_INCLUDE.search(block.text) else 0, block.where()))
    with open(os.path.join(generated, "programs.txt"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in listing))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "check" and len(argv) <= 4:
        return check(argv[2], argv[3] if len(argv) == 4 else None)
    if len(argv) == 4 and argv[1] == "extract":
        return extract(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
