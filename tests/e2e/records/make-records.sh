#!/usr/bin/env bash
# Run by hand, never by a test: writes RECORDS/NAME.hex, the record the host
# published for one round of each scenario given (default: every bundled
# scenario and this folder's own), with the built smd-host, varnok.so and
# varnok-sim of BUILD (default build/default) over a socat pty pair.
#
#   bash tests/e2e/records/make-records.sh [--build DIR] [SCENARIO.json...]
#
# The tests compare the host's records with these files, so a new file (or
# a changed one) is only as good as its review: check a handful of fields
# against the scenario's JSON by hand (README.md here says how) before
# committing it. Never regenerate a file to make a failing test pass.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=build/default
if [ "${1:-}" = --build ]; then build=$2; shift 2; fi
records=tests/e2e/records
[ $# -gt 0 ] || set -- simulator/scenarios/*.json "$records"/*.json
for program in monitor/smd-host plugin/varnok.so simulator/varnok-sim; do
  [ -e "$build/$program" ] || { echo "make-records: no $build/$program; build first" >&2; exit 1; }
done
source scripts/lib/simulated-line.sh

# The fields' offsets, from the record's own layout checks.
layout=$(sed -n 's/^VARNOK_AT(\([a-z_A-Z0-9]*\), *\([0-9]*\));$/\2 \1/p' drivers/varnok/varnok_data.h)

for scenario in "$@"; do
  name=$(basename "$scenario" .json)
  scratch_work
  simulated_line "$work" "$build" --scenario "$scenario"
  cat >"$work/host.json" <<JSON
{"database": "$work/history.db",
 "lines": [{"name": "line", "port": "$work/host", "timeout_ms": 1000}],
 "devices": [{"name": "genset", "line": "line", "plugin": "$PWD/$build/plugin/varnok.so",
              "data_id": 1, "poll_ms": 100}]}
JSON
  "$build/monitor/smd-host" --config "$work/host.json" --json --rounds 1 >"$work/host.out"
  hex=$(jq -r 'select(.type == "round" and .outcome == "completed") | .record' "$work/host.out" | head -n 1)
  [ ${#hex} -eq $((915 * 2)) ] || { echo "make-records: $scenario: no 915-byte record" >&2; exit 1; }
  {
    echo "# $scenario: the record the driver must build from its start state,"
    echo "# one field a line: OFFSET FIELD BYTES (record order, little-endian)."
    echo "# data_id is zero (each test writes its own); update_time, renewed"
    echo "# each round, is left out. Made by make-records.sh, checked by hand"
    echo "# (README.md)."
    awk -v hex="$(tr 'A-F' 'a-f' <<<"$hex")" -v end=908 '
      function byte(h) { return 16 * (index("0123456789abcdef", substr(h, 1, 1)) - 1) + index("0123456789abcdef", substr(h, 2, 1)) - 1 }
      { at[NR] = $1; name[NR] = $2 }
      END {
        at[NR + 1] = end
        for (i = 1; i <= NR && at[i] < end; i++) {
          if (name[i] == "alarm_list") {
            for (s = 0; s < 15; s++) {
              o = at[i] + s * 51
              bytes = substr(hex, 2 * o + 1, 102); text = ""
              for (k = 0; k < 50; k++) {
                c = substr(bytes, 2 * k + 1, 2); if (c == "00") break
                text = text sprintf("%c", byte(c))
              }
              printf "%d alarm_list[%d] %s%s\n", o, s, bytes, (text == "" ? "" : "  # \"" text "\"")
            }
            continue
          }
          b = substr(hex, 2 * at[i] + 1, 2 * (at[i + 1] - at[i]))
          if (name[i] == "data_id") gsub(/./, "0", b)
          printf "%d %s %s\n", at[i], name[i], b
        }
      }' <<<"$layout"
  } >"$records/$name.hex"
  echo "make-records: $records/$name.hex"
  trap - EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
done
