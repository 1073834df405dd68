#!/usr/bin/env bash
# Checks the layer rules (an include pointing up a layer fails at once),
# then builds and runs every test: a normal build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then a ThreadSanitizer build running the
# tests of loops in several threads, then the normal build's tests under
# valgrind, then a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh test

echo "== layer rules"
python3 scripts/check_layers.py

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  local label=${IPC_SUITE_LABEL:-}
  cmake -S . -B "$dir" -DIPC_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Every test carries its layer's label (framework, engine, device, ipc,
  # reactor, service, examples, bench, consumer, fuzz, python); ctest sums the time
  # per label at the end.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 ${label:+-L "$label"}
}

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DIPC_SANITIZE=ON -DIPC_BUILD_BENCH=OFF
echo "== thread sanitizer build (tests of loops in several threads)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 IPC_SUITE_LABEL=threads \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DIPC_TSAN=ON -DIPC_BUILD_BENCH=OFF -DIPC_BUILD_EXAMPLES=OFF
if [ -x scripts/valgrind.sh ] && [ "${IPC_VALGRIND:-1}" != 0 ]; then
  # About a minute on two cores: every test program of the normal build,
  # the long ones scaled down. IPC_VALGRIND=0 leaves it out.
  echo "== memory check (valgrind)"
  scripts/valgrind.sh build
fi
if [ -x scripts/fuzz.sh ]; then
  echo "== bounded fuzz run"
  scripts/fuzz.sh "${IPC_FUZZ_SECONDS:-20}"
fi
echo "all test runs passed"
