#!/bin/sh
# The user-space stacks in network namespaces: the engine side (e) holds the adapter and a veth
# to the peer side (p), where nginx, iperf3, socat and a UDP peer serve on TEST-NET addresses
# (IPv4 and IPv6). Traffic of e is routed into the adapter by the listener's own rules; the
# helper's tunnel dials DIRECT out over the veth.
#   ipstack_netns_test.sh <helper program> <source dir of this script>
# Prints one "ok <case>" or "fail <case>: ..." line per case and, last, "cases <n>";
# "fail setup: ..." and status 1 when the machine refuses a set-up step (the caller has checked
# the kernel for namespaces), status 77 only when there is no /dev/net/tun.
set -u
helper=$1
here=$2
tag=zis$$
tmp=$(mktemp -d)
. "$here/../../interop/netns_lib.sh"
count=0
cleanup() {
  [ -n "${pids:-}" ] && kill $pids 2>/dev/null
  [ -n "${peer_pids:-}" ] && kill $peer_pids 2>/dev/null
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  for f in "$tmp"/iperf*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  netns_down
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
ok() { count=$((count + 1)); echo "ok $1"; }
fail() { count=$((count + 1)); echo "fail $1: $2"; }
check() {  # name condition-status detail
  if [ "$2" = 0 ]; then ok "$1"; else fail "$1" "$3"; fi
}
netns_up 9000
ip -n $e addr add fd00:99::1/64 dev ${tag}a nodad
ip -n $p addr add fd00:99::2/64 dev ${tag}b nodad
ip -n $p addr add 2001:db8::10/128 dev lo
ip -n $e -6 route add default via fd00:99::2

truncate -s 1G "$tmp/big"
cat > "$tmp/nginx.conf" <<CONF
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
worker_rlimit_nofile 4096;
events { worker_connections 2048; }
http {
  access_log off;
  client_body_temp_path $tmp;
  proxy_temp_path $tmp;
  fastcgi_temp_path $tmp;
  uwsgi_temp_path $tmp;
  scgi_temp_path $tmp;
  server {
    listen 203.0.113.10:80;
    listen [2001:db8::10]:80;
    location = /big { alias $tmp/big; }
    location / { return 200 "tun-ok\n"; }
  }
}
CONF
ip netns exec $p nginx -c "$tmp/nginx.conf" 2>"$tmp/nginx.out" || die "nginx did not start: $(cat "$tmp/nginx.out")"
ip netns exec $p iperf3 -s -D -B 203.0.113.10 -p 5201 -I "$tmp/iperf4.pid" >/dev/null 2>&1 || die "iperf3 did not start"
ip netns exec $p iperf3 -s -D -B 2001:db8::10 -p 5202 -I "$tmp/iperf6.pid" >/dev/null 2>&1 || die "iperf3 did not start"
# Half-close: the reply follows the client's end of input on the still open direction.
ip netns exec $p socat TCP4-LISTEN:7000,bind=203.0.113.10,fork,reuseaddr SYSTEM:'cat; echo done' &
peer_pids="$!"
ip netns exec $p socat TCP6-LISTEN:7000,bind=[2001:db8::10],fork,reuseaddr SYSTEM:'cat; echo done' &
peer_pids="$peer_pids $!"
for a in 203.0.113.10 2001:db8::10; do
  ip netns exec $p python3 -u "$here/udp_peer.py" $a 7001 7002 3 > "$tmp/udp-$a.log" 2>&1 &
  peer_pids="$peer_pids $!"
done
i=0
while [ $i -lt 200 ]; do
  [ "$(cat "$tmp"/udp-*.log 2>/dev/null | grep -c ready)" = 2 ] && \
    ip netns exec $p ss -ltn | grep -q '203.0.113.10:7000' && ip netns exec $p ss -ltn | grep -q '2001:db8::10\]:7000' && break
  i=$((i + 1)); sleep 0.05
done


# The options of our SYN-ACK as the adapter carries them: "<mss> <window shift> <sack>".
synack_options() {  # url
  cap=$tmp/cap.txt
  : > "$tmp/cap.err"
  ex timeout 90 tshark -n -l -i Halden -c 1 -f 'tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack)' \
    -T fields -e tcp.options.mss_val -e tcp.options.wscale.shift -e tcp.options.sack_perm > "$cap" 2> "$tmp/cap.err" &
  tpid=$!
  i=0
  while [ $i -lt 1200 ] && ! grep -q 'Capturing on' "$tmp/cap.err"; do i=$((i + 1)); sleep 0.05; done
  # The capture may start a moment after its banner (seconds on a loaded machine): connect
  # until it has seen a SYN-ACK.
  i=0
  while [ $i -lt 40 ] && kill -0 $tpid 2>/dev/null; do
    ex curl -s -m 10 -o /dev/null "$1"
    i=$((i + 1))
    kill -0 $tpid 2>/dev/null && sleep 0.5
  done
  wait $tpid
  tr '\t' ' ' < "$cap" | sed 's/ *$//'
}

# The cases of one stack; $1 names the run, $2 the stack, $3 the MTU, $4 "full" or "short".
run_cases() {
  run=$1 stack=$2 mtu=$3 depth=$4
  out=$(ex curl -s -m 10 http://203.0.113.10/ 2>&1)
  [ "$out" = "tun-ok" ] && grep -q '^tcp 203.0.113.10:80' "$log"
  check "$run curl-v4" $? "$out"
  out=$(ex curl -s -m 10 'http://[2001:db8::10]/' 2>&1)
  [ "$out" = "tun-ok" ]
  check "$run curl-v6" $? "$out"
  size=$([ "$depth" = full ] && echo 1073741824 || echo 268435456)
  out=$(ex curl -s -m 240 -r 0-$((size - 1)) -o /dev/null -w '%{size_download}' http://203.0.113.10/big 2>&1)
  [ "$out" = "$size" ]
  check "$run curl-body-$size" $? "$out"
  out=$(printf 'hello\n' | ex socat -t 5 - TCP4:203.0.113.10:7000 2>&1 | tr '\n' ' ')
  [ "$out" = "hello done " ]
  check "$run half-close-v4" $? "$out"
  out=$(printf 'hello6\n' | ex socat -t 5 - 'TCP6:[2001:db8::10]:7000' 2>&1 | tr '\n' ' ')
  [ "$out" = "hello6 done " ]
  check "$run half-close-v6" $? "$out"
  out=$(ex timeout 60 iperf3 -c 203.0.113.10 -p 5201 -P 8 -t 2 2>&1)
  echo "$out" | grep -q 'SUM.*receiver'
  check "$run iperf3-v4-P8" $? "$(echo "$out" | tail -3)"
  out=$(ex timeout 60 iperf3 -c 203.0.113.10 -p 5201 -R -t 2 2>&1)
  echo "$out" | grep -q 'receiver'
  check "$run iperf3-v4-reverse" $? "$(echo "$out" | tail -3)"
  out=$(ex timeout 60 iperf3 -c 2001:db8::10 -p 5202 -t 2 2>&1)
  echo "$out" | grep -q 'receiver'
  check "$run iperf3-v6" $? "$(echo "$out" | tail -3)"
  out=$(ex timeout 60 iperf3 -c 2001:db8::10 -p 5202 -R -t 2 2>&1)
  echo "$out" | grep -q 'receiver'
  check "$run iperf3-v6-reverse" $? "$(echo "$out" | tail -3)"
  out=$(ex timeout 60 iperf3 -c 203.0.113.10 -p 5201 -u -b 20M -t 2 2>&1)
  echo "$out" | grep -q 'receiver' && grep -q '^udp 203.0.113.10:5201' "$log"
  check "$run iperf3-udp" $? "$(echo "$out" | tail -3)"
  if ex ping -c 2 -W 3 198.18.0.2 >/dev/null 2>&1; then ok "$run ping-own-v4"; else fail "$run ping-own-v4" "no echo"; fi
  if ex ping -6 -c 2 -W 3 fdfe:dcba:9876::2 >/dev/null 2>&1; then ok "$run ping-own-v6"; else fail "$run ping-own-v6" "no echo"; fi
  out=$(ex ping -c 2 -W 3 203.0.113.10 2>&1)
  echo "$out" | grep -q ' 0% packet loss'
  check "$run ping-direct" $? "$out"
  if [ "$stack" != mixed ]; then
    want_mss=$((mtu - 40))
    out=$(synack_options http://203.0.113.10/)
    # The window shift fits the full stack's 8 MiB receive ring into 16 bits; the
    # SACK-permitted field prints as the option's bytes.
    case "$out" in "$want_mss 8 "?*) true ;; *) false ;; esac
    check "$run syn-ack-options" $? "'$out' (want '$want_mss 8 <sack permitted>')"
  fi
  [ "$depth" = full ] || return 0
  out=$(seq 200 | ex xargs -P 200 -I{} curl -s -m 30 -o /dev/null -w '%{http_code}\n' http://203.0.113.10/ | grep -c '^200$')
  [ "$out" = 200 ]
  check "$run parallel-200" $? "$out of 200"
  for target in 203.0.113.10:81 '[2001:db8::10]:81'; do
    begin=$(date +%s)
    ex curl -s -m 8 "http://$target/" >/dev/null 2>&1
    status=$?
    took=$(($(date +%s) - begin))
    # Refused upstream: the client sees its connection refused or reset, not a time-out. The
    # stack completes the handshake before the handler dials, and resets the client once the
    # dial fails: the reset may come before curl sends its request (55, the send fails),
    # while it waits for the answer (56) or as the end of an empty answer (52).
    [ $status = 7 ] || [ $status = 55 ] || [ $status = 56 ] || [ $status = 52 ]
    check "$run refused-$target" $? "curl status $status after ${took}s"
  done
  out=$(ex dig +short +time=3 +tries=2 @203.0.113.10 example.com A 2>&1)
  [ "$out" = "10.99.0.2" ]
  check "$run dig-udp" $? "$out"
  out=$(ex dig +short +tcp +time=3 +tries=2 @192.0.2.53 example.org A 2>&1)
  [ "$out" = "10.99.0.2" ]
  check "$run dig-tcp" $? "$out"
  # Endpoint-dependent NAT (the default): only the addressed remote reaches the client; the
  # late reply comes within the 300 s time-out.
  for a in 203.0.113.10 2001:db8::10; do
    out=$(ex python3 "$here/udp_client.py" $a 7001 late 4.5 2>&1)
    [ "$out" = "7001 a:late | 7001 late" ]
    check "$run udp-dependent-nat-$a" $? "$out"
  done
  # One send of five datagrams with UDP_SEGMENT (a train on the adapter where the kernel takes
  # UDP offload): each reaches the peer as a datagram of its own, whole.
  for a in 203.0.113.10 2001:db8::10; do
    out=$(ex python3 "$here/udp_train_client.py" $a 7001 1000 5 2 2>&1)
    [ "$out" = "0:1000 1:1000 2:1000 3:1000 4:500" ]
    check "$run udp-train-$a" $? "$out"
  done
}

# Endpoint-independent NAT with a 2 s UDP time-out: both remotes reach the client; the late
# reply after 3 s does not.
run_nat() {
  run=$1
  for a in 203.0.113.10 2001:db8::10; do
    out=$(ex python3 "$here/udp_client.py" $a 7001 late 4.5 2>&1)
    [ "$out" = "7001 a:late | 7002 b:late" ]
    check "$run udp-independent-nat-timeout-$a" $? "$out"
  done
}

log=$tmp/helper.log
for spec in "gvisor 1500 full" "gvisor 9000 full" "mixed 1500 full" "mips 9000 short reno"; do
  set -- $spec
  stack=$1 mtu=$2 depth=$3 cc=${4:-}
  run="$stack-$mtu${cc:+-$cc}"
  extra=""
  [ -n "$cc" ] && extra="congestion-controller=$cc"
  if ! start "$log" stack=$stack mtu=$mtu inet6=fdfe:dcba:9876::1/126 $extra; then
    grep -q 'create tun' "$log" && die "TUN refused: $(cat "$log")"
    fail "$run start" "$(cat "$log")"
    continue
  fi
  run_cases "$run" $stack $mtu $depth
  stop "$log"
  grep -q '^closed' "$log"
  closed=$?
  # A sanitizer's report is the reason when there is one: the whole report, not its legend.
  report=$(sed -n '/ERROR: [A-Za-z]*Sanitizer\|runtime error/,/^Shadow bytes/p' "$log" | grep -v '^Shadow bytes' | head -60)
  check "$run close" $closed "${report:-$(tail -3 "$log")}"
  if [ "$depth" = full ]; then
    if start "$log" stack=$stack mtu=$mtu inet6=fdfe:dcba:9876::1/126 eim udp-timeout=2; then
      run_nat "$run"
      stop "$log"
    else
      fail "$run start eim" "$(cat "$log")"
    fi
  fi
done
echo "cases $count"
