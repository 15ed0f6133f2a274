#!/usr/bin/env bash
# The host's resident memory with 1 and with 32 devices, each
# polled back to back on one simulated line (socat pty pair, varnok-sim with
# the steady scenario), natively and as the board's build under qemu-mipsel:
#   - x86-64: smd-host's VmRSS;
#   - mipsel: the qemu process's VmRSS, which holds the emulator and its
#     translated code besides the program, and the guest's part alone: the
#     resident pages of the mappings inside the 32-bit guest address space
#     (program, libraries, heap, stacks), the nearest figure to the board's.
# Prints the samples and the rounds each run completed.
#
#   bash scripts/measure/host-memory.sh   (builds the presets "bench", build/bench,
#                                          Release, and "mipsel", build/mipsel)
#
# RSS_SECONDS (default "2 5 10 20 30") sets when memory is read.
set -euo pipefail
cd "$(dirname "$0")/../.."

native=build/bench
board=build/mipsel
cmake --preset bench >/dev/null
cmake --build --preset bench --target smd-host varnok varnok-sim >/dev/null
bash scripts/build/mipsel-sysroot.sh >/dev/null
cmake --preset mipsel >/dev/null
cmake --build --preset mipsel --target smd-host varnok >/dev/null

source scripts/lib/simulated-line.sh
source scripts/lib/host-memory.sh
source scripts/lib/mipsel-emulator.sh
scratch_work
simulated_line "$work" "$native" --scenario simulator/scenarios/steady.json

# With a 32-bit guest on a 64-bit machine qemu places the guest's 4 GiB at
# address 0 when it is free, so the guest's mappings are those below 4 GiB
# (at most 8 hex digits); the host program's own mapping there proves it.
guest_rss_kib() {
  awk -v program="$PWD/$board/monitor/smd-host" '
    /^[0-9a-f]+-[0-9a-f]+ / { split($1, range, "-"); guest = length(range[1]) <= 8
                              if (guest && $6 == program) seen = 1 }
    guest && /^Rss:/ { kib += $2 }
    END { if (seen) print kib; else print "unknown (guest not at address 0)" }' "/proc/$1/smaps"
}
qemu_rss() { echo "$(rss_kib "$1") (guest $(guest_rss_kib "$1") KiB)"; }

# run ARCH COUNT READER PLUGIN COMMAND...: one run from a fresh database.
run() {
  local arch=$1 count=$2 reader=$3 plugin=$4 samples
  shift 4
  rm -f "$work"/history-*
  host_config "$count" "$PWD/$plugin" "$work" >"$work/host.json"
  samples=$(memory_over_run "$work/host.log" "$reader" "$@" --config "$work/host.json")
  echo "$arch, $count device(s): $samples;" \
    "$(grep -c ' completed |' "$work/host.log" || true) rounds completed, all devices together"
}

for count in 1 32; do
  run x86-64 "$count" rss_kib "$native/plugin/varnok.so" "$native/monitor/smd-host"
  run mipsel "$count" qemu_rss "$board/plugin/varnok.so" \
    "${mipsel_emulator[@]}" "$board/monitor/smd-host"
done
