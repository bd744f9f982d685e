#!/usr/bin/env bash
# Sets up a fresh machine: Debian packages, a virtual environment with the Python tools, the
# third-party sources, and the _tarneldb module built and installed into the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
for pkg in libgtest-dev libssl-dev ninja-build; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${need_apt[@]}"
fi

PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null 2>&1 || PY=python3
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q "scikit-build-core>=0.9" "cmake>=3.24" ninja pytest "clang-format==19.1.7"

.venv/bin/python scripts/fetch_deps.py

# Build and install the module into the virtual environment (incremental: build/wheel is kept).
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  .venv/bin/python -m pip install -q --no-build-isolation .
echo "setup: _tarneldb installed in .venv"
