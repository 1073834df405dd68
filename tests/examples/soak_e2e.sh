#!/usr/bin/env bash
# service_echo_client --soak against service_echo_server, as a user runs it:
# a clean run ends in a counts line with nothing lost, duplicated, reordered
# or corrupted and exit status 0; bad values of the new options exit 2.
#   soak_e2e.sh SERVER CLIENT
set -euo pipefail
server=$1 client=$2
out=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
"$server" --port 0 >"$out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  port=$(grep -o 'port [0-9]*' "$out" | grep -o '[0-9]*' || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "no port from the server"; exit 1; }

last=$("$client" --port "$port" --soak 2 --reconnect --rate 2000 --user-timeout 2000 --keepalive 5,1,3 | tail -1)
echo "$last"
[[ $last =~ ^sent=([0-9]+)\ echoed=([0-9]+)\ lost=0\ duplicated=0\ reordered=0\ corrupted=0\ reconnects=0$ ]] ||
  { echo "unexpected counts line"; exit 1; }
[ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && [ "${BASH_REMATCH[1]}" -gt 0 ] || { echo "echoes missing"; exit 1; }

for bad in "--keepalive 5,1" "--keepalive 0,1,1" "--keepalive 1,2,3x" "--user-timeout 0" "--rate -1"; do
  status=0
  # shellcheck disable=SC2086
  "$client" --port "$port" --soak 1 $bad >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || { echo "$bad: exit $status, not 2"; exit 1; }
done

# Nobody listening: no connection was ever made, which is a failure.
kill "$pid"; wait "$pid" 2>/dev/null || true
status=0
"$client" --port "$port" --soak 1 >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || { echo "no server: exit $status, not 1"; exit 1; }
echo "soak e2e passed"
