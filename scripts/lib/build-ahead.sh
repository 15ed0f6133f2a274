# Sourced by the test stages. await_build_ahead PRESET returns once the
# background builder started by run-tests.sh (BUILD_AHEAD_PID) has finished
# PRESET, or at once when no builder runs (a stage run by hand) or it died:
# then the stage's own cmake --build does the work. Two builds never run in
# one build tree at the same time.
await_build_ahead() {
  local preset=$1 waited=$SECONDS
  [ -n "${BUILD_AHEAD_PID:-}" ] || return 0
  while [ ! -e "build/ahead/$1" ] && kill -0 "$BUILD_AHEAD_PID" 2>/dev/null; do
    sleep 1
  done
  if ((SECONDS - waited > 1)); then
    echo "-- waited $((SECONDS - waited)) s for the $preset build made ahead"
  fi
}
