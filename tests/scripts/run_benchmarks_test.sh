#!/usr/bin/env bash
# scripts/run-benchmarks over a fake benchmark tree: folders and other files named like a
# benchmark are passed over, a failing benchmark does not stop the later ones and makes the
# status non-zero with its name reported.
set -u
runner=${ZUP_SOURCE_DIR:?}/scripts/run-benchmarks
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

program() {  # program <path> <status>: a benchmark that notes its run and ends with status
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\necho ran >> "%s.ran"\nexit %s\n' "$1" "$2" >"$1"
  chmod +x "$1"
}

tree=$work/mixed
program "$tree/bench/apply_profile/bench_apply_profile" 0
mkdir -p "$tree/bench/apply_profile/bench_apply_profile_autogen"   # a folder first in order
program "$tree/bench/dns/bench_dns" 3
program "$tree/bench/routing/bench_routing" 0
printf 'not a program\n' >"$tree/bench/routing/bench_routing.cmake"
"$runner" "$tree" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "status $status with one failing benchmark, want 1"
for b in apply_profile/bench_apply_profile dns/bench_dns routing/bench_routing; do
  [ "$(cat "$tree/bench/$b.ran" 2>/dev/null)" = ran ] || fail "$b did not run exactly once"
done
grep -q "1 of 3 benchmarks failed: bench_dns$" "$work/err" || fail "failure not reported: $(cat "$work/err")"

tree=$work/passing
program "$tree/bench/a/bench_a" 0
program "$tree/bench/b/bench_b" 0
"$runner" "$tree" >"$work/out" 2>"$work/err" || fail "status $? when every benchmark passed"
grep -q "all 2 benchmarks ran" "$work/out" || fail "summary missing: $(cat "$work/out")"

mkdir -p "$work/empty/bench/a/bench_a_autogen"
"$runner" "$work/empty" >"$work/out" 2>"$work/err"
[ $? -eq 2 ] || fail "a tree without programs passed"
echo ok
