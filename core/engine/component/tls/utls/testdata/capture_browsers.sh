#!/bin/sh
# Captures the ClientHello of the headless browsers of this system against a local
# openssl s_server and prints, per browser, the fields the profiles are written from
# (cipher suites, extension order, groups, key shares, signature algorithms, versions,
# ALPN, certificate compression, padding). Run as root (tshark on the loopback device),
# with the Debian packages chromium, firefox-esr, tshark and openssl installed.
#   sh capture_browsers.sh > captures.txt
set -eu
dir=$(mktemp -d)
trap 'kill $srv $cap 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=capture.test \
  -keyout "$dir/k.pem" -out "$dir/c.pem" -days 2 >/dev/null 2>&1
openssl s_server -quiet -accept "127.0.0.1:$port" -cert "$dir/c.pem" -key "$dir/k.pem" -www >/dev/null 2>&1 &
srv=$!
fields="-e tls.handshake.ciphersuite -e tls.handshake.extension.type -e tls.handshake.extensions_supported_group
 -e tls.handshake.extensions_key_share_group -e tls.handshake.sig_hash_alg -e tls.handshake.extensions.supported_version
 -e tls.handshake.extensions_alpn_str -e tls.handshake.extension.len -e tls.compress_certificate.algorithm
 -e tls.record.version -e tls.handshake.comp_method
 -e tls.handshake.extensions_ec_point_format -e tls.extension.psk_ke_mode -e tls.record_size_limit"
one() {
  name=$1; shift
  rm -f "$dir/cap.pcap"
  tshark -q -i lo -f "tcp port $port" -w "$dir/cap.pcap" >/dev/null 2>&1 &
  cap=$!
  sleep 2
  timeout 20 "$@" >/dev/null 2>&1 || true
  sleep 1
  kill $cap; wait $cap 2>/dev/null || true
  echo "== $name"
  cp "$dir/cap.pcap" "${OUT:-/tmp}/$name.pcap" 2>/dev/null || true
  tshark -r "$dir/cap.pcap" -d "tcp.port==$port,tls" -Y 'tls.handshake.type == 1' -T fields -E separator='|' \
    -E occurrence=a -E aggregator=, $fields | head -n 1
}
one chromium chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$dir/chr" \
  --host-resolver-rules="MAP capture.test 127.0.0.1" --ignore-certificate-errors --dump-dom "https://capture.test:$port/"
mkdir -p "$dir/ff"
printf 'user_pref("network.dns.forceResolve", "127.0.0.1");\n' > "$dir/ff/user.js"
one firefox-esr firefox-esr --headless --no-remote --profile "$dir/ff" --screenshot "$dir/s.png" "https://capture.test:$port/"
