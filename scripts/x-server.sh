# Sourced by the scripts that start a private X server of their own.
#
# stop_x_server PID: stops that server, started in the background by this
# shell. An X server looks for a stop request only just before it sleeps
# until its next event or timer: a SIGTERM that lands after that look and
# before the sleep goes unseen until then, which may be minutes away. So the
# request is repeated until the server has gone, and one that still runs
# after 20 s is killed (scripts/proc.sh's stop_child).
#
# It starts no server, and stops only a child of this shell.
. "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

stop_x_server() { stop_child "$1" "X server" repeat; }
