#!/usr/bin/env bash
# valgrind memcheck of the unit suite, in the native stage's release build
# (preset "default", -O2 -g1, tests -O1 -g1, build/default: no second build of every test
# program; MEMCHECK_PRESET=memcheck gives a -O1 build whose traces are easier
# to read). The programs come from CTest, wherever they sit in tests/: every
# test CTest knows, less
#   - the tests labelled e2e, faults, mqtt, browser or docs (real programs, a
#     broker, a browser, the READMEs' commands: the native stage runs them), and
#   - the programs that start real processes: those with tests/support's
#     ChildProcess linked in (the simulator's, the inspector's and the support
#     helpers' own tests); under valgrind their timeouts would measure
#     valgrind.
# Each distinct program runs once under memcheck: whole when every test of it
# is kept, else with a gtest filter naming the kept ones; a test that is not a
# GoogleTest one (dlopen_probe) runs its own command. Two at a time
# (MEMCHECK_JOBS). Any memory error, or a definite or indirect leak, fails the
# stage; so does a CTest list that yields no program.
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=${MEMCHECK_PRESET:-default}
build=build/$preset
source scripts/lib/preset-build.sh
preset_build "$preset" >/dev/null

# One JSON line per run: {name, dir, env, argv, tests}. Tests are grouped by
# program; a program keeps the filter of its kept tests unless all are kept.
# CTest's test names may carry a prefix (inspector.); the filter is taken from
# the command, which has the GoogleTest name.
runs=$(ctest --test-dir "$build" --show-only=json-v1 | jq -c '
  def prop($n): [(.properties // [])[] | select(.name == $n) | .value][0];
  [.tests[]
   | {program: .command[0], args: .command[1:],
      filter: ([.command[1:][] | select(startswith("--gtest_filter=")) | ltrimstr("--gtest_filter=")][0]),
      left_out: ((prop("LABELS") // []) | any(. == "e2e" or . == "faults" or . == "mqtt" or . == "browser" or . == "docs")),
      dir: (prop("WORKING_DIRECTORY") // "."), env: (prop("ENVIRONMENT") // [])}]
  | group_by(if .filter then .program else (.program + " " + (.args | join(" "))) end)[]
  | (map(select(.left_out | not))) as $kept
  | select($kept | length > 0)
  | {name: ($kept[0].program | split("/") | last), dir: $kept[0].dir, env: $kept[0].env,
     tests: ($kept | length),
     argv: (if $kept[0].filter == null then [$kept[0].program] + $kept[0].args
            elif length == ($kept | length) then [$kept[0].program]
            else [$kept[0].program, "--gtest_filter=" + ([$kept[].filter] | join(":"))] end)}')
[ -n "$runs" ] || { echo "memcheck: CTest lists no test to run under memcheck" >&2; exit 1; }

# allocation_tests counts heap blocks with its own operator new (on malloc):
# valgrind is told to leave a program's own allocators alone and to watch
# malloc beneath them, so new and free stay paired.
logs=$build/logs
rm -rf "$logs"
mkdir -p "$logs"
memcheck_one() {
  local run=$1 name dir argv=() env=() log out start status=0
  name=$(jq -r .name <<<"$run")
  dir=$(jq -r .dir <<<"$run")
  mapfile -t argv < <(jq -r '.argv[]' <<<"$run")
  mapfile -t env < <(jq -r '.env[]' <<<"$run")
  # Two runs of one program (dlopen_probe on two plug-ins) get two logs.
  log=$PWD/$logs/$name.$(md5sum <<<"${argv[*]}" | cut -c1-6)
  start=$SECONDS
  (cd "$dir" && env "${env[@]}" valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --soname-synonyms=somalloc=nouserintercepts --log-file="$log.log" "${argv[@]}") \
    >"$log.out" 2>&1 || status=$?
  local what
  what="$(jq -r '"\(.tests) test\(if .tests == 1 then "" else "s" end)\(if (.argv | length) > 1 and (.argv[1] | startswith("--gtest_filter")) then ", filtered" else "" end)"' <<<"$run")"
  if ((status)); then
    echo "memcheck $name ($what): FAILED (status $status) after $((SECONDS - start)) s; see $log.log and $log.out"
    grep -hE "ERROR SUMMARY|definitely lost|indirectly lost|FAILED" "$log.log" "$log.out" | head -5 || true
    return 1
  fi
  echo "memcheck $name ($what, $((SECONDS - start)) s): $(grep -m1 'ERROR SUMMARY' "$log.log" | sed 's/^==[0-9]*== //')"
}

jobs=${MEMCHECK_JOBS:-2}
failed=0 running=0 count=0 tests=0 skipped=()
while IFS= read -r run; do
  program=$(jq -r '.argv[0]' <<<"$run")
  # grep reads all of nm's output: with -q, nm's broken pipe would fail the test.
  if nm -C "$program" 2>/dev/null | grep 'test_support::ChildProcess::ChildProcess' >/dev/null; then
    skipped+=("$(basename "$program")")
    continue
  fi
  if ((running == jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  memcheck_one "$run" &
  running=$((running + 1)) count=$((count + 1)) tests=$((tests + $(jq .tests <<<"$run")))
done <<<"$runs"
while ((running)); do
  wait -n || failed=1
  running=$((running - 1))
done
((count)) || { echo "memcheck: no program left to run" >&2; exit 1; }
echo "memcheck: $count runs, $tests tests; left out as starting real processes: ${skipped[*]:-none}"
exit "$failed"
