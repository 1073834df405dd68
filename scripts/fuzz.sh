#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS
# (default 20), all at once, one job each, on a copy of its seed corpus;
# fails on any finding. The TLS device's target (tls) feeds hostile bytes to
# its receive path through a memory-BIO peer.
#
#   scripts/fuzz.sh              bounded run, as scripts/test.sh does
#   scripts/fuzz.sh 600          the long run (ten minutes each)
#   IPC_FUZZ_KEEP=1 scripts/fuzz.sh 600
#                                also merges what the run found into the
#                                corpus kept in the tree
#   IPC_FUZZ_TARGETS="service_link" scripts/fuzz.sh 60   some targets only
#
# Targets: receive (the message layer; corpus tests/fuzz/corpus, findings in
# tests/fuzz/regressions), ports_file, program_options, service_link
# (corpus and kept findings in tests/fuzz/corpus_<name>), tls (the TLS
# device's receive path). A finding is
# written to build-fuzz/findings/<name>-*. Keep it in the target's corpus
# once fixed: the replay tests run every kept input in every build.
set -euo pipefail
seconds=${1:-20}
cd "$(dirname "$0")/.."
root=$(pwd)
targets=(${IPC_FUZZ_TARGETS:-receive ports_file program_options service_link tls})

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DIPC_FUZZ=ON -DIPC_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DIPC_BUILD_EXAMPLES=OFF \
  -DIPC_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  extra=(-max_len=4096)
  case $t in
    receive)
      kept=(tests/fuzz/corpus tests/fuzz/regressions)
      extra=(-max_len=8192 -dict=tests/fuzz/receive.dict) ;;
    program_options)
      kept=(tests/fuzz/corpus_$t)
      extra+=(-close_fd_mask=3) ;;  # the usage texts
    *)
      kept=(tests/fuzz/corpus_$t) ;;
  esac
  for d in "${kept[@]}"; do cp "$d"/* "$work/$t/" 2>/dev/null || true; done
  build-fuzz/tests/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 "${extra[@]}" -artifact_prefix="$root/build-fuzz/findings/$t-" "$work/$t" \
    >"build-fuzz/findings/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t: no finding in ${seconds}s ($(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/findings/$t.log" | grep -o '[0-9]*$') runs)"
  else
    status=1
    echo "fuzz: $t: finding, see build-fuzz/findings/$t-* and $t.log" >&2
    tail -40 "build-fuzz/findings/$t.log" >&2
  fi
done
if [ "$status" -eq 0 ] && [ "${IPC_FUZZ_KEEP:-0}" = 1 ]; then
  for t in "${targets[@]}"; do
    dest=tests/fuzz/corpus_$t
    [ "$t" = receive ] && dest=tests/fuzz/corpus
    build-fuzz/tests/fuzz/fuzz_$t -merge=1 "$dest" "$work/$t" >/dev/null 2>&1
    echo "fuzz: $t: $(ls "$dest" | wc -l) inputs kept in $dest"
  done
fi
exit "$status"
