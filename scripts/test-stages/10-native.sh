#!/usr/bin/env bash
# Release build and sanitizer build (address, undefined, alignment) with all
# unit and end-to-end tests.
set -euo pipefail
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
