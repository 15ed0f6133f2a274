#!/usr/bin/env bash
# Each libFuzzer target for a short, bounded time (30 s) from its seed corpus;
# any finding fails the stage. scripts/hardening/fuzz-long.sh runs them longer.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/hardening/fuzz-long.sh 30
