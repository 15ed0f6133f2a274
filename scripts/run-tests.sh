#!/usr/bin/env bash
# Every test: installs what is missing, then builds and runs the unit tests
# natively (release and sanitizer builds).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
