#!/usr/bin/env bash
# Runs one end-to-end test file against the built application, in surroundings of its own:
#   - a private network namespace when the system grants one (the hook receiver's fixed ports and
#     the driver's port then belong to this run alone, whatever else runs on the machine; without
#     one the run still works: a Tidewick already holding a hook port makes ours take the next);
#   - its own Xvfb, its own session bus (no activatable services) with gnome-keyring-daemon and
#     its login keyring unlocked, a temporary HOME holding everything the program writes;
#   - WebKitWebDriver on a free port, which starts the program with "--automation".
# Usage: run.sh BUILD_DIR TEST_FILE
# The tests find their surroundings in TW_E2E_* variables (see lib/app.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TW_E2E_INSIDE:-}" ] && [ -z "${TW_E2E_NO_NAMESPACE:-}" ] &&
   unshare --user --map-root-user --net true 2>/dev/null; then
  exec env TW_E2E_INSIDE=1 unshare --user --map-root-user --net -- bash "$0" "$@"
fi
if [ -n "${TW_E2E_INSIDE:-}" ]; then
  ip link set lo up
fi

build=$(cd "$1" && pwd)
test_file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -x "$build/tidewick" ] || { echo "e2e: $build/tidewick is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e-XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the command succeeds (50 ms steps, at most 10 s).
wait_for() {
  local what=$1; shift
  for _ in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "e2e: $what did not start" >&2
  return 1
}

mkdir -p "$work/home" "$work/runtime" "$work/logs"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 SHELL=/bin/sh LANG=C.UTF-8 TZ=${TZ:-UTC}

# The display.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/logs/xvfb" &
pids+=($!)
wait_for "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"

# The session bus and the Secret Service on it.
dbus-daemon --config-file="$here/../platform/session-bus.conf" --nofork --nopidfile \
  --print-address=3 3>"$work/bus" 2>"$work/logs/dbus" &
pids+=($!)
wait_for "the session bus" test -s "$work/bus"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
printf '%s' testpass | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$work/logs/keyring" 2>&1 &
pids+=($!)
wait_for "gnome-keyring-daemon" sh -c 'gdbus call --session --dest org.freedesktop.DBus \
  --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
  org.freedesktop.secrets | grep -q true'

# The driver.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$work/logs/driver" 2>&1 &
pids+=($!)
export TW_E2E_DRIVER_PID=$!
wait_for "WebKitWebDriver" curl -sf "http://127.0.0.1:$port/status"

export TW_E2E_DRIVER_URL="http://127.0.0.1:$port"
export TW_E2E_BINARY="$build/tidewick"
export TW_E2E_HOME="$HOME"
export TW_E2E_SCREENSHOTS="${TW_E2E_SCREENSHOTS:-$build/screenshots}"
export TW_E2E_CCUSAGE="$build/ccusage/node_modules/ccusage/dist/index.js"
rc=0
(cd "$here" && node --test --test-reporter=spec --test-concurrency=1 "$test_file") || rc=$?
if [ $rc -ne 0 ]; then
  for f in "$work"/logs/*; do
    [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -n 40 "$f"; }
  done >&2
fi
exit $rc
