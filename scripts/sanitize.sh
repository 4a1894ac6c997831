#!/usr/bin/env bash
# Sanitizer run: builds the C++ tests, the extension modules and the daemon
# with AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize,
# then runs the C++ tests (CTest) and the Python tests against that build.
# Any report of either sanitizer fails the run.
#
#   scripts/sanitize.sh            build, C++ tests, Python tests
#   scripts/sanitize.sh -k face    extra arguments go to pytest
#
# Environment: JOBS (parallel compile jobs, default 3), SKIP_PYTEST=1 to run
# the C++ tests only, SKIP_CTEST=1 to run the Python tests only.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
dir="build/sanitize"
jobs="${JOBS:-3}"

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
echo "== configuring $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" -DCMAKE_MODULE_LINKER_FLAGS="$san" \
  -DQUORVALE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
echo "== building"
cmake --build "$dir" -j"$jobs"

# Known reports in code that is not ours go in scripts/sanitize/*.supp.
supp="$ROOT/scripts/sanitize"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
status=0

if [ "${SKIP_CTEST:-0}" != 1 ]; then
  echo "== C++ tests (ASan + UBSan)"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
  LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" || status=1
fi

if [ "${SKIP_PYTEST:-0}" != 1 ]; then
  echo "== Python tests (ASan + UBSan)"
  # The interpreter is not instrumented: the sanitizer runtime is loaded
  # first, with the C++ runtime right behind it (so that it finds the C++
  # exception machinery of libraries that throw, ONNX Runtime's among them),
  # and leak checking stays off (the interpreter keeps much of its memory
  # until exit on purpose).
  asan_rt="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)"
  (
    # Command-line tools the tests run (not ours) start without the
    # sanitizer runtime: espeak-ng, for one, hangs under it.
    tools="$(mktemp -d)"
    trap 'rm -rf "$tools"' EXIT
    for tool in espeak-ng ffmpeg ffprobe; do
      real="$(command -v "$tool" || true)"
      [ -n "$real" ] && printf '#!/bin/sh\nunset LD_PRELOAD\nexec "%s" "$@"\n' "$real" >"$tools/$tool" &&
        chmod +x "$tools/$tool"
    done
    export PATH="$tools:$PATH"
    export LD_PRELOAD="$asan_rt${LD_PRELOAD:+:$LD_PRELOAD}"
    export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1"
    export QUORVALE_DAEMON_BUILD_DIR="$ROOT/$dir"
    export PYTHONPATH="$ROOT/src:$ROOT/$dir/python"
    export PYTHONMALLOC=malloc
    cd tests
    ../.venv/bin/python -m pytest -q -p no:cacheprovider python "$@"
  ) || status=1
fi

if [ $status -eq 0 ]; then echo "== sanitizer run clean"; else echo "== sanitizer run FAILED"; fi
exit $status
