#!/usr/bin/env bash
# The service echo examples over TLS, as two processes over loopback, with a
# CA and certificates made for the run by the openssl command (nothing kept).
#
#   tls_tools_e2e.sh SERVER CLIENT
set -euo pipefail
server=$1 client=$2

work=$(mktemp -d)
pid=
fail() {
  echo "tls_tools_e2e: $*" >&2
  echo "--- server stdout" >&2; cat "$work/out" >&2 || true
  echo "--- server stderr" >&2; cat "$work/err" >&2 || true
  exit 1
}
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
umask 077
quiet() { "$@" >/dev/null 2>&1 || fail "failed: $*"; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=tools test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign"
for who in server client; do
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$who.key" -out "$who.csr" \
    -subj "/CN=$who"
done
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
printf 'subjectAltName=DNS:client.test\n' >client.ext
for who in server client; do
  quiet openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$who.ext" -out "$who.pem"
done

# Starts the server with its arguments; sets $port.
start_server() {
  # Made here: the background job's own redirection may come after the first look.
  : >out
  : >err
  "$server" --port 0 "$@" >out 2>err &
  pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' out)
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "server exited"
    sleep 0.05
  done
  fail "server did not listen"
}
stop_server() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}
# Runs the client; expects exit status $1 and output containing $2.
expect_client() {
  local want=$1 text=$2 rc=0 got
  shift 2
  got=$("$client" --port "$port" --count 20 --max-size 70000 "$@" 2>&1) || rc=$?
  [ "$rc" -eq "$want" ] || fail "client $* exited $rc, not $want: $got"
  case "$got" in *"$text"*) ;; *) fail "client $*: no \"$text\" in: $got" ;; esac
}

# A verified exchange, by address and by name.
start_server --tls-cert server.pem --tls-key server.key
expect_client 0 "all echoes intact" --tls-ca ca.pem
expect_client 0 "all echoes intact" --tls-ca ca.pem --tls-name localhost
# The wrong name, and a CA that does not sign the server: refused with the reason.
expect_client 1 "hostname mismatch" --tls-ca ca.pem --tls-name other.test
expect_client 1 "IPC_ERR_TLS_VERIFY" --tls-ca client.pem
stop_server

# Client certificates required: refused without one, served with one.
start_server --tls-cert server.pem --tls-key server.key --tls-ca ca.pem
expect_client 1 "certificate required" --tls-ca ca.pem
expect_client 0 "all echoes intact" --tls-ca ca.pem --tls-cert client.pem --tls-key client.key
stop_server

# A key file others may read is refused before anything listens.
chmod 644 server.key
rc=0
"$server" --port 0 --tls-cert server.pem --tls-key server.key >out 2>err || rc=$?
[ "$rc" -ne 0 ] || fail "a key readable by others was accepted"
grep -q "IPC_ERR_TLS_CONFIG" err || fail "no IPC_ERR_TLS_CONFIG for the key"
echo "tls_tools_e2e: passed"
