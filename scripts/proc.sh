# Sourced by the scripts that watch or stop processes of their own.
#
# proc_stat PID: reads that process's state (R, S, Z for one that has ended
# and waits to be reaped, ...), parent and process group from /proc into
# proc_state, proc_parent and proc_group; answers false when there is no
# such process.
#
# child_runs PID: whether that process is still a child of the script's own
# shell (`$$`: call it from there, not from a subshell) and has not ended.
# Once the shell has reaped a child, its number may come to name another
# process: callers ask this before each signal.
#
# stop_child PID NAME [repeat]: ends a child of the script's shell: SIGTERM,
# a wait of up to 20 s, then SIGKILL with a line on standard error naming
# it; then reaps it. The request goes once (a second one may mean "at once,
# leave what you were saving" to a program), or with `repeat` every 0.25 s,
# for a process that can miss one. A number that is not a child of the
# script's shell is left alone.
proc_stat() {
  local fields
  [ -n "${1-}" ] || return 1
  { read -r fields <"/proc/$1/stat"; } 2>/dev/null || return 1
  fields=${fields##*) }  # after the command's name, which may hold anything
  read -r proc_state proc_parent proc_group _ <<<"$fields"
}

child_runs() {
  proc_stat "$1" && [ "$proc_parent" = "$$" ] && [ "$proc_state" != Z ]
}

stop_child() {
  local pid=$1 name=$2 repeat=${3-} round
  for round in $(seq 81); do
    child_runs "$pid" || break
    if [ "$round" -le 80 ]; then
      if [ "$round" = 1 ] || [ "$repeat" = repeat ]; then kill -TERM "$pid" 2>/dev/null || break; fi
      sleep 0.25
    else
      echo "$name $pid did not end on SIGTERM: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  wait "$pid" 2>/dev/null || true
}
