#!/usr/bin/env bash
# What the whole smd-host process costs per completed round, in one run,
# against the simulator's steady scenario (3 alarm texts) with a 1 ms poll,
# without the upstream link, with it against a broker that is up and with it
# against one that is down:
#   - instructions (callgrind, the whole process; the broker is not counted),
#   - bytes written to the database and its journal and syncs (strace),
#   - the growth of the database file, and with the link the rows left in
#     the outbox when the host has stopped,
# each at the default commit interval (5 s) and with every round committed.
# Last, the outbox rows a clean stop leaves with the link up and a 60 s
# commit interval (every round after the first waits for the stop's commit).
# The broker is a mosquitto the script starts on a free loopback port and
# stops at the end; "down" is a loopback port nothing listens on, so every
# message stays in the outbox.
# Each figure is (run of 120 rounds - run of 20 rounds) / 100, so start-up
# and the final commit drop out.
#
#   bash scripts/measure/host-cost.sh        (builds preset "bench": build/bench, Release)
#   HOST_COST_KEEP=DIR bash scripts/measure/host-cost.sh
#                                    also keeps the callgrind outputs in DIR
#                                    (cg.MODE.COMMIT_MS.ROUNDS: cg.up.5000.120, ...)
#   bash scripts/measure/host-cost.sh page
#                                    the status page's figures instead: per
#                                    round unwatched and watched, per API
#                                    answer, the page's size
#                                    (scripts/lib/status-page-cost.sh)
#   bash scripts/measure/host-cost.sh history
#                                    one /api/history answer alone (the
#                                    page's figure without the per-round runs)
#   bash scripts/measure/host-cost.sh metrics
#                                    one Prometheus scrape of /metrics, one
#                                    device with 10 shown keys
#                                    (scripts/lib/metrics-cost.sh)
#   bash scripts/measure/host-cost.sh values
#                                    the values topic alone: instructions per
#                                    completed round inside the link's
#                                    values_changed (building the message and
#                                    handing it to libmosquitto), link up,
#                                    3 shown keys
#   HOST_COST_BUILD=DIR bash scripts/measure/host-cost.sh ...
#                                    builds and runs in DIR instead of build/bench
#                                    (configured from preset "bench" all the same)
#   HOST_COST_BUILT=DIR bash scripts/measure/host-cost.sh ...
#                                    runs the programs already in DIR
#                                    (monitor/smd-host, plugin/varnok.so,
#                                    simulator/varnok-sim), building nothing:
#                                    an earlier build kept aside, measured
#                                    beside the new one
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${HOST_COST_BUILT:-${HOST_COST_BUILD:-build/bench}}
targets=(smd-host varnok-sim varnok)
if [ -n "${HOST_COST_BUILT:-}" ]; then
  :
elif [ "$build" = build/bench ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target "${targets[@]}" >/dev/null
else
  # A build preset cannot be moved to another folder: the configure preset
  # is, and the folder is built as the preset "bench" builds (two jobs).
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
fi

source scripts/lib/simulated-line.sh
source scripts/lib/mqtt-broker.sh
scratch_work
simulated_line "$work" "$build" --scenario simulator/scenarios/steady.json

# link_port MODE: the broker's port for the mode (none, up, down); empty for none.
link_port() {
  case $1 in
    none) echo "" ;;
    up) echo "$broker_port" ;;
    down) echo "$down_port" ;;
  esac
}

# config NAME COMMIT_MS [MQTT_PORT]: one device polled back to back, a fresh
# database; with MQTT_PORT, the upstream link to a broker on 127.0.0.1 there.
config() {
  local mqtt=""
  [ -n "${3:-}" ] && mqtt="\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": $3, \"site\": \"bench\"},"
  rm -f "$work/$1.db" "$work/$1.db-wal" "$work/$1.db-shm"
  cat >"$work/$1.json" <<JSON
{"database": "$work/$1.db", "storage": {"commit_interval_ms": $2}, $mqtt
 "lines": [{"name": "line", "port": "$work/host", "timeout_ms": 1000}],
 "devices": [{"name": "genset", "line": "line", "plugin": "$(realpath "$build")/plugin/varnok.so",
              "data_id": 101, "address": 1, "poll_ms": 1,
              "show": ["l1_n", "rpm", "battery_voltage"]}]}
JSON
}

host=$build/monitor/smd-host
per_round() { awk -v a="$1" -v b="$2" -v f="${3:-%.0f}" 'BEGIN { printf f, (b - a) / 100 }'; }

# run LOG COMMAND...: the host under a tool; a host that fails stops the script.
run() {
  local log=$1
  shift
  if ! "$@" >/dev/null 2>"$log"; then
    echo "smd-host failed: $*" >&2
    grep -v 'rvSize is' "$log" | tail -20 >&2
    exit 1
  fi
}

# The status page's figures instead of the link's.
if [ "${1:-}" = page ]; then
  source scripts/lib/status-page-cost.sh
  status_page_cost
  exit 0
fi
if [ "${1:-}" = history ]; then
  source scripts/lib/status-page-cost.sh
  history_answer_cost
  exit 0
fi
if [ "${1:-}" = metrics ]; then
  source scripts/lib/status-page-cost.sh
  source scripts/lib/metrics-cost.sh
  metrics_cost
  exit 0
fi

mqtt_broker "$work"
down_port=$(closed_port)

# The values topic: callgrind's inclusive count of the link's values_changed
# (the only caller of the message's builder), per round.
if [ "${1:-}" = values ]; then
  per_run() {
    config "values-$1" 5000 "$broker_port"
    run "$work/values.$1.log" valgrind --tool=callgrind --callgrind-out-file="$work/cg.values.$1" \
      "$host" --config "$work/values-$1.json" --rounds "$1"
    [ -z "${HOST_COST_KEEP:-}" ] || { mkdir -p "$HOST_COST_KEEP" && cp "$work/cg.values.$1" "$HOST_COST_KEEP/"; }
    # Every function, however small its share: 20 rounds of messages are under 1 %.
    callgrind_annotate --inclusive=yes --threshold=100 "$work/cg.values.$1" 2>/dev/null |
      awk '/MqttLink::values_changed/ && !found { gsub(",", "", $1); found = $1 }
           END { print found + 0 }'
  }
  v20=$(per_run 20)
  v120=$(per_run 120)
  echo "values topic per completed round (link up, 3 shown keys): $(per_round "$v20" "$v120")" \
    "instructions (values_changed inclusive: $v20 at 20 rounds, $v120 at 120)"
  exit 0
fi

# instructions MODE ROUNDS COMMIT_MS: callgrind's total for the whole process.
instructions() {
  local name="cost-$1-$3" out="cg.$1.$3.$2"
  config "$name" "$3" "$(link_port "$1")"
  run "$work/$out.log" valgrind --tool=callgrind --callgrind-out-file="$work/$out" \
    "$host" --config "$work/$name.json" --rounds "$2"
  [ -z "${HOST_COST_KEEP:-}" ] || { mkdir -p "$HOST_COST_KEEP" && cp "$work/$out" "$HOST_COST_KEEP/"; }
  awk '/^summary:/ { print $2 }' "$work/$out"
}

# storage MODE ROUNDS COMMIT_MS: bytes written to the database files (pwrite
# and write sums), their syncs (fsync, fdatasync), the size of the database
# and its WAL once the host has stopped, and the rows left in the outbox
# (0 without a link).
storage() {
  local name="io-$1-$3"
  config "$name" "$3" "$(link_port "$1")"
  run "$work/io.$1.$2.$3.log" strace -f -y -e trace=pwrite64,write,fsync,fdatasync \
    -o "$work/io.$1.$2.$3" "$host" --config "$work/$name.json" --rounds "$2"
  local outbox=0 size
  [ "$1" = none ] || outbox=$(sqlite3 "$work/$name.db" "SELECT count(*) FROM outbox;")
  size=$(cat "$work/$name.db" "$work/$name.db-wal" 2>/dev/null | wc -c)
  awk -v db="$name.db" -v outbox="$outbox" -v size="$size" '
    index($0, db) && /pwrite64\(|write\(/ { n = $NF; if (n ~ /^[0-9]+$/) bytes += n }
    index($0, db) && /fsync\(|fdatasync\(/ { syncs++ }
    END { print bytes + 0, syncs + 0, size, outbox }' "$work/io.$1.$2.$3"
}

modes="none up down"
declare -A fig raw
for mode in $modes; do
  for commit in 5000 0; do
    i20=$(instructions "$mode" 20 "$commit")
    i120=$(instructions "$mode" 120 "$commit")
    fig[$mode.instructions.$commit]=$(per_round "$i20" "$i120")
    raw[$mode.instructions.$commit]="$i20 $i120"
    out20=$(storage "$mode" 20 "$commit")
    out120=$(storage "$mode" 120 "$commit")
    read -r b20 s20 z20 o20 <<<"$out20"
    read -r b120 s120 z120 o120 <<<"$out120"
    fig[$mode.bytes.$commit]=$(per_round "$b20" "$b120")
    fig[$mode.syncs.$commit]=$(per_round "$s20" "$s120" %.2f)
    fig[$mode.growth.$commit]=$(per_round "$z20" "$z120")
    fig[$mode.outbox.$commit]="$o20 / $o120"
    raw[$mode.bytes.$commit]="$b20/$s20 $b120/$s120"
  done
done

diff_of() { awk -v a="$1" -v b="$2" 'BEGIN { d = b - a; printf (d == int(d) ? "%+d" : "%+.2f"), d }'; }
row() {
  local label=$1 key=$2
  printf '  %-34s %10s %10s %10s %12s %10s\n' "$label" "${fig[none.$key]}" "${fig[up.$key]}" \
    "$(diff_of "${fig[none.$key]}" "${fig[up.$key]}")" "${fig[down.$key]}" \
    "$(diff_of "${fig[none.$key]}" "${fig[down.$key]}")"
}

echo "smd-host per completed round (steady scenario, 3 alarm texts, 1 ms poll);"
echo "link up: mosquitto on 127.0.0.1:$broker_port; broker down: 127.0.0.1:$down_port, nothing listening"
printf '  %-34s %10s %10s %10s %12s %10s\n' "" "no link" "link up" "up - no" "broker down" "down - no"
for commit in 5000 0; do
  [ "$commit" = 0 ] && when="every round committed" || when="commit interval ${commit} ms"
  echo "  $when:"
  row "  instructions" "instructions.$commit"
  row "  bytes written (db + WAL)" "bytes.$commit"
  row "  syncs" "syncs.$commit"
  row "  database + WAL growth, bytes" "growth.$commit"
done
echo "outbox rows left when the host has stopped (20-round / 120-round run):"
for commit in 5000 0; do
  echo "  commit interval $commit ms: link up ${fig[up.outbox.$commit]}, broker down ${fig[down.outbox.$commit]}"
done
echo "runs (20 and 120 rounds):"
for mode in $modes; do
  echo "  $mode: callgrind totals ${raw[$mode.instructions.5000]} at 5000 ms," \
    "${raw[$mode.instructions.0]} every round; bytes/syncs ${raw[$mode.bytes.5000]} at 5000 ms," \
    "${raw[$mode.bytes.0]} every round"
done
# A clean stop with many windows of messages waiting.
read -r _ _ _ long_outbox <<<"$(storage up 120 60000)"
echo "outbox rows left after a clean stop at a 60 s commit interval (120-round run, link up): $long_outbox"
