#!/usr/bin/env python3
"""Fails when a source folder includes a folder below src/ that it may not.

Each folder lists the folders it may include (besides itself); the most specific entry
for a file's folder applies. The layers, from the ground up: support; the engine
(storage and kernels, no Python); autograd (the tape and gradient rules); binding (the
Python helpers, standing on support alone); tensor (the tensor record, and its Python
type in tensor/api); nn and optim; module (the extension's entry point).
"""

import pathlib
import re
import sys

ALLOWED = {
    "support": set(),
    "engine": {"support"},
    "autograd": {"engine", "support"},
    "binding": {"support"},
    "tensor/core": {"autograd", "engine", "support"},
    "tensor/api": {"tensor", "autograd", "engine", "binding", "support"},
    "nn": {"tensor", "autograd", "engine", "binding", "support"},
    "optim": {"engine", "binding", "support"},
    "module": {"nn", "optim", "tensor", "autograd", "engine", "binding", "support"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9/]+)/[^/"]+"', re.M)


def rule_for(relative):
    parts = relative.parts[:-1]
    for depth in range(len(parts), 0, -1):
        key = "/".join(parts[:depth])
        if key in ALLOWED:
            return key, ALLOWED[key]
    return None, None


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".inl", ".h"}:
            continue
        relative = path.relative_to(src)
        key, allowed = rule_for(relative)
        if key is None:
            found.append(f"{relative}: its folder has no entry in the layering table")
            continue
        for folder in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not any(folder == ok or folder.startswith(ok + "/") for ok in allowed | {key}):
                found.append(f"{relative}: includes {folder}/, which {key}/ may not (allowed: {sorted(allowed) or 'none'})")
    return found


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    found = violations(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
