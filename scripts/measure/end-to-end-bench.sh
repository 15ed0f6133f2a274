#!/usr/bin/env bash
# End to end, in one run: the host (smd-host with varnok.so) and a
# bare libmodbus master (bench/bare_master.cpp) take turns polling the same
# simulated controller over one socat pty pair, both as fast as a 9600-baud
# line allows. Prints rounds per second of each trial, the medians and their
# ratio; then the host's resident memory with 1 and with 32 devices over a
# run, and the stripped sizes of varnok.so.
#
#   bash scripts/measure/end-to-end-bench.sh [ROUNDS] [TRIALS]   (defaults 40 and 3;
#                                                   preset "bench", build/bench)
#
# RSS_SECONDS (default "2 5 10 20 30") sets when the resident memory is read.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-40}
trials=${2:-3}

build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target smd-host varnok-sim varnok bare_master >/dev/null

source scripts/lib/simulated-line.sh
source scripts/lib/host-memory.sh
scratch_work
simulated_line "$work" "$build" --scenario simulator/scenarios/steady.json

host_config 1 "$PWD/$build/plugin/varnok.so" "$work" >"$work/one.json"
host_config 32 "$PWD/$build/plugin/varnok.so" "$work" >"$work/many.json"

# Host rounds per second, timed by the arrival of its round lines from the
# end of the first completed round, so that start-up drops out.
host_rate() {
  "$build/monitor/smd-host" --config "$work/one.json" --rounds "$((rounds + 1))" 2>/dev/null |
    while IFS= read -r line; do
      if [[ $line == *" completed |"* ]]; then echo "$EPOCHREALTIME"; fi
    done | awk 'NR == 1 { t0 = $1 } END { printf "%.3f\n", (NR - 1) / ($1 - t0) }'
}
bare_rate() {
  "$build/bench/bare_master" --port "$work/host" --rounds "$((rounds + 1))" | awk '{ print $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Rounds per second, $rounds rounds per trial (scenario steady.json: 3 alarm texts, 7 requests a round):"
host_rates=() bare_rates=()
for trial in $(seq "$trials"); do
  h=$(host_rate)
  b=$(bare_rate)
  host_rates+=("$h")
  bare_rates+=("$b")
  echo "  trial $trial: host $h, bare libmodbus $b"
done
host_median=$(printf '%s\n' "${host_rates[@]}" | median)
bare_median=$(printf '%s\n' "${bare_rates[@]}" | median)
echo "median: host $host_median, bare libmodbus $bare_median rounds/s;" \
  "round time ratio host/bare $(awk -v h="$host_median" -v b="$bare_median" 'BEGIN { printf "%.3f", b / h }')"

# Resident memory of the host, sampled while it polls.
for config in one many; do
  echo "host RSS, $([ $config = one ] && echo 1 device || echo 32 devices):" \
    "$(memory_over_run "$work/rss.log" rss_kib "$build/monitor/smd-host" --config "$work/$config.json")"
done

for so in "$build/plugin/varnok.so" build/mipsel/plugin/varnok.so; do
  [ -f "$so" ] || continue
  strip_tool=strip
  [[ $so == *mipsel* ]] && strip_tool=mipsel-linux-gnu-strip
  "$strip_tool" -o "$work/stripped.so" "$so"
  echo "stripped $so: $(stat -c %s "$work/stripped.so") bytes"
done
