#!/usr/bin/env bash
# History retention: the host polls the simulated controller back to back
# with a retention of SECONDS (default 40) and a 1 s commit interval, for
# four times as long; the database file (with its WAL) is sampled every 5 s.
# Once the retention is reached, rows are deleted as fast as they come and
# SQLite reuses the freed pages; the WAL, reused after each checkpoint,
# reaches its own size a little later. Over the second half of the run the
# size must stay within 10 %. Prints the samples and the verdict.
#
#   bash scripts/hardening/retention-soak.sh [SECONDS]   (preset "soak", or SOAK_PRESET)
set -euo pipefail
cd "$(dirname "$0")/../.."
retention=${1:-40}

# SOAK_PRESET as in soak.sh.
preset=${SOAK_PRESET:-soak}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target smd-host varnok varnok-sim >/dev/null
build=build/$preset
[ -x "$build/monitor/smd-host" ] ||
  { echo "retention-soak: no smd-host in $build (preset $preset)" >&2; exit 1; }
source scripts/lib/simulated-line.sh
scratch_work
simulated_line "$work" "$build" --scenario simulator/scenarios/steady.json

cat >"$work/host.json" <<JSON
{"database": "$work/history.db",
 "storage": {"commit_interval_ms": 1000, "retention_days": $(awk -v s="$retention" 'BEGIN { print s / 86400 }')},
 "lines": [{"name": "line", "port": "$work/host", "timeout_ms": 1000}],
 "devices": [{"name": "genset", "line": "line", "plugin": "$PWD/$build/plugin/varnok.so",
              "data_id": 101, "poll_ms": 1}]}
JSON
"$build/monitor/smd-host" --config "$work/host.json" >/dev/null 2>"$work/host.err" &
host=$!
pids+=("$host")

size() { cat "$work/history.db" "$work/history.db-wal" 2>/dev/null | wc -c; }
# The host holds its database while it runs: rows are counted in a copy of
# the file and its WAL (monitor/README.md, "Database").
rows() {
  rm -f "$work/copy.db" "$work/copy.db-wal"
  cp "$work/history.db" "$work/copy.db" 2>/dev/null &&
    { [ ! -e "$work/history.db-wal" ] || cp "$work/history.db-wal" "$work/copy.db-wal"; } &&
    sqlite3 "$work/copy.db" "SELECT count(*) FROM history;" 2>/dev/null || echo "?"
}
echo "seconds  bytes (db + wal)  history rows"
samples=()
for t in $(seq 5 5 $((4 * retention))); do
  sleep 5
  kill -0 "$host" 2>/dev/null || { echo "retention-soak: the host ended" >&2; cat "$work/host.err" >&2; exit 1; }
  s=$(size)
  printf '%7d  %16d  %12s\n' "$t" "$s" "$(rows)"
  [ "$t" -ge "$((2 * retention))" ] && samples+=("$s")
done
awk -v list="${samples[*]}" 'BEGIN {
  n = split(list, v, " "); base = v[1]; lo = hi = base
  for (i = 2; i <= n; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
  spread = (hi - lo) / base
  printf "after the retention: %d to %d bytes, spread %.1f %% of %d\n", lo, hi, 100 * spread, base
  if (spread > 0.10) { print "retention-soak: FAILED: the file keeps growing"; exit 1 }
  print "retention-soak: the file stays flat"
}'
