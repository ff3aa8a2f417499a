#!/usr/bin/env python3
"""Fails when an #include goes up the order of the subsystems, or Qt leaks out of ui/.

The subsystems build on each other in one direction:
platform <- resources <- cgi <- http <- hits <- server <- app <- ui. A file may include headers
of its own folder and of the folders to its left, never of one to its right. tests/, fuzz/
and bench/ sit outside the order and may include anything. Only ui/ (and the tests that drive
it) may include Qt, so that the engine builds and runs without it.

Usage: layering.py SOURCE_ROOT. Prints every offending line as file:line and exits 1.
"""

import re
import subprocess
import sys
from pathlib import Path

ORDER = ["platform", "resources", "cgi", "http", "hits", "server", "app", "ui"]
FREE = {"tests", "fuzz", "bench"}
QT_ALLOWED = {"ui", "tests"}
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r"^Q[A-Za-z]")


def source_files(root):
    """The C and C++ files of the tree: git's list when it is a checkout, else a walk."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        files = [root / name for name in listed if name]
    except (OSError, subprocess.CalledProcessError):
        files = [p for p in root.rglob("*") if "build" not in p.relative_to(root).parts[:1]]
    return sorted(p for p in files if p.suffix in SOURCE_SUFFIXES and p.is_file())


def folder_of(root, path):
    """The top-level folder of a path inside the tree, or None outside it."""
    try:
        parts = path.resolve().relative_to(root.resolve()).parts
    except ValueError:
        return None
    return parts[0] if len(parts) > 1 else None


def included_folder(root, source, kind, name):
    """The subsystem a quoted or bracketed include names, or None for a system header."""
    if kind == '"':
        beside = source.parent / name
        if beside.exists():
            return folder_of(root, beside)
    first = Path(name).parts[0] if Path(name).parts else ""
    return first if first in ORDER else None


def problems(root):
    found = []
    for source in source_files(root):
        own = folder_of(root, source)
        lines = source.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.groups()
            where = f"{source.relative_to(root)}:{number}"
            if kind == "<" and QT_HEADER.match(name) and own not in QT_ALLOWED:
                found.append(f"{where}: Qt header <{name}> outside ui/")
                continue
            if own in FREE or own not in ORDER:
                continue
            target = included_folder(root, source, kind, name)
            if target in ORDER and ORDER.index(target) > ORDER.index(own):
                found.append(f"{where}: {own}/ includes {name}, which belongs to {target}/")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = Path(sys.argv[1])
    found = problems(root)
    for problem in found:
        print(problem)
    if found:
        print(f"{len(found)} include(s) break the order " + " <- ".join(ORDER), file=sys.stderr)
        return 1
    print("includes follow the order " + " <- ".join(ORDER))
    return 0


if __name__ == "__main__":
    sys.exit(main())
