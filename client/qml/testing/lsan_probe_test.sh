#!/bin/sh
# Runs the leak probe under the client's leak suppressions: every leak it makes on purpose
# must be reported, or the list hides real leaks.
#   lsan_probe_test.sh <probe program> <suppression file>
set -u
out=$(ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$2:exitcode=23" "$1" 2>&1)
status=$?
echo "$out"
if [ $status -ne 23 ]; then
  echo "FAIL: the probe ended with status $status, not the leak checker's 23"
  exit 1
fi
fail=0
for where in leakFromEventLoop leakFromQueuedCall leakInConstructor leakInEventHandler; do
  if ! printf '%s\n' "$out" | grep -q " in $where "; then
    echo "FAIL: the leak in $where was not reported (hidden by a suppression)"
    fail=1
  fi
done
exit $fail
