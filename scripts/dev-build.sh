#!/usr/bin/env bash
# Development build: configures build/dev-<name>, whose python/ folder holds
# the built extension modules as an overlay of the package, then builds the
# given targets (all when none are given). Use the result with
#   PYTHONPATH=src:build/dev-<name>/python
#   scripts/dev-build.sh <name> [target ...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
name="${1:?usage: scripts/dev-build.sh <name> [target ...]}"; shift
dir="build/dev-$name"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORVALE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
args=()
for t in "$@"; do args+=(--target "$t"); done
cmake --build "$dir" -j"${JOBS:-3}" "${args[@]}"
