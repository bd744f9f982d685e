# Sourced by the build scripts: `stage NAME COMMAND...` runs the command and prints how long it
# took, in wall time and in processor time (user and system, of every process it waited for), so
# that a run's log shows where its time went; on a busy machine the processor time is the steadier
# figure. A background job's processor time counts in the stage during which it ends (the shell
# collects it then). It returns the command's status. `stage_total` prints the time since
# sourcing and all the processor time.
stage_started=$SECONDS
# The processor time of the shell's finished children, in seconds, into stage_cpu_now. `times`
# must run in this shell (a subshell counts only its own children), so it writes to a file.
stage_cpu() {
  local file="${TMPDIR:-/tmp}/stage-times.$$.$BASHPID"
  times >"$file"
  stage_cpu_now=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/)
                                                             s += t[1] * 60 + t[2] }
                                 printf "%d", s }' "$file")
  rm -f "$file"
}
stage_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
stage() {
  local name=$1 started=$SECONDS cpu rc=0
  shift
  stage_cpu
  cpu=$stage_cpu_now
  "$@" || rc=$?
  stage_cpu
  printf 'time: %-34s %6s wall %6s cpu%s\n' "$name" "$(stage_clock $((SECONDS - started)))" \
    "$(stage_clock $((stage_cpu_now - cpu)))" "$([ "$rc" -eq 0 ] || echo " (failed, status $rc)")"
  return "$rc"
}
stage_total() {
  stage_cpu
  printf 'time: %-34s %6s wall %6s cpu\n' "total" "$(stage_clock $((SECONDS - stage_started)))" \
    "$(stage_clock "$stage_cpu_now")"
}
