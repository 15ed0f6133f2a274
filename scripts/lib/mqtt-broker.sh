# Sourced by benchmark scripts, after simulated-line.sh (its scratch_work
# sets up `pids`, whose processes are stopped on exit): a mosquitto broker of
# the script's own on a free loopback port.
#   mqtt_broker DIR
# writes DIR/broker.conf (listener PORT 127.0.0.1, allow_anonymous true,
# persistence false), starts mosquitto with it (log in DIR/broker.log),
# appends its process id to the caller's `pids` and sets the caller's
# `broker_port`; fails when no broker starts. A port taken by someone else
# makes mosquitto exit at once, and another port is tried.
#   closed_port
# prints a loopback port nothing listens on: a broker that is down.
# Ports are drawn from 20000-31999, below Linux's ephemeral range.
mqtt_broker() {
  local dir=$1 port pid
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 12000))
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" \
      >"$dir/broker.conf"
    mosquitto -c "$dir/broker.conf" >"$dir/broker.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
      grep -q ' running' "$dir/broker.log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && grep -q ' running' "$dir/broker.log"; then
      pids+=("$pid")
      broker_port=$port
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "mosquitto did not start:" >&2
  cat "$dir/broker.log" >&2
  return 1
}

closed_port() {
  local port
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no closed loopback port found" >&2
  return 1
}
