#!/bin/sh
# The redirect and TPROXY listeners in two network namespaces joined by a veth pair: the client
# side (10.77.0.1) sends to addresses behind the router side (10.77.0.2), whose iptables rules
# REDIRECT (TCP) and TPROXY (TCP and UDP) the traffic into the listeners of the helper.
#   ZUP_NETNS_TPROXY=1|0 netns_test.sh <helper program>
# Prints one "ok <case>" or "fail <case>: ..." line per case; a set-up step the machine
# refuses fails ("fail setup: ..."), the caller having checked the kernel's namespaces. The caller tells whether the kernel has the TPROXY
# target: with it, refused TPROXY rules fail their cases; without, they print "skip <case>".
set -u
helper=$1
tag=zin$$
c=${tag}c
r=${tag}r
cleanup() {
  [ -n "${pids:-}" ] && kill $pids 2>/dev/null
  ip netns del $c 2>/dev/null
  ip netns del $r 2>/dev/null
  rm -rf "$tmp"
}
tmp=$(mktemp -d)
trap cleanup EXIT
skip() { echo "skip: $*"; exit 77; }
# The caller has checked that the kernel has namespaces and TUN devices: a set-up step or
# peer that fails now is a fault, not a reason to run nothing.
die() { echo "fail setup: $*"; exit 1; }
ip netns add $c 2>/dev/null || die "ip netns add refused"
ip netns add $r || die "ip netns add refused"
ip link add ${tag}a netns $c type veth peer name ${tag}b netns $r 2>/dev/null || die "veth refused"
ip -n $c addr add 10.77.0.1/24 dev ${tag}a
ip -n $r addr add 10.77.0.2/24 dev ${tag}b
ip -n $c link set ${tag}a up; ip -n $c link set lo up
ip -n $r link set ${tag}b up; ip -n $r link set lo up
ip -n $c route add 198.51.100.0/24 via 10.77.0.2
ip netns exec $r sysctl -qw net.ipv4.ip_forward=1
ip netns exec $r iptables -t nat -A PREROUTING -i ${tag}b -p tcp --dport 9000 -j REDIRECT --to-ports 7001 2>/dev/null ||
  die "iptables REDIRECT refused"
tproxy=${ZUP_NETNS_TPROXY:-1}
tproxy_error=
if [ $tproxy = 1 ]; then
  tproxy_error=$( { ip netns exec $r iptables -t mangle -A PREROUTING -i ${tag}b -p tcp -d 198.51.100.7 --dport 9001 -j TPROXY --on-port 7002 --tproxy-mark 1 &&
    ip netns exec $r iptables -t mangle -A PREROUTING -i ${tag}b -p udp -d 198.51.100.7 --dport 9002 -j TPROXY --on-port 7002 --tproxy-mark 1 &&
    ip -n $r rule add fwmark 1 lookup 100 && ip -n $r route add local 0.0.0.0/0 dev lo table 100; } 2>&1 >/dev/null) || tproxy=refused
fi

start() {  # kind address log
  # The log exists before the helper starts, so the first poll never races its creation;
  # a sanitizer build under a loaded machine can take many seconds to become ready.
  : > "$3"
  ip netns exec $r "$helper" "$1" "$2" >> "$3" 2>&1 &
  pids="${pids:-} $!"
  i=0
  while [ $i -lt 600 ]; do
    grep -q '^ready' "$3" && return 0
    grep -q '^error' "$3" && return 1
    i=$((i + 1)); sleep 0.05
  done
  return 1
}
py() { ip netns exec $c /usr/bin/python3 -c "$1" 2>&1; }

# Each case runs with the listeners themselves and with the kinds of `listeners` entries; the
# helpers of one mode are stopped before the next binds the ports.
for mode in "" named-; do
if start ${mode}redir 0.0.0.0:7001 "$tmp/${mode}redir.log"; then
  out=$(py "
import socket
s = socket.create_connection(('10.77.0.2', 9000), timeout=5)
s.sendall(b'abc')
data = b''
while not data.endswith(b'abc'):
    chunk = s.recv(100)
    if not chunk: break
    data += chunk
print(data.decode().replace(chr(10), '|'))")
  [ "$out" = "dst=10.77.0.2:9000 type=Redir|abc" ] && echo "ok ${mode}redir-tcp" || echo "fail ${mode}redir-tcp: $out"
  # A connection straight to the port has no other destination: closed at once.
  out=$(py "
import socket
s = socket.create_connection(('10.77.0.2', 7001), timeout=5)
print(repr(s.recv(100)))")
  [ "$out" = "b''" ] && echo "ok ${mode}redir-direct-closed" || echo "fail ${mode}redir-direct-closed: $out"
else
  echo "fail ${mode}redir-start: $(cat "$tmp/${mode}redir.log")"
fi

if [ $tproxy = 1 ]; then
  if start ${mode}tproxy 0.0.0.0:7002 "$tmp/${mode}tproxy.log"; then
    out=$(py "
import socket
s = socket.create_connection(('198.51.100.7', 9001), timeout=5)
s.sendall(b'xyz')
data = b''
while not data.endswith(b'xyz'):
    chunk = s.recv(100)
    if not chunk: break
    data += chunk
print(data.decode().replace(chr(10), '|'))")
    [ "$out" = "dst=198.51.100.7:9001 type=TProxy|xyz" ] && echo "ok ${mode}tproxy-tcp" || echo "fail ${mode}tproxy-tcp: $out"
    out=$(py "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b'ping', ('198.51.100.7', 9002))
data, addr = s.recvfrom(200)
print(data.decode(), addr[0], addr[1])")
    [ "$out" = "dst=198.51.100.7:9002 ping 198.51.100.7 9002" ] && echo "ok ${mode}tproxy-udp" || echo "fail ${mode}tproxy-udp: $out"
  else
    echo "fail ${mode}tproxy-start: $(cat "$tmp/${mode}tproxy.log")"
  fi
elif [ $tproxy = refused ]; then
  echo "fail ${mode}tproxy-tcp: the TPROXY rules were refused although the kernel has the target: $tproxy_error"
  echo "fail ${mode}tproxy-udp: the TPROXY rules were refused"
else
  echo "skip ${mode}tproxy: this kernel has no TPROXY target"
fi
[ -n "${pids:-}" ] && kill $pids 2>/dev/null && wait $pids 2>/dev/null
pids=
done
