# Sourced by the build scripts: `stage NAME COMMAND...` runs the command and prints how long it
# took, so that a run's log shows where its time went (a slow CI run, or a change that makes one
# stage slower); it returns the command's status. `stage_total` prints the time since sourcing.
stage_started=$SECONDS
stage() {
  local name=$1 started=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local took=$((SECONDS - started))
  printf 'time: %-28s %3d:%02d%s\n' "$name" $((took / 60)) $((took % 60)) \
    "$([ "$rc" -eq 0 ] || echo " (failed, status $rc)")"
  return "$rc"
}
stage_total() {
  local took=$((SECONDS - stage_started))
  printf 'time: %-28s %3d:%02d\n' "total" $((took / 60)) $((took % 60))
}
