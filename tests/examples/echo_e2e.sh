#!/usr/bin/env bash
# Runs the echo examples as two processes over loopback.
#
#   echo_e2e.sh SERVER CLIENT roundtrip BLOCK WINDOW   client against server with block
#                                                      size BLOCK, WINDOW messages ahead
#   echo_e2e.sh SERVER CLIENT oversized                a header announcing 0xFFFFFFFF
#                                                      bytes is refused; the server keeps
#                                                      serving others
#   echo_e2e.sh SERVER CLIENT service                  started as a service manager does
#                                                      (setsid, stdin /dev/null), it serves
#                                                      until SIGTERM, then closes its
#                                                      connections cleanly and exits 0
set -euo pipefail
server=$1 client=$2 mode=$3 block=${4:-12} window=${5:-4}

work=$(mktemp -d)
pid=
fail() {
  echo "echo_e2e: $*" >&2
  echo "--- server stdout" >&2; cat "$work/out" >&2 || true
  echo "--- server stderr" >&2; cat "$work/err" >&2 || true
  exit 1
}
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits at most 10 s for the server to end; answers its exit status.
wait_server() {
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "server did not stop"
  local rc=0
  wait "$pid" || rc=$?
  pid=
  return "$rc"
}

if [ "$mode" = service ]; then
  # Without --stdin-stop the end of its input means nothing to it.
  setsid "$server" --port 0 </dev/null >"$work/out" 2>"$work/err" &
  pid=$!
else
  # --stdin-stop: the server runs until its stdin, held open on descriptor
  # 3, is closed.
  mkfifo "$work/stdin"
  "$server" --port 0 --block "$block" --stdin-stop <"$work/stdin" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 3>"$work/stdin"
fi

port=
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "server ended before listening"
  sleep 0.05
done
[ -n "$port" ] || fail "server did not report its port"

case "$mode" in
roundtrip)
  "$client" --port "$port" --block "$block" --window "$window" --timeout 60 || fail "client reported a failure"
  exec 3>&-
  wait_server || fail "server exited with status $?"
  grep -qx "served 1 connections" "$work/out" || fail "server did not count the connection"
  ;;
oversized)
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  printf '\x58\x35\x54\x88\x00\x00\x00\x01\xff\xff\xff\xff' >&4
  # The server must close the connection cleanly, sending nothing back.
  reply=$(timeout 10 cat <&4 | od -An -c) || fail "no clean end of stream after the oversized header"
  [ -z "$reply" ] || fail "server answered the oversized header: $reply"
  exec 4<&-
  grep -q "message of 4294967295 bytes exceeds the maximum of 16777216; closing the connection" \
    "$work/err" || fail "no record of the refusal"
  "$client" --port "$port" --count 8 --timeout 60 || fail "server stopped serving after the refusal"
  kill -TERM "$pid"
  wait_server || fail "server exited with status $? after SIGTERM"
  grep -qx "served 2 connections" "$work/out" || fail "server did not count both connections"
  ;;
service)
  # A connection held open across the stop, with one exchange before it.
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  printf '\x58\x35\x54\x88\x00\x00\x00\x07\x00\x00\x00\x02hi' >&4
  echo=$(timeout 10 head -c 14 <&4 | od -An -tx1 | tr -d ' \n') || fail "no echo on the held connection"
  [ "$echo" = 5835548800000007000000026869 ] || fail "held connection: echo $echo"
  for _ in 1 2; do
    "$client" --port "$port" --count 8 --timeout 60 || fail "server stopped serving with stdin at its end"
  done
  kill -0 "$pid" 2>/dev/null || fail "server ended before SIGTERM"
  kill -TERM "$pid"
  # The held connection ends cleanly (end of stream, nothing more): cat
  # fails on a reset.
  rest=$(timeout 10 cat <&4 | od -An -c) || fail "held connection: no clean end after SIGTERM"
  [ -z "$rest" ] || fail "held connection: unexpected bytes $rest"
  exec 4<&-
  wait_server || fail "server exited with status $? after SIGTERM"
  grep -qx "served 3 connections" "$work/out" || fail "server did not count the three connections"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "echo_e2e: $mode passed"
