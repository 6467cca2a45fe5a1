#!/usr/bin/env bash
# `make install` and `make uninstall` (the same commands: cmake --install with --prefix and
# DESTDIR, and the uninstall script the build writes), into temporary prefixes:
#   - a prefix with a space in it: the desktop entry passes desktop-file-validate, its Exec names
#     the installed program, its icon and window class are the application identifier; the three
#     icon sizes are PNGs of their size; the installed program starts on a private display and
#     session bus (one without activatable services, so nothing outlives the test) and its window
#     carries the class the entry names;
#   - a staged install (DESTDIR) for a packager: the files land under DESTDIR, the entry names
#     the program at its final place;
#   - uninstalling removes exactly the installed files and leaves a neighbour's file alone.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
id=com.quillmere.tidewick
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-install-XXXXXX")
pids=()
# The processes end in the reverse order of their start, each before the next is asked to: the
# program first (which ends its own children), so nothing writes into the work directory while it
# is removed.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expected_files() {  # the files an install puts under $1, sorted
  printf '%s\n' "$1/bin/tidewick" "$1/share/applications/$id.desktop" \
    "$1/share/icons/hicolor/32x32/apps/$id.png" "$1/share/icons/hicolor/128x128/apps/$id.png" \
    "$1/share/icons/hicolor/256x256/apps/$id.png" | sort
}
files_under() { find "$1" \( -type f -o -type l \) | sort; }

# ---- a prefix with a space ----
prefix="$work/my home/.local"
mkdir -p "$prefix/share/applications"
echo "[Desktop Entry]" > "$prefix/share/applications/neighbour.desktop"
cmake --install "$build" --prefix "$prefix" >/dev/null
diff <(files_under "$prefix" | grep -v neighbour.desktop) <(expected_files "$prefix") ||
  fail "the installed files differ from the expected list"

entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qx 'Name=Tidewick' "$entry" || fail "Name is not Tidewick"
grep -qx "Exec=\"$prefix/bin/tidewick\"" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
grep -qx "Icon=$id" "$entry" || fail "Icon is not $id"
grep -qx "StartupWMClass=$id" "$entry" || fail "StartupWMClass is not $id"
grep -q '^Categories=.*Development;' "$entry" || fail "Categories lack Development"
[ -x "$prefix/bin/tidewick" ] || fail "the program is not executable"

for size in 32 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  read -r got colours < <(python3 "$here/png_info.py" "$png") || { fail "$png cannot be read"; continue; }
  [ "$got" = "${size}x${size}" ] || fail "$png is $got, not ${size}x${size}"
  # The window icon's size is drawn crisp in the source's two colours; the larger sizes are drawn
  # with smooth edges (shades between the two), not a 32-pixel image scaled up.
  if [ "$size" = 32 ]; then
    [ "$colours" = 2 ] || fail "$png has $colours colours, expected the source's 2"
  else
    [ "$colours" -gt 2 ] || fail "$png has only $colours colours: no smooth edges"
  fi
done

# The installed program starts, and its window's class is the one the entry names.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
dbus-daemon --config-file="$here/session-bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/bus" ] && break; sleep 0.05; done
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" GDK_BACKEND=x11 NO_AT_BRIDGE=1 SHELL=/bin/sh \
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")" "$prefix/bin/tidewick" >"$work/program.log" 2>&1 &
pids+=($!)
# One search at a time, repeated: a search walks the whole window tree, and when a window that the
# starting program or its web process makes and drops again goes away in the middle of the walk,
# xdotool dies of the X error instead of skipping it. `--sync` would end on that error.
window_shown() {
  for _ in $(seq 600); do
    xdotool search --onlyvisible --class "^$id\$" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
if ! window_shown; then
  fail "the installed program showed no window of class $id"
  tail -n 20 "$work/program.log" >&2
fi

# ---- a staged install for a package ----
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /opt/tidewick >/dev/null
diff <(files_under "$stage") <(expected_files "$stage/opt/tidewick") ||
  fail "the staged files differ from the expected list"
grep -qx 'Exec="/opt/tidewick/bin/tidewick"' "$stage/opt/tidewick/share/applications/$id.desktop" ||
  fail "the staged entry does not name the program at its final place"
desktop-file-validate "$stage/opt/tidewick/share/applications/$id.desktop" || fail "the staged entry is not valid"

# ---- uninstalling ----
cmake -DPREFIX="$prefix" -P "$build/uninstall.cmake" >/dev/null
left=$(files_under "$prefix")
[ "$left" = "$prefix/share/applications/neighbour.desktop" ] || fail "after uninstall: ${left:-nothing} is left"
DESTDIR="$stage" cmake -DPREFIX=/opt/tidewick -P "$build/uninstall.cmake" >/dev/null
[ -z "$(files_under "$stage")" ] || fail "after the staged uninstall: $(files_under "$stage") is left"

[ "$failures" -eq 0 ] && echo "install: all checks passed"
exit $(( failures > 0 ))
