#!/usr/bin/env bash
# Fault soak: the host (smd-host) polls the simulated controller
# (varnok-sim) over a socat pty pair while the simulator drops, delays,
# corrupts and refuses replies, is killed and restarted, and the host is
# stopped and restarted (SIGTERM and SIGKILL by turns). Last, the simulator
# stays dead past the 60 s age limit. Checked:
#   - the host never dies on its own and exits 0 on SIGTERM;
#   - every completed or restored round has exactly one history row (a host
#     killed with SIGKILL may leave one row of a round it never printed);
#   - each restart restores the cached record first;
#   - no value is answered once the last completed round is over 61 s old;
#   - the host's resident memory stays flat over its last, longest run.
#   scripts/hardening/soak.sh [CYCLES] [SECONDS]   (defaults: 2 restart cycles of 10 s)
# Logs, the database and the host's JSON lines are kept in build/soak/run/
# (build/PRESET/run/ with SOAK_PRESET).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh >/dev/null

cycles=${1:-2}
seconds=${2:-10}
stale_wait=66      # the age limit is 60 s; a little more for whole-second clocks
rss_slack_kb=1024  # SQLite's page cache grows with the history; a leak of a
                   # few bytes per round over hours would show in a long soak

# The preset "soak" (build/soak: host, plug-in and simulator, release with
# debug info); SOAK_PRESET names another release preset whose build to use
# instead (the test stage gives "default", the build its native tests made).
preset=${SOAK_PRESET:-soak}
source scripts/lib/preset-build.sh
preset_build "$preset" --target smd-host varnok varnok-sim >/dev/null
build=build/$preset
[ -x "$build/monitor/smd-host" ] || { echo "soak: no smd-host in $build (preset $preset)" >&2; exit 1; }

run=$build/run
rm -rf "$run"
mkdir -p "$run"
db=$run/history.db
data_id=101

fail() { echo "soak: FAILED: $*" >&2; exit 1; }

socat_pid="" sim_pid="" host_pid=""
cleanup() {
  for pid in $host_pid $sim_pid $socat_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

socat pty,raw,echo=0,link="$run/host-port" pty,raw,echo=0,link="$run/controller-port" \
  2>"$run/socat.log" &
socat_pid=$!
for _ in $(seq 50); do [ -e "$run/host-port" ] && [ -e "$run/controller-port" ] && break; sleep 0.1; done
[ -e "$run/host-port" ] || fail "socat made no pty pair"

# About one request in ten meets a fault, so about half the rounds (seven
# requests with three alarm texts) complete.
sim_starts=0
start_sim() {
  sim_starts=$((sim_starts + 1))
  "$build/simulator/varnok-sim" --port "$run/controller-port" \
    --scenario simulator/scenarios/steady.json --delay-ms 700 \
    --fault corrupt:37 --fault silent:41 --fault exception:43 --fault delay:47 \
    >>"$run/sim.log" 2>&1 &
  sim_pid=$!
}
kill_sim() {
  kill -KILL "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

# Every round committed at once: a host killed with SIGKILL then keeps every
# round it printed (with the default 5 s commit interval it may lose up to
# 5 s of plain rounds, the documented loss window).
cat >"$run/host.json" <<JSON
{
  "database": "$PWD/$db",
  "storage": {"commit_interval_ms": 0},
  "lines": [{"name": "rs485-1", "port": "$PWD/$run/host-port", "timeout_ms": 400}],
  "devices": [{
    "name": "genset-1", "line": "rs485-1", "plugin": "$PWD/$build/plugin/varnok.so",
    "data_id": $data_id, "address": 1, "poll_ms": 200,
    "show": ["l1_n", "battery_voltage", "run_hours", "controllerMode"]
  }]
}
JSON

rows() { [ -e "$db" ] && sqlite3 "$db" "SELECT count(*) FROM history;" || echo 0; }
cached_hex() { sqlite3 "$db" "SELECT lower(hex(record)) FROM cache WHERE data_id = $data_id;"; }
# Rounds a host run printed as completed or restored.
published_rounds() {
  jq -s '[.[] | select(.type == "round" and (.outcome == "completed" or .outcome == "restored"))] | length' "$1"
}

start_host() {
  "$build/monitor/smd-host" --config "$run/host.json" --json >"$run/host-$1.jsonl" 2>"$run/host-$1.err" &
  host_pid=$!
}

# The first round of a restarted host is the restore of the cached record,
# taken byte for byte up to its time stamp (908 bytes, 1816 hex digits).
check_restore() {
  local jsonl=$1 cached=$2
  for _ in $(seq 50); do [ -s "$jsonl" ] && break; sleep 0.1; done
  local first
  first=$(jq -r 'select(.type == "round") | .outcome + " " + (.record // "")' "$jsonl" | head -1)
  [ "${first%% *}" = restored ] || fail "$jsonl: the first round is \"${first%% *}\", not a restore"
  [ "${first#* }" != "" ] && [ "${first:9:1816}" = "${cached:0:1816}" ] ||
    fail "$jsonl: the restored record is not the cached one"
}

# Stops a host run and checks its rows against its printed rounds.
stop_host() {
  local n=$1 how=$2 before=$3 status=0
  kill -0 "$host_pid" 2>/dev/null || fail "host run $n died on its own (see $run/host-$n.err)"
  kill "-$how" "$host_pid"
  wait "$host_pid" 2>/dev/null || status=$?
  host_pid=""
  local printed added
  printed=$(published_rounds "$run/host-$n.jsonl")
  added=$(($(rows) - before))
  if [ "$how" = TERM ]; then
    [ "$status" -eq 0 ] || fail "host run $n exited with $status on SIGTERM"
    [ "$added" -eq "$printed" ] || fail "host run $n: $added history rows for $printed rounds"
  else
    [ "$added" -ge "$printed" ] && [ "$added" -le $((printed + 1)) ] ||
      fail "host run $n (SIGKILL): $added history rows for $printed rounds"
  fi
  total_rows=$((total_rows + added))
  total_printed=$((total_printed + printed))
  echo "soak: host run $n stopped by SIG$how: $printed completed or restored rounds, $added history rows"
}

total_rows=0 total_printed=0
start_sim
for n in $(seq "$cycles"); do
  before=$(rows)
  cached=$( ((n > 1)) && cached_hex || true)
  start_host "$n"
  ((n > 1)) && check_restore "$run/host-$n.jsonl" "$cached"
  sleep $((seconds / 2))
  kill_sim
  sleep 2
  start_sim
  sleep $((seconds - seconds / 2))
  stop_host "$n" "$( ((n % 2)) && echo TERM || echo KILL)" "$before"
done

# The last run: faults, then the simulator gone for good past the age limit,
# with the host's memory sampled every second.
n=$((cycles + 1))
before=$(rows)
cached=$(cached_hex)
start_host "$n"
check_restore "$run/host-$n.jsonl" "$cached"
rss_samples=()
sample_rss() { rss_samples+=("$(awk '/^VmRSS/ {print $2}' "/proc/$host_pid/status")"); }
for _ in $(seq "$seconds"); do sleep 1; sample_rss; done
kill_sim
for _ in $(seq "$stale_wait"); do sleep 1; sample_rss; done
stop_host "$n" TERM "$before"

jsonl=$run/host-$n.jsonl
# Seconds since the last completed round, per round line after it.
stale=$(jq -s -c '
  def t: strptime("%Y-%m-%d %H:%M:%S") | mktime;
  ([.[] | select(.type == "round" and .outcome == "completed") | .time | t] | max) as $last
  | [.[] | select(.type == "round" and (.time | t) > $last)
     | {age: ((.time | t) - $last), answered: (.values | length),
        refusals: ([.refused[]] | unique)}]' "$jsonl")
late=$(jq '[.[] | select(.age > 61)] | length' <<<"$stale")
answered_late=$(jq '[.[] | select(.age > 61 and .answered > 0)] | length' <<<"$stale")
wrong_refusal=$(jq '[.[] | select(.age > 61 and .refusals != ["数据已超时"])] | length' <<<"$stale")
answered_early=$(jq '[.[] | select(.age < 59 and .answered > 0)] | length' <<<"$stale")
((late > 0)) || fail "no round was seen past the age limit"
((answered_late == 0 && wrong_refusal == 0)) ||
  fail "$answered_late rounds past the age limit answered values; $wrong_refusal refused otherwise"
((answered_early > 0)) || fail "no value was answered from the last record within the age limit"
echo "soak: $late rounds past the age limit, every value refused as timed out"

# Memory: after 5 s of warm-up, no sample may exceed the first by the slack.
base=${rss_samples[4]}
peak=$(printf '%s\n' "${rss_samples[@]:4}" | sort -n | tail -1)
((peak - base <= rss_slack_kb)) || fail "host RSS grew from $base kB to $peak kB"
echo "soak: host RSS $base kB after warm-up, at most $peak kB over ${#rss_samples[@]} s"

faults=$(for f in "$run"/host-*.jsonl; do jq -s '[.[] | select(.type == "round")] | last | .stats' "$f"; done |
  jq -s '{completed: (map(.completed) | add), restored: (map(.restored) | add),
          timeouts: (map(.timeouts) | add), frame_errors: (map(.frame_errors) | add),
          exceptions: (map(.exceptions) | add), ignored: (map(.ignored) | add)}' -c)
echo "soak: passed: $((cycles + 1)) host runs, $sim_starts simulator starts; rounds $faults;" \
  "history rows $total_rows for $total_printed completed and restored rounds"
