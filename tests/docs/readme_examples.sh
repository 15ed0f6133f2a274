#!/usr/bin/env bash
# Runs the shell commands of the READMEs' examples as written, against the
# setup their section describes, and fails when one breaks.
#   readme_examples.sh SOURCE_DIR BUILD_DIR
# A runnable block is marked in its README by a comment line before it,
# `<!-- example: CLAUSES -->` (readme_blocks.awk finds them, and fails the
# run on an unmarked block that calls a program). Clauses, any of:
#   run                  each command must end with status 0
#   status N             ... with status N
#   shows "TEXT"         ... and print TEXT (standard output or error)
#   until "TEXT"         the command runs until it prints TEXT, then gets
#                        SIGINT and must end with status 0 (a watcher)
#   needs site           the site below runs (started at the first such block)
#   needs site stopped   the site's host has stopped (SIGTERM, status 0)
#   site host            the command that runs the site's host
#   site part            JSON members of the site's host configuration
#   site lines           one `"lines": [...]` member per line: each a line of
#                        the site (named rs485-K, with a device genset-K)
#   file PATH            the block is the text of PATH, as it stands
#   skip REASON          cannot run here: each command is listed as skipped
# A command ending in `&` runs in the background until its README is done;
# the next command waits until what it makes is there (socat's links and
# listeners, the simulator's and the broker's "serving"/"running" line).
#
# The site: the addresses the READMEs use (a broker on 192.0.2.10, gateways
# on 192.168.1.50 and .60, the page on 192.168.1.20) are put on the loopback
# device of a network namespace of this run's own, with a PID namespace whose
# end stops every process started here; nothing leaves the machine. Its
# peers follow the READMEs' own parts: the broker with the user, password
# file and CA the `mqtt` part names (and the centre's login of the fleet
# example), a simulated controller behind each gateway line, the page's
# token file holding the README's placeholder TOKEN.
#
# Every block runs in one folder laid out as the repository's root after the
# demo's build: build/demo is BUILD_DIR; scripts/ and simulator/ are the
# sources'; the programs are on PATH. The demo (scripts/run-demo.sh) runs
# with VARNOK_DEMO_BUILD set to it, so that it builds nothing.
set -uo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

if [ $# -eq 2 ]; then
  # The scratch folder outlives the namespaces, whose end stops every process
  # that could still write into it; unshare takes its child with it when
  # it is stopped itself (a CTest timeout).
  work=$(mktemp -d)
  # Root stays itself: mosquitto started as root switches to its own user,
  # which a user namespace that maps root alone cannot give it.
  map=(--map-root-user)
  [ "$(id -u)" -eq 0 ] && map=()
  unshare "${map[@]}" --net --pid --fork --kill-child --mount-proc \
    bash "$0" "$source_dir" "$build_dir" "$work"
  status=$?
  rm -rf "$work"
  exit "$status"
fi
work=$3

ip link set lo up || { echo "cannot bring up the namespace's loopback device" >&2; exit 1; }
for address in 192.0.2.10 192.168.1.20 192.168.1.50 192.168.1.60; do
  ip addr add "$address/32" dev lo || { echo "cannot add $address to the loopback device" >&2; exit 1; }
done

chmod 755 "$work"
peers=$work/.peers
mkdir -p "$peers" "$work/build" "$work/.bin"
ln -s "$build_dir" "$work/build/demo"
ln -s "$source_dir/scripts" "$source_dir/simulator" "$work/"
ln -s "$build_dir/monitor/smd-host" "$build_dir/simulator/varnok-sim" \
  "$build_dir/tools/varnok-inspect/varnok-inspect" "$work/.bin/"
export PATH=$work/.bin:$PATH
export VARNOK_DEMO_BUILD=$work/build/demo
cd "$work" || exit 1

source "$source_dir/tests/docs/time_formats.sh"
failures=0
say() { printf '%s\n' "$*"; }
fail() {
  say "FAILED $*"
  failures=$((failures + 1))
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds, or false.
wait_for() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# A process that ended (a zombie until it is waited for) or is gone.
gone() { [[ $(ps -o stat= -p "$1") != [^Z]* ]]; }
# listening PORT [ADDRESS]: something listens there (on ADDRESS, if given).
listening() { ss -Hltn "sport = :$1" | grep -qF "${2:-}:$1 "; }
log_says() { grep -qF -- "$2" "$1" 2>/dev/null; }
printed_or_ended() { log_says "$1" "$2" || gone "$3"; }

# ready COMMAND LOG: what a background command makes is there.
ready() {
  local cmd=$1 log=$2 word
  case "$cmd" in
    socat*)
      for word in $cmd; do
        [[ $word =~ link=([^,]+) ]] && { wait_for 10 test -e "${BASH_REMATCH[1]}" || return 1; }
        [[ $word =~ tcp-listen:([0-9]+)(,bind=([^,]+))? ]] &&
          { wait_for 10 listening "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]}" || return 1; }
      done
      return 0 ;;
    *varnok-sim*) wait_for 10 log_says "$log" serving ;;
    mosquitto\ *) wait_for 10 log_says "$log" running ;;
    *) return 0 ;;
  esac
}

# run_command WHERE EXPECTED_STATUS SHOWS UNTIL COMMAND
run_command() {
  local where=$1 expected=$2 shows=$3 until=$4 cmd=$5 log status
  log=$(mktemp "$peers/log.XXXXXX")
  if [[ $cmd == *'&' ]]; then
    eval "$cmd" </dev/null >"$log" 2>&1
    ready "$cmd" "$log" || { fail "$where: not ready: $cmd"; sed 's/^/    /' "$log"; return; }
    say "ok $where: $cmd"
    return
  fi
  if [ -n "$until" ]; then
    # Its own process, so that the signal reaches the program (a shell's
    # background job would ignore SIGINT).
    eval "exec $cmd" </dev/null >"$log" 2>&1 &
    local pid=$!
    if ! wait_for 20 printed_or_ended "$log" "$until" "$pid" || ! log_says "$log" "$until"; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      fail "$where: ended or went on without printing \"$until\": $cmd"
      sed 's/^/    /' "$log"
      return
    fi
    kill -INT "$pid"
    wait_for 5 gone "$pid" || { kill -KILL "$pid"; fail "$where: went on after SIGINT: $cmd"; }
  fi
  if [ -n "$until" ]; then wait "$pid"; else eval "$cmd" </dev/null >"$log" 2>&1; fi
  status=$?
  if [ "$status" -ne "$expected" ]; then
    fail "$where (status $status, expected $expected): $cmd"
    sed 's/^/    /' "$log"
  elif [ -n "$shows" ] && ! log_says "$log" "$shows"; then
    fail "$where (no \"$shows\" in its output): $cmd"
    sed 's/^/    /' "$log"
  else
    say "ok $where: $cmd"
  fi
}

# The site's parts, gathered from every README before anything runs.
site_parts=()
site_lines=()
site_host=""

# start_site: the broker, the gateways' controllers and the host.
start_site() {
  [ -e "$peers/site-started" ] && return 0
  touch "$peers/site-started"
  local config members line port k=0 lines=() devices=()
  members=$(IFS=,; echo "${site_parts[*]}")
  for line in "${site_lines[@]}"; do
    port=$(jq -r '.lines[0].port' <<<"{$line}")
    case "$port" in
      /dev/*) say "skipped: a line on the real serial port $port"; continue ;;
    esac
    k=$((k + 1))
    lines+=("$(jq -c --arg n "rs485-$k" '.lines[0] | .name = $n' <<<"{$line}")")
    devices+=("{\"name\": \"genset-$k\", \"line\": \"rs485-$k\", \"data_id\": $((100 + k)),
      \"plugin\": \"build/demo/plugin/varnok.so\", \"poll_ms\": 1000,
      \"show\": [\"battery_voltage\", \"rpm\"], \"units\": {\"battery_voltage\": \"V\"}}")
    start_controller "$port" "$k" || return 1
  done
  config="{\"database\": \"site.db\", $members,
    \"lines\": [$(IFS=,; echo "${lines[*]}")], \"devices\": [$(IFS=,; echo "${devices[*]}")]}"
  jq . <<<"$config" >site.json || { fail "the site's configuration is not JSON: $config"; return 1; }
  if jq -e '.http.token_file' site.json >/dev/null; then
    echo TOKEN >"$(jq -r '.http.token_file' site.json)"
  fi
  if jq -e '.mqtt' site.json >/dev/null; then start_broker || return 1; fi
  [ -n "$site_host" ] || { fail "no README block is marked as the site's host"; return 1; }
  eval "exec $site_host" </dev/null >"$peers/host.log" 2>&1 &
  echo $! >"$peers/host.pid"
  if ! wait_for 15 log_says "$peers/host.log" "status page on"; then
    fail "the site's host did not start: $site_host"
    sed 's/^/    /' "$peers/host.log"
    return 1
  fi
  say "site: $site_host"
}

# start_controller PORT K: a simulated controller where line K's port leads.
start_controller() {
  local port=$1 k=$2 scenario=simulator/scenarios/mains-failure.json address
  case "$port" in
    tcp://*)
      address=${port#tcp://}
      (socat pty,raw,echo=0,link="$peers/line-$k" pty,raw,echo=0,link="$peers/sim-$k" &)
      wait_for 10 test -e "$peers/sim-$k" || { fail "no pty pair for $port"; return 1; }
      (varnok-sim --port "$peers/sim-$k" --scenario "$scenario" >"$peers/sim-$k.log" 2>&1 &)
      (socat "tcp-listen:${address##*:},bind=${address%:*},reuseaddr,fork" \
        "file:$peers/line-$k,raw,echo=0" &)
      wait_for 10 listening "${address##*:}" "${address%:*}" || { fail "the gateway $port does not listen"; return 1; } ;;
    modbus-tcp://*)
      address=${port#modbus-tcp://}
      [[ $address == *:* ]] || address=$address:502
      (varnok-sim --port "modbus-tcp://$address" --scenario "$scenario" >"$peers/sim-$k.log" 2>&1 &) ;;
  esac
  wait_for 10 log_says "$peers/sim-$k.log" serving || { fail "no controller behind $port"; return 1; }
}

# start_broker: mosquitto as the `mqtt` part describes it.
start_broker() {
  local host port user password_file ca_file
  host=$(jq -r '.mqtt.host' site.json)
  port=$(jq -r '.mqtt.port // 1883' site.json)
  user=$(jq -r '.mqtt.username' site.json)
  password_file=$(jq -r '.mqtt.password_file' site.json)
  ca_file=$(jq -r '.mqtt.tls.ca_file' site.json)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$peers/ca.key" -out "$ca_file" -days 2 -subj "/CN=site test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    >"$peers/openssl.log" 2>&1 &&
    printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      "$host" >"$peers/broker.ext" &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$peers/broker.key" -out "$peers/broker.csr" -subj "/CN=$host" \
      >>"$peers/openssl.log" 2>&1 &&
    openssl x509 -req -in "$peers/broker.csr" -CA "$ca_file" -CAkey "$peers/ca.key" \
      -CAcreateserial -days 2 -extfile "$peers/broker.ext" -out "$peers/broker.pem" \
      >>"$peers/openssl.log" 2>&1 ||
    { fail "no broker certificate:"; cat "$peers/openssl.log"; return 1; }
  echo "site-password" >"$password_file"
  echo "centre-password" >centre.secret
  : >"$peers/passwd"
  mosquitto_passwd -b "$peers/passwd" "$user" site-password &&
    mosquitto_passwd -b "$peers/passwd" centre centre-password || return 1
  printf '%s\n' "user $(id -un)" "listener $port $host" "allow_anonymous false" \
    "password_file $peers/passwd" "cafile $work/$ca_file" "certfile $peers/broker.pem" \
    "keyfile $peers/broker.key" "persistence false" >"$peers/broker.conf"
  (mosquitto -c "$peers/broker.conf" >"$peers/broker.log" 2>&1 &)
  wait_for 10 log_says "$peers/broker.log" running ||
    { fail "the broker did not start:"; cat "$peers/broker.log"; return 1; }
}

stop_site_host() {
  [ -e "$peers/host.pid" ] || return 0
  check_time_formats
  local pid
  pid=$(cat "$peers/host.pid")
  rm "$peers/host.pid"
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" -eq 0 ] || fail "the site's host ended with status $status at SIGTERM"
}

# Every README of the tree, the top one first.
readmes=(README.md $(cd "$source_dir" && find . -name README.md -not -path './build*' \
  -not -path ./README.md | sed 's|^\./||' | sort))
blocks=$work/.peers/blocks
for readme in "${readmes[@]}"; do
  (cd "$source_dir" && awk -f "$source_dir/tests/docs/readme_blocks.awk" "$readme")
done >"$blocks"

# First pass: the site's parts (a part may run over several lines).
current="" part=""
while IFS= read -r text; do
  if [[ $text == "@@ "* ]]; then current=${text#@@ * * }; part=""; continue; fi
  if [ "$text" = "@@end" ]; then
    [ "$current" = "site part" ] && site_parts+=("$part")
    current=""
    continue
  fi
  case "$current" in
    "site part") part+=" $text" ;;
    "site lines") site_lines+=("$text") ;;
    "site host") site_host=$text ;;
  esac
done <"$blocks"

# Second pass: run them in order.
run_block() {
  local where=$1 clauses=$2 expected=0 shows="" until="" path="" cmd
  shift 2
  case "$clauses" in
    unmarked) fail "$where: a command block without an <!-- example: --> mark"; return ;;
    skip*)
      for cmd in "$@"; do say "skipped $where (${clauses#skip }): $cmd"; done
      return ;;
    "site part" | "site lines" | "site host") return ;;
  esac
  [[ $clauses =~ status\ ([0-9]+) ]] && expected=${BASH_REMATCH[1]}
  [[ $clauses =~ shows\ \"([^\"]*)\" ]] && shows=${BASH_REMATCH[1]}
  [[ $clauses =~ until\ \"([^\"]*)\" ]] && until=${BASH_REMATCH[1]}
  if [[ $clauses =~ ^file\ (.*) ]]; then
    path=${BASH_REMATCH[1]}
    mkdir -p "$(dirname "$path")"
    printf '%s\n' "$@" >"$path"
    say "ok $where: wrote $path"
    return
  fi
  if [[ $clauses == *"needs site stopped"* ]]; then
    stop_site_host
  elif [[ $clauses == *"needs site"* ]]; then
    start_site || { fail "$where: the site did not start"; return; }
  fi
  for cmd in "$@"; do
    run_command "$where" "$expected" "$shows" "$until" "$cmd"
  done
}

# Whatever a README started in the background ends with it; the site's
# host runs on until a block needs it stopped.
end_readme_jobs() {
  local pid host=""
  [ -e "$peers/host.pid" ] && host=$(cat "$peers/host.pid")
  for pid in $(jobs -p); do
    [ "$pid" = "$host" ] && continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

file="" header="" commands=()
while IFS= read -r text; do
  if [[ $text == "@@ "* ]]; then
    read -r _ name line clauses <<<"$text"
    if [ "$name" != "$file" ]; then
      end_readme_jobs
      file=$name
    fi
    header="$name:$line|$clauses"
    commands=()
    [ "$clauses" = unmarked ] && run_block "$name:$line" unmarked
    continue
  fi
  if [ "$text" = "@@end" ]; then
    run_block "${header%%|*}" "${header#*|}" "${commands[@]}"
    continue
  fi
  commands+=("$text")
done <"$blocks"
end_readme_jobs
stop_site_host

# with_port_taken ADDRESS:PORT WHERE STATUS TEXT COMMAND: COMMAND while
# another program listens where the page would.
with_port_taken() {
  local port=${1##*:}
  (exec socat -u "tcp-listen:$port,bind=${1%:*},reuseaddr,fork" /dev/null) &
  local holder=$!
  if wait_for 10 listening "$port" "${1%:*}"; then
    run_command "$2" "$3" "$4" "" "$5"
  else
    fail "nothing holds $1 for: $2"
  fi
  kill "$holder"
  wait "$holder" 2>/dev/null
}

# The exit status the READMEs give for a page whose port is taken: the
# host's (before it polls: no history row is added), and the demo's, which
# names the variable that moves it.
rows() { sqlite3 site.db "SELECT count(*) FROM history"; }
rows_before=$(rows)
with_port_taken 192.168.1.20:8080 "smd-host with the page's port taken" 1 \
  "cannot listen on 192.168.1.20:8080" "build/demo/monitor/smd-host --config site.json --rounds 1"
[ "$(rows)" = "$rows_before" ] || fail "smd-host polled with the page's port taken"
with_port_taken 127.0.0.1:8080 "scripts/run-demo.sh with the page's port taken" 1 \
  VARNOK_DEMO_PORT "bash scripts/run-demo.sh"

if ((failures)); then
  say "$failures README examples failed"
  exit 1
fi
say "every README example ran as written"
