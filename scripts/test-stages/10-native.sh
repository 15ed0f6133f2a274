#!/usr/bin/env bash
# Release build and sanitizer build (address, undefined, alignment) with all
# unit and end-to-end tests. The minute-long stale-data test runs in the
# release build only: under the sanitizers it would retrace the same host
# paths the other end-to-end tests already cover.
set -euo pipefail
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = asan ]; then
    ctest --preset "$preset" -E '^StaleE2e\.'
  else
    ctest --preset "$preset"
  fi
done
