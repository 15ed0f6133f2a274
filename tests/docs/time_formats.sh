# Sourced by readme_examples.sh. check_time_formats, while the site's host
# runs: the time each output prints has the shape of the example the table
# "Times in each output" of monitor/README.md gives for it (digits stand for
# digits), so that the table cannot drift from what the host prints.

# shape TEXT: TEXT with every digit as 9.
shape() { tr '0-9' '9' <<<"$1"; }

# time_shape WHAT ACTUAL EXAMPLE
time_shape() {
  if [ -n "$2" ] && [ "$(shape "$2")" = "$(shape "$3")" ]; then
    say "ok time of $1: $2"
  else
    fail "time of $1: \"$2\" is not shaped as the documented \"$3\""
  fi
}

check_time_formats() {
  local page=http://192.168.1.20:8080 state history csv values json record
  state=$(curl -sf "$page/api/state?token=TOKEN")
  history=$(curl -sf "$page/api/history?data_id=101&keys=rpm&seconds=3600&token=TOKEN")
  csv=$(curl -sf "$page/api/history.csv?data_id=101&keys=rpm&seconds=3600&token=TOKEN" | sed -n 2p)
  values=$(mosquitto_sub -h 192.0.2.10 -p 8883 --cafile broker-ca.pem -u centre \
    -P centre-password -t smd/plant-7/101/values -C 1 -W 10)
  json=$(bash scripts/run-demo.sh --json --rounds 1 2>/dev/null | head -1)
  record=$(varnok-inspect --db varnok-demo.db --last 1 --keys update_time)

  time_shape "standard error" "$(head -1 "$peers/host.log" | cut -d' ' -f1)" 2026-12-15T10:35:07Z
  time_shape "--json" "$(jq -r .time <<<"$json")" "2026-12-15 11:35:07"
  time_shape "/api/state" "$(jq -r .time <<<"$state")" "2026-12-15 11:35:07"
  time_shape "/api/history" "$(jq -r '.times[0] | tostring' <<<"$history")" 1797330907
  time_shape "/api/history.csv" "${csv%%,*}" 2026-12-15T10:35:07Z
  time_shape "the values topic" "$(jq -r .time <<<"$values")" 2026-12-15T10:35:07Z
  time_shape "the inspector's stored_time" "$(jq -r .stored_time <<<"$record")" 2026-12-15T10:35:07Z
  time_shape "the record's update_time" "$(jq -r .update_time <<<"$record")" "2026-12-15 11:35:07"
}
