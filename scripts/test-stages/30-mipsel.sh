#!/usr/bin/env bash
# The board build, 32-bit MIPS little-endian: assembles the target sysroot
# (kept in the build tree), builds, runs the unit tests under qemu-mipsel,
# checks what varnok.so is and exports, reports the symbol versions it needs
# and its stripped size beside the native one, compares a fixed round's record
# with the native build's byte for byte, and packs the plug-in.
set -euo pipefail
cd "$(dirname "$0")/../.."

target=build/mipsel
plugin=$target/plugin/varnok.so
fail() { echo "mipsel: $*" >&2; exit 1; }
step() { echo "-- mipsel: $1 (${SECONDS} s so far)"; }

step "sysroot"
bash scripts/mipsel-sysroot.sh
step "build"
cmake --preset mipsel >/dev/null
cmake --build --preset mipsel
step "unit tests under qemu-mipsel"
ctest --preset mipsel

step "varnok.so for the board"
header=$(mipsel-linux-gnu-readelf -h "$plugin")
grep -q 'Class: *ELF32' <<<"$header" || fail "varnok.so is not ELF32"
grep -q 'Data: .*little endian' <<<"$header" || fail "varnok.so is not little-endian"
grep -q 'Machine: *MIPS' <<<"$header" || fail "varnok.so is not for MIPS"
grep -q 'Type: *DYN' <<<"$header" || fail "varnok.so is not a shared object"
grep -qE ' T get_providers$' <<<"$(mipsel-linux-gnu-nm -D --defined-only "$plugin")" ||
  fail "varnok.so does not export get_providers"
echo "varnok.so: ELF32 little-endian MIPS shared object exporting get_providers"

# The board's glibc and libstdc++ must provide at least the newest of each.
versions=$(mipsel-linux-gnu-objdump -T "$plugin" | grep -oE '(GLIBC|GLIBCXX|CXXABI)_[0-9.]+' | sort -uV)
echo "varnok.so requires:" $versions
for family in GLIBC GLIBCXX CXXABI; do
  echo "  newest $family: $(grep "^${family}_" <<<"$versions" | tail -n 1)"
done

# The native side: the default build when it holds what is needed, else a
# native build of our own.
native=build/default
if [ ! -x $native/tests/record_fixture ] || [ ! -e $native/plugin/varnok.so ]; then
  native=build/mips-native
  cmake -S . -B $native -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build $native -j2 --target varnok record_fixture
fi

mkdir -p $target/stripped
strip --strip-all -o $target/stripped/varnok-x86_64.so $native/plugin/varnok.so
mipsel-linux-gnu-strip --strip-all -o $target/stripped/varnok-mipsel.so "$plugin"
echo "stripped varnok.so:" \
  "x86-64 $(stat -c %s $target/stripped/varnok-x86_64.so) bytes," \
  "mipsel $(stat -c %s $target/stripped/varnok-mipsel.so) bytes"

step "record bytes, native against mipsel"
$native/tests/record_fixture >$target/record-native.bin 2>/dev/null
qemu-mipsel -L /usr/mipsel-linux-gnu $target/tests/record_fixture >$target/record-mipsel.bin 2>/dev/null
[ "$(stat -c %s $target/record-native.bin)" -eq 915 ] || fail "record_fixture wrote no 915-byte record"
cmp $target/record-native.bin $target/record-mipsel.bin || fail "the record differs between architectures"
echo "record of the fixed round: 915 bytes, equal on x86-64 and mipsel"

step "package"
(cd $target && cpack -G TGZ >/dev/null)
package=$(ls $target/varnok-*-Linux-mipsel.tar.gz)
grep -q '/lib/smd/plugins/varnok.so$' <<<"$(tar -tzf "$package")" || fail "the package lacks varnok.so"
echo "package: $package"
step "done"
