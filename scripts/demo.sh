#!/usr/bin/env bash
# Sets everything up, then runs the demo on a small run folder it makes (output: demo_output/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
venv=${QUOREL_VENV:-$PWD/.venv}
exec "$venv/bin/python" tools/demo.py
