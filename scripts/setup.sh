#!/usr/bin/env bash
# Sets up a fresh machine: Debian packages, a virtual environment with the Python tools, and the
# _tarneldb module built and installed into the environment.
#
#   bash scripts/setup.sh               the module only
#   bash scripts/setup.sh --with-tests  the same build tree also builds the GoogleTest binaries,
#                                       so the engine is compiled once for both, with the
#                                       flags of a user's build (the engine's asserts run in
#                                       the Debug trees of scripts/sanitize.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=OFF
case "${1:-}" in
  "") ;;
  --with-tests) with_tests=ON ;;
  *) echo "usage: scripts/setup.sh [--with-tests]" >&2; exit 2 ;;
esac

need_apt=()
# bindfs: a FUSE mount for the tests of a file system whose locks the kernel does not keep itself
# (skipped where the machine allows no mount).
for pkg in libgtest-dev libicu-dev libssl-dev ninja-build ccache bindfs; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
export DEBIAN_FRONTEND=noninteractive
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#need_apt[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${need_apt[@]}"
fi
# Clang runs the lock checker (scripts/check_locks.py) and, with its sanitizer runtimes, compiles
# the sanitizer trees' C++ (scripts/sanitize.sh); the module's build uses the default compiler.
# Where Debian does not offer this version, the checker's Clang pass is skipped and the sanitizer
# trees compile with GCC.
clang_pkgs=(clang-16)
[ "$with_tests" = ON ] && clang_pkgs+=(libclang-rt-16-dev)
need_clang=()
for pkg in "${clang_pkgs[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_clang+=("$pkg")
done
if [ ${#need_clang[@]} -gt 0 ]; then
  apt-cache show "${need_clang[@]}" >/dev/null 2>&1 || $SUDO apt-get update -q >/dev/null 2>&1 || true
  $SUDO apt-get install -y -q "${need_clang[@]}" >/dev/null 2>&1 ||
    echo "setup: ${need_clang[*]} could not be installed; the lock check skips its Clang pass" \
         "without clang-16, and the sanitizer trees compile with GCC"
fi

PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null 2>&1 || PY=python3
# Refuse a system other than Linux, or a processor without a sqlite-vec build, now, not after a
# long compile.
"$PY" scripts/fetch_deps.py --platform
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q "scikit-build-core>=0.9" "cmake>=3.24" ninja pytest "clang-format==19.1.7"

source scripts/compiler_cache.sh
if [ ! -f build/wheel/build.ninja ]; then
  echo "setup: compiling the engine and the module; the first build takes about 2 minutes on" \
       "8 cores and 5 on 2 with the tests (half that without); later builds only what changed"
fi
# The build tree build/wheel is kept, so later runs compile only what changed; it reads and
# fetches the third-party files in the checkout's third_party/.
source scripts/stage_time.sh
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  stage "set-up: build/wheel" .venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir=build/wheel -C cmake.define.TARNEL_THIRD_PARTY="$PWD/third_party" \
  -C cmake.define.TARNEL_BUILD_TESTS="$with_tests" .
echo "setup: _tarneldb installed in .venv"
