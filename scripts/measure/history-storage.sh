#!/usr/bin/env bash
# What the history costs on disk, per scenario (steady.json: fixed values;
# running.json: every measured value moving every round):
#   - bytes per stored round at the retention plateau: the host polls back
#     to back with a retention of SECONDS (default 60) and a 1 s commit
#     interval for three times as long, is stopped (it folds its WAL into
#     the file), and the file's size and its pages in use are divided by the
#     history rows it keeps;
#   - bytes written per round at the default commit interval (5 s) and a
#     1 s poll, checkpoints included: the host's write and pwrite64 calls
#     on the database and its WAL, counted by strace over 60 s, divided by
#     the rounds stored.
# Every row is then read back through the inspector (any unreadable row
# fails the script).
#
#   bash scripts/measure/history-storage.sh [SECONDS]   (preset "soak", or SOAK_PRESET)
set -euo pipefail
cd "$(dirname "$0")/../.."
retention=${1:-60}
preset=${SOAK_PRESET:-soak}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target smd-host varnok varnok-sim varnok-inspect >/dev/null
build=build/$preset
source scripts/lib/simulated-line.sh

# host_config DIR POLL_MS COMMIT_MS RETENTION_DAYS
host_config() {
  cat >"$1/host.json" <<JSON
{"database": "$1/history.db",
 "storage": {"commit_interval_ms": $3, "retention_days": $4},
 "lines": [{"name": "line", "port": "$1/host", "timeout_ms": 1000}],
 "devices": [{"name": "genset", "line": "line", "plugin": "$PWD/$build/plugin/varnok.so",
              "data_id": 101, "poll_ms": $2}]}
JSON
}
# stop PID: the host (or strace, which passes SIGTERM by, and its host) ends cleanly.
stop() {
  local target=$1
  [ "$(ps -o comm= -p "$1")" != strace ] || target=$(pgrep -P "$1" smd-host)
  kill -TERM "$target"
  wait "$1" || { echo "history-storage: the host ended with status $?" >&2; exit 1; }
}
readable() {
  "$build/tools/varnok-inspect/varnok-inspect" --db "$1" >/dev/null ||
    { echo "history-storage: rows of $1 cannot be read back" >&2; exit 1; }
}

printf '%-14s %14s %16s %12s %16s\n' scenario "rows kept" "file bytes/row" "used/row" "written/round"
for scenario in steady running; do
  scratch_work
  simulated_line "$work" "$build" --scenario "simulator/scenarios/$scenario.json"
  host_config "$work" 1 1000 "$(awk -v s="$retention" 'BEGIN { print s / 86400 }')"
  "$build/monitor/smd-host" --config "$work/host.json" >/dev/null 2>"$work/host.err" &
  host=$!
  sleep $((3 * retention))
  stop "$host"
  readable "$work/history.db"
  read -r rows used <<<"$(sqlite3 -separator ' ' "$work/history.db" \
    "SELECT (SELECT count(*) FROM history), (page_count - freelist_count) * page_size
       FROM pragma_page_count(), pragma_freelist_count(), pragma_page_size();")"
  bytes=$(stat -c %s "$work/history.db")
  # The same scenario at the default commit interval, a round a second.
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  scratch_work
  simulated_line "$work" "$build" --scenario "simulator/scenarios/$scenario.json"
  host_config "$work" 1000 5000 30
  strace -f -y -e trace=write,pwrite64 -o "$work/strace.log" \
    "$build/monitor/smd-host" --config "$work/host.json" >/dev/null 2>"$work/host.err" &
  host=$!
  pids+=("$host")
  sleep 60
  stop "$host"
  readable "$work/history.db"
  stored=$(sqlite3 "$work/history.db" "SELECT count(*) FROM history;")
  written=$(awk '/<[^>]*history\.db(-wal)?>/ && match($0, /= [0-9]+$/) {
                   n += substr($0, RSTART + 2) } END { print n + 0 }' "$work/strace.log")
  awk -v b="$bytes" -v u="$used" -v r="$rows" -v w="$written" -v s="$stored" -v name="$scenario.json" \
      'BEGIN { printf "%-14s %14d %16.0f %12.0f %16.0f\n", name, r, b / r, u / r, w / s }'
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
done
