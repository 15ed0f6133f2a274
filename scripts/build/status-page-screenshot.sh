#!/usr/bin/env bash
# The status page's picture in the README: the host polls two simulated
# controllers, one through a mains failure (values moving, a warning raised),
# one that stops answering after three rounds (greyed, communication lost);
# headless chromium takes the page once the plots hold eight rounds.
#
#   bash scripts/build/status-page-screenshot.sh [BUILD_DIR]   (default build/default,
#                                 configured from the preset "default")
#
# Writes docs/status-page.png (desktop) and docs/status-page-phone.png
# (390x844). Needs chromium (scripts/install-deps.sh all)
# and, for the Chinese alarm texts, a CJK font such as fonts-wqy-microhei.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}

[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j2 --target smd-host varnok-sim varnok page-shot >/dev/null
fc-list :lang=zh | grep -q . ||
  echo "status-page-screenshot: no CJK font installed: the Chinese texts will show as boxes" >&2

source scripts/lib/simulated-line.sh
scratch_work
mkdir "$work/a" "$work/b"
simulated_line "$work/a" "$build" --scenario simulator/scenarios/mains-failure.json
# Steady rounds take 7 requests: three rounds, then silence.
simulated_line "$work/b" "$build" --scenario simulator/scenarios/steady.json --mute-after 21

plugin=$PWD/$build/plugin/varnok.so
cat >"$work/host.json" <<JSON
{
  "database": "$work/site.db",
  "http": {"listen": "127.0.0.1", "port": 0},
  "lines": [{"name": "rs485-1", "port": "$work/a/host", "timeout_ms": 300},
            {"name": "rs485-2", "port": "$work/b/host", "timeout_ms": 300}],
  "devices": [
    {"name": "genset-1", "line": "rs485-1", "plugin": "$plugin", "data_id": 101, "poll_ms": 500,
     "thresholds": {"ZET40_battery": {"low": 24.0, "high": 29.5}},
     "show": ["mains_l1_n", "l1_n", "rpm", "battery_voltage", "oil_presure", "engine_temp"],
     "units": {"mains_l1_n": "V", "l1_n": "V", "rpm": "rpm", "battery_voltage": "V",
               "oil_presure": "bar", "engine_temp": "°C"}},
    {"name": "genset-2", "line": "rs485-2", "plugin": "$plugin", "data_id": 102, "poll_ms": 500,
     "show": ["l1_n", "rpm", "battery_voltage"],
     "units": {"l1_n": "V", "rpm": "rpm", "battery_voltage": "V"}}
  ]
}
JSON

"$build/monitor/smd-host" --config "$work/host.json" --json >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/host.err" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "status-page-screenshot: the host did not start:" >&2; cat "$work/host.err" >&2; exit 1; }

mkdir -p docs
ready="document.querySelector('[data-device=\"genset-2\"]')?.dataset.state === 'comm_lost' &&
   Number(document.querySelector('[data-device=\"genset-1\"] svg')?.dataset.points) >= 8"
"$build/tests/e2e/page-shot" "$url" docs/status-page.png "$ready"
"$build/tests/e2e/page-shot" --size 390x844 "$url" docs/status-page-phone.png "$ready"
echo "status-page-screenshot: wrote docs/status-page.png and docs/status-page-phone.png"
