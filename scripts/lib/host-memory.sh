# Sourced by scripts that read the host's memory while it polls the
# simulated line (scripts/lib/simulated-line.sh).
#   host_config COUNT PLUGIN DIR
#     prints a host configuration: COUNT devices on the line DIR/host, each
#     polled back to back, history in DIR/history-COUNT.db
#   memory_over_run LOG READER COMMAND...
#     starts COMMAND (output to LOG), runs READER PID at each of RSS_SECONDS
#     (default "2 5 10 20 30") after the start, stops COMMAND and prints
#     "Ts VALUE" for each sample
#   rss_kib PID
#     the process's resident memory, "N KiB"

host_config() {
  local count=$1 plugin=$2 dir=$3 devices="" i
  for i in $(seq "$count"); do
    devices+="${devices:+,}{\"name\": \"genset-$i\", \"line\": \"line\", \"plugin\": \"$plugin\",
      \"data_id\": $((100 + i)), \"address\": 1, \"poll_ms\": 1}"
  done
  echo "{\"database\": \"$dir/history-$count.db\",
    \"lines\": [{\"name\": \"line\", \"port\": \"$dir/host\", \"timeout_ms\": 1000}],
    \"devices\": [$devices]}"
}

rss_kib() { awk '/^VmRSS/ { print $2 " KiB" }' "/proc/$1/status"; }

memory_over_run() {
  local log=$1 reader=$2 pid t last=0 samples=()
  shift 2
  "$@" >"$log" 2>&1 &
  pid=$!
  for t in ${RSS_SECONDS:-2 5 10 20 30}; do
    sleep "$((t - last))"
    last=$t
    [ -e "/proc/$pid/status" ] || { echo "$1 ended early; see $log" >&2; return 1; }
    samples+=("${t}s $("$reader" "$pid")")
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "${samples[*]}"
}
