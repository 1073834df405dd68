#!/usr/bin/env bash
# Runs every test program of the normal build (the gtest programs and the
# fuzz regression replay) under valgrind's memcheck; fails on any memory
# error, any definite leak, or any failing test. The long tests are scaled
# down through IPC_TEST_SCALE (default 0.02 here). IPC_UNDER_VALGRIND=1 tells
# the few tests that lower the descriptor limit or run /proc/self/exe to skip:
# valgrind keeps descriptors of its own and is itself that executable.
#
#   scripts/valgrind.sh [build-dir]   default build-dir: build (configured
#                                     and built when needed)
#   VALGRIND_JOBS=n                   programs run at once (default: cores)
#
# Each program's valgrind report is kept in <build-dir>/valgrind/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if ! command -v valgrind >/dev/null 2>&1; then
  IPC_SETUP_EXTRA="${IPC_SETUP_EXTRA:-} valgrind" scripts/setup-deps.sh
fi
cmake -S . -B "$dir" -DIPC_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

export IPC_TEST_SCALE=${IPC_TEST_SCALE:-0.02}
export IPC_UNDER_VALGRIND=1
logs="$dir/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

mapfile -t programs < <(find "$dir/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x | sort)
programs+=("$dir/tests/fuzz_replay tests/fuzz/regressions tests/fuzz/corpus")
programs+=("$dir/tests/fuzz_tls_replay tests/fuzz/corpus_tls")

run_one() {
  local cmd=$1 logs=$2
  local name
  name=$(basename "${cmd%% *}")
  local start=$SECONDS status=0
  # shellcheck disable=SC2086
  # nouserintercepts: a test program that replaces operator new (to count or
  # refuse allocations) keeps its own; the C library's malloc is still checked.
  valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --num-callers=30 --soname-synonyms=somalloc=nouserintercepts \
    --suppressions=scripts/valgrind.supp --log-file="$logs/$name.valgrind" \
    $cmd >"$logs/$name.out" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok    $name ($((SECONDS - start))s)"
  else
    echo "FAIL  $name (exit $status; see $logs/$name.valgrind and $logs/$name.out)"
    return 1
  fi
}
export -f run_one

start=$SECONDS
status=0
printf '%s\n' "${programs[@]}" |
  xargs -P "${VALGRIND_JOBS:-$(nproc)}" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs" || status=$?
echo "valgrind: ${#programs[@]} programs in $((SECONDS - start))s"
if [ "$status" -ne 0 ]; then
  echo "valgrind: failures above" >&2
  exit 1
fi
