#!/usr/bin/env bash
# What the whole smd-host process costs per completed round, in one run,
# against the simulator's steady scenario (3 alarm texts) with a 1 ms poll:
#   - instructions (callgrind, the whole process),
#   - bytes written to the database and its journal and syncs, at the default
#     commit interval (5 s) and with every round committed (strace).
# Each figure is (run of 120 rounds - run of 20 rounds) / 100, so start-up
# and the final commit drop out.
#
#   bash scripts/host-cost.sh        (builds build/bench, Release, -j2)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target smd-host varnok-sim varnok >/dev/null

source scripts/lib/simulated-line.sh
scratch_work
simulated_line "$work" "$build" --scenario simulator/scenarios/steady.json

# config NAME COMMIT_MS: one device polled back to back, a fresh database.
config() {
  rm -f "$work/$1.db" "$work/$1.db-wal" "$work/$1.db-shm"
  cat >"$work/$1.json" <<JSON
{"database": "$work/$1.db", "storage": {"commit_interval_ms": $2},
 "lines": [{"name": "line", "port": "$work/host", "timeout_ms": 1000}],
 "devices": [{"name": "genset", "line": "line", "plugin": "$PWD/$build/plugin/varnok.so",
              "data_id": 101, "address": 1, "poll_ms": 1,
              "show": ["l1_n", "rpm", "battery_voltage"]}]}
JSON
}

host=$build/refhost/smd-host
per_round() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) / 100 }'; }

instructions() {
  config cost 5000
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" "$host" --config "$work/cost.json" \
    --rounds "$1" >/dev/null 2>"$work/cg.$1.log"
  awk '/^summary:/ { print $2 }' "$work/cg.$1"
}

# bytes and syncs of the database files: pwrite/write sums and fsync/fdatasync counts
storage() {
  config "io$2" "$2"
  strace -f -y -e trace=pwrite64,write,fsync,fdatasync -o "$work/io.$1.$2" \
    "$host" --config "$work/io$2.json" --rounds "$1" >/dev/null 2>&1
  awk -v db="io$2.db" '
    index($0, db) && /pwrite64\(|write\(/ { n = $NF; if (n ~ /^[0-9]+$/) bytes += n }
    index($0, db) && /fsync\(|fdatasync\(/ { syncs++ }
    END { print bytes + 0, syncs + 0 }' "$work/io.$1.$2"
}

echo "smd-host per completed round (steady scenario, 3 alarm texts, 1 ms poll):"
i20=$(instructions 20)
i120=$(instructions 120)
echo "  instructions: $(per_round "$i20" "$i120")   (callgrind totals $i20 and $i120)"
for commit in 5000 0; do
  read -r b20 s20 <<<"$(storage 20 "$commit")"
  read -r b120 s120 <<<"$(storage 120 "$commit")"
  echo "  commit interval ${commit} ms: $(per_round "$b20" "$b120") bytes written," \
    "$(awk -v a="$s20" -v b="$s120" 'BEGIN { printf "%.2f", (b - a) / 100 }') syncs" \
    "(runs: $b20/$s20 and $b120/$s120 bytes/syncs)"
done
