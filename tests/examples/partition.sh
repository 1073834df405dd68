#!/usr/bin/env bash
# Two hosts and a real partition: network namespaces A and B made here over a
# veth pair, service_echo_server in B, service_echo_client --soak in A.
#  1. nftables drops every packet between them for 8 s: with the user
#     time-out at 2 s the client's connection ends unclean with
#     120000 + ETIMEDOUT (the time it took is printed); after the partition
#     heals it connects again and no message is duplicated, reordered or
#     corrupted (at most the 8 awaited at the break are lost).
#  2. 5% and then 20% of the packets dropped at random both ways while the
#     client sends for 6 s: every message arrives intact and in order, none
#     lost.
# Needs root (ip netns) and nft; otherwise prints "skipped" and the reason
# and exits 77.
#   partition.sh SERVER CLIENT
set -uo pipefail
server=$1 client=$2
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
command -v nft >/dev/null || skip "no nft command (nftables)"

a=ipcA$$ b=ipcB$$ work=$(mktemp -d) pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  ip netns del "$a" 2>/dev/null
  ip netns del "$b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$a" 2>"$work/err" || skip "cannot make a network namespace: $(cat "$work/err")"
ip netns add "$b" || skip "cannot make a second network namespace"
# Addresses of the benchmarking range, only inside these namespaces.
ip link add "v$a" netns "$a" type veth peer name "v$b" netns "$b" 2>"$work/err" ||
  skip "cannot make a veth pair: $(cat "$work/err")"
ip -n "$a" addr add 198.18.25.1/30 dev "v$a" && ip -n "$a" link set "v$a" up && ip -n "$a" link set lo up
ip -n "$b" addr add 198.18.25.2/30 dev "v$b" && ip -n "$b" link set "v$b" up && ip -n "$b" link set lo up
ip netns exec "$a" nft add table inet ipcfault 2>"$work/err" || skip "nftables refused: $(cat "$work/err")"
ip netns exec "$a" nft add chain inet ipcfault in '{ type filter hook input priority 0; }'
ip netns exec "$a" nft add chain inet ipcfault out '{ type filter hook output priority 0; }'
nftRules() {  # drop PERCENT (100: all) both ways, or "none"
  ip netns exec "$a" nft flush chain inet ipcfault in
  ip netns exec "$a" nft flush chain inet ipcfault out
  if [ "$1" = 100 ]; then
    ip netns exec "$a" nft add rule inet ipcfault in ip saddr 198.18.25.2 drop
    ip netns exec "$a" nft add rule inet ipcfault out ip daddr 198.18.25.2 drop
  elif [ "$1" != none ]; then
    ip netns exec "$a" nft add rule inet ipcfault in ip saddr 198.18.25.2 numgen random mod 100 '<' "$1" drop
    ip netns exec "$a" nft add rule inet ipcfault out ip daddr 198.18.25.2 numgen random mod 100 '<' "$1" drop
  fi
}

ip netns exec "$b" "$server" --port 0 >"$work/server" 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
  port=$(grep -o 'port [0-9]*' "$work/server" | grep -o '[0-9]*')
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "FAIL: no port from the server"; exit 1; }

stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }
status=0
check() {  # name counts-line expectations...
  local name=$1 line=$2; shift 2
  echo "$name: $line"
  for want in "$@"; do
    [[ " $line " == *" $want "* ]] || { echo "FAIL: $name: expected $want"; status=1; }
  done
}

# 1. The partition.
ip netns exec "$a" "$client" --host 198.18.25.2 --port "$port" --soak 30 --reconnect --rate 200 \
  --user-timeout 2000 --max-size 65536 >"$work/p.out" 2> >(stamp >"$work/p.err") &
cpid=$!
sleep 3
cut=$(date +%s.%N)
nftRules 100
sleep 8
nftRules none
healed=$(date +%s.%N)
wait "$cpid"; rc=$?
sleep 0.2
broke=$(grep -m1 'connection broken' "$work/p.err" || true)
again=$(awk -v t="$healed" '$0 ~ /connected again/ && $1 > t { print $1; exit }' "$work/p.err")
line=$(tail -1 "$work/p.out")
check partition "$line" duplicated=0 reordered=0 corrupted=0
[ "$rc" -eq 0 ] || { echo "FAIL: partition: client exit $rc"; status=1; }
if [[ $broke == *"(code 120110)"* ]]; then
  echo "partition noticed after $(awk -v a="${broke%% *}" -v b="$cut" 'BEGIN { printf "%.2f", a - b }') s: ${broke#* }"
else
  echo "FAIL: partition: no unclean end with 120000 + ETIMEDOUT (${broke:-none})"; status=1
fi
if [ -n "$again" ]; then
  echo "connected again $(awk -v a="$again" -v b="$healed" 'BEGIN { printf "%.2f", a - b }') s after the partition healed"
else
  echo "FAIL: partition: no reconnect after healing"; status=1
fi
lost=$(grep -o 'lost=[0-9]*' <<<"$line" | cut -d= -f2)
[ "${lost:-99}" -le 8 ] || { echo "FAIL: partition: lost $lost, more than the 8 awaited"; status=1; }

# 2. Random loss.
for loss in 5 20; do
  # The loss lasts while the client sends; it ends as the client starts
  # waiting for the last echoes, so that a retransmission backed off for
  # many seconds is not taken for a loss.
  nftRules "$loss"
  ip netns exec "$a" "$client" --host 198.18.25.2 --port "$port" --soak 6 --rate 200 --max-size 65536 \
    >"$work/l.out" 2>"$work/l.err" &
  cpid=$!
  sleep 6
  nftRules none
  wait "$cpid"; rc=$?
  check "loss $loss%" "$(tail -1 "$work/l.out")" lost=0 duplicated=0 reordered=0 corrupted=0 reconnects=0
  [ "$rc" -eq 0 ] || { echo "FAIL: loss $loss%: client exit $rc"; status=1; }
done
[ "$status" -eq 0 ] && echo "partition and loss: passed"
exit "$status"
