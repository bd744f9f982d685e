#!/usr/bin/env bash
# Sets everything up, then runs every test: the engine's GoogleTest binary and the pytest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
# Every C++ file must already be formatted.
git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' |
  xargs -0 clang-format --dry-run --Werror
jobs=$(nproc)
cmake -S . -B build/cpp -G Ninja -DTARNEL_BUILD_TESTS=ON -DTARNEL_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/cpp -j"$jobs"

status=0
(cd build/cpp && ctest --output-on-failure -j"$jobs") || status=1
.venv/bin/python -m pytest -q tests/python || status=1
exit $status
