#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", build/fuzz) and runs each for
# the given number of seconds, two at a time, from its committed seed
# corpus in fuzz/corpus/<target>. New inputs go to build/fuzz/work/<target>
# (kept between runs), a crashing input to build/fuzz/findings/, the log to
# build/fuzz/logs/. Any crash, leak, timeout or broken promise fails the run.
#   scripts/hardening/fuzz-long.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:?usage: scripts/hardening/fuzz-long.sh SECONDS [TARGET...]}
shift
targets=("$@")
((${#targets[@]})) || targets=(device_sequence cache_restore init_setting rtu_reply mbap_reply
                                http_request host_config inspector_message record_file
                                history_rows)

source scripts/lib/preset-build.sh
preset_build fuzz --target "${targets[@]}" >/dev/null

# Longest inputs: long polling sequences, a record and a little, settings
# texts, many chunks, a request header past its 8 KiB bound, configuration
# files, a broker's message with a long topic, a few records.
declare -A max_len=([device_sequence]=4096 [cache_restore]=1024 [init_setting]=2048
                    [rtu_reply]=2048 [mbap_reply]=2048 [http_request]=10240 [host_config]=4096
                    [inspector_message]=2048 [record_file]=4096 [history_rows]=2048)
out=build/fuzz
mkdir -p "$out/findings" "$out/logs"
# One target: its run, then one line saying how it went.
fuzz_one() {
  local t=$1 log="$out/logs/$1.log" status=0 runs corpus dict=()
  mkdir -p "$out/work/$t"
  # A target's dictionary, where it has one: the words its input format knows.
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  "$out/fuzz/$t" "$out/work/$t" "fuzz/corpus/$t" "${dict[@]}" -max_total_time="$seconds" \
    -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$t-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  corpus=$(find "$out/work/$t" -type f | wc -l)
  if ((status)); then
    echo "fuzz $t: FAILED (status $status) after ${runs:-?} executions; see $log and $out/findings/"
    grep -m3 -E "broken promise|ERROR|runtime error" "$log" || true
    return 1
  fi
  echo "fuzz $t: ${runs:-?} executions in ${seconds} s, no finding, ${corpus} inputs in the working corpus"
}

# Two targets at a time, one per core.
failed=0
running=0
for t in "${targets[@]}"; do
  if ((running == 2)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while ((running)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
