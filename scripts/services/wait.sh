# Sourced by the service scripts: waiting for a service that is starting.
#
# wait_for SECONDS PID COMMAND...
#   Runs COMMAND every 0.1 s until it succeeds (returns 0), the process PID
#   has ended (returns 1; an empty PID is not watched) or SECONDS have passed
#   (returns 1). A loaded machine can take many seconds to start an X server,
#   so the callers give generous limits; a started service answers at once.
wait_for() {
  local seconds=$1 pid=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while :; do
    "$@" && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      "$@"
      return
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# process_gone PID: true once the process has ended.
process_gone() {
  ! kill -0 "$1" 2>/dev/null
}
