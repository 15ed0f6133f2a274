#!/usr/bin/env bash
# Release build and sanitizer build (address, undefined, alignment) with all
# unit and end-to-end tests, two at a time; the fault matrix (it measures
# recovery times and memory) and the browser tests (chromium loads both
# cores) run alone afterwards.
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
  ctest --preset "$preset" -L '^(faults|browser)$' -E "$skip"
done
