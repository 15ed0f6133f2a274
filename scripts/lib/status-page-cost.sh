# Sourced by scripts/measure/host-cost.sh for its status-page figures (`bash
# scripts/measure/host-cost.sh page`), once it has set up the simulated line in
# `work` and defined `build`, `host`, `config`, `run` and `per_round`.
#   status_page_cost
# prints, for the whole smd-host process under callgrind:
#   - instructions per completed round ((120-round run - 20-round run) / 100,
#     commit interval 5 s) without "http", with it and nobody watching, and
#     with one watcher on /api/events (curl -N) for the whole run;
#   - instructions per answer of /api/state and of /api/history for the page's
#     hour window and its three shown keys over an hour of 1 s rounds (3,600
#     rows and the run's own, sampled down to the 1,000-point cap): a
#     120-round run answering N requests after a warm-up (one state and one
#     history answer) against a run that answers only the warm-up, divided by
#     N; each request on its own connection;
#   - the page's files as served (bytes; gzip -9 each, for information) and
#     what the generated object of embedded files holds (text + data), beside
#     smd-host's own text + data.
# With HOST_COST_KEEP=DIR the callgrind outputs go to DIR too
# (cg.page.NAME.ROUNDS).

# page_config NAME COMMIT_MS HTTP: the link-less configuration of
# host-cost.sh (a fresh database), with the page on a free loopback port
# when HTTP is "on".
page_config() {
  config "$1" "$2"
  [ "$3" = on ] || return 0
  jq '.http = {listen: "127.0.0.1", port: 0}' "$work/$1.json" >"$work/$1.json.new"
  mv "$work/$1.json.new" "$work/$1.json"
}

# page_history NAME: NAME's database holds an hour of 1 s rounds of the
# device (3,600 history rows ending now, each the seed run's last record,
# whole, from its cache row) and that cache row (restored at start).
page_history() {
  sqlite3 "$work/seed.db" "VACUUM INTO '$work/$1.db';"
  sqlite3 "$work/$1.db" "
    CREATE TEMP TABLE seed AS SELECT data_id, record FROM cache LIMIT 1;
    DELETE FROM history;
    WITH RECURSIVE n(i) AS (SELECT 3600 UNION ALL SELECT i - 1 FROM n WHERE i > 1)
    INSERT INTO history (data_id, time, step, record)
      SELECT data_id, CAST(strftime('%s', 'now') AS INTEGER) - (i - 1), 0, record
      FROM n, seed ORDER BY i DESC;"
}

# page_port LOG PID: the port from the host's "status page on" line, read
# soon enough for a watcher to see the first round.
page_port() {
  local port
  for _ in $(seq 3000); do
    port=$(sed -n 's|^[0-9TZ:-]* smd-host: status page on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    kill -0 "$2" 2>/dev/null || break
    sleep 0.02
  done
  echo "smd-host did not announce its status page:" >&2
  tail -20 "$1" >&2
  return 1
}

# page_run NAME ROUNDS [CLIENT ARGS...]: NAME's host under callgrind for
# ROUNDS rounds; once the page listens, CLIENT PORT OUT ARGS... runs (OUT:
# the prefix of this run's files). Prints callgrind's total; a host or client
# that fails stops the script.
page_run() {
  local name=$1 rounds=$2 out="$work/cg.page.$1.$2" pid port
  shift 2
  # A round at 9600 baud takes half a second: a loaded machine needs more
  # than the default limit for 120 rounds under callgrind.
  valgrind --tool=callgrind --callgrind-out-file="$out" "$host" --config "$work/$name.json" \
    --rounds "$rounds" --seconds 600 >"$out.out" 2>"$out.log" &
  pid=$!
  if [ $# -gt 0 ]; then
    if ! port=$(page_port "$out.log" "$pid") || ! "$1" "$port" "$out" "${@:2}"; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      exit 1
    fi
  fi
  if ! wait "$pid"; then
    echo "smd-host failed: $name, $rounds rounds" >&2
    grep -v 'rvSize is' "$out.log" | tail -20 >&2
    exit 1
  fi
  [ -z "${HOST_COST_KEEP:-}" ] || { mkdir -p "$HOST_COST_KEEP" && cp "$out" "$HOST_COST_KEEP/"; }
  awk '/^summary:/ { print $2 }' "$out"
}

# watch_events PORT OUT ROUNDS: a browser's event stream from the start to
# the host's stop; it must have seen a device event for every round.
watch_events() {
  local seen
  curl -sN "http://127.0.0.1:$1/api/events" >"$2.events" || true
  seen=$(grep -c '^event: device$' "$2.events" || true)
  [ "$seen" -ge "$3" ] && return 0
  echo "the watcher saw $seen device events in $3 rounds (it came after the first)" >&2
  return 1
}

# round_run MODE ROUNDS: callgrind's total of ROUNDS rounds from a fresh
# database, without "http" (off), with it (idle) or with a watcher
# (watched); a watched run goes again when the watcher came after the first
# round (three tries in all).
round_run() {
  local name="page-$1" try
  for try in 1 2 3; do
    page_config "$name" 5000 "$([ "$1" = off ] && echo off || echo on)"
    case $1 in
      watched) (page_run "$name" "$2" watch_events "$2") && return 0 ;;
      *) page_run "$name" "$2"; return 0 ;;
    esac
    [ "$try" = 3 ] || echo "running $name again" >&2
  done
  return 1
}

page_history_path="/api/history?data_id=101&keys=l1_n,rpm,battery_voltage&seconds=3600"
page_history_one_key="/api/history?data_id=101&keys=rpm&seconds=3600"

# ask PORT OUT N PATH: after the first completed round (so that the state
# carries values), the warm-up: one /api/state answer and one history answer
# for the hour (kept in OUT.state and OUT.history), which also makes the spare device that
# reads records back; then N answers of PATH.
ask() {
  local url="http://127.0.0.1:$1"
  first_round "$2"
  if ! curl -sf "$url/api/state" >"$2.state" || ! curl -sf "$url$page_history_path" >"$2.history"; then
    echo "the warm-up requests failed" >&2
    return 1
  fi
  requests "$url" "$3" "$4"
}

# first_round OUT: waits up to a minute for the run's first completed round.
first_round() {
  for _ in $(seq 600); do grep -q ' completed ' "$1.out" && break; sleep 0.1; done
}

# requests URL N PATH: N answers of PATH, each on its own connection.
requests() {
  for _ in $(seq "$2"); do
    curl -sf "$1$3" >/dev/null || {
      echo "request $3 failed: did the host stop before its requests were answered?" >&2
      return 1
    }
  done
}

# answers NAME [N PATH]: callgrind's total of a 120-round run of a host whose
# history holds an hour of 1 s rounds, answering the warm-up and N requests
# of PATH (none without).
answers() {
  page_config "$1" 5000 on
  page_history "$1"
  page_run "$1" 120 ask "${2:-0}" "${3:-}"
}

# state_bytes NAME: the size of NAME's warm-up state answer.
state_bytes() { wc -c <"$work/cg.page.$1.120.state"; }

# points NAME: the points, the sampling and the size of NAME's warm-up history answer.
points() {
  local file="$work/cg.page.$1.120.history"
  jq -r --arg bytes "$(wc -c <"$file")" \
    '"\(.times | length) points, sampled: \(.sampled), \($bytes) bytes"' "$file"
}

# broken NAME ROUNDS: the run's broken rounds, from its last round line.
broken() {
  grep ' completed ' "$work/cg.page.$1.$2.out" | tail -1 | sed -n 's/.* ok, \([0-9]*\) broken.*/\1/p'
}

# page_files: the served files' bytes and gzip -9 bytes, and sizes of the
# embedded files' object and of smd-host (text + data, `size`).
page_files() {
  local file bytes=0 gz=0 b g object
  echo "page files as served (monitor/status_page/assets, README and hidden files left out):"
  while read -r file; do
    b=$(wc -c <"$file")
    g=$(gzip -9c "$file" | wc -c)
    printf '  %-34s %8d bytes, gzip -9 %7d\n' "${file#monitor/status_page/assets/}" "$b" "$g"
    bytes=$((bytes + b))
    gz=$((gz + g))
  done < <(find monitor/status_page/assets -type f ! -name README.md ! -path '*/.*' | sort)
  printf '  %-34s %8d bytes, gzip -9 %7d\n' "total" "$bytes" "$gz"
  object=$(find "$build/monitor" -name 'monitor_http_route_embedded.cpp.o' | head -1)
  [ -n "$object" ] || { echo "no object of embedded files under $build/monitor" >&2; exit 1; }
  size "$object" "$host" | awk 'NR > 1 {
    printf "  %-34s %8d bytes text + data (text %d, data %d)\n",
      ($6 ~ /embedded/ ? "embedded files object" : "smd-host"), $1 + $2, $1, $2 }'
}

# seed_run: one round whose cache row seeds the hour of history.
seed_run() {
  config seed 0
  run "$work/seed.log" "$host" --config "$work/seed.json" --rounds 1
}

# history_answer_cost: instructions per /api/history answer alone, the
# page's three keys and one key, over the same hour as status_page_cost's.
history_answer_cost() {
  local n=10 none three one
  seed_run
  none=$(answers warm-up)
  three=$(answers history "$n" "$page_history_path")
  one=$(answers history-one "$n" "$page_history_one_key")
  echo "instructions per /api/history answer (120-round runs, N = $n answers against none):"
  printf '  %-60s %10s\n' \
    "three keys, hour of 1 s rounds ($(points history))" "$(((three - none) / n))" \
    "one key, hour of 1 s rounds ($(points history-one))" "$(((one - none) / n))"
}

status_page_cost() {
  local mode rounds
  declare -A total
  for mode in off idle watched; do
    for rounds in 20 120; do
      total[$mode.$rounds]=$(round_run "$mode" "$rounds")
    done
  done

  seed_run
  local n_state=50 n_history=10
  total[none]=$(answers warm-up)
  total[state]=$(answers state "$n_state" /api/state)
  total[history]=$(answers history "$n_history" "$page_history_path")

  local off idle watched
  off=$(per_round "${total[off.20]}" "${total[off.120]}")
  idle=$(per_round "${total[idle.20]}" "${total[idle.120]}")
  watched=$(per_round "${total[watched.20]}" "${total[watched.120]}")
  echo "smd-host with the status page, instructions per completed round (steady scenario,"
  echo "3 alarm texts, 1 ms poll, commit interval 5000 ms, callgrind, whole process):"
  printf '  %-34s %10s\n' "no http" "$off" "http, nobody watching" "$idle" \
    "  difference" "$((idle - off))" "http, one /api/events watcher" "$watched" \
    "  difference" "$((watched - off))"
  printf '  %-34s %10s\n' "event stream bytes per round" "$(per_round \
    "$(wc -c <"$work/cg.page.page-watched.20.events")" "$(wc -c <"$work/cg.page.page-watched.120.events")")"
  echo "instructions per answer (120-round runs, N answers against none, each on its own connection):"
  printf '  %-52s %10s  (N = %d)\n' \
    "/api/state ($(state_bytes state) bytes)" "$(((total[state] - total[none]) / n_state))" "$n_state" \
    "/api/history, hour of 1 s rounds ($(points history))" \
    "$(((total[history] - total[none]) / n_history))" "$n_history"
  page_files
  echo "runs (callgrind totals; broken rounds):"
  for mode in off idle watched; do
    echo "  $mode: ${total[$mode.20]} (20 rounds; $(broken "page-$mode" 20)), ${total[$mode.120]} (120; $(broken "page-$mode" 120))"
  done
  echo "  answers, 120 rounds: warm-up only ${total[none]} ($(broken warm-up 120))," \
    "state ${total[state]} ($(broken state 120)), history ${total[history]} ($(broken history 120))"
}
