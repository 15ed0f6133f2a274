#!/usr/bin/env bash
# Builds, at the lowest CPU priority, what the later test stages need while
# the earlier ones test: the sanitizer build, the board's sysroot and build,
# the fuzz targets, in the order the stages use them. Each build, once over,
# leaves its exit status in build/ahead/PRESET; a stage awaits that mark
# (scripts/lib/build-ahead.sh) before its own cmake --build, which then only
# checks that everything is up to date. A failed build here is built again
# by its stage, in the foreground, where its errors are shown.
#   scripts/build/ahead.sh PRESET...
set -uo pipefail
cd "$(dirname "$0")/../.."

marks=build/ahead
mkdir -p "$marks"
for preset in "$@"; do
  rm -f "$marks/$preset"
done
for preset in "$@"; do
  start=$SECONDS
  status=0
  {
    if [ "$preset" = mipsel ]; then bash scripts/build/mipsel-sysroot.sh; fi &&
      cmake --preset "$preset" &&
      cmake --build --preset "$preset"
  } >"$marks/$preset.log" 2>&1 || status=$?
  echo "$status" >"$marks/$preset"
  echo "built ahead: $preset, status $status, in $((SECONDS - start)) s"
done
