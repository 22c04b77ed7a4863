# Sourced by the scripts that start a private X server of their own, after
# scripts/proc.sh.
#
# stop_x_server PID: stops that server, started in the background by this
# shell. An X server looks for a stop request only just before it sleeps
# until its next event or timer: a SIGTERM that lands after that look and
# before the sleep goes unseen until then, which may be minutes away. So the
# request is repeated until the server has gone, and one that still runs
# after 20 s is killed, with a line on standard error.
#
# It starts no server, and stops only a child of this shell: the shell reaps
# it, and a number that is no longer its child's is left alone (it may be
# another process's by then).
stop_x_server() {
  local pid=$1 round
  for round in $(seq 81); do
    proc_stat "$pid" && [ "$proc_parent" = "$$" ] || return 0
    if [ "$proc_state" = Z ]; then
      wait "$pid" 2>/dev/null || true
      return 0
    elif [ "$round" -le 80 ]; then
      kill -TERM "$pid" 2>/dev/null || return 0
      sleep 0.25
    else
      echo "X server $pid did not end on SIGTERM: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
