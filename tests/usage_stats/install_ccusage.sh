#!/usr/bin/env bash
# Installs the pinned ccusage (the tool behind `npx ccusage@latest`) into the folder given as the
# first argument, for the tests and the benchmark that run the real tool. Idempotent and safe to
# run from parallel tests. Exits 0 when the tool is ready, 77 when npm could not install it
# (no registry, no npm), with npm's output on standard error.
set -u
prefix=${1:?usage: install_ccusage.sh <prefix>}
version=18.0.11
pkg="$prefix/node_modules/ccusage/package.json"

ready() { [ -f "$pkg" ] && grep -q "\"version\": \"$version\"" "$pkg"; }

ready && exit 0
command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 77; }
mkdir -p "$prefix"
exec 9>"$prefix/.install.lock"
flock 9
ready && exit 0
if ! timeout 600 npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
      --fetch-retries=1 --fetch-timeout=60000 "ccusage@$version" >"$prefix/install.log" 2>&1; then
  cat "$prefix/install.log" >&2
  exit 77
fi
ready || { echo "ccusage $version is not where it should be after npm install" >&2; exit 77; }
