#!/usr/bin/env bash
# Builds the receive-path fuzz target (clang-14, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs it for SECONDS (default
# 60) on a copy of the seed corpus; fails on any finding.
#
#   scripts/fuzz.sh          bounded run, as scripts/test.sh does
#   scripts/fuzz.sh 3600     a longer run
#
# A finding is written to build-fuzz/findings/. Keep it in
# tests/fuzz/regressions/ once fixed: the fuzz_regressions test replays it in
# every build.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
root=$(pwd)

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DIPC_FUZZ=ON -DIPC_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DIPC_BUILD_EXAMPLES=OFF \
  -DIPC_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_receive

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" build-fuzz/findings
cp tests/fuzz/corpus/* "$work/corpus/"
cp tests/fuzz/regressions/* "$work/corpus/" 2>/dev/null || true

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
status=0
build-fuzz/tests/fuzz/fuzz_receive -max_total_time="$seconds" -max_len=8192 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -dict=tests/fuzz/receive.dict \
  -artifact_prefix="$root/build-fuzz/findings/" "$work/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: finding, see build-fuzz/findings/" >&2
  exit "$status"
fi
echo "fuzz: no finding in ${seconds}s"
