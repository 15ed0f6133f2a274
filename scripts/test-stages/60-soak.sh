#!/usr/bin/env bash
# Soaks of the host against the simulated controller: a short
# fault soak (about 100 s: two restart cycles of 10 s, then 66 s past the age
# limit) and the retention soak (2 minutes: under a 30 s retention the
# history holds the last 30 s of rounds, its row count and the file reach a
# plateau, and its newest row is the last round printed).
# scripts/hardening/soak.sh runs longer fault soaks.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The release build the native stage made, when there is one: no second
# build; else the preset "soak".
if [ -e build/default/CMakeCache.txt ]; then export SOAK_PRESET=default; fi
bash scripts/hardening/soak.sh 2 10
bash scripts/hardening/retention-soak.sh 30
