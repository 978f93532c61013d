#!/bin/sh
# The TUN listener with the system stack in a network namespace: the engine side (e) holds the
# adapter and a veth to the peer side (p), where nginx and iperf3 serve on TEST-NET addresses.
# Traffic of e is routed into the adapter by the listener's own rules; the helper's tunnel
# dials DIRECT out over the veth (auto-detect-interface binds the sockets there).
#   tun_netns_test.sh <helper program>
# Prints one "ok <case>" or "fail <case>: ..." line per case; "fail setup: ..." and status 1
# when the machine refuses a set-up step (the caller has checked the kernel for namespaces),
# status 77 only when there is no /dev/net/tun.
set -u
helper=$1
tag=ztn$$
tmp=$(mktemp -d)
. "$(dirname "$0")/netns_lib.sh"
cleanup() {
  [ -n "${pids:-}" ] && kill $pids 2>/dev/null
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  [ -f "$tmp/iperf.pid" ] && kill "$(cat "$tmp/iperf.pid")" 2>/dev/null
  netns_down
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
ok() { echo "ok $1"; }
fail() { echo "fail $1: $2"; }
netns_up
ip -n $p addr add 203.0.113.11/32 dev lo
ip -n $p route add 198.18.0.0/30 via 10.99.0.1

cat > "$tmp/nginx.conf" <<CONF
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
  access_log $tmp/nginx-access.log;
  client_body_temp_path $tmp;
  proxy_temp_path $tmp;
  fastcgi_temp_path $tmp;
  uwsgi_temp_path $tmp;
  scgi_temp_path $tmp;
  server { listen 203.0.113.10:80; listen 203.0.113.11:80; location / { return 200 "tun-ok\n"; } }
}
CONF
ip netns exec $p nginx -c "$tmp/nginx.conf" 2>"$tmp/nginx.out" || die "nginx did not start: $(cat "$tmp/nginx.out")"
ip netns exec $p iperf3 -s -D -B 203.0.113.10 -I "$tmp/iperf.pid" >/dev/null 2>&1 || die "iperf3 did not start"


log=$tmp/helper.log
if ! start "$log" exclude-uid-range=1234:1234; then
  grep -q 'create tun' "$log" && die "TUN refused: $(cat "$log")"
  echo "fail start: $(cat "$log")"
  exit 1
fi

rules=$(ex ip rule show)
table=$(ex ip route show table 2022)
if echo "$rules" | grep -q '^9000:.*lookup 2022' && echo "$table" | grep -q 'default dev Halden'; then
  ok routing
else
  fail routing "rules: $rules / table 2022: $table"
fi

out=$(ex curl -s -m 10 http://203.0.113.10/ 2>&1)
if [ "$out" = "tun-ok" ] && grep -q '^tcp 203.0.113.10:80' "$log"; then ok curl; else fail curl "$out / $(cat "$log")"; fi

out=$(ex setpriv --reuid 1234 --regid 1234 --clear-groups curl -s -m 10 http://203.0.113.11/ 2>&1)
if [ "$out" = "tun-ok" ] && ! grep -q '203.0.113.11' "$log"; then ok uid-exclusion; else fail uid-exclusion "$out / $(cat "$log")"; fi

out=$(ex dig +short +time=3 +tries=2 @203.0.113.10 example.com A 2>&1)
if [ "$out" = "10.99.0.2" ]; then ok dig-udp; else fail dig-udp "$out"; fi
out=$(ex dig +short +tcp +time=3 +tries=2 @192.0.2.53 example.org A 2>&1)
if [ "$out" = "10.99.0.2" ]; then ok dig-tcp; else fail dig-tcp "$out"; fi
out=$(ex dig +short +time=3 +tries=2 @198.18.0.2 example.net A 2>&1)
if [ "$out" = "10.99.0.2" ]; then ok dig-adapter-dns; else fail dig-adapter-dns "$out"; fi

if ex ping -c 2 -W 3 198.18.0.2 >/dev/null 2>&1; then ok ping-fake; else fail ping-fake "no echo from 198.18.0.2"; fi
out=$(ex ping -c 2 -W 3 203.0.113.10 2>&1)
if echo "$out" | grep -q ' 0% packet loss'; then ok ping-direct; else fail ping-direct "$out"; fi

out=$(ex timeout 30 iperf3 -c 203.0.113.10 -t 2 2>&1)
if echo "$out" | grep -q 'receiver' && grep -q '^tcp 203.0.113.10:5201' "$log"; then ok iperf3-tcp; else fail iperf3-tcp "$out"; fi
out=$(ex timeout 30 iperf3 -c 203.0.113.10 -u -b 20M -t 2 2>&1)
if echo "$out" | grep -q 'receiver' && grep -q '^udp 203.0.113.10:5201' "$log"; then ok iperf3-udp; else fail iperf3-udp "$out"; fi

stop "$log"
rules=$(ex ip rule show)
table=$(ex ip route show table 2022 2>&1)
if grep -q '^closed' "$log" && ! echo "$rules" | grep -q '^900[01]:' && [ -z "$table" ]; then
  ok cleanup
else
  fail cleanup "rules: $rules / table: $table / $(tail -3 "$log")"
fi
