#!/usr/bin/env bash
# Makes the real router package (the 2.x line that install_ccr installs) installable without
# waiting on the registry, for the test that drives the real router: installs it once into
# "<dir>/seed" with the npm cache "<dir>/npm-cache", which leaves the package document and the
# package in that cache. The test then lets install_ccr's own `npm install -g` run against the
# same cache, preferring it to the registry. Idempotent and safe to run from parallel tests.
# Exits 0 when the router is in the cache, 77 when npm (or node) is not installed, 1 on any other
# failure, with npm's output on standard error.
set -u
dir=${1:?usage: install_router.sh <dir>}
version=2.0.0
package=@musistudio/claude-code-router
pkg="$dir/seed/node_modules/$package/package.json"

ready() { [ -f "$pkg" ] && grep -q "\"version\": \"$version\"" "$pkg"; }

ready && exit 0
command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 77; }
command -v node >/dev/null 2>&1 || { echo "node is not installed" >&2; exit 77; }
mkdir -p "$dir/seed"
exec 9>"$dir/.install.lock"
flock 9
ready && exit 0
if ! timeout 600 npm install --prefix "$dir/seed" --cache "$dir/npm-cache" --no-audit --no-fund \
      --loglevel=error --fetch-retries=2 --fetch-timeout=60000 "$package@$version" >"$dir/install.log" 2>&1; then
  echo "npm could not install $package@$version:" >&2
  cat "$dir/install.log" >&2
  exit 1
fi
ready || { echo "$package $version is not where it should be after npm install" >&2; exit 1; }
