#!/usr/bin/env bash
# Every test: installs what is missing of the full package list, then runs
# each stage of scripts/test-stages/ in name order (native builds,
# sanitizers, target build under emulation, fuzzing, memcheck, soaks). A
# failing stage fails the run.
#
# Two cores stay busy: while a stage tests, the builds the later stages need
# are made in the background at the lowest priority (scripts/build/ahead.sh),
# and the soaks, which mostly wait on the simulated controller, run beside
# the CPU-bound stages after the native one. Tests keep the normal priority,
# so what they measure is not slowed by a build. Each stage's time is printed
# at its end, the whole run's at the very end.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh all

mkdir -p build
nice -n 19 bash scripts/build/ahead.sh asan mipsel fuzz >build/ahead.log 2>&1 &
ahead_pid=$!

failed=()
# run_stage NAME: one stage, its output as it comes, its time at its end.
run_stage() {
  local name=$1 start=$SECONDS
  echo "== stage $name"
  if bash "scripts/test-stages/$name.sh"; then
    echo "== stage $name: ok in $((SECONDS - start)) s"
  else
    echo "== stage $name: FAILED after $((SECONDS - start)) s"
    return 1
  fi
}

# A stage added to test-stages/ must be placed in the order below.
[ "$(cd scripts/test-stages && echo *.sh)" = "10-native.sh 30-mipsel.sh 40-fuzz.sh 50-memcheck.sh 60-soak.sh" ] ||
  { echo "run-tests.sh: scripts/test-stages/ holds other stages than it runs" >&2; exit 1; }
run_stage 10-native || failed+=(10-native)
# The soaks need only the native stage's release build; they run beside the
# CPU-bound stages, which yield to them, and their output is shown whole
# when they end.
run_stage 60-soak >build/soak-stage.log 2>&1 &
soak_pid=$!
renice -n 10 -p $$ >/dev/null
for name in 30-mipsel 40-fuzz 50-memcheck; do
  run_stage "$name" || failed+=("$name")
done
wait "$soak_pid" || failed+=(60-soak)
cat build/soak-stage.log
wait "$ahead_pid" || true
cat build/ahead.log

if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]} (whole run $((SECONDS / 60)) min $((SECONDS % 60)) s)"
  exit 1
fi
echo "all stages passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
