# Sourced by scripts/measure/host-cost.sh for the cost of one Prometheus scrape
# (`bash scripts/measure/host-cost.sh metrics`), after scripts/lib/status-page-cost.sh
# (its page_config, page_run, first_round and requests).
#   metrics_cost
# prints the instructions of one GET /metrics answer for one device with 10
# shown keys (5 of them with a unit), the whole smd-host process under
# callgrind: a 120-round run answering a warm-up scrape (which also makes the
# spare device that reads records back) and N scrapes, against a run
# answering the warm-up alone, divided by N; each scrape on its own
# connection, as Prometheus' first scrape is. Also the answer's size.

metrics_keys='["l1_n", "l2_n", "l3_n", "l1_i", "l2_i", "l3_i", "rpm", "battery_voltage",
               "engine_temp", "oil_presure"]'
metrics_units='{"l1_n": "V", "l2_n": "V", "l3_n": "V", "battery_voltage": "V", "engine_temp": "°C"}'

# metrics_config NAME: host-cost.sh's device on the page's port, with the 10 keys.
metrics_config() {
  page_config "$1" 5000 on
  jq --argjson show "$metrics_keys" --argjson units "$metrics_units" \
    '.devices[0].show = $show | .devices[0].units = $units' "$work/$1.json" >"$work/$1.json.new"
  mv "$work/$1.json.new" "$work/$1.json"
}

# scrape PORT OUT N: after the first completed round, the warm-up scrape
# (kept in OUT.metrics), then N more.
scrape() {
  local url="http://127.0.0.1:$1"
  first_round "$2"
  curl -sf "$url/metrics" >"$2.metrics" || { echo "the warm-up scrape failed" >&2; return 1; }
  requests "$url" "$3" /metrics
}

metrics_cost() {
  local n=100 warm_up scraped answer
  metrics_config metrics-warm-up
  warm_up=$(page_run metrics-warm-up 120 scrape 0)
  metrics_config metrics-scraped
  scraped=$(page_run metrics-scraped 120 scrape "$n")
  answer="$work/cg.page.metrics-scraped.120.metrics"
  echo "instructions per /metrics answer (one device, 10 shown keys, 120-round runs,"
  echo "N scrapes against none, each on its own connection, callgrind, whole process):"
  printf '  %-52s %10s  (N = %d)\n' \
    "/metrics ($(wc -c <"$answer") bytes, $(grep -vc '^#' "$answer") samples)" \
    "$(((scraped - warm_up) / n))" "$n"
  echo "runs (callgrind totals): warm-up only $warm_up, with $n scrapes $scraped"
}
