#!/usr/bin/env python3
"""Fails when a source file includes a layer above its own.

Every file under src/ belongs to the layer of its folder (LAYERS, highest
first, the order of docs/layout.md). A file may include files of
its own folder and of lower layers. An include of a higher layer, or of
another folder of the same layer, is an error unless EXCEPTIONS names it; each
error is printed as file:line with the include. An exception that no longer
matches any include is an error too, so the list stays true.
Usage: scripts/check_layers.py [SOURCE_ROOT]  (default: the src/ beside scripts/)
"""

import os
import pathlib
import re
import sys

# Highest first. Folders on one line are peers: neither includes the other.
LAYERS = [
    [""],  # src/module.cpp: the module's start-up
    ["nn"],
    ["nn/functional"],
    ["tensor/api"],
    ["python"],
    ["tensor/core"],
    ["autograd"],
    ["engine/cpu/storage"],
    ["engine/cpu/numeric/backward", "engine/cpu/boolean/ops"],
    ["engine/cpu/numeric/ops"],
    ["engine/cpu/numeric/core"],
    ["engine/cpu/strided"],
    ["tensor/storage"],
    ["base"],
]

# (including file, included file or folder): why that include runs upward.
EXCEPTIONS = {
    ("tensor/storage/storage.h", "engine/cpu/storage/cpu_storage.h"):
        "Storage, kept beside DType in tensor/storage, wraps one CpuStorage",
    ("engine/cpu/storage/from_numpy.cpp", "python"):
        "the NumPy import, the one engine file that reads Python objects",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(relative):
    return os.path.dirname(relative)  # "" for the files of src/ itself


def rank_of(folder):
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return None


def includes(root, path):
    """(line number, include as a path under root) for each quoted include."""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        target = match.group(1)
        beside = path.parent / target
        if not (root / target).exists() and beside.exists():
            target = os.path.relpath(os.path.normpath(beside), root)
        yield number, pathlib.PurePosixPath(target).as_posix()


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src"
    errors = []
    used = set()
    for path in sorted(p for p in root.rglob("*") if p.suffix in (".h", ".cpp")):
        source = path.relative_to(root).as_posix()
        rank = rank_of(folder_of(source))
        if rank is None:
            errors.append(f"{root.name}/{source}: its folder is in no layer of scripts/check_layers.py")
            continue
        for number, target in includes(root, path):
            target_folder = folder_of(target)
            target_rank = rank_of(target_folder)
            if target_folder == folder_of(source) or (target_rank is not None and target_rank > rank):
                continue
            exception = next((key for key in ((source, target), (source, target_folder)) if key in EXCEPTIONS), None)
            if exception:
                used.add(exception)
                continue
            kind = ("a folder in no layer" if target_rank is None else
                    "a higher layer" if target_rank < rank else "a peer folder of the same layer")
            errors.append(f'{root.name}/{source}:{number}: #include "{target}" reaches {kind} '
                          f"({target_folder or 'src'})")
    for source, target in sorted(set(EXCEPTIONS) - used):
        errors.append(f"scripts/check_layers.py: the exception {source} -> {target} matches no include; drop it")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"check_layers: {len(errors)} problem(s); the layer order is in docs/layout.md",
              file=sys.stderr)
        return 1
    print("check_layers: every include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
