#!/usr/bin/env bash
# Installs the Debian packages a command needs, when any is missing. Runs
# apt-get as root, or through sudo otherwise.
#
#   scripts/setup-deps.sh demo   the build of the libraries and the demo
#   scripts/setup-deps.sh test   that, and what the tests, the sanitizer and
#                                valgrind runs and the fuzz run use, with the
#                                Python binding and pytest (default)
#   scripts/setup-deps.sh bench  the demo's, and the benchmark's ZeroMQ peer,
#                                chart and profiler (bench/run, bench/profile),
#                                and the Python binding with ZeroMQ's
#                                (bench/python/throughput.py)
#
# IPC_SETUP_EXTRA adds packages to either profile.
set -euo pipefail

profile=${1:-test}
demo_packages=(cmake make g++ pkg-config libace-dev libc-ares-dev libssl-dev)
case "$profile" in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" python3 libgtest-dev clang-14 libclang-rt-14-dev valgrind openssl
    fiu-utils libfiu-dev gcovr nftables iproute2 vde2 python3-dev python3-pybind11 pybind11-dev python3-pytest) ;;
  bench) packages=("${demo_packages[@]}" libzmq3-dev gnuplot-nox linux-perf python3-dev python3-pybind11 pybind11-dev
    python3-zmq) ;;
  *)
    echo "setup: unknown profile '$profile' (demo, test or bench)" >&2
    exit 2
    ;;
esac
if [ "${IPC_SETUP_EXTRA:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${IPC_SETUP_EXTRA})
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
