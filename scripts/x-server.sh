# Sourced by the scripts that start a private X server of their own.
#
# stop_x_server PID: stops that server, a child of this shell. An X server
# looks for a stop request only just before it sleeps until its next event
# or timer, so a SIGTERM that lands in between can go unseen for minutes:
# the request is repeated until the server has gone (the shell reaps it),
# and one that still runs after 20 s is killed.
stop_x_server() {
  local _
  for _ in $(seq 80); do
    kill -TERM "$1" 2>/dev/null || return 0
    sleep 0.25
  done
  kill -KILL "$1" 2>/dev/null || true
}
