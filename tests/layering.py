#!/usr/bin/env python3
"""Fails when an #include goes up the order of the subsystems, or Qt leaks out of ui/.

The subsystems build on each other in one direction:
platform <- resources <- cgi <- http <- hits <- server <- app <- ui. A file may include headers
of its own folder and of the folders to its left, never of one to its right. tests/, fuzz/
and bench/ sit outside the order and may include anything. Only ui/ (and the tests that drive
it) may include Qt, so that the engine builds and runs without it.

Within the order no two units may include each other, however far round: a unit is a header
and the source file of the same name (server/io_loop.h with server/io_loop.cpp), and a circle
of includes between units means neither can be read, built or tested without the other.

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

# Circles that are known and being taken apart, each as "a -> b -> a". Each must still exist (a
# mended one is struck from the list), and no other may appear.
KNOWN_CIRCLES = []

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


def unit_of(root, path):
    """A file's unit: its path in the tree without the suffix ("server/io_loop")."""
    return path.resolve().relative_to(root.resolve()).with_suffix("").as_posix()


def included_file(root, source, kind, name):
    """The file of the tree that an include names, or None."""
    if kind != '"':
        return None
    for candidate in (source.parent / name, root / name):
        if candidate.is_file():
            try:
                candidate.resolve().relative_to(root.resolve())
            except ValueError:
                return None
            return candidate
    return None


def circles(root, sources):
    """Every circle of includes between units, each once, as a list of units."""
    edges = {}
    for source in sources:
        if folder_of(root, source) not in ORDER:
            continue
        own = unit_of(root, source)
        for line in source.read_text(encoding="utf-8", errors="replace").splitlines():
            match = INCLUDE.match(line)
            target = match and included_file(root, source, *match.groups())
            if target and folder_of(root, target) in ORDER:
                other = unit_of(root, target)
                if other != own:
                    edges.setdefault(own, set()).add(other)
    found, seen = [], set()
    # A walk from every unit; a unit met again on the current path closes a circle.
    def walk(unit, path, on_path):
        for other in sorted(edges.get(unit, ())):
            if other in on_path:
                circle = path[path.index(other):]
                key = frozenset(circle)
                if key not in seen:
                    seen.add(key)
                    found.append(circle + [other])
            elif other not in done:
                on_path.add(other)
                walk(other, path + [other], on_path)
                on_path.discard(other)
        done.add(unit)

    done = set()
    for unit in sorted(edges):
        if unit not in done:
            walk(unit, [unit], {unit})
    return found


def problems(root):
    found = []
    sources = source_files(root)
    present = [" -> ".join(circle) for circle in circles(root, sources)]
    for circle in present:
        if circle not in KNOWN_CIRCLES:
            found.append("include circle between units: " + circle)
    for circle in KNOWN_CIRCLES:
        if circle not in present:
            found.append("known include circle is gone; strike it from KNOWN_CIRCLES: " + circle)
    for source in sources:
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
        print(f"{len(found)} include(s) break the order " + " <- ".join(ORDER)
              + " or close a circle", file=sys.stderr)
        return 1
    print("includes follow the order " + " <- ".join(ORDER) + ", with no circle between units")
    return 0


if __name__ == "__main__":
    sys.exit(main())
