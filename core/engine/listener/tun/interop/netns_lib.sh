# Sourced by the TUN namespace tests: the engine side (e) and the peer side (p) joined by a
# veth (10.99.0.1 and 10.99.0.2, the peer also on 203.0.113.10), the helper program started
# until it prints "ready" and stopped until it prints "closed", and the skip and set-up
# failure lines. The caller
# sets tag (a short unique prefix) and tmp (a scratch folder) before sourcing, and deletes the
# namespaces with netns_down in its cleanup.
e=${tag}e
p=${tag}p
skip() { echo "skip: $*"; exit 77; }
# The caller has checked that the kernel has namespaces and TUN devices: a set-up step or
# peer that fails now is a fault, not a reason to run nothing.
die() { echo "fail setup: $*"; exit 1; }
netns_up() {  # [veth mtu]
  [ -c /dev/net/tun ] || skip "/dev/net/tun is missing"
  ip netns add $e 2>/dev/null || die "ip netns add refused"
  ip netns add $p || die "ip netns add refused"
  ip link add ${tag}a netns $e type veth peer name ${tag}b netns $p 2>/dev/null || die "veth refused"
  if [ -n "${1:-}" ]; then
    ip -n $e link set ${tag}a mtu "$1"
    ip -n $p link set ${tag}b mtu "$1"
  fi
  ip -n $e addr add 10.99.0.1/24 dev ${tag}a
  ip -n $p addr add 10.99.0.2/24 dev ${tag}b
  ip -n $p addr add 203.0.113.10/32 dev lo
  for n in $e $p; do ip -n $n link set lo up; done
  ip -n $e link set ${tag}a up
  ip -n $p link set ${tag}b up
  ip -n $e route add default via 10.99.0.2
  ip netns exec $e sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  ip netns exec $e sysctl -qw net.ipv4.conf.all.rp_filter=0
  ip netns exec $e sysctl -qw net.ipv4.conf.default.rp_filter=0
}
netns_down() {
  ip netns del $e 2>/dev/null
  ip netns del $p 2>/dev/null
}
start() {  # log args...
  log=$1; shift
  : > "$log"
  ip netns exec $e "$helper" "$@" >> "$log" 2>&1 &
  hpid=$!
  pids="${pids:-} $hpid"
  i=0
  while [ $i -lt 600 ]; do
    grep -q '^ready' "$log" && return 0
    grep -q '^error' "$log" && return 1
    i=$((i + 1)); sleep 0.05
  done
  return 1
}
stop() {  # log
  kill $hpid 2>/dev/null
  i=0
  while [ $i -lt 200 ]; do
    grep -q '^closed' "$1" && break
    i=$((i + 1)); sleep 0.05
  done
  wait $hpid 2>/dev/null
}
ex() { ip netns exec $e "$@"; }
