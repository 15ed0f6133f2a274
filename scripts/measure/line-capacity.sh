#!/usr/bin/env bash
# How many controllers one 9600-baud line carries. For N devices (1, 4, 16)
# on one socat pty pair, the host (smd-host with varnok.so) polls
# as fast as allowed (poll_ms 1) against varnok-sim --paced serving addresses
# 1 to N, so that the pty keeps a 9600 8N1 line's timing in both directions.
# For each N it prints:
#   - the cycle: the time between two completed rounds of the same device,
#     taken from the arrival of the host's --json round lines, median over
#     every device's cycles;
#   - the floor: the wire time of N rounds, every request (8 bytes) and reply
#     (5 + 2 x count bytes) with the 3.5-character gap before each frame, at
#     ten bits a character; the round's requests are those the simulator
#     logged for slave 1's second round;
#   - their ratio (goal: at most 1.05) and the devices one line carries at a
#     5 s poll (5000 ms / the cycle per device).
# Then, from one more run of the most devices with socat tapping the line
# (-v: a time stamp per relayed chunk), where the time beyond the floor goes:
# the host's silence before its requests, the simulator's turnaround and the
# spread of the replies, each against its wire time.
#
# A device waits its turn for the other devices' rounds, 7.5 s with 16; a
# window shorter than that would raise and clear host.comm_lost in every one
# of its rounds, each change committed to the database at once (the host's
# default is 10 s here). So comm_loss_ms is COMM_LOSS_MS (60000); empty
# leaves the host's default.
#
#   bash scripts/measure/line-capacity.sh [CYCLES] [COUNTS]   (defaults 10 and "1 4 16";
#                                                preset "bench", build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
cycles=${1:-10}
counts=${2:-1 4 16}
comm_loss_ms=${COMM_LOSS_MS-60000}
char_ms=$(awk 'BEGIN { printf "%.6f", 10 * 1000 / 9600 }')

build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target smd-host varnok-sim varnok >/dev/null

source scripts/lib/simulated-line.sh
scratch_work

# A fresh pty pair in DIR with a paced simulator serving addresses 1 to COUNT.
start_line() {
  local dir=$1 count=$2 slaves=()
  mkdir -p "$dir"
  for i in $(seq "$count"); do slaves+=(--slave "$i"); done
  simulated_line "$dir" "$build" --scenario simulator/scenarios/steady.json --paced --verbose \
    "${slaves[@]}"
}

stop_line() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

# DIR/host.json: COUNT devices at addresses 1 to COUNT on the line in DIR,
# polled back to back.
host_config() {
  local dir=$1 count=$2 devices=""
  for i in $(seq "$count"); do
    devices+="${devices:+,}{\"name\": \"genset-$i\", \"line\": \"line\",
      \"plugin\": \"$PWD/$build/plugin/varnok.so\", \"data_id\": $((100 + i)),
      \"address\": $i, \"poll_ms\": 1${comm_loss_ms:+, \"comm_loss_ms\": $comm_loss_ms}}"
  done
  echo "{\"database\": \"$dir/history.db\",
    \"lines\": [{\"name\": \"line\", \"port\": \"$dir/host\", \"timeout_ms\": 1000}],
    \"devices\": [$devices]}" >"$dir/host.json"
}

# A run of the host on the line in DIR with COUNT devices: "TIME DEVICE
# OUTCOME" per round line, TIME its arrival in seconds. The time limit leaves
# a second a round, twice what the line needs. grep keeps the lines (2 kB
# with the record) out of bash's read, which takes a pipe a byte at a time.
round_arrivals() {
  local dir=$1 count=$2
  host_config "$dir" "$count"
  "$build/monitor/smd-host" --config "$dir/host.json" --json --rounds "$((cycles + 1))" \
    --seconds "$(((cycles + 1) * count + 30))" 2>"$dir/host.err" |
    grep --line-buffered -oE '"device":"[^"]*",.*"outcome":"[^"]*"' |
    while IFS= read -r line; do
      [[ $line =~ ^\"device\":\"([^\"]*)\".*\"outcome\":\"([^\"]*)\"$ ]] || continue
      outcome=${BASH_REMATCH[2]}
      echo "$EPOCHREALTIME ${BASH_REMATCH[1]} ${outcome// /-}"
    done
}

# Wire characters of one round: "START+COUNT ... CHARACTERS" from the log.
round_floor() {
  awk '/^request [0-9]+ to slave 1: function 3 / && $13 == 2 {
         chars += 3.5 + 8 + 3.5 + 5 + 2 * $11; blocks = blocks " " $9 "+" $11 }
       END { print substr(blocks, 2), chars }' "$1"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "One 9600 8N1 line (paced pty), steady.json (3 alarm texts), poll_ms 1," \
  "comm_loss_ms ${comm_loss_ms:-default}, $cycles cycles;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg):"
echo "(cycle: median of every device's cycles, mean beside it; ratio: median / floor;"
echo " broken: rounds that did not complete)"
printf '%7s %11s %9s %10s %7s %5s %14s %14s %7s\n' devices "cycle ms" "mean ms" "floor ms" ratio \
  "goal" "ms per device" "devices at 5s" "broken"
for count in $counts; do
  start_line "$work/$count" "$count"
  round_arrivals "$work/$count" "$count" >"$work/rounds-$count.txt" ||
    { echo "smd-host with $count devices failed:"; cat "$work/$count/host.err"; exit 1; }
  stop_line
  read -r -a floor_round <<<"$(round_floor "$work/$count/sim.log")"
  round_chars=${floor_round[-1]}
  round_text="a round's requests (start+count): ${floor_round[*]:0:${#floor_round[@]}-1};"
  awk '$3 == "completed" { if ($2 in last) print ($1 - last[$2]) * 1000; last[$2] = $1 }' \
    "$work/rounds-$count.txt" >"$work/cycles-$count.txt"
  cycle=$(median <"$work/cycles-$count.txt")
  mean=$(awk '{ s += $1 } END { printf "%.1f", s / NR }' "$work/cycles-$count.txt")
  broken=$(awk '$3 != "completed"' "$work/rounds-$count.txt" | wc -l)
  awk -v n="$count" -v cycle="$cycle" -v mean="$mean" -v chars="$round_chars" -v c="$char_ms" \
    -v broken="$broken" '
    BEGIN {
      floor = n * chars * c; ratio = cycle / floor; per = cycle / n
      printf "%7d %11.1f %9.1f %10.1f %7.3f %5s %14.1f %14d %7d\n", n, cycle, mean, floor, ratio,
        ratio <= 1.05 ? "met" : "MISS", per, int(5000 / per), broken
    }'
done
echo "$round_text $round_chars characters on the wire with the gaps"

# The tapped run. simulated_line finds socat on PATH: this one adds -v, whose
# dump goes to the line's socat.log, a header with the time per relayed chunk.
# socat 1.7.4 prints microseconds as nine digits; a later one may print
# nanoseconds, told apart by a value of a million or more.
mkdir "$work/tap"
printf '#!/bin/sh\nexec %s -v "$@"\n' "$(command -v socat)" >"$work/tap/socat"
chmod +x "$work/tap/socat"
largest=$(echo "$counts" | awk '{ print $NF }')
PATH="$work/tap:$PATH" start_line "$work/tapped" "$largest"
cycles=3
round_arrivals "$work/tapped" "$largest" >/dev/null
stop_line
grep -oE '[<>] [0-9/]+ [0-9:]+\.[0-9]+  length=[0-9]+' "$work/tapped/socat.log" |
  awk -v c="$char_ms" -v devices="$largest" '
  { split($3, hms, ":"); frac = $3; sub(/.*\./, "", frac); sub(/length=/, "", $4)
    dir[NR] = $1; sec[NR] = (hms[1] * 3600 + hms[2] * 60 + int(hms[3])); frac_of[NR] = frac
    len[NR] = $4; if (frac + 0 >= 1000000) nano = 1 }
  END {
    for (i = 1; i <= NR; i++) {
      t = sec[i] * 1000 + frac_of[i] / (nano ? 1e6 : 1e3)
      if (dir[i] == ">") {
        if (prev == "<") gap[n] = t - last_t  # the silence before request n + 1
        req[++n] = t; got[n] = 0
      } else {
        if (got[n] == 0) first[n] = t
        got[n] += len[i]; lastb[n] = t
      }
      prev = dir[i]; last_t = t
    }
    for (k = 1; k < n; k++) {
      if (got[k + 1] == 153) { at_round += gap[k]; rounds++ } else { within += gap[k]; others++ }
    }
    for (k = 1; k <= n; k++) {
      if (!got[k]) continue
      turn += first[k] - req[k]; spread += lastb[k] - first[k] - (got[k] - 1) * c; replies++
    }
    printf "where the time goes (%d devices, socat -v, %d requests), means against the wire:\n",
      devices, n
    printf "  host, silence before the first request of a round %7.3f ms, wire %.3f\n",
      at_round / rounds, 3.5 * c
    printf "  host, silence before the other requests           %7.3f ms, wire %.3f\n",
      within / others, 3.5 * c
    printf "  simulator, request to first reply byte            %7.3f ms, wire %.3f" \
      " (request, gap, one byte)\n", turn / replies, 12.5 * c
    printf "  reply, first to last byte                         %+7.3f ms against (bytes - 1)" \
      " characters\n", spread / replies
  }'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
