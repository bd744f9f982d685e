#!/usr/bin/env python3
"""Holds the includes of src/ to the layers' order.

The layers, from the ground up: base; json, query and schema; the engine; the binding. Inside the
engine, each subsystem folder sits on a floor: api (plain request and reply types), runtime, audit
(the audit log), graph and operational, text and vector, admin (work across subsystems), and the
engine's own files at the top. A file may include headers of its own folder and of lower floors
only; folders on one floor do not include each other. The binding includes the engine's face
(engine/engine.h) and the api folder's types, nothing else of the engine.

INCLUDES_TO_GO lists the includes that still break this, each as "file -> included file"; the
check fails on any other break, and on an entry that no longer breaks it (so the list only
shrinks). Exit status 1 on a failure, with one line per finding.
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

INCLUDES_TO_GO: set[str] = {
    "engine/admin/export.cpp -> engine/admin_service.h",
    "engine/admin/integrity.cpp -> engine/admin_service.h",
    "engine/admin/introspection.cpp -> engine/admin_service.h",
    "engine/admin/provenance.cpp -> engine/admin_service.h",
    "engine/admin/semantic.cpp -> engine/admin_service.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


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


def main() -> int:
    failures = []
    seen = set()
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        for inc in INCLUDE.findall(path.read_text()):
            why = breaks(rel, inc)
            if why is None:
                continue
            key = f"{rel} -> {inc}"
            seen.add(key)
            if key not in INCLUDES_TO_GO:
                failures.append(f"{key}: {why}")
    for key in sorted(INCLUDES_TO_GO - seen):
        failures.append(f"{key}: no longer breaks the order; remove it from INCLUDES_TO_GO")
    for line in failures:
        print(f"check_layers: {line}")
    if not failures:
        print(f"check_layers: every include of src/ keeps the layers' order "
              f"({len(INCLUDES_TO_GO)} still to go)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
