#!/usr/bin/env bash
# `make install` and `make uninstall` (the Makefile's own recipes, with the build already made), into
# temporary prefixes:
#   - a prefix whose path holds spaces, quotes, $, % and a non-ASCII letter: the installed files are
#     there under that exact path; the desktop entry passes desktop-file-validate, its icon and
#     window class are the application identifier; the three icon sizes are PNGs of their size;
#     launched from its desktop entry (gio, a real desktop launcher, which parses Exec and TryExec)
#     on a private display and session bus (one without activatable services, so nothing outlives
#     the test), the installed program shows a window of the class the entry names;
#   - a staged install (a DESTDIR and a prefix with spaces) for a packager: the files land under
#     DESTDIR, the entry names the program at its final place; `make uninstall` with the same
#     DESTDIR and PREFIX removes them all;
#   - after the clone and its build directory are moved, `make uninstall` from the moved clone (with
#     PREFIX relative to it) removes exactly the installed files and leaves a neighbour's file alone.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
id=com.quillmere.tidewick
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-install-XXXXXX")
pids=()
# The processes end in the reverse order of their start, each before the next is asked to: the
# program first (which ends its own children), so nothing writes into the work directory while it
# is removed. The program is no child of this script (the launcher started it), so its end is
# awaited by asking for it.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The Makefile's install and uninstall recipes on this build. `-o app` takes the build as made (the
# test runs after it), so only the recipes under test run. Settings of a make this test may run
# under (ctest started by `make test`) do not reach it.
unset MAKEFLAGS MFLAGS MAKELEVEL
make_in() {  # CLONE TARGET VARIABLE=VALUE...
  local clone=$1
  shift
  make --no-print-directory -C "$clone" -o app BUILD="$build" "$@"
}

expected_files() {  # the files an install puts under $1, sorted
  printf '%s\n' "$1/bin/tidewick" "$1/share/applications/$id.desktop" \
    "$1/share/icons/hicolor/32x32/apps/$id.png" "$1/share/icons/hicolor/128x128/apps/$id.png" \
    "$1/share/icons/hicolor/256x256/apps/$id.png" | sort
}
files_under() { find "$1" \( -type f -o -type l \) | sort; }

# ---- a prefix with spaces, quotes, $, % and a non-ASCII letter ----
# (single quotes: the $HOME in it is part of the folder's name)
place='my "apps" it'\''s $HOME 100% café'
prefix="$work/$place/.local"
mkdir -p "$prefix/share/applications"
echo "[Desktop Entry]" > "$prefix/share/applications/neighbour.desktop"
make_in "$src" install PREFIX="$prefix" DESTDIR= >"$work/install.log" 2>&1 ||
  { fail "make install into $prefix failed"; cat "$work/install.log" >&2; }
diff <(files_under "$work" | grep -vF -e /neighbour.desktop -e "$work/install.log") <(expected_files "$prefix") ||
  fail "the installed files differ from the expected list"

entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qx 'Name=Tidewick' "$entry" || fail "Name is not Tidewick"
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

# Launched from its desktop entry, the installed program starts, and its window's class is the one
# the entry names.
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
if ! HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" GDK_BACKEND=x11 NO_AT_BRIDGE=1 SHELL=/bin/sh \
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")" gio launch "$entry" >"$work/program.log" 2>&1; then
  fail "gio could not launch the desktop entry: $(cat "$work/program.log")"
elif ! window_shown; then
  fail "the program launched from its desktop entry showed no window of class $id"
  tail -n 20 "$work/program.log" >&2
fi
# gio returns once it has started the program; the program is found by its executable, which only
# it runs, to be ended with the others. Its child guard (a forked copy of it, named tidewick-guard)
# ignores SIGTERM and ends by itself once the program has ended.
for exe in /proc/[0-9]*/exe; do
  if [ "$exe" -ef "$prefix/bin/tidewick" ] && [ "$(cat "${exe%/exe}/comm" 2>/dev/null)" != tidewick-guard ]; then
    pid=${exe%/exe}; pids+=("${pid#/proc/}")
  fi
done

# ---- a staged install for a package ----
stage="$work/stage area"
make_in "$src" install DESTDIR="$stage" PREFIX="/opt/tide wick" >"$work/install.log" 2>&1 ||
  { fail "make install into DESTDIR $stage failed"; cat "$work/install.log" >&2; }
diff <(files_under "$stage") <(expected_files "$stage/opt/tide wick") ||
  fail "the staged files differ from the expected list"
grep -qx 'Exec="/opt/tide wick/bin/tidewick"' "$stage/opt/tide wick/share/applications/$id.desktop" ||
  fail "the staged entry does not name the program at its final place"
desktop-file-validate "$stage/opt/tide wick/share/applications/$id.desktop" || fail "the staged entry is not valid"
make_in "$src" uninstall DESTDIR="$stage" PREFIX="/opt/tide wick" >/dev/null ||
  fail "make uninstall from DESTDIR $stage failed"
[ -z "$(files_under "$stage")" ] || fail "after the staged uninstall: $(files_under "$stage") is left"

# ---- uninstalling from a moved clone ----
# A build directory configured in one place, then the clone (here: its Makefile and that build
# directory) moved elsewhere; the uninstall runs from the moved clone, the prefix given relative
# to it.
cmake -S "$src" -B "$work/first place/build" -G Ninja -DTW_BUILD_TESTS=OFF -DTW_WERROR=OFF \
  >"$work/configure.log" 2>&1 || { fail "configuring a build in $work/first place failed"; cat "$work/configure.log" >&2; }
cp "$src/Makefile" "$work/first place/"
mv "$work/first place" "$work/moved clone"
(cd "$work/moved clone" && make --no-print-directory uninstall PREFIX="../$place/.local" DESTDIR=) ||
  fail "make uninstall from the moved clone failed"
left=$(files_under "$prefix")
[ "$left" = "$prefix/share/applications/neighbour.desktop" ] || fail "after uninstall: ${left:-nothing} is left"

[ "$failures" -eq 0 ] && echo "install: all checks passed"
exit $(( failures > 0 ))
