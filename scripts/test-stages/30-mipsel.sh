#!/usr/bin/env bash
# The board build, 32-bit MIPS little-endian: assembles the target sysroot
# (kept in the build tree), builds, runs the unit tests (the host program's
# among them) under qemu-mipsel, checks what varnok.so and smd-host are,
# reports the symbol versions the plug-in needs and the stripped sizes of both
# beside the native ones, has the emulated host load the emulated plug-in,
# compares a fixed round's record with the native build's byte for byte, and
# packs plug-in and host.
set -euo pipefail
cd "$(dirname "$0")/../.."

target=build/mipsel
plugin=$target/plugin/varnok.so
host=$target/monitor/smd-host
source scripts/lib/mipsel-emulator.sh
fail() { echo "mipsel: $*" >&2; exit 1; }
step() { echo "-- mipsel: $1 (${SECONDS} s so far)"; }

source scripts/lib/preset-build.sh
step "sysroot"
bash scripts/build/mipsel-sysroot.sh
step "build"
preset_build mipsel
step "unit tests under qemu-mipsel"
ctest --preset mipsel

# board_elf FILE: a 32-bit little-endian MIPS object, position-independent
# (the plug-in is a shared object, the host a PIE).
board_elf() {
  local header name
  header=$(mipsel-linux-gnu-readelf -h "$1")
  name=$(basename "$1")
  grep -q 'Class: *ELF32' <<<"$header" || fail "$name is not ELF32"
  grep -q 'Data: .*little endian' <<<"$header" || fail "$name is not little-endian"
  grep -q 'Machine: *MIPS' <<<"$header" || fail "$name is not for MIPS"
  grep -q 'Type: *DYN' <<<"$header" || fail "$name is not position-independent"
}

step "varnok.so and smd-host for the board"
board_elf "$plugin"
board_elf "$host"
grep -qE ' T get_providers$' <<<"$(mipsel-linux-gnu-nm -D --defined-only "$plugin")" ||
  fail "varnok.so does not export get_providers"
echo "varnok.so: ELF32 little-endian MIPS shared object exporting get_providers; smd-host: ELF32 MIPS PIE"

# The board's glibc and libstdc++ must provide at least the newest of each.
versions=$(mipsel-linux-gnu-objdump -T "$plugin" | grep -oE '(GLIBC|GLIBCXX|CXXABI)_[0-9.]+' | sort -uV)
echo "varnok.so requires:" $versions
for family in GLIBC GLIBCXX CXXABI; do
  echo "  newest $family: $(grep "^${family}_" <<<"$versions" | tail -n 1)"
done

# The native side: the default preset's build (the native stage's), with
# what is needed here built if that stage has not run.
native=build/default
preset_build default --target varnok record_fixture smd-host varnok-sim

# Both builds are RelWithDebInfo (-O2), so the sizes compare code for code.
mkdir -p $target/stripped
stripped_sizes() {
  local name=$1 native_file=$2 board_file=$3
  strip --strip-all -o "$target/stripped/x86_64-$name" "$native_file"
  mipsel-linux-gnu-strip --strip-all -o "$target/stripped/mipsel-$name" "$board_file"
  echo "stripped $name:" \
    "x86-64 $(stat -c %s "$target/stripped/x86_64-$name") bytes," \
    "mipsel $(stat -c %s "$target/stripped/mipsel-$name") bytes"
}
stripped_sizes varnok.so $native/plugin/varnok.so "$plugin"
stripped_sizes smd-host $native/monitor/smd-host "$host"

# The emulated host loads the emulated plug-in, makes and initialises a
# device and checks its line, without opening the line or the database.
step "smd-host loads varnok.so under qemu-mipsel"
cat >$target/host-check.json <<JSON
{"database": "host-check.db",
 "lines": [{"name": "rs485-1", "port": "/dev/ttyS1", "timeout_ms": 1000}],
 "devices": [{"name": "genset-1", "line": "rs485-1", "plugin": "$PWD/$plugin",
              "data_id": 101, "address": 1, "poll_ms": 5000}]}
JSON
checked=$("${mipsel_emulator[@]}" "$host" --config $target/host-check.json --check-config 2>&1) ||
  fail "smd-host --check-config failed: $checked"
grep -q 'valid; 1 devices made and initialised, 1 lines' <<<"$checked" ||
  fail "unexpected answer from smd-host --check-config: $checked"
echo "$checked"

step "record bytes, native against mipsel"
$native/tests/driver/record_fixture >$target/record-native.bin 2>/dev/null
"${mipsel_emulator[@]}" $target/tests/driver/record_fixture >$target/record-mipsel.bin 2>/dev/null
[ "$(stat -c %s $target/record-native.bin)" -eq 915 ] || fail "record_fixture wrote no 915-byte record"
cmp $target/record-native.bin $target/record-mipsel.bin || fail "the record differs between architectures"
echo "record of the fixed round: 915 bytes, equal on x86-64 and mipsel"

# The board's host polls the simulated controller and its status page reads
# the values back through a spare device: the page must show exactly what
# the round printed. One round only (the next is a minute away), so the two
# cannot differ by a round in between.
step "smd-host under qemu-mipsel polls the simulator and its status page answers"
source scripts/lib/simulated-line.sh
scratch_work
simulated_line "$work" $native --scenario simulator/scenarios/mains-failure.json
cat >"$work/board.json" <<JSON
{"database": "$work/board.db", "http": {"port": 0},
 "lines": [{"name": "rs485-1", "port": "$work/host", "timeout_ms": 2000}],
 "devices": [{"name": "genset-1", "line": "rs485-1", "plugin": "$PWD/$plugin",
              "data_id": 101, "address": 1, "poll_ms": 60000,
              "show": ["mains_l1_n", "rpm", "battery_voltage", "run_hours"]}]}
JSON
"${mipsel_emulator[@]}" "$host" --config "$work/board.json" --json \
  >"$work/board.out" 2>"$work/board.err" &
pids+=($!)
for _ in $(seq 300); do grep -q '"outcome":"completed"' "$work/board.out" && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/board.err") || fail "no status page: $(cat "$work/board.err")"
printed=$(grep -m1 '"outcome":"completed"' "$work/board.out" | grep -o '"values":{[^}]*}') ||
  fail "no completed round: $(cat "$work/board.err")"
shown=$(curl -sf "${url}api/state" | grep -o '"values":{[^}]*}') || fail "no answer from ${url}api/state"
[ "$shown" = "$printed" ] || fail "the page shows $shown, the round printed $printed"
history=$(curl -sf "${url}api/history?data_id=101&keys=rpm,battery_voltage&seconds=600")
grep -q '"times":\[[0-9]*\]' <<<"$history" || fail "the history is not the one round: $history"
echo "status page on the board: $shown, history $history"

step "package"
(cd $target && cpack -G TGZ >/dev/null)
package=$(ls $target/varnok-*-Linux-mipsel.tar.gz)
contents=$(tar -tzf "$package")
grep -q '/lib/smd/plugins/varnok.so$' <<<"$contents" || fail "the package lacks varnok.so"
grep -q '/bin/smd-host$' <<<"$contents" || fail "the package lacks smd-host"
echo "package: $package"
step "done"
