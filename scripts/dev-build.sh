#!/usr/bin/env bash
# Development build: configures build/dev-<name> with the extension modules
# written straight into src/quorvale, then builds the given targets (all when
# none are given). Use with PYTHONPATH=src.
#   scripts/dev-build.sh <name> [target ...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
name="${1:?usage: scripts/dev-build.sh <name> [target ...]}"; shift
dir="build/dev-$name"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORVALE_DEV_INPLACE=ON -DQUORVALE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
args=()
for t in "$@"; do args+=(--target "$t"); done
cmake --build "$dir" -j"${JOBS:-3}" "${args[@]}"
