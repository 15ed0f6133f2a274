#!/usr/bin/env bash
# The main job: the host polls the simulated genset controller
# over a virtual null-modem cable (a socat pty pair), scenario: mains failure.
# Extra arguments go to the host, e.g. --rounds 5 or --json. Ctrl-C stops
# everything; no process is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the demo uses: the "demo" preset leaves the tests and benchmarks
# out, so neither GoogleTest nor Google Benchmark is needed.
scripts/install-deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo

build=build/demo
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
  "http": {"port": ${VARNOK_DEMO_PORT:-8080}},
  "lines": [{"name": "rs485-1", "port": "$work/host", "timeout_ms": 1000}],
  "devices": [{
    "name": "genset-1", "line": "rs485-1", "plugin": "$PWD/$build/plugin/varnok.so",
    "data_id": 101, "address": 1, "poll_ms": 1000,
    "thresholds": {"ZET40_battery": {"low": 24.0, "high": 29.5}},
    "show": ["mains_l1_n", "mains_freq", "l1_n", "l1_i", "rpm", "battery_voltage",
             "oil_presure", "engine_temp", "controllerMode", "breaker_state"],
    "units": {"mains_l1_n": "V", "mains_freq": "Hz", "l1_n": "V", "l1_i": "A", "rpm": "rpm",
              "battery_voltage": "V", "oil_presure": "bar", "engine_temp": "°C"}
  }]
}
JSON

echo "polling the simulated controller on $work/host (history: $database); Ctrl-C stops"
# The plug-in's own diagnostic lines come as a count once a minute.
# In the background and waited for, so that a TERM sent to this script is
# handled at once (the trap stops the host with everything else).
"$build/monitor/smd-host" --config "$work/host.json" "$@" &
host=$!
pids+=("$host")
status=0
wait "$host" || status=$?
exit "$status"
