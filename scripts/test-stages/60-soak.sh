#!/usr/bin/env bash
# Soaks of the reference host against the simulated controller: a short
# fault soak (about 100 s: two restart cycles of 10 s, then 66 s past the age
# limit) and the retention soak (2 minutes: the database reaches a plateau
# under a 30 s retention). scripts/soak.sh runs longer fault soaks.
set -euo pipefail
here="$(dirname "$0")/.."
# The release build the native stage made, when there is one: no second build.
[ -e "$here/../build/default/CMakeCache.txt" ] && export SOAK_BUILD=build/default
"$here/soak.sh" 2 10
"$here/retention-soak.sh" 30
