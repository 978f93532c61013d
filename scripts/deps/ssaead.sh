#!/usr/bin/env bash
# Second implementations of the rarer Shadowsocks AEADs, for the known-answer tests of
# shadowaead: libsodium's JavaScript build (AEGIS), @noble/ciphers (AES-GCM-SIV),
# @oasisprotocol/deoxysii (Deoxys-II-256-128) and aez (AEZ v5, with the two packages it
# requires). Each
# npm tarball is checked against a pinned SHA-256 and unpacked into node_modules in a cache
# outside the source tree; the tests run them with node. Quiet when the cache is complete.
set -euo pipefail

cache=${ZUP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zup}/ssaead-oracles
marker=$cache/.zup-verified
# name version sha256 (of the tarball npm pack gives)
packages=(
  "libsodium-sumo 0.7.15 3def931c3da43cc71974cb59cabf24f7321114ba4826439899afcf9f8de90ca0"
  "libsodium-wrappers-sumo 0.7.15 682161b56019ad75a304a3496665798a440ee6a41b6e7d8c8eefaa8d60c35a8e"
  "@noble/ciphers 1.3.0 e02e7c03c26b8dd88ab0bd5e46f2996689e33f252bacb551a1cf504bc912501f"
  "@oasisprotocol/deoxysii 0.0.6 8b34d781f92a8b0524870b49b56dc911819217bb5d3ccbccabf239465c7b0679"
  "aez 1.0.1 77f6a43250a0d922111d6fc820fbf5b3da7a2eabf1e5f6b1b37bed69312fa752"
  "blakejs 1.2.1 3f5010267c1a3c5234fc6eb11820ea8ad63a1c65f447c7135c2cfaf3bba01ede"
  "safe-buffer 5.2.1 5d181804516c4a693a384272a7bd0e42d17e0d4b301ccfbe408669ccafdcb3e8"
)
want=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -d' ' -f1)
if [ -f "$marker" ] && [ "$(cat "$marker")" = "$want" ]; then
  exit 0
fi

for tool in npm node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "ssaead: installing $tool"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  fi
done

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/node_modules"
for entry in "${packages[@]}"; do
  read -r name version sha256 <<<"$entry"
  echo "ssaead: fetching $name@$version"
  (cd "$work" && npm pack --silent "$name@$version" >/dev/null)
  tarball=$work/$(echo "$name" | sed 's|^@||; s|/|-|')-$version.tgz
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$sha256" ]; then
    echo "ssaead: $name@$version has SHA-256 $actual, expected $sha256" >&2
    exit 1
  fi
  mkdir -p "$work/node_modules/$name"
  tar -xzf "$tarball" -C "$work/node_modules/$name" --strip-components=1
  rm -f "$tarball"
done
rm -rf "$cache/node_modules"
mv "$work/node_modules" "$cache/node_modules"
echo "$want" >"$marker"
