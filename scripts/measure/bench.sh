#!/usr/bin/env bash
# Google Benchmark figures of the driver's entries (bench/driver_bench.cpp):
# medians over repetitions, in one run. Wall-clock times on a shared machine
# are noisy; scripts/measure/callgrind.sh gives the stable instruction counts.
#
#   bash scripts/measure/bench.sh [extra benchmark flags]   (preset "bench", build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target varnok_bench >/dev/null
# Every completed round prints its "rvSize is" line on stdout: the report
# goes to stderr instead and stdout is dropped.
"$build/bench/varnok_bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_out=/dev/stderr --benchmark_out_format=console "$@" >/dev/null
