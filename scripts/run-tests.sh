#!/usr/bin/env bash
# Every test: installs what is missing of the full package list, then runs
# each stage of scripts/test-stages/ in name order (native builds,
# sanitizers, target build under emulation, fuzzing, end to end). A failing
# stage fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh all

failed=()
for stage in scripts/test-stages/*.sh; do
  echo "== stage $(basename "$stage" .sh)"
  start=$SECONDS
  if bash "$stage"; then
    echo "== stage $(basename "$stage" .sh): ok in $((SECONDS - start)) s"
  else
    echo "== stage $(basename "$stage" .sh): FAILED after $((SECONDS - start)) s"
    failed+=("$(basename "$stage" .sh)")
  fi
done
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
