#!/usr/bin/env bash
# Builds the receive-path fuzz target (clang-14, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs it for SECONDS (default
# 60) on a copy of the seed corpus, then the TLS device's target (fuzz_tls)
# for half as long on a copy of tests/fuzz/tls_corpus; fails on any finding.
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
cmake --build build-fuzz -j "$(nproc)" --target fuzz_receive fuzz_tls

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

# The TLS device's receive path. A finding goes to tests/fuzz/tls_corpus once
# fixed: fuzz_tls_regressions replays it in every build.
tls_seconds=$(( seconds / 2 > 5 ? seconds / 2 : 5 ))
mkdir -p "$work/tls_corpus"
cp tests/fuzz/tls_corpus/* "$work/tls_corpus/"
build-fuzz/tests/fuzz/fuzz_tls -max_total_time="$tls_seconds" -max_len=4096 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$root/build-fuzz/findings/tls-" "$work/tls_corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: TLS finding, see build-fuzz/findings/" >&2
  exit "$status"
fi
echo "fuzz: no TLS finding in ${tls_seconds}s"
