#!/bin/sh
# Runs the notification tests that need a session bus, on a private bus of their own:
# first with no notification service on it, then with the stand-in service of notify_service.py.
# Usage: run_dbus_tests.sh TEST_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
test_bin=$1

python=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import dbus, gi' >/dev/null 2>&1; then python=$candidate; break; fi
done
if [ -z "$python" ]; then
  echo "run_dbus_tests: no python3 with the dbus and gi modules" >&2
  exit 1
fi

exec dbus-run-session --config-file="$here/session-bus.conf" -- sh -c '
  set -u
  test_bin=$1; python=$2; service=$3
  work=$(mktemp -d)
  trap "rm -rf \"$work\"" EXIT
  TW_TEST_PRIVATE_BUS=1 "$test_bin" --gtest_filter="LibnotifyNoService.*" || exit 1
  "$python" "$service" "$work/record" "$work/ready" "$work/caps" &
  pid=$!
  i=0
  while [ ! -s "$work/ready" ]; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 $pid 2>/dev/null; then
      echo "run_dbus_tests: the stand-in notification service did not start" >&2
      kill $pid 2>/dev/null
      exit 1
    fi
    sleep 0.05
  done
  TW_TEST_PRIVATE_BUS=1 TW_TEST_NOTIFY_RECORD="$work/record" TW_TEST_NOTIFY_CAPS="$work/caps" "$test_bin" --gtest_filter="LibnotifyRoundTrip.*"
  rc=$?
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  exit $rc
' run_dbus_tests "$test_bin" "$python" "$here/notify_service.py"
