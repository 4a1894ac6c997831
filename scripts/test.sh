#!/usr/bin/env bash
# Set up the machine, build and install the package with its C++ tests, then
# run every test: the C++ unit tests through CTest and the Python tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
echo "== building and installing quorvale"
.venv/bin/python -m pip install -q --no-build-isolation . \
  -Cbuild-dir=build/test \
  -Ccmake.define.QUORVALE_BUILD_TESTS=ON \
  -Cbuild.verbose=false
echo "== C++ tests"
status=0
if [ -f build/test/CTestTestfile.cmake ]; then
  ctest --test-dir build/test --output-on-failure -j"$(nproc)" || status=1
fi
echo "== Python tests"
# Run from the tests folder so the installed package, not src/, is imported.
(cd tests && ../.venv/bin/python -m pytest -q -p no:cacheprovider python "$@") || status=1
exit $status
