#!/usr/bin/env bash
# Release build and sanitizer build (address, undefined, alignment) with all
# unit and end-to-end tests, two at a time; then the fault matrix, whose rows
# mostly wait on simulated controllers and so run three at a time (two under
# the sanitizers, which make each host heavier), and last the browser tests
# alone (chromium loads both cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/preset-build.sh
for preset in default asan; do
  preset_build "$preset"
  # The minute-long stale-data test runs in the release build only: under
  # the sanitizers it would retrace the same host paths the other
  # end-to-end tests already cover. The READMEs' examples too: they check
  # the documents, once.
  skip='^$'
  [ "$preset" = asan ] && skip='^(StaleE2e\.|docs\.)'
  ctest --preset "$preset" -j2 -LE '^(faults|browser)$' -E "$skip"
  fault_jobs=3
  [ "$preset" = asan ] && fault_jobs=2
  ctest --preset "$preset" -j"$fault_jobs" -L '^faults$' -E "$skip"
  ctest --preset "$preset" -L '^browser$' -E "$skip"
done
