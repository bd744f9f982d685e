#!/usr/bin/env bash
# Proves the two ways a user installs tarneldb, each into a fresh virtual environment and with
# pip's default build isolation, from a copy of the sources without third_party/ or a build tree
# (so the third-party files are fetched inside pip's isolated build environment, as for a user):
#   1. `pip install <source folder>`;
#   2. `pip wheel <source folder>`, and the wheel installed into another fresh environment.
# Each environment runs tests/install/smoke.py from outside the sources, and the copy must be
# left exactly as it was (pip builds in a temporary folder). With ccache (see
# scripts/compiler_cache.sh) the engine compiled by scripts/setup.sh serves both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null 2>&1 || PY=python3
source scripts/compiler_cache.sh
source scripts/stage_time.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

work="$root/build/install-check"
rm -rf "$work"
mkdir -p "$work/src"
# The files git knows (tracked, or new and not ignored), as a user's clone would have them.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/src"

# Every path of the copy, with each file's size, mode and time (a folder's time changes with the
# temporary folders below).
listing() {
  (cd "$work/src" && { find . -type d -printf '%p %y %m\n'
                       find . ! -type d -printf '%p %y %s %m %T@\n'; } | LC_ALL=C sort)
}
listing >"$work/before"

# pip builds in $TMPDIR/tmpXXXXXXXX/build. With TMPDIR at the copy's top, that tree lies two
# levels below the sources, as build/wheel lies below the checkout, so every compile command
# matches the set-up's relative to its own tree (third_party/ included: each tree names it
# through a folder or link of its own) and ccache serves it. pip removes the folder afterwards.
# Each runs where errors do not stop the script by themselves (as a stage), hence the "&&".
from_source() {
  "$PY" -m venv "$work/from-source" &&
    TMPDIR="$work/src" "$work/from-source/bin/python" -m pip install -q "$work/src" &&
    (cd "$work" && "$work/from-source/bin/python" "$root/tests/install/smoke.py")
}
from_wheel() {
  TMPDIR="$work/src" "$work/from-source/bin/python" -m pip wheel -q --no-deps -w "$work/dist" \
    "$work/src" &&
    "$PY" -m venv "$work/from-wheel" &&
    "$work/from-wheel/bin/python" -m pip install -q "$work"/dist/tarneldb-*.whl &&
    (cd "$work" && "$work/from-wheel/bin/python" "$root/tests/install/smoke.py")
}
stage "install check: pip install" from_source
stage "install check: pip wheel" from_wheel

listing >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/changed"; then
  echo "install check: building changed the sources it was given:" >&2
  cat "$work/changed" >&2
  exit 1
fi
rm -rf "$work"
echo "install check: pip install of the sources and of their wheel both work and leave the sources as they were"
