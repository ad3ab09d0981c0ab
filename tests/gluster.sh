# shellcheck shell=bash
# A one-brick GlusterFS volume on this machine, mounted twice over FUSE as
# two client machines would mount it, for the network-file-system cases.
#
#   gluster_available || skip_case "$GLUSTER_ERROR"
#   gluster_start "$DIR" || fail "$GLUSTER_ERROR"
#   ... use "${GLUSTER_MOUNTS[0]}" and "${GLUSTER_MOUNTS[1]}" ...
#   gluster_stop
#
# DIR is an empty directory the caller owns and removes afterwards; it gets
# the brick, both mount points, the client logs and pid files. On failure
# the functions return non-zero with a one-line reason in GLUSTER_ERROR.
# gluster_stop may be called any number of times, also after a failed or
# no start, so it belongs in the caller's EXIT trap.
#
# Everything runs over loopback: glusterd is asked on localhost and the
# brick is named 127.0.0.2, because the gluster CLI refuses "localhost" and
# 127.0.0.1 as brick hosts but glusterd still takes any 127/8 address as its
# own, and that keeps us independent of how the host name resolves.

# shellcheck disable=SC2034 # the GLUSTER_ variables are for the callers

GLUSTER_ERROR=""
GLUSTER_MOUNTS=()
GLUSTER_VOLUME=""
_gluster_root=""
_gluster_tried=()     # mount points we ran a client on
_gluster_pids=()      # brick and client processes of our volume
_gluster_glusterd=""  # glusterd's pid, only when we started it

# Each call has its own limit: a glusterd that hangs must not hang the suite.
_gluster_cli() {
  local limit=$1
  shift
  timeout "$limit" gluster --mode=script "$@" </dev/null
}

# kill -0 also succeeds on zombies, and the container's init may be slow to
# reap the daemons, so a zombie counts as gone.
_gluster_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# A pid recorded earlier may have been reused; only touch gluster processes.
_gluster_ours() {
  _gluster_alive "$1" && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null |
    grep -q gluster
}

# Polls COMMAND... every 0.2 s for at most SECONDS seconds.
_gluster_wait() {
  local limit=$1 end
  shift
  end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

_gluster_mounted() {
  awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts
}

_gluster_none_alive() {
  local pid
  for pid in "$@"; do
    ! _gluster_alive "$pid" || return 1
  done
}

# TERM first so that the daemons clean up their sockets and pid files.
_gluster_kill() {
  local pid live=()
  for pid in "$@"; do
    _gluster_ours "$pid" && live+=("$pid")
  done
  [ "${#live[@]}" -gt 0 ] || return 0
  kill -TERM "${live[@]}" 2>/dev/null
  _gluster_wait 15 _gluster_none_alive "${live[@]}" && return 0
  kill -KILL "${live[@]}" 2>/dev/null
  _gluster_wait 5 _gluster_none_alive "${live[@]}"
}

# The mount is usable once FUSE answers for the volume's root (inode 1).
_gluster_ready() {
  _gluster_mounted "$1" && [ "$(timeout 5 stat -c %i "$1" 2>/dev/null)" = 1 ]
}

_gluster_glusterd_running() {
  local pid
  for pid in $(pgrep -x glusterd); do
    _gluster_alive "$pid" && return 0
  done
  return 1
}

# glusterd runs hook scripts after volume delete; killing it first would
# orphan them.
_gluster_no_children() {
  local kid
  for kid in $(pgrep -P "$_gluster_glusterd"); do
    ! _gluster_alive "$kid" || return 1
  done
}

_gluster_answers() {
  _gluster_cli 10 peer status >/dev/null 2>&1
}

_gluster_fail() {
  local reason=$1
  gluster_stop
  GLUSTER_ERROR=$reason
  return 1
}

# The daemons live in sbin, which a caller's PATH may lack; each public
# function below extends PATH for itself and what it calls.
gluster_available() {
  local PATH="$PATH:/usr/sbin:/sbin" cmd
  GLUSTER_ERROR=""
  if [ "$(id -u)" != 0 ]; then
    GLUSTER_ERROR="GlusterFS needs root"
    return 1
  fi
  if [ ! -c /dev/fuse ]; then
    GLUSTER_ERROR="no /dev/fuse"
    return 1
  fi
  for cmd in glusterd gluster glusterfs; do
    if ! command -v "$cmd" >/dev/null; then
      GLUSTER_ERROR="no $cmd command (glusterfs-server, glusterfs-client)"
      return 1
    fi
  done
}

# gluster_start ROOT [OPTION=VALUE...]: the options are set on the volume
# (gluster volume set) before it starts.
gluster_start() {
  local PATH="$PATH:/usr/sbin:/sbin" root out name i m pidfile option
  gluster_available || return 1
  if [ -n "$_gluster_root" ]; then
    GLUSTER_ERROR="gluster_start called twice without gluster_stop"
    return 1
  fi
  root=$(readlink -f "${1:-}")
  if [ -z "$root" ] || [ ! -d "$root" ]; then
    GLUSTER_ERROR="gluster_start: '${1:-}' is not a directory"
    return 1
  fi
  # /proc/mounts escapes white space, which the lookups here do not undo.
  case $root in
    *[[:space:]\\]*)
      GLUSTER_ERROR="gluster_start: white space or backslash in '$root'"
      return 1 ;;
  esac
  _gluster_root=$root

  if ! _gluster_glusterd_running; then
    # It forks into the background; the pid file names the daemon itself.
    if ! out=$(glusterd --pid-file="$root/glusterd.pid" </dev/null 2>&1); then
      _gluster_fail "glusterd did not start: ${out//$'\n'/ }"
      return 1
    fi
    _gluster_wait 30 test -s "$root/glusterd.pid" ||
      { _gluster_fail "glusterd wrote no pid file"; return 1; }
    _gluster_glusterd=$(cat "$root/glusterd.pid")
  fi
  _gluster_wait 60 _gluster_answers ||
    { _gluster_fail "glusterd did not answer within 60 s"; return 1; }

  # A pid can come back after a crashed run left its volume behind.
  name=pickline$$
  i=0
  while _gluster_cli 30 volume info "$name" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -le 100 ] || { _gluster_fail "no free volume name"; return 1; }
    name=pickline$$_$i
  done
  mkdir -p "$root/brick" "$root/m1" "$root/m2" ||
    { _gluster_fail "cannot make the folders in $root"; return 1; }
  # force: the brick is on the root file system (or tmpfs), which gluster
  # refuses by default.
  # Named before it exists: a create that times out may still happen.
  GLUSTER_VOLUME=$name
  out=$(_gluster_cli 60 volume create "$name" "127.0.0.2:$root/brick" force 2>&1) ||
    { _gluster_fail "volume create: ${out//$'\n'/ }"; return 1; }
  for option in "${@:2}"; do
    out=$(_gluster_cli 60 volume set "$name" "${option%%=*}" "${option#*=}" 2>&1) ||
      { _gluster_fail "volume set $option: ${out//$'\n'/ }"; return 1; }
  done
  out=$(_gluster_cli 60 volume start "$name" 2>&1) ||
    { _gluster_fail "volume start: ${out//$'\n'/ }"; return 1; }
  # The brick daemon detaches from glusterd, so note it to kill it if
  # glusterd cannot stop it.
  for pidfile in /var/run/gluster/vols/"$name"/*.pid; do
    [ -s "$pidfile" ] && _gluster_pids+=("$(cat "$pidfile")")
  done

  for m in "$root/m1" "$root/m2"; do
    _gluster_tried+=("$m")
    out=$(timeout 60 glusterfs --volfile-server=localhost \
      --volfile-id="$name" --pid-file="$m.pid" --log-file="$m.log" \
      "$m" </dev/null 2>&1) ||
      { _gluster_fail "glusterfs mount of $m: ${out//$'\n'/ }"; return 1; }
    _gluster_wait 10 test -s "$m.pid" && _gluster_pids+=("$(cat "$m.pid")")
    _gluster_wait 60 _gluster_ready "$m" ||
      { _gluster_fail "$m not usable within 60 s (see $m.log)"; return 1; }
  done
  GLUSTER_MOUNTS=("$root/m1" "$root/m2")
  GLUSTER_ERROR=""
}

gluster_stop() {
  local PATH="$PATH:/usr/sbin:/sbin" m left=""
  GLUSTER_ERROR=""
  GLUSTER_MOUNTS=()
  for m in "${_gluster_tried[@]}"; do
    _gluster_mounted "$m" || continue
    timeout 20 umount "$m" 2>/dev/null || timeout 20 umount -l "$m"
    _gluster_mounted "$m" && left+=" $m"
  done
  _gluster_tried=()

  if [ -n "$GLUSTER_VOLUME" ]; then
    if _gluster_answers; then
      _gluster_cli 60 volume stop "$GLUSTER_VOLUME" force >/dev/null 2>&1
      _gluster_cli 60 volume delete "$GLUSTER_VOLUME" >/dev/null 2>&1 ||
        ! _gluster_cli 30 volume info "$GLUSTER_VOLUME" >/dev/null 2>&1 ||
        left+=" volume:$GLUSTER_VOLUME"
    elif [ -n "$_gluster_glusterd" ]; then
      # Our glusterd died; drop the volume so that no later glusterd tries
      # to bring back a brick whose folder is gone.
      rm -rf "/var/lib/glusterd/vols/$GLUSTER_VOLUME"
    else
      left+=" volume:$GLUSTER_VOLUME"
    fi
    GLUSTER_VOLUME=""
  fi
  # Clients leave on unmount and the brick on volume stop; this is for
  # the ones that did not.
  _gluster_kill "${_gluster_pids[@]}" || left+=" pids:${_gluster_pids[*]}"
  _gluster_pids=()

  if [ -n "$_gluster_glusterd" ]; then
    _gluster_wait 15 _gluster_no_children
    _gluster_kill "$_gluster_glusterd" || left+=" glusterd:$_gluster_glusterd"
    _gluster_glusterd=""
  fi
  _gluster_root=""
  if [ -n "$left" ]; then
    GLUSTER_ERROR="gluster_stop left behind:$left"
    return 1
  fi
}
