#!/usr/bin/env bash
# Builds, at the lowest CPU priority, what the later test stages need while
# the earlier ones test: the sanitizer build, the board's sysroot and build,
# the fuzz targets, in the order the stages use them. Each build holds its
# tree's lock (scripts/lib/preset-build.sh): a stage that reaches it waits,
# then its own build finds everything up to date. A build failed here is
# made again by its stage, in the foreground, where its errors are shown.
#   scripts/build/ahead.sh PRESET...
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/preset-build.sh

for preset in "$@"; do
  start=$SECONDS
  status=0
  {
    if [ "$preset" = mipsel ]; then bash scripts/build/mipsel-sysroot.sh; fi &&
      preset_build "$preset"
  } >"build/ahead-$preset.log" 2>&1 || status=$?
  echo "built ahead: $preset, status $status, in $((SECONDS - start)) s"
done
