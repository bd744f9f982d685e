"""A short tour of tarneldb: open an engine, write a small graph with text, query it, search it."""
import json
import logging
import os
import tempfile

import _tarneldb as t

# Engine log events arrive as ordinary logging records (logger names like tarneldb_engine.writer).
logging.basicConfig(level=logging.WARNING, format="  log %(levelname)s %(name)s: %(message)s")

print(f"_tarneldb {t.__version__}: {', '.join(t.__all__)}")
print("tokenizer presets:", ", ".join(sorted(t.list_tokenizer_presets())))


def show(title, text):
    print(f"\n{title}\n  {text}")


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "memory.db")
    with t.EngineCore.open(path, "warn") as engine:
        def node(logical_id, title, status):
            return {"row_id": t.new_row_id(), "logical_id": logical_id, "kind": "Doc",
                    "properties": json.dumps({"title": title, "status": status}), "source_ref": "demo"}

        request = {
            "label": "demo-import",
            "nodes": [node("doc:budget", "Quarterly budget", "open"),
                      node("doc:roadmap", "Product roadmap", "open"),
                      node("doc:retro", "Team retrospective", "closed")],
            "edges": [{"row_id": t.new_row_id(), "logical_id": "edge:1", "source_logical_id": "doc:roadmap",
                       "target_logical_id": "doc:budget", "kind": "cites", "properties": "{}",
                       "source_ref": "demo"}],
            "chunks": [
                {"id": "chunk:1", "node_logical_id": "doc:budget", "text_content": "The quarterly budget grew by ten percent."},
                {"id": "chunk:2", "node_logical_id": "doc:roadmap", "text_content": "The roadmap depends on the budget review."},
                {"id": "chunk:3", "node_logical_id": "doc:retro", "text_content": "The team agreed to ship smaller changes."},
            ],
        }
        show("submit_write ->", engine.submit_write(json.dumps(request)))

        query = {"root_kind": "Doc", "steps": [
            {"type": "filter_logical_id_eq", "logical_id": "doc:roadmap"},
            {"type": "traverse", "direction": "out", "label": "cites", "max_depth": 1}]}
        rows = json.loads(engine.execute_ast(json.dumps(query)))
        show("execute_ast (doc:roadmap and what it cites) ->",
             [(n["logical_id"], json.loads(n["properties"])["title"]) for n in rows["nodes"]])
        plan = json.loads(engine.explain_ast(json.dumps(query)))
        show("explain_ast ->", " ".join(plan["sql"].split())[:150] + " ...")

        search = {"root_kind": "Doc", "strict_query": "budget", "mode": "text_search", "limit": 5}
        hits = json.loads(engine.execute_search(json.dumps(search)))
        show("execute_search 'budget' ->",
             [(h["node"]["logical_id"], h["snippet"]) for h in hits["hits"]])

        search["strict_query"] = "budget roadmap retrospective"
        hits = json.loads(engine.execute_search(json.dumps(search)))
        show("execute_search 'budget roadmap retrospective' (relaxed when the strict query finds nothing) ->",
             [(h["node"]["logical_id"], h["match_mode"]) for h in hits["hits"]])

        try:
            engine.submit_write(json.dumps({"label": "bad", "nodes": [node("", "untitled", "open")]}))
        except t.InvalidWriteError as e:
            show("a bad write is refused whole ->", f"InvalidWriteError: {e}")

        show("telemetry_snapshot ->", engine.telemetry_snapshot())
    print("\nengine closed; the lock file is released")
