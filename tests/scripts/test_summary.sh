#!/usr/bin/env bash
# Runs scripts/test with stand-in `ctest` and `npx` first on PATH, each printing a given output and
# ending with a given exit status, and checks the summary line and the exit status that follow.
set -uo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
for tool in ctest npx; do
  cat >"$work/bin/$tool" <<STANDIN
#!/bin/sh
cat "$work/$tool.out"
exit \$(cat "$work/$tool.status")
STANDIN
  chmod +x "$work/bin/$tool"
done

CTEST_OK='100% tests passed, 0 tests failed out of 5'
CTEST_ONE_FAILED='80% tests passed, 1 tests failed out of 5'
VITEST_OK=' Test Files  40 passed (40)
      Tests  512 passed (512)'
VITEST_ERRORS="$VITEST_OK
     Errors  1 error"
VITEST_TWO_ERRORS="$VITEST_OK
     Errors  2 errors"
VITEST_FAILED=' Test Files  1 failed | 39 passed (40)
      Tests  2 failed | 508 passed | 2 skipped (512)'

fails=0
# name | ctest output | ctest status | vitest output | vitest status | summary | scripts/test status
check() {
  printf '%s\n' "$2" >"$work/ctest.out"; echo "$3" >"$work/ctest.status"
  printf '%s\n' "$4" >"$work/npx.out"; echo "$5" >"$work/npx.status"
  local out status summary
  out=$(PATH="$work/bin:$PATH" bash "$runner" "$work/build" 2>&1)
  status=$?
  summary=$(tail -1 <<<"$out")
  if [ "$summary" != "$6" ] || { [ "$7" = 0 ] && [ "$status" -ne 0 ]; } || { [ "$7" != 0 ] && [ "$status" -eq 0 ]; }; then
    echo "FAIL $1: summary \"$summary\", exit status $status; expected \"$6\", exit status ${7/1/non-zero}"
    echo "$out" | sed 's/^/    /'
    fails=$((fails + 1))
  else
    echo "ok   $1"
  fi
}

check "everything passes" "$CTEST_OK" 0 "$VITEST_OK" 0 "517 passed, 0 failed, 0 skipped" 0
check "an unhandled error beside passing page tests" "$CTEST_OK" 0 "$VITEST_ERRORS" 1 "517 passed, 1 failed, 0 skipped" 1
check "every unhandled error counts" "$CTEST_OK" 0 "$VITEST_TWO_ERRORS" 1 "517 passed, 2 failed, 0 skipped" 1
check "the page's runner fails with nothing reported" "$CTEST_OK" 0 "$VITEST_OK" 1 "517 passed, 1 failed, 0 skipped" 1
check "ctest fails with nothing reported" "$CTEST_OK" 8 "$VITEST_OK" 0 "517 passed, 1 failed, 0 skipped" 1
check "failed tests explain their runners' status" "$CTEST_ONE_FAILED" 8 "$VITEST_FAILED" 1 "512 passed, 3 failed, 2 skipped" 1
check "the page's runner reports no summary" "$CTEST_OK" 0 "Error: cannot start" 1 "5 passed, 1 failed, 0 skipped" 1
exit $((fails > 0))
