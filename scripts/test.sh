#!/usr/bin/env bash
# Set up the machine, build and install the package with its C++ tests, then
# run every test: the C++ unit tests through CTest, the Python tests, both
# in parallel (QUORVALE_TEST_WORKERS Python test processes, one per core by
# default), and the planted-fault check of the bridge (each known fault
# planted in a copy of the bridge must be caught by the random interleavings,
# and the unchanged copy must pass them). Arguments go to pytest, and then
# only the Python tests they select run after CTest. Skipped tests are listed
# with their reasons. Any part failing fails the run.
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
  # CTest lists the tests it skipped, not why: a GoogleTest skip gives its
  # reason in the test's output.
  .venv/bin/python - build/test/Testing/Temporary/LastTest.log <<'EOF' || true
import re, sys
try:
    log = open(sys.argv[1], encoding="utf-8", errors="replace").read()
except OSError:
    sys.exit(0)
# "<file>:<line>: Skipped", the reason's lines, then "[  SKIPPED ] Suite.Test (n ms)".
skips = re.findall(r"^\S+:\d+: Skipped\n(.*?)^\[  SKIPPED \] (\S+) \(", log, re.M | re.S)
for name, reason in dict((name, reason) for reason, name in skips).items():
    print("SKIPPED (C++) %s: %s" % (name, " ".join(reason.split())))
EOF
fi
# The planted-fault check of the bridge runs beside the Python tests, with
# the whole run only (no pytest arguments): both mostly wait on daemons and
# timers (together about three of eight cores busy), so side by side they
# take about as long as the Python tests alone. Its report follows theirs.
faults_pid=""
faults_log=build/test/bridge_faults.log
# A run that is interrupted or ends early stops the check too (it ends its
# fault runs and their daemons on SIGTERM).
stop_faults() {
  if [ -n "$faults_pid" ]; then
    kill -TERM "$faults_pid" 2>/dev/null || true
    wait "$faults_pid" 2>/dev/null || true
    faults_pid=""
  fi
}
trap stop_faults EXIT
trap 'stop_faults; exit 130' INT
trap 'stop_faults; exit 143' TERM
if [ $# -eq 0 ]; then
  .venv/bin/python tests/python/bridge_faults.py >"$faults_log" 2>&1 &
  faults_pid=$!
fi
echo "== Python tests"
workers="${QUORVALE_TEST_WORKERS:-$(nproc)}"
# Run from the tests folder so the installed package, not src/, is imported.
# Tests marked with an xdist_group run one after another on one worker.
(cd tests && ../.venv/bin/python -m pytest -q -p no:cacheprovider -rfEs -n "$workers" --dist loadgroup \
  python "$@") || status=1
if [ -n "$faults_pid" ]; then
  echo "== planted faults in the bridge"
  wait "$faults_pid" || status=1
  faults_pid=""
  cat "$faults_log"
fi
exit $status
