#!/usr/bin/env python3
"""Holds the includes of src/ to the layers' order.

The layers, from the ground up: base; json, query and schema; the engine; the binding. Inside the
engine, each subsystem folder sits on a floor: api (plain request and reply types), runtime, audit
(the audit log), graph and operational, text and vector, admin (work across subsystems), and the
engine's own files at the top. A file may include headers of its own folder and of lower floors
only; folders on one floor do not include each other. The binding includes the engine's face
(engine/engine.h) and the api folder's types, nothing else of the engine.

Each engine folder but api has a face, engine/<folder>/<folder>.h, that declares or includes what
other folders may call; the headers beside it are the folder's own. Code outside a folder includes
its face only: the engine's files in src/, the tests and the benchmarks alike, except that a test
under tests/cpp/engine/<folder>/ may include the inner headers of the folder it tests. Every api
header is public.

INCLUDES_TO_GO lists the includes that still break the layers' order, INNER_INCLUDES_TO_GO those
that still reach past a face, each as "file -> included file"; the check fails on any other break,
and on an entry that no longer breaks it (so the lists only shrink). Exit status 1 on a failure,
with one line per finding.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

LAYERS = {"base": 0, "json": 1, "query": 1, "schema": 1, "engine": 2, "binding": 3}
ENGINE_FLOORS = {
    "api": 0,
    "runtime": 1,
    "audit": 2,
    "graph": 3,
    "operational": 3,
    "text": 4,
    "vector": 4,
    "admin": 5,
    "": 6,  # src/engine/*.{h,cpp}
}
BINDING_MAY_INCLUDE = re.compile(r"^engine/(engine\.h|api/[^/]+\.h)$")

INCLUDES_TO_GO: set[str] = set()

INNER_INCLUDES_TO_GO: set[str] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The folders whose files other folders reach through a face.
FACED = {folder for folder in ENGINE_FLOORS if folder not in ("", "api")}


def engine_floor(path: str):
    rest = path[len("engine/"):]
    folder = rest.split("/")[0] if "/" in rest else ""
    return folder, ENGINE_FLOORS.get(folder)


def breaks(src: str, inc: str) -> str | None:
    src_layer, inc_layer = src.split("/")[0], inc.split("/")[0]
    if inc_layer not in LAYERS or src_layer not in LAYERS:
        return None
    if LAYERS[inc_layer] > LAYERS[src_layer]:
        return "a lower layer includes a higher one"
    if src_layer == "binding" and inc_layer == "engine" and not BINDING_MAY_INCLUDE.match(inc):
        return "the binding includes an engine header other than the face and api types"
    if src_layer == "engine" and inc_layer == "engine":
        (sf, sfl), (inf, infl) = engine_floor(src), engine_floor(inc)
        if sfl is None:
            return f"folder engine/{sf} has no floor"
        if infl is None:
            return f"folder engine/{inf} has no floor"
        if sf != inf and infl >= sfl:
            return "an engine folder includes one on its own floor or above"
    return None


def own_folder(rel: str):
    """The engine folder whose inner headers a file (path from the repository's root) may include."""
    parts = rel.split("/")
    if parts[:2] == ["src", "engine"]:
        return parts[2] if len(parts) > 3 else ""
    if parts[:3] == ["tests", "cpp", "engine"] and len(parts) > 4:
        return parts[3]
    return None


def reaches_past_face(rel: str, inc: str) -> str | None:
    parts = inc.split("/")
    if len(parts) != 3 or parts[0] != "engine" or parts[1] not in FACED:
        return None
    folder = parts[1]
    if parts[2] == f"{folder}.h" or own_folder(rel) == folder:
        return None
    return f"includes an inner header of engine/{folder}, not its face engine/{folder}/{folder}.h"


def sources():
    for top in ("src", "tests/cpp", "bench"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path.relative_to(ROOT).as_posix(), path.read_text()


def main() -> int:
    failures = []
    seen, seen_inner = set(), set()
    for rel, text in sources():
        for inc in INCLUDE.findall(text):
            key = f"{rel} -> {inc}"
            why = reaches_past_face(rel, inc)
            if why is not None:
                seen_inner.add(key)
                if key not in INNER_INCLUDES_TO_GO:
                    failures.append(f"{key}: {why}")
            if not rel.startswith("src/"):
                continue
            key = f"{rel[len('src/'):]} -> {inc}"
            why = breaks(rel[len("src/"):], inc)
            if why is None:
                continue
            seen.add(key)
            if key not in INCLUDES_TO_GO:
                failures.append(f"{key}: {why}")
    for key in sorted(INCLUDES_TO_GO - seen):
        failures.append(f"{key}: no longer breaks the order; remove it from INCLUDES_TO_GO")
    for key in sorted(INNER_INCLUDES_TO_GO - seen_inner):
        failures.append(f"{key}: no longer reaches past a face; remove it from INNER_INCLUDES_TO_GO")
    for line in failures:
        print(f"check_layers: {line}")
    if not failures:
        print(f"check_layers: every include of src/ keeps the layers' order "
              f"({len(INCLUDES_TO_GO)} still to go), and every include of another engine folder "
              f"goes through its face ({len(INNER_INCLUDES_TO_GO)} still to go)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
