#!/usr/bin/env bash
# Proves the two ways a user installs tarneldb, each into a fresh virtual environment and with
# pip's default build isolation, from a copy of the sources without third_party/ or a build tree
# (so the third-party files are fetched inside pip's isolated build environment, as for a user):
#   1. `pip install <source folder>`;
#   2. `pip wheel <source folder>`, and the wheel installed into another fresh environment.
# Each environment runs tests/install/smoke.py from outside the sources. With ccache (see
# scripts/compiler_cache.sh) the engine compiled by scripts/setup.sh serves both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null 2>&1 || PY=python3
source scripts/compiler_cache.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

work="$root/build/install-check"
rm -rf "$work"
mkdir -p "$work/src"
# The files git knows (tracked, or new and not ignored), as a user's clone would have them.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/src"

"$PY" -m venv "$work/from-source"
"$work/from-source/bin/python" -m pip install -q "$work/src"
(cd "$work" && "$work/from-source/bin/python" "$root/tests/install/smoke.py")

"$work/from-source/bin/python" -m pip wheel -q --no-deps -w "$work/dist" "$work/src"
"$PY" -m venv "$work/from-wheel"
"$work/from-wheel/bin/python" -m pip install -q "$work"/dist/tarneldb-*.whl
(cd "$work" && "$work/from-wheel/bin/python" "$root/tests/install/smoke.py")
rm -rf "$work"
echo "install check: pip install of the sources and of their wheel both work"
