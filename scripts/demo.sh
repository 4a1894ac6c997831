#!/usr/bin/env bash
# Set up the machine, build and install the package, and run the demo.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
echo "== building and installing quorvale"
.venv/bin/python -m pip install -q --no-build-isolation . -Cbuild-dir=build/release
(cd "${TMPDIR:-/tmp}" && "$ROOT/.venv/bin/python" -m quorvale.demo "$@")
