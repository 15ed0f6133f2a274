# Sourced by benchmark and soak scripts: a socat pty pair with the simulated
# controller on one end.
#   scratch_work
# sets the caller's `work` to a new temporary folder and `pids` to an empty
# array; on exit every process in `pids` is stopped and the folder removed.
#   simulated_line DIR BUILD [varnok-sim options...]
# leaves DIR/host (the host's end) ready, appends the socat and simulator
# process ids to the caller's `pids` array, and fails when either does not
# start.
scratch_work() {
  work=$(mktemp -d)
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
        wait 2>/dev/null || true
        rm -rf "$work"' EXIT
}

simulated_line() {
  local dir=$1 build=$2
  shift 2
  socat pty,raw,echo=0,link="$dir/host" pty,raw,echo=0,link="$dir/sim" 2>"$dir/socat.log" &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$dir/host" ] && [ -e "$dir/sim" ] && break; sleep 0.1; done
  [ -e "$dir/host" ] || { echo "socat made no pty pair" >&2; return 1; }
  "$build/simulator/varnok-sim" --port "$dir/sim" "$@" >"$dir/sim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q serving "$dir/sim.log" && break; sleep 0.1; done
  grep -q serving "$dir/sim.log" || { echo "the simulator did not start:" >&2; cat "$dir/sim.log" >&2; return 1; }
}
