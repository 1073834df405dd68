#!/usr/bin/env bash
# Builds the demo and runs it: an echo service process reached by name
# through a ports file, messages from empty to several MiB checked byte for
# byte. Arguments go to the demo (--messages N, --max-message BYTES,
# --seconds S); set VOSKE_ROOT to use your own ports file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ipc_demo
exec build/examples/ipc_demo "$@"
