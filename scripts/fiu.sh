#!/usr/bin/env bash
# Runs the exchange and service tests with system calls failing now and then
# (libfiu's fiu-run), under valgrind's memcheck: the socket reads and writes
# with EAGAIN, EINTR or ECONNRESET, the eventfd's read and write with EINTR, accept with EINTR or ENOMEM, malloc with
# ENOMEM, and the poller's epoll_ctl (ENOMEM) and epoll_wait (EINTR) through
# the points of framework/engine/Vsk_PollerFaults.h (a build with IPC_FIU=ON, in
# build-fiu).
#
#   scripts/fiu.sh           every fault set on every program (a few minutes)
#   IPC_FIU_SETS="eintr epoll" scripts/fiu.sh     some sets only
#
# A run fails on a hang (300 s), a crash, a memory error or a definite leak.
# The faults change what the tests see, so a test's own assertion may fail
# (the tests' own blocking reads and writes see the faults too) and is only
# counted, with two exceptions: the fault series must pass under every set
# but malloc's (no message duplicated, reordered or corrupted, traffic after
# every fault, nothing left open), and with malloc failing a program may end
# on std::bad_alloc, which the library lets through by design.
# Reports are kept in build-fiu/fiu/.
set -euo pipefail
cd "$(dirname "$0")/.."
IPC_SETUP_EXTRA="${IPC_SETUP_EXTRA:-} fiu-utils libfiu-dev valgrind" scripts/setup-deps.sh test
cmake -S . -B build-fiu -DIPC_WERROR=ON -DIPC_FIU=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPC_BUILD_BENCH=OFF \
  >/dev/null
cmake --build build-fiu -j "$(nproc)"

# The socket calls. Plain read and write are left out: the library uses them
# only on the loop's eventfd, whose write answers EAGAIN only when the
# counter is full (the wait wakes anyway), so an injected one would stand for
# a wake-up that never was; EINTR there is retried (see eintr-wake).
io="posix/io/net/recv posix/io/net/send posix/io/net/recvmsg posix/io/net/sendmsg posix/io/rw/readv posix/io/rw/writev"
commands() {  # set -> fiu-run -c arguments
  local p out=()
  case $1 in
    eagain)     for p in $io; do out+=(-c "enable_random name=$p,probability=0.02,failinfo=11"); done ;;
    eintr)      for p in $io; do out+=(-c "enable_random name=$p,probability=0.02,failinfo=4"); done ;;
    eintr-wake) for p in posix/io/rw/read posix/io/rw/write; do
                  out+=(-c "enable_random name=$p,probability=0.05,failinfo=4"); done ;;
    econnreset) for p in $io; do out+=(-c "enable_random name=$p,probability=0.005,failinfo=104"); done ;;
    accept)     out=(-c "enable_random name=posix/io/net/accept,probability=0.3,failinfo=4") ;;
    accept-enomem) out=(-c "enable_random name=posix/io/net/accept,probability=0.3,failinfo=12") ;;
    malloc)     for p in libc/mm/malloc libc/mm/calloc libc/mm/realloc; do
                  out+=(-c "enable_random name=$p,probability=0.0002,failinfo=12"); done ;;
    epoll)      out=(-c "enable_random name=vsk/poller/epoll_ctl,probability=0.01"
                     -c "enable_random name=vsk/poller/epoll_wait,probability=0.05") ;;
  esac
  printf '%s\n' "${out[@]}"
}
sets=(${IPC_FIU_SETS:-eagain eintr eintr-wake econnreset accept accept-enomem malloc epoll})
programs=(test_message_exchange test_q_transmission test_queue_close test_inet_listener test_service_client
          test_service_close test_service_echo "test_fault_series --gtest_filter=*EveryKind*")

logs=build-fiu/fiu
rm -rf "$logs"
mkdir -p "$logs"
export IPC_TEST_SCALE=${IPC_TEST_SCALE:-0.05} IPC_UNDER_VALGRIND=1 IPC_FAULTS_PER_KIND=${IPC_FAULTS_PER_KIND:-1}
export IPC_FAULT_SERIES_NOISY=1

run_one() {
  local set=$1 cmd=$2 logs=$3
  local name; name=$(basename "${cmd%% *}")
  local log="$logs/$set.$name" status=0
  mapfile -t cs < <(commands "$set")
  # shellcheck disable=SC2086
  timeout 300 fiu-run -x "${cs[@]}" valgrind --quiet --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=30 \
    --suppressions=scripts/valgrind.supp --suppressions=scripts/fiu.supp --log-file="$log.valgrind" \
    build-fiu/tests/$cmd >"$log.out" 2>&1 || status=$?
  local verdict=ok
  case $status in
    0) ;;
    1) if [ "$name" = test_fault_series ] && [ "$set" != malloc ]; then verdict=FAIL; else verdict=counted; fi ;;
    124) verdict=FAIL ;;  # a hang
    134) if [ "$set" = malloc ] && grep -q "std::bad_alloc" "$log.out"; then verdict=bad_alloc; else verdict=FAIL; fi ;;
    # The failing malloc also reaches the shell that fiu-run starts the
    # program from; when that one gives up, the program never ran.
    2) if [ "$set" = malloc ] && grep -q "^sh: .*Out of space" "$log.out"; then verdict=not-run; else verdict=FAIL; fi ;;
    *) verdict=FAIL ;;
  esac
  printf '%-9s %-13s %-24s exit %3d %s\n' "$verdict" "$set" "$name" "$status" \
    "$(grep -o '[0-9]* FAILED TEST' "$log.out" | head -1)"
  [ "$verdict" != FAIL ]
}
export -f run_one commands
export io

status=0
for set in "${sets[@]}"; do
  for p in "${programs[@]}"; do printf '%s\t%s\n' "$set" "$p"; done
done | xargs -P "${FIU_JOBS:-$(nproc)}" -d '\n' -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r s p <<<"$1"; run_one "$s" "$p" "$2"' _ {} "$logs" \
  | sort -k2,2 -k3,3 | tee "$logs/summary" || status=$?
if grep -q '^FAIL' "$logs/summary"; then
  echo "fiu: failures above; reports in $logs/" >&2
  exit 1
fi
echo "fiu: $(grep -c '' "$logs/summary") runs: no hang, no crash, no memory error, no leak" \
  "($(grep -c '^counted' "$logs/summary") with test assertions changed by the faults," \
  "$(grep -c '^bad_alloc' "$logs/summary") ended on std::bad_alloc," \
  "$(grep -c '^not-run' "$logs/summary") not started: the shell before it ran out of memory)"
