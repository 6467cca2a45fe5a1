#!/usr/bin/env bash
# Screenshots of the stylesheet preview at the main window's size, every page in the light and the
# dark theme, plus the system theme under a dark system preference. Usage: shoot.sh [output dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/shots}"
mkdir -p "$out"
shot() { # name, query, extra flags...
  local name="$1" query="$2"; shift 2
  chromium --headless --no-sandbox --disable-gpu --virtual-time-budget=3000 "$@" \
    --window-size=1160,800 --screenshot="$out/$name.png" "file://$here/preview.html?$query" \
    >/dev/null 2>&1
}
for page in home models usage notifications settings memory; do
  for theme in light dark; do shot "$page-$theme" "page=$page&theme=$theme"; done
done
shot home-system-dark "page=home&theme=system" --force-dark-mode
shot home-light-on-dark-system "page=home&theme=light" --force-dark-mode
echo "$out"
