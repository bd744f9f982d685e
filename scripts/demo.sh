#!/usr/bin/env bash
# Sets everything up (Debian packages, .venv, build) and runs a short demo of the module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python scripts/demo.py
