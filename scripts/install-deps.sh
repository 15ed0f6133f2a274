#!/usr/bin/env bash
# Installs the Debian packages a job needs:
#   scripts/install-deps.sh demo   the demo: compiler, CMake, the libraries of
#                                  the plug-in, host (libmosquitto for its upstream
#                                  link), simulator and inspector, socat
#   scripts/install-deps.sh [all]  everything the tests need besides: GoogleTest,
#                                  Google Benchmark, clang, valgrind, the cross
#                                  compiler and qemu, sqlite3, jq and curl, a mosquitto
#                                  broker with its clients, openssl, and
#                                  chromium (the status page's browser test) and
#                                  prometheus with promtool (the metrics' test)
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

demo=(
  build-essential cmake pkg-config
  libboost-dev libboost-date-time-dev libboost-system-dev
  libjsoncpp-dev libsqlite3-dev libmodbus-dev libmosquitto-dev socat
)
tests=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  sqlite3 jq curl xxd strace
  mosquitto mosquitto-clients openssl
  chromium
  prometheus
  clang libclang-rt-dev valgrind
  g++-mipsel-linux-gnu qemu-user
)

case "${1:-all}" in
  demo) packages=("${demo[@]}") ;;
  all) packages=("${demo[@]}" "${tests[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [demo|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
