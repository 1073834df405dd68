#!/usr/bin/env bash
# Builds the demo and runs it: an echo service process reached by name
# through a ports file, messages from empty to several MiB checked byte for
# byte. Arguments go to the demo (--messages N, --max-message BYTES,
# --seconds S); set VOSKE_ROOT to use your own ports file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh demo
# A build of its own without the tests, so that GoogleTest is not needed.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DIPC_BUILD_EXAMPLES=ON -DIPC_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target ipc_demo
exec build-demo/examples/ipc_demo "$@"
