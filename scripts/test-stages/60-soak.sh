#!/usr/bin/env bash
# A short fault soak of the reference host against the simulated controller
# (about 100 s: two restart cycles of 10 s, then 66 s past the age limit).
# scripts/soak.sh runs longer ones.
set -euo pipefail
exec "$(dirname "$0")/../soak.sh" 2 10
