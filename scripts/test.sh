#!/usr/bin/env bash
# Sets everything up, then runs every test: the GoogleTest binaries, the install check, the
# pytest suite and the GoogleTest binaries under the sanitizers (scripts/sanitize.sh). One build
# tree (build/wheel) serves the module and the test binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage_time.sh
stage "set-up (build/wheel)" bash scripts/setup.sh --with-tests

export PATH="$PWD/.venv/bin:$PATH"
# Every C++ file must already be formatted.
format() {
  git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' |
    xargs -0 clang-format --dry-run --Werror
}
stage "format" format

status=0
# The install check spends its time mostly creating environments and fetching (the compiler cache
# serves its compiles from build/wheel), so it runs beside the checks that follow; its output is
# printed after them.
mkdir -p build
stage "install check" bash scripts/check_install.sh >build/install-check.log 2>&1 &
install_check=$!
# Clang's lock checker over src/, syntax only, with build/wheel's flags (a printed line and no
# failure when no clang++ is installed).
stage "lock check" .venv/bin/python scripts/check_locks.py || status=1
# The layers' and the engine subsystems' include order.
stage "layers" .venv/bin/python scripts/check_layers.py || status=1
# Every statement of the engine lives with the owner of its tables.
stage "table owners" .venv/bin/python scripts/check_table_owners.py || status=1
stage "ctest (build/wheel)" ctest --test-dir build/wheel --output-on-failure -j"$(nproc)" || status=1
stage "pytest" .venv/bin/python -m pytest -q tests/python || status=1
wait "$install_check" || status=1
cat build/install-check.log
# The GoogleTest binaries again, in Debug: under ASan with UBSan, then under TSan.
stage "sanitizer trees" bash scripts/sanitize.sh || status=1
stage_total
exit $status
