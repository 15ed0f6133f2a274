#!/usr/bin/env bash
# valgrind memcheck of the unit suite: the test programs of tests/ in a plain
# build (preset "memcheck", -O1 -g, build/memcheck), each run whole under
# valgrind. Any memory error, or a definite or indirect leak, fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/memcheck
cmake --preset memcheck >/dev/null
cmake --build "$build/tests" -j2 >/dev/null

# One command per program, as CTest runs it, without the per-test filter;
# programs in subfolders (process and pty helpers) are not the unit suite.
mapfile -t commands < <(ctest --test-dir "$build/tests" -N -V |
  sed -n 's/^ *[0-9]*: Test command: //p' | sed 's/ "--gtest_filter=.*//' |
  grep -E "^$PWD/$build/tests/[^/ ]+( |\$)" | sort -u)
((${#commands[@]})) || { echo "memcheck: no test programs found" >&2; exit 1; }

# allocation_tests counts heap blocks with its own operator new (on malloc):
# valgrind is told to leave a program's own allocators alone and to watch
# malloc beneath them, so new and free stay paired.
mkdir -p "$build/logs"
failed=0
for command in "${commands[@]}"; do
  program=$(basename "${command%% *}")
  log="$build/logs/$program.log"
  if eval "valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --soname-synonyms=somalloc=nouserintercepts --log-file='$log' $command" >"$build/logs/$program.out" 2>&1; then
    echo "memcheck $program: $(grep -m1 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //')"
  else
    echo "memcheck $program: FAILED; see $log and $build/logs/$program.out"
    grep -E "ERROR SUMMARY|definitely lost|indirectly lost|FAILED" "$log" "$build/logs/$program.out" | head -5 || true
    failed=1
  fi
done
exit "$failed"
