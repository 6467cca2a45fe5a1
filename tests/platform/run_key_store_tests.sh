#!/bin/sh
# Runs the key store's tests against a real Secret Service: a private session bus (no activatable
# services) in a temporary HOME, first without any Secret Service on it, then with
# gnome-keyring-daemon and its login keyring unlocked, and last with that keyring locked.
# Usage: run_key_store_tests.sh TEST_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
test_bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME GNOME_KEYRING_CONTROL

dbus-run-session --config-file="$here/session-bus.conf" -- \
  "$test_bin" --gtest_filter='KeyStoreNoService.*'

exec dbus-run-session --config-file="$here/session-bus.conf" -- sh -c '
  set -u
  test_bin=$1
  # The daemon reads the login keyring password on standard input (an empty one is refused).
  printf "%s" testpass | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/daemon.log" 2>&1 &
  daemon=$!
  i=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 $daemon 2>/dev/null; then
      echo "run_key_store_tests: gnome-keyring-daemon did not start" >&2
      cat "$HOME/daemon.log" >&2
      kill $daemon 2>/dev/null
      exit 1
    fi
    sleep 0.05
  done
  "$test_bin" --gtest_filter="KeyStore.*" && "$test_bin" --gtest_filter="KeyStoreLocked.*"
  rc=$?
  kill $daemon 2>/dev/null
  wait $daemon 2>/dev/null
  exit $rc
' run_key_store_tests "$test_bin"
