#!/usr/bin/env bash
# Builds the demo and the other examples and runs the demo: an echo service
# process reached by name through a ports file, messages from empty to
# several MiB checked byte for byte. `-j N` (or JOBS=N) sets the build's
# parallel jobs (default: every core); the other arguments go to the demo
# (--messages N, --max-message BYTES, --seconds S); set VOSKE_ROOT to use
# your own ports file. The examples end up in build-demo/examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-}"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) [ $# -ge 2 ] || { echo "demo.sh: -j needs a number" >&2; exit 2; }; jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
jobs="${jobs:-$(nproc)}"
case "$jobs" in
  ''|*[!0-9]*|0) echo "demo.sh: the number of jobs must be a positive number, not \"$jobs\"" >&2; exit 2 ;;
esac
scripts/setup-deps.sh demo
# A build of its own without the tests, so that GoogleTest is not needed.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DIPC_BUILD_EXAMPLES=ON -DIPC_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$jobs"
exec build-demo/examples/ipc_demo ${args[@]+"${args[@]}"}
