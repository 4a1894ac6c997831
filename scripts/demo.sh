#!/usr/bin/env bash
# The main job: set the machine up, build and install the package, then run
# the talking-avatar demo. The MP4 lands in build/demo/quorvale_demo.mp4.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
echo "== building and installing quorvale"
.venv/bin/python -m pip install -q --no-build-isolation . -Cbuild-dir=build/release
echo "== running the demo"
# Run outside the source tree so that the installed package is imported.
(cd "${TMPDIR:-/tmp}" && "$ROOT/.venv/bin/python" -m quorvale.demo --out-dir "$ROOT/build/demo" "$@")
