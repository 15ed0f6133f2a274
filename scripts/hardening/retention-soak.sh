#!/usr/bin/env bash
# History retention: the host polls the simulated controller back to back
# with a retention of SECONDS (default 40) and a 1 s commit interval, for
# four times as long; every 5 s the database (its pages as the host sees
# them, the WAL read in: the file's size once checkpointed) and the history
# table are sampled. Once the retention is reached, rows are deleted as fast
# as they come and SQLite reuses the freed pages. (The WAL beside it, reused
# after each checkpoint, grows to its own bound of about 1 MiB; with rows
# stored as changes that takes minutes, so it is not sampled.) Over the
# second half of the run (the plateau), at every sample:
#   - the history holds the last retention window: its oldest row is
#     SECONDS old (within 3 s), its newest at most 3 s old;
#   - its row count is the count of rounds the host printed as completed
#     over the last SECONDS (within 10 %, or 3 s of rounds if more);
# and over the plateau the file's size stays within 10 %. Then the host is
# stopped (SIGTERM), and the newest row must be the last round it printed
# (the simulator stamps each round's number into the record, so no two
# rounds' records are alike), every row read back through the inspector.
# Prints the samples and the verdict; any check
# that fails ends it with status 1.
#
#   bash scripts/hardening/retention-soak.sh [SECONDS]   (preset "soak", or SOAK_PRESET)
set -euo pipefail
cd "$(dirname "$0")/../.."
retention=${1:-40}

# SOAK_PRESET as in soak.sh.
preset=${SOAK_PRESET:-soak}
source scripts/lib/preset-build.sh
preset_build "$preset" --target smd-host varnok varnok-sim varnok-inspect >/dev/null
build=build/$preset
[ -x "$build/monitor/smd-host" ] ||
  { echo "retention-soak: no smd-host in $build (preset $preset)" >&2; exit 1; }
source scripts/lib/simulated-line.sh
scratch_work
simulated_line "$work" "$build" --scenario simulator/scenarios/steady.json --stamp-rounds

cat >"$work/host.json" <<JSON
{"database": "$work/history.db",
 "storage": {"commit_interval_ms": 1000, "retention_days": $(awk -v s="$retention" 'BEGIN { print s / 86400 }')},
 "lines": [{"name": "line", "port": "$work/host", "timeout_ms": 1000}],
 "devices": [{"name": "genset", "line": "line", "plugin": "$PWD/$build/plugin/varnok.so",
              "data_id": 101, "poll_ms": 1}]}
JSON
"$build/monitor/smd-host" --config "$work/host.json" --json >"$work/host.out" 2>"$work/host.err" &
host=$!
pids+=("$host")

fail() { echo "retention-soak: FAILED: $*" >&2; exit 1; }
# The history's row count, its oldest and its newest row's age in seconds.
# The host holds its database while it runs: rows are read in a copy of the
# file and its WAL (monitor/README.md, "Database").
history_now() {
  rm -f "$work/copy.db" "$work/copy.db-wal"
  cp "$work/history.db" "$work/copy.db"
  [ ! -e "$work/history.db-wal" ] || cp "$work/history.db-wal" "$work/copy.db-wal"
  sqlite3 -separator ' ' "$work/copy.db" \
    "SELECT count(*), coalesce(strftime('%s','now') - min(time), -1),
            coalesce(strftime('%s','now') - max(time), -1),
            (SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size())
       FROM history;"
}
printed() { grep -c '"outcome":"completed"' "$work/host.out" || true; }

echo "seconds  database bytes  history rows  rounds printed in the last ${retention} s  oldest row (s)  newest row (s)"
declare -A printed_at
printed_at[0]=0
plateau=()
for t in $(seq 5 5 $((4 * retention))); do
  sleep 5
  kill -0 "$host" 2>/dev/null || { echo "retention-soak: the host ended" >&2; cat "$work/host.err" >&2; exit 1; }
  now=$(history_now) || fail "the history cannot be read at ${t} s"
  read -r rows oldest newest s <<<"$now"
  printed_at[$t]=$(printed)
  # The sample nearest to SECONDS ago.
  back=$(( (t - retention + 2) / 5 * 5 ))
  [ "$back" -ge 0 ] || back=0
  window=$(( printed_at[$t] - ${printed_at[$back]:-0} ))
  printf '%7d  %16d  %12d  %38d  %14d  %14d\n' "$t" "$s" "$rows" "$window" "$oldest" "$newest"
  [ "$t" -ge "$((2 * retention))" ] && plateau+=("$t $s $rows $window $oldest $newest $((t - back))")
done

printf '%s\n' "${plateau[@]}" | awk -v retention="$retention" '
  { t[NR] = $1; size[NR] = $2; rows[NR] = $3; window[NR] = $4; oldest[NR] = $5; newest[NR] = $6
    span[NR] = $7 }
  END {
    bad = 0
    lo = hi = size[1]
    for (i = 1; i <= NR; i++) {
      if (size[i] < lo) lo = size[i]
      if (size[i] > hi) hi = size[i]
      if (rows[i] <= 0) { printf "at %d s: the history is empty\n", t[i]; bad = 1; continue }
      if (oldest[i] < retention - 3 || oldest[i] > retention + 3) {
        printf "at %d s: the oldest row is %d s old, not the retention of %d s\n", t[i], oldest[i], retention
        bad = 1
      }
      if (newest[i] > 3) { printf "at %d s: the newest row is %d s old\n", t[i], newest[i]; bad = 1 }
      # The rounds printed over the sampled span, scaled to the retention.
      expected = window[i] * retention / span[i]
      slack = expected * 0.10
      if (slack < 3 * expected / retention) slack = 3 * expected / retention
      if (rows[i] < expected - slack || rows[i] > expected + slack) {
        printf "at %d s: %d history rows, %d expected (%d to %d)\n", t[i], rows[i], expected,
               expected - slack, expected + slack
        bad = 1
      }
    }
    spread = (hi - lo) / size[1]
    printf "after the retention: %d to %d bytes, spread %.1f %% of %d\n", lo, hi, 100 * spread, size[1]
    if (spread > 0.10) { print "the file keeps growing"; bad = 1 }
    exit bad
  }' || fail "the history does not hold the last ${retention} s (above)"

# Stopped, the host writes what it holds: its last printed round is the newest row.
kill -TERM "$host"
status=0
wait "$host" || status=$?
[ "$status" -eq 0 ] || { cat "$work/host.err" >&2; fail "the host ended with status $status on SIGTERM"; }
# Rows are changes from the row before: both records go through the
# inspector, the printed one as a record file, the stored one read back.
last_printed=$(grep '"outcome":"completed"' "$work/host.out" | tail -n 1 | jq -r '.record')
[ -n "$last_printed" ] || fail "the host printed no completed round"
xxd -r -p <<<"$last_printed" >"$work/last.bin"
inspect="$build/tools/varnok-inspect/varnok-inspect"
fields() { jq -c 'del(.row, .stored_data_id, .stored_time, .restored)'; }
printed_record=$("$inspect" --file "$work/last.bin" | fields)
# Every row is read back (the inspector fails on any it cannot read).
newest_row=$("$inspect" --db "$work/history.db" | tail -n 1 | fields) ||
  fail "history rows cannot be read back"
[ "$newest_row" = "$printed_record" ] ||
  fail "the newest history row is not the last round printed (rows: $(history_now))"
echo "retention-soak: the history holds the last ${retention} s, its size and row count stay flat, its newest row is the last round printed"
