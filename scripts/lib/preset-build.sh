# Sourced by the scripts that build. preset_build PRESET [ARGS...] configures
# and builds PRESET (ARGS go to cmake --build) while holding
# build/PRESET.lock, so two builds never run in one build tree at once: a
# test stage waits for the build run-tests.sh makes ahead in the background,
# or for the soak's check of the same tree, and then finds it up to date.
preset_build() {
  local preset=$1 waited=$SECONDS
  shift
  mkdir -p build
  exec {lock}>"build/$preset.lock"
  flock "$lock"
  if ((SECONDS - waited > 1)); then
    echo "-- waited $((SECONDS - waited)) s for the $preset build in progress"
  fi
  local status=0
  { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" "$@"; } || status=$?
  exec {lock}>&-
  return "$status"
}
