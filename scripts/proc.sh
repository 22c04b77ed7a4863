# Sourced by the scripts that watch processes of their own in /proc.
#
# proc_stat PID: reads that process's state (R, S, Z for one that has ended
# and waits to be reaped, ...), parent and process group into proc_state,
# proc_parent and proc_group; answers false when there is no such process.
# It only reads: what to make of a number that may by now be another
# process's is the caller's to judge.
proc_stat() {
  local fields
  { read -r fields <"/proc/$1/stat"; } 2>/dev/null || return 1
  fields=${fields##*) }  # after the command's name, which may hold anything
  read -r proc_state proc_parent proc_group _ <<<"$fields"
}
