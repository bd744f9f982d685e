#!/usr/bin/env python3
"""Holds the engine's SQL to its tables' owners.

Each table of the file belongs to one engine subsystem (OWNERS), or to the schema layer (its
migration record). A statement lives with the owner of its tables; one that reads the tables of
several owners lives with the highest of them, on the floors of scripts/check_layers.py (graph's
nodes joined with text's property rows live in text). So a statement in a folder that owns none
of its highest tables is a stray: a lower folder reaching up, a folder beside the owner, a higher
folder reading a lower one's table alone, and admin and the engine's top files, which own no
table and call the subsystems' faces. The schema layer's tables are read through its functions.
Every table the schema layer creates must have an owner here.

How a statement is found: the string literals of src/engine/**, C++ comments left out. Literals
that C++ joins (adjacent, or with an expression between them joined by `+`, such as a quoted
table name) form one statement; so do the literals a function appends to one variable with `+=`
after it was assigned. The words after FROM, JOIN, INTO, UPDATE and TABLE name its tables; a
per-kind table counts as its owner's when its literal prefix is visible (fts_props_..., vec_...)
or when the schema layer's namer of such a table builds the name in the statement. A statement
on projection_profiles or projection_table_registry is on the rows of the one facet it names
('fts' text's, 'vec' vector's); naming neither or both, it may live with either.

Limits of the heuristic: a table name built at run time (`"FROM " + table`) is unknown and counts
as the folder's own; the branches of one statement built in pieces (an if that appends either of
two texts) count together; SQL built outside src/engine (the query compiler's statements, which
the engine runs as given) is not checked; words that name no table of OWNERS (a CTE, sqlite_master,
a table-valued function) are ignored. EXCEPTIONS lists the statements allowed to break the rule
anyway, each as "file: the statement's tables"; it fails on an entry that no longer matches (so
the list only shrinks). Exit status 1 on a failure, with one line per finding.
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_layers import ENGINE_FLOORS  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENGINE = ROOT / "src" / "engine"
SCHEMA = ROOT / "src" / "schema"

SCHEMA_LAYER = "schema layer"
OWNERS: dict[str, tuple[str, ...]] = {
    **{t: ("graph",) for t in ("nodes", "edges", "chunks", "runs", "steps", "actions",
                               "node_access_metadata")},
    **{t: ("text",) for t in ("fts_nodes", "fts_property_schemas", "fts_node_properties",
                              "fts_node_property_positions", "fts_property_rebuild_state",
                              "fts_property_rebuild_staging", "fts_row_keys",
                              "fts_leaf_separator_rewrite")},
    **{t: ("vector",) for t in ("vector_projection_work", "vector_embedding_profiles",
                                "vector_embedding_contracts", "vector_index_schemas",
                                "vector_profiles")},
    **{t: ("operational",) for t in ("operational_collections", "operational_current",
                                     "operational_filter_values", "operational_mutations",
                                     "operational_retention_runs",
                                     "operational_secondary_index_entries")},
    "provenance_events": ("audit",),
    # One row per kind and facet: the 'fts' rows are text's, the 'vec' rows vector's.
    "projection_profiles": ("text", "vector"),
    "projection_table_registry": ("text", "vector"),
    "tarnel_schema_migrations": (SCHEMA_LAYER,),
}
# The tables whose rows are split by facet, and the facets' owners: a statement that names one
# facet's literal ('fts' or 'vec') is on that facet's rows.
FACETED = {"projection_profiles", "projection_table_registry"}
FACETS = {"'fts'": "text", "'vec'": "vector"}
# The per-kind tables, by the prefix of their names.
PREFIX_OWNERS = {"fts_props_": ("text",), "vec_": ("vector",)}

EXCEPTIONS: set[str] = set()

OWNING_FOLDERS = {o for owners in OWNERS.values() for o in owners if o != SCHEMA_LAYER}

BEFORE_TABLE = r"\b(?:FROM|JOIN|INTO|UPDATE|TABLE)\s+(?:IF\s+(?:NOT\s+)?EXISTS\s+)?"
TABLE_WORD = re.compile(BEFORE_TABLE + r"\"?(?!IF\b)([A-Za-z_]\w*)", re.I)
# A table word followed by a piece an expression joins on: a name chosen at run time.
RUN_TIME_TABLE = re.compile(BEFORE_TABLE + "\x00", re.I)
CREATED = re.compile(r"CREATE\s+(?:VIRTUAL\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?(?!IF\b)(\w+)",
                     re.I)
# The schema layer's functions that name a kind's per-kind table, and the prefix of that name.
KIND_TABLE_NAMERS = {"fts_kind_table_name": "fts_props_", "vec_kind_table_name": "vec_"}
APPEND = re.compile(r"(?:^|[;{}])\s*(\w+)\s*\+=\s*$")
ASSIGN = re.compile(r"(?:^|[;{}])\s*(?:[\w:<>&*]+\s+)*(\w+)\s*=\s*$")
JOINING = re.compile(r"\s*\+[\w:.\->\s]*\+\s*")
RAW_OPEN = re.compile(r"(?<![\w])(?:u8|u|U|L)?R\"$")
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\"}


def tokens(text: str):
    """(kind, start, end, value) for each string literal and each run of other code."""
    i, n, code = 0, len(text), 0
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif text[i] == '"' and RAW_OPEN.search(text, 0, i + 1):
            # R"delimiter(...)delimiter": no escapes, ends at the first )delimiter".
            prefix = RAW_OPEN.search(text, 0, i + 1).start()
            opening = text.index("(", i)
            close = ")" + text[i + 1:opening] + '"'
            end = text.index(close, opening)
            if code < prefix:
                yield ("code", code, prefix, text[code:prefix])
            yield ("literal", i, end + len(close), text[opening + 1:end])
            code = i = end + len(close)
        elif text[i] == "'" and i > 0 and text[i - 1].isalnum():
            i += 1  # a digit separator
        elif text[i] in "\"'":
            quote, j, value = text[i], i + 1, []
            while text[j] != quote:
                if text[j] == "\\":
                    value.append(ESCAPES.get(text[j + 1], text[j:j + 2]))
                    j += 2
                else:
                    value.append(text[j])
                    j += 1
            if quote == '"':
                if code < i:
                    yield ("code", code, i, text[code:i])
                yield ("literal", i, j + 1, "".join(value))
                code = j + 1
            i = j + 1
        else:
            i += 1
    if code < n:
        yield ("code", code, n, text[code:n])


def without_parens(code: str) -> str:
    """The code with every balanced (...) group removed."""
    out, depth = [], 0
    for c in code:
        if c == "(":
            depth += 1
        elif c == ")" and depth:
            depth -= 1
        elif not depth:
            out.append(c)
    return "".join(out)


def joined_piece(code: str) -> str:
    """What stands for the expression `code` between two pieces of a statement: the prefix of a
    per-kind table's name when a namer of the schema layer builds it, else a NUL."""
    for namer, prefix in KIND_TABLE_NAMERS.items():
        if namer in code:
            return prefix + "kind"
    return "\x00"


def statements(text: str):
    """(line, SQL text) for each statement the literals of a C++ file make. A piece that an
    expression joins on is marked with a NUL, so no table word reads across it."""
    groups = []  # [line, text]
    by_var: dict[str, list] = {}
    last_code, previous_literal = "", False
    for kind, start, _, value in tokens(text):
        if kind == "code":
            last_code = value
            if re.search(r"\n}", value):  # a function ends: its variables go
                by_var.clear()
            continue
        line = text.count("\n", 0, start) + 1
        between = without_parens(last_code)
        if previous_literal and not between.strip():
            groups[-1][1] += value
        elif previous_literal and JOINING.fullmatch(between):
            groups[-1][1] += joined_piece(last_code) + value
        else:
            before = without_parens(text[max(0, start - 200):start])
            appended, assigned = APPEND.search(before), ASSIGN.search(before)
            if appended and appended.group(1) in by_var:
                group = by_var[appended.group(1)]
                group[1] += "\x00" + value
                groups.append(group)  # later pieces of this expression join it
            else:
                group = [line, value]
                groups.append(group)
                if assigned:
                    by_var[assigned.group(1)] = group
        previous_literal, last_code = True, ""
    seen = set()
    for group in groups:
        if id(group) not in seen:
            seen.add(id(group))
            yield group[0], group[1]


def owners_of(table: str, sql: str = ""):
    if table in FACETED and sql:
        facets = {owner for facet, owner in FACETS.items() if facet in sql}
        if len(facets) == 1:
            return tuple(facets)
    if table in OWNERS:
        return OWNERS[table]
    for prefix, owners in PREFIX_OWNERS.items():
        if table.startswith(prefix):
            return owners
    return None


def floor(owner: str) -> int:
    return ENGINE_FLOORS[owner] if owner != SCHEMA_LAYER else -1


def stray(folder: str, sql: str, tables: set[str], run_time_table: bool) -> str | None:
    owned = {t: owners_of(t, re.sub(r"\s+", "", sql)) for t in tables}
    owned = {t: o for t, o in owned.items() if o is not None}
    if run_time_table and folder in OWNING_FOLDERS:
        owned["a table named at run time"] = (folder,)
    if not owned:
        return None
    schema_tables = sorted(t for t, o in owned.items() if SCHEMA_LAYER in o)
    if schema_tables:
        return f"reads the schema layer's {', '.join(schema_tables)}; call the schema layer"
    top = max(floor(o) for owners in owned.values() for o in owners)
    highest = {t: o for t, o in owned.items() if max(floor(x) for x in o) == top}
    if all(folder in o for o in highest.values()):
        return None
    names = ", ".join(f"{t} ({'/'.join(o)})" for t, o in sorted(highest.items()))
    where = f"engine/{folder}" if folder else "the engine's top files"
    return f"a statement on {names} lives in {where}; move it to its owner's folder"


def schema_tables() -> set[str]:
    found = set()
    for path in SCHEMA.rglob("*.cpp"):
        for _, sql in statements(path.read_text()):
            found.update(CREATED.findall(sql))
    return found


def main() -> int:
    failures, seen = [], set()
    for table in sorted(schema_tables()):
        if owners_of(table) is None:
            failures.append(f"src/schema creates {table}, which OWNERS gives no owner")
    for path in sorted(ENGINE.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(ROOT).as_posix()
        parts = path.relative_to(ENGINE).parts
        folder = parts[0] if len(parts) > 1 else ""
        for line, sql in statements(path.read_text()):
            tables = set(TABLE_WORD.findall(sql))
            why = stray(folder, sql, tables, RUN_TIME_TABLE.search(sql) is not None)
            if why is None:
                continue
            key = f"{rel}: {', '.join(sorted(t for t in tables if owners_of(t)))}"
            seen.add(key)
            if key not in EXCEPTIONS:
                failures.append(f"{rel}:{line}: {why}")
    for key in sorted(EXCEPTIONS - seen):
        failures.append(f"{key}: no longer a stray; remove it from EXCEPTIONS")
    for line in failures:
        print(f"check_table_owners: {line}")
    if not failures:
        print(f"check_table_owners: every statement of src/engine lives with its tables' owner "
              f"({len(EXCEPTIONS)} exceptions)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
