"""Run by scripts/check_install.sh in a fresh environment where tarneldb was just installed: the
installed files are where editors, type checkers and the module look for them, and the module
works, vector search included (which loads sqlite-vec from the module's own folder)."""

import json
import os
import sys
import tempfile

import _tarneldb

site = os.path.dirname(_tarneldb.__file__)
expected = ["_tarneldb.libs/vec0.so", "_tarneldb.pyi", "_tarneldb-stubs/__init__.pyi", "_tarneldb-stubs/py.typed"]
missing = [p for p in expected if not os.path.isfile(os.path.join(site, p))]
assert not missing, f"not installed: {missing}"
assert not os.path.exists(os.path.join(site, "vec0.so")), "vec0.so lies loose in site-packages"
assert site.startswith(sys.prefix), f"module imported from {site}, not from the environment"

with tempfile.TemporaryDirectory() as folder:
    with _tarneldb.EngineCore.open(os.path.join(folder, "smoke.db"), "warn", vector_dimension=2) as engine:
        engine.submit_write(json.dumps({
            "label": "smoke",
            "nodes": [{"row_id": "r1", "logical_id": "n1", "kind": "Doc", "properties": "{}", "source_ref": "s"}],
            "chunks": [{"id": "c1", "node_logical_id": "n1", "text_content": "installed and working"}],
            "vec_inserts": [{"chunk_id": "c1", "embedding": [1.0, 0.0]}],
        }))
        text = json.loads(engine.execute_search(json.dumps(
            {"root_kind": "Doc", "strict_query": "installed", "mode": "text_search", "limit": 5})))
        vector = json.loads(engine.execute_ast(json.dumps(
            {"root_kind": "Doc", "steps": [{"type": "vector_search", "query": "[1.0, 0.0]", "limit": 5}]})))
assert [h["node"]["logical_id"] for h in text["hits"]] == ["n1"], text
assert [n["logical_id"] for n in vector["nodes"]] == ["n1"] and not vector["was_degraded"], vector
print(f"smoke: {sys.prefix} ok")
