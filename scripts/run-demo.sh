#!/usr/bin/env bash
# The main job: the host polls the simulated genset controller
# over a virtual null-modem cable (a socat pty pair), scenario: mains failure.
# Without --rounds or --seconds it plays the scenario through (mains present,
# the mains fails, the genset starts and takes the load, its warning clears)
# and ends by itself; extra arguments go to the host, e.g. --seconds 600 or
# --json. Ctrl-C stops everything; no process is left behind.
# VARNOK_DEMO_DB: the history file (default varnok-demo.db here);
# VARNOK_DEMO_PORT: the status page's port (default 8080);
# VARNOK_DEMO_BUILD: a build tree that already holds the programs (e.g.
# build/default): nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VARNOK_DEMO_BUILD:-build/demo}
if [ -z "${VARNOK_DEMO_BUILD:-}" ]; then
  # Only what the demo uses: the "demo" preset leaves the tests and
  # benchmarks out, so neither GoogleTest nor Google Benchmark is needed.
  # Everything but the host's rounds goes to standard error, so that
  # standard output with --json holds JSON lines only.
  scripts/install-deps.sh demo >&2
  cmake --preset demo >/dev/null
  cmake --build --preset demo >&2
fi
build=$(cd "$build" && pwd)

port=${VARNOK_DEMO_PORT:-8080}
# The host would refuse a taken port naming its own configuration, a
# temporary file of this script's; the way out is this script's variable.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run-demo: the status page's port $port is taken by another program;" \
    "give another with VARNOK_DEMO_PORT, e.g. VARNOK_DEMO_PORT=8081 bash scripts/run-demo.sh" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  # Last started first: the host ends before its line goes away.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

socat pty,raw,echo=0,link="$work/host" pty,raw,echo=0,link="$work/controller" 2>"$work/socat.log" &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/host" ] && [ -e "$work/controller" ] && break; sleep 0.1; done
[ -e "$work/host" ] || { echo "run-demo: socat made no pty pair" >&2; exit 1; }

"$build/simulator/varnok-sim" --port "$work/controller" \
  --scenario simulator/scenarios/mains-failure.json >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q serving "$work/sim.log" && break; sleep 0.1; done
grep -q serving "$work/sim.log" || { echo "run-demo: the simulator did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }

database=${VARNOK_DEMO_DB:-$PWD/varnok-demo.db}
cat >"$work/host.json" <<JSON
{
  "database": "$database",
  "http": {"port": $port},
  "lines": [{"name": "rs485-1", "port": "$work/host", "timeout_ms": 1000}],
  "devices": [{
    "name": "genset-1", "line": "rs485-1", "plugin": "$build/plugin/varnok.so",
    "data_id": 101, "address": 1, "poll_ms": 1000,
    "thresholds": {"ZET40_battery": {"low": 24.0, "high": 29.5}},
    "show": ["mains_l1_n", "mains_freq", "l1_n", "l1_i", "rpm", "battery_voltage",
             "oil_presure", "engine_temp", "controllerMode", "breaker_state"],
    "units": {"mains_l1_n": "V", "mains_freq": "Hz", "l1_n": "V", "l1_i": "A", "rpm": "rpm",
              "battery_voltage": "V", "oil_presure": "bar", "engine_temp": "°C"}
  }]
}
JSON

# The scenario's last phase (warning cleared, load on) starts with round 10:
# two rounds of it show the clear settled.
arguments=("$@")
case " $* " in
  *" --rounds "* | *" --seconds "* | *" --check-config "*) ;;
  *) arguments+=(--rounds 12) ;;
esac

echo "polling the simulated controller on $work/host (history: $database); Ctrl-C stops" >&2
# The plug-in's own diagnostic lines come as a count once a minute.
# In the background and waited for, so that a TERM sent to this script is
# handled at once (the trap stops the host with everything else).
"$build/monitor/smd-host" --config "$work/host.json" "${arguments[@]}" &
host=$!
pids+=("$host")
status=0
wait "$host" || status=$?
exit "$status"
