#!/usr/bin/env bash
# Instruction counts under callgrind, stable from run to run: one polling
# round without alarms and one with 15 alarm texts, and one Get_Value hit for
# every value key. Only the operation itself is counted (bench/round_probe.cpp
# runs it inside measured_region); the figures are callgrind_annotate's
# inclusive counts per function, grouped into the parts below.
#
#   bash scripts/measure/callgrind.sh   (builds preset "bench": build/bench, Release)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target round_probe >/dev/null
probe=$build/bench/round_probe
out=$build/callgrind
mkdir -p "$out"

# Counts one run; leaves the caller tree as lines "F<TAB>ir<TAB>function" and
# "C<TAB>ir<TAB>function<TAB>caller" in $out/NAME.tsv.
count() {
  local name=$1
  shift
  valgrind --tool=callgrind --toggle-collect=measured_region \
    --callgrind-out-file="$out/$name.out" "$probe" "$@" >/dev/null 2>"$out/$name.log"
  callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$out/$name.out" |
    awk '
      function ir(s) { gsub(",", "", s); return s + 0 }
      /PROGRAM TOTALS/ { print "T\t" ir($1) }
      / < / { callers[n++] = $0; next }
      / \* / {
        fn = substr($0, index($0, " * ") + 3)
        print "F\t" ir($1) "\t" fn
        for (i = 0; i < n; i++) print "C\t" ir(callers[i]) "\t" fn "\t" substr(callers[i], index(callers[i], " < ") + 3)
      }
      /^$/ { n = 0 }' >"$out/$name.tsv"
}

total() { awk -F'\t' '$1 == "T" { print $2 }' "$out/$1.tsv"; }
# Sum of the inclusive counts of the functions whose names match a regex;
# the regex must not pick a function together with one it calls.
incl() { awk -F'\t' -v re="$2" '$1 == "F" && $3 ~ re { s += $2 } END { print s + 0 }' "$out/$1.tsv"; }
# Inclusive count of the calls to functions matching $2 made by callers
# matching $3.
from() {
  awk -F'\t' -v re="$2" -v caller="$3" '$1 == "C" && $3 ~ re && $4 ~ caller { s += $2 } END { print s + 0 }' "$out/$1.tsv"
}

clock_re='localtime_r|second_clock<.*>::create_time|time_syscall'
line_re='__ostream_insert<char|ostream::operator<<\(int\)|ostream::put\(char\)|ostream::flush\(\)'
host_calls_re='SMDVDevice::(SendSP|SaveDeviceHistory|CheckThresholdBool|CheckThreshold|DoBatchCheckThreshold)\(|SMDSPDevice::RefreshStatus|get_ttime'
evaluation_re='Varnok::(RunCheckThreshold|evaluate_alarm_list)\(\)'
text_calls_re='strlen_|memcpy_|_M_create|operator delete\(void\*, unsigned long\)'

round_row() {
  local name=$1 label=$2
  local all master hostcalls clk line texts decoding rest
  all=$(total "$name")
  master=$(incl "$name" 'SPModbus::modbus_read_registers')
  hostcalls=$(incl "$name" "$host_calls_re")
  clk=$(incl "$name" "$clock_re")
  line=$(incl "$name" "$line_re")
  texts=$(from "$name" "$text_calls_re" "$evaluation_re")
  decoding=$(($(incl "$name" 'Varnok::process_payload') - $(incl "$name" 'UniDataDevice<.*>::RoundDone\(\)') -
    master + $(from "$name" 'SPModbus::modbus_read_registers' 'Varnok::RefreshStatus')))
  # The probe's own loop that copies each reply into tab_registers, as the
  # master does.
  feeding=$(($(incl "$name" 'one_round') - $(incl "$name" 'Varnok::(process_payload|RefreshStatus)\(')))
  host=$((master + hostcalls + feeding))
  rest=$((all - host - clk - line - texts - decoding))
  printf '| %s | %d | %d | %d | %d | %d | %d | %d | %d |\n' "$label" "$all" "$((all - host))" \
    "$clk" "$line" "$texts" "$decoding" "$rest" "$host"
}

count round0 round 0
count round15 round 15
echo "Polling round, from RefreshStatus to the end of RoundDone (instructions):"
echo
echo "| round | total | driver + framework | clock read | \"rvSize is\" line | signal texts | decoding | evaluation, completion | host side |"
echo "|---|---|---|---|---|---|---|---|---|"
round_row round0 "no alarms"
round_row round15 "15 alarm texts"
echo
echo "host side: the master's request framing and CRC, filling tab_registers, and the host calls"
echo "forwarding to a controller that does nothing. driver + framework = total - host side: the clock"
echo "read, the line, the signal texts (library calls that build and free them), the decoding, and"
echo "the rest of the evaluation and round completion."
echo

echo "Get_Value hit, fresh data (instructions):"
echo
echo "| key | total | clock read | key lookup |"
echo "|---|---|---|---|"
worst_key="" worst=0 first="" last=""
while read -r key; do
  count "get_$key" get_value "$key"
  n=$(total "get_$key")
  if ((n > worst)); then worst=$n worst_key=$key; fi
  [ -n "$first" ] || first=$key
  last=$key
done < <("$probe" keys)
for key in "$first" "$last" "$worst_key"; do
  printf '| %s | %d | %d | %d |\n' "$key" "$(total "get_$key")" "$(incl "get_$key" "$clock_re")" \
    "$(incl "get_$key" 'find_value_key')"
done
echo
echo "first and last key of the register map, then the costliest of all $(("$probe" keys) | wc -l) keys"
"$probe" sizes
