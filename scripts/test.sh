#!/usr/bin/env bash
# Sets everything up, then runs every test: the GoogleTest binaries, the install check, the
# pytest suite and the GoogleTest binaries under the sanitizers (scripts/sanitize.sh). One build
# tree (build/wheel) serves the module and the test binaries. Each stage prints its wall and
# processor time.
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
mkdir -p build
# The sanitizer trees compile from here on, in the background and at a lower priority, while the
# checks and the tests below run: those mostly wait (on the disk, on processes they start, on
# moments they hold; the pytest suite keeps a third of one processor busy), and the compile takes
# the processor time they leave. Once those tests are done the compile goes on at the usual
# priority (where the user may raise it: as root), so that it does not give way to unrelated work
# on a shared machine. Each tree's tests run once it is built. build/<tree>.built receives the
# build's status, build/<tree>-build.log its output.
sanitizer_builds() {
  local tree rc
  renice -n 10 -p "$BASHPID" >/dev/null || true  # first, so that all it starts inherits it
  for tree in asan tsan; do
    rc=0
    bash scripts/sanitize.sh --build "$tree" >"build/$tree-build.log" 2>&1 || rc=$?
    echo "$rc" >"build/$tree.built"
  done
}
# Sets a process and every process under it back to the usual priority, where allowed.
usual_priority() {
  local parents=$1 all=$1
  while parents=$(pgrep -d, -P "$parents"); do all="$all,$parents"; done
  renice -n 0 -p ${all//,/ } >/dev/null 2>&1 || true
}
rm -f build/asan.built build/tsan.built
sanitizer_builds &
sanitizer_builder=$!
# The install check spends its time mostly creating environments and fetching (the compiler cache
# serves its compiles from build/wheel), so it runs beside the checks that follow; its output is
# printed after them.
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
usual_priority "$sanitizer_builder"
# The GoogleTest binaries again, in Debug: under ASan with UBSan, then under TSan.
sanitizer_tests() {
  local tree=$1
  while [ ! -e "build/$tree.built" ] && kill -0 "$sanitizer_builder" 2>/dev/null; do sleep 1; done
  cat "build/$tree-build.log"
  [ "$(cat "build/$tree.built" 2>/dev/null)" = 0 ] || return 1
  bash scripts/sanitize.sh --test "$tree"
}
stage "waiting for and testing build/asan" sanitizer_tests asan || status=1
stage "waiting for and testing build/tsan" sanitizer_tests tsan || status=1
wait "$sanitizer_builder" || status=1
stage_total
exit $status
