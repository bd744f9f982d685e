#!/usr/bin/env bash
# Runs every Python benchmark with its default sizes, one after the other, and prints their tables.
# Extra arguments go to each benchmark's command line only through the per-benchmark variables
# below, since the benchmarks take different flags, e.g.
#   WRITE_ARGS="--nodes 10000" SEARCH_ARGS="--seed-vector-config" bash bench/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
if [ ! -x "$PY" ]; then
  echo "run_all: $PY not found; run 'bash scripts/setup.sh' first" >&2
  exit 1
fi
status=0
run() {
  echo "=== $1 ==="
  # One failing benchmark does not hide the others' figures; the exit status reports it.
  "$PY" "bench/$1" ${2:-} || { echo "run_all: $1 failed" >&2; status=1; }
  echo
}
run compile_bench.py "${COMPILE_ARGS:-}"
run write_bench.py "${WRITE_ARGS:-}"
run operational_write_bench.py "${OPERATIONAL_WRITE_ARGS:-}"
run read_bench.py "${READ_ARGS:-}"
run dense_graph_bench.py "${DENSE_GRAPH_ARGS:-}"
run search_bench.py "${SEARCH_ARGS:-}"
run vector_search_bench.py "${VECTOR_SEARCH_ARGS:-}"
run large_chunk_bench.py "${LARGE_CHUNK_ARGS:-}"
run search_text_bench.py "${SEARCH_TEXT_ARGS:-}"
run trigram_leaves_bench.py "${TRIGRAM_LEAVES_ARGS:-}"
run trigram_cost_bench.py "${TRIGRAM_COST_ARGS:-}"
run excise_bench.py "${EXCISE_ARGS:-}"
run fts_rebuild_bench.py "${FTS_REBUILD_ARGS:-}"
run rebuild_log_bench.py "${REBUILD_LOG_ARGS:-}"
run wal_bench.py "${WAL_ARGS:-}"
run scale_bench.py "${SCALE_ARGS:-}"
run kinds_bench.py "${KINDS_ARGS:-}"
run many_engines.py "${MANY_ENGINES_ARGS:-}"
run first_open_bench.py "${FIRST_OPEN_ARGS:-}"
run leaf_separator_upgrade_bench.py "${LEAF_SEPARATOR_UPGRADE_ARGS:-}"
run idle_bench.py "${IDLE_ARGS:-}"
exit $status
