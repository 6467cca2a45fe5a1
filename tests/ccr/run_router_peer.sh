#!/usr/bin/env bash
# Runs the real router's test: first the set-up (which reaches the package registry), then the
# test binary in a private network namespace when the system grants one. The router's port is
# fixed, so without one a router of another run or another user on the machine could answer in
# place of ours; inside one, only this run's loopback exists.
# Usage: run_router_peer.sh TEST_BINARY INSTALLER PEER_DIR [test arguments...]
set -u
binary=$1 installer=$2 dir=$3
shift 3
bash "$installer" "$dir"
rc=$?
# 77: no npm; the test skips itself with the reason.
if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
  echo "the router's test set-up failed (exit status $rc)" >&2
  exit 1
fi
if [ -z "${TW_ROUTER_PEER_INSIDE:-}" ] && unshare --user --map-root-user --net true 2>/dev/null; then
  exec env TW_ROUTER_PEER_INSIDE=1 unshare --user --map-root-user --net -- \
    bash -c 'ip link set lo up && exec "$@"' bash "$binary" "$@"
fi
exec "$binary" "$@"
