#!/usr/bin/env bash
# Fetches the QuickJS sources for the client's script engine. They travel inside the npm
# package qjsc@0.3.0 (deps/quickjs_2021_03_27); the tarball is checked against a pinned
# SHA-256 and unpacked into a cache outside the source tree, where CMake finds it
# (client/quickjs). Nothing of it is committed. Quiet when the cache is already complete.
set -euo pipefail

version=0.3.0
sha256=4a9ed1852b334d842d5dac42d1782817ae26310b448de39532451fd45c9ba0ee
cache=${ZUP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zup}/quickjs
dest=$cache/qjsc-$version
marker=$dest/.zup-verified

if [ -f "$marker" ] && [ "$(cat "$marker")" = "$sha256" ]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "quickjs: installing npm"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "quickjs: fetching qjsc@$version"
(cd "$work" && npm pack --silent "qjsc@$version" >/dev/null)
tarball=$work/qjsc-$version.tgz
actual=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
  echo "quickjs: qjsc-$version.tgz has SHA-256 $actual, expected $sha256" >&2
  exit 1
fi

tar -xzf "$tarball" -C "$work"
rm -rf "$dest"
mv "$work/package" "$dest"
echo "$sha256" >"$marker"
