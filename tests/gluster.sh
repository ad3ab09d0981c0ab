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
# glusterd's whole state (configuration, volume, sockets, logs), the brick,
# both mount points, the client logs and pid files. On failure the
# functions return non-zero with a one-line reason in GLUSTER_ERROR.
# gluster_stop may be called any number of times, also after a failed or no
# start, so it belongs in the caller's EXIT trap.
#
# The glusterd is our own, never one already running on the machine, which
# two suites at once (or a developer's glusterd) would otherwise share and
# take from each other:
# - It runs in a network namespace of its own, with only a loopback, so its
#   port 24007, its brick's port and the 127/8 addresses are ours alone. The
#   clients run in it too, to reach it; their FUSE mounts are made in the
#   caller's mount namespace, where the caller sees them.
# - Its configuration names folders in DIR for its state, sockets and logs.
#   Some paths are built in (the brick's socket in /var/run/gluster, the
#   CLI's log): glusterd, its brick and the CLI run in a mount namespace of
#   their own too, where DIR's folders are mounted over /var/lib/glusterd,
#   /var/run/gluster and /var/log/glusterfs.
# - Every process of ours is in that network namespace, which is how
#   gluster_stop finds them all, whoever started them; a descriptor held on
#   it keeps its identity from passing to a namespace made later.
# A process started at the beginning holds both namespaces; should the
# caller die without gluster_stop, it takes all that along (see
# _gluster_holder_script). It is not the caller's child: bash's bare `wait`
# can wait for a process substitution long gone while any child of the
# shell lives, so that a caller's `wait` for its loops would never end.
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
_gluster_holder=""    # the process holding our namespaces
_gluster_lock_fd=""   # a descriptor holding the lock that the holder waits for
_gluster_net=""       # our network namespace, as /proc/PID/ns/net names it
_gluster_net_fd=""    # a descriptor open on it
_gluster_glusterd=""  # glusterd's pid

# The holder of the namespaces, with ROOT, the caller's network namespace
# and _gluster_sweep_script as its arguments: it makes sure that its network
# namespace is another, brings up the loopback, mounts ROOT's folders, says
# so with its pid, and waits for the lock on ROOT/run/caller, which the
# caller holds until gluster_stop or its death (and the children it started
# meanwhile, until they end); then it sweeps. The mounts
# are made once the mount namespace is private, so that none of them
# reaches the caller's; the folders mounted over are made if the machine
# lacks them, as glusterd itself would.
# shellcheck disable=SC2016 # the holder's shell expands it
_gluster_holder_script='
  [ "$(readlink /proc/$$/ns/net)" != "$2" ] || exit 1
  ip link set lo up &&
    mkdir -p /var/lib/glusterd /var/run/gluster /var/log/glusterfs &&
    mount --bind "$1/lib" /var/lib/glusterd &&
    mount --bind "$1/run" /var/run/gluster &&
    mount --bind "$1/log" /var/log/glusterfs &&
    echo $$ >"$1/run/holder" && mv "$1/run/holder" "$1/run/namespaces" || exit 1
  exec flock "$1/run/caller" sh -c "$3"'

# What is still in the holder's network namespace when the holder has the
# lock (the holder is its parent): TERM, which lets the clients unmount,
# then KILL; the namespaces go with the last of them.
# shellcheck disable=SC2016 # the sweep's shell expands it
_gluster_sweep_script='
  own=$(readlink /proc/$$/ns/net | tr -cd 0-9)
  for signal in TERM KILL; do
    for pid in $(find /proc/[0-9]*/ns/net -maxdepth 0 -lname "net:?$own?" 2>/dev/null |
        cut -d / -f 3); do
      [ "$pid" = $$ ] || [ "$pid" = "$PPID" ] || kill -"$signal" "$pid" 2>/dev/null
    done
    [ "$signal" = KILL ] || sleep 5
  done'

# _gluster_in [--net-only] COMMAND...: COMMAND in our network and mount
# namespaces, or only the network one; refused once the process holding them
# is gone (its pid may name another process by then).
_gluster_in() {
  local spaces=(--net --mount)
  if [ "$1" = --net-only ]; then
    spaces=(--net)
    shift
  fi
  [ -n "$_gluster_net" ] &&
    [ "$(readlink "/proc/$_gluster_holder/ns/net" 2>/dev/null)" = "$_gluster_net" ] ||
    return 1
  nsenter --target "$_gluster_holder" "${spaces[@]}" -- "$@"
}

# Each call has its own limit: a glusterd that hangs must not hang the suite.
# The socket is named, or the CLI would ask for the machine's glusterd.
_gluster_cli() {
  local limit=$1
  shift
  _gluster_in timeout "$limit" gluster --mode=script \
    --glusterd-sock=/var/run/gluster/glusterd.socket "$@" </dev/null
}

# kill -0 also succeeds on zombies, and the container's init may be slow to
# reap the daemons, so a zombie counts as gone.
_gluster_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# The live processes in our network namespace, one pid a line. Its name is
# net:[NUMBER]; find's pattern matches the brackets with "?", as a bracket
# would start a set there.
_gluster_ours() {
  local pid
  [ -n "$_gluster_net" ] || return 0
  for pid in $(find /proc/[0-9]*/ns/net -maxdepth 0 \
      -lname "net:?${_gluster_net//[^0-9]/}?" 2>/dev/null | cut -d / -f 3); do
    _gluster_alive "$pid" && echo "$pid"
  done
}

_gluster_none_ours() {
  [ -z "$(_gluster_ours)" ]
}

_gluster_only_holder() {
  ! _gluster_ours | grep -qvx "$_gluster_holder"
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

# The daemons first, with TERM so that they clean up; then the holder and
# whatever did not go, with TERM and then KILL; the namespaces go with the
# last of them. No process substitution: bash may go on waiting for one
# that has ended.
_gluster_kill_ours() {
  local live
  read -r -a live <<<"$(_gluster_ours | grep -vx "$_gluster_holder" | tr '\n' ' ')"
  [ "${#live[@]}" = 0 ] || kill -TERM "${live[@]}" 2>/dev/null
  _gluster_wait 15 _gluster_only_holder
  read -r -a live <<<"$(_gluster_ours | tr '\n' ' ')"
  [ "${#live[@]}" = 0 ] || kill -TERM "${live[@]}" 2>/dev/null
  _gluster_wait 5 _gluster_none_ours && return 0
  read -r -a live <<<"$(_gluster_ours | tr '\n' ' ')"
  [ "${#live[@]}" = 0 ] || kill -KILL "${live[@]}" 2>/dev/null
  _gluster_wait 5 _gluster_none_ours
}

# The mount is usable once FUSE answers for the volume's root (inode 1).
_gluster_ready() {
  _gluster_mounted "$1" && [ "$(timeout 5 stat -c %i "$1" 2>/dev/null)" = 1 ]
}

# glusterd runs hook scripts after some commands; killing it first would
# leave them without it.
_gluster_no_children() {
  local kid
  for kid in $(pgrep -P "$_gluster_glusterd"); do
    ! _gluster_alive "$kid" || return 1
  done
}

_gluster_answers() {
  _gluster_cli 10 peer status >/dev/null 2>&1
}

# The holder has made the namespaces and mounted the folders.
_gluster_held() {
  [ -s "$_gluster_root/run/namespaces" ]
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
  for cmd in unshare nsenter ip; do
    if ! command -v "$cmd" >/dev/null; then
      GLUSTER_ERROR="no $cmd command (util-linux, iproute2)"
      return 1
    fi
  done
}

# gluster_start ROOT [OPTION=VALUE...]: the options are set on the volume
# (gluster volume set) before it starts.
gluster_start() {
  local PATH="$PATH:/usr/sbin:/sbin" root out name m option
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
  # The holder's word that it is ready is a file: none may be there before.
  if ! mkdir -p "$root"/{lib,run,log,brick,m1,m2} || ! rm -f "$root/run/namespaces"; then
    _gluster_fail "cannot make the folders in $root"
    return 1
  fi
  if ! exec {_gluster_lock_fd}>"$root/run/caller" || ! flock -n "$_gluster_lock_fd"; then
    _gluster_lock_fd=""
    _gluster_fail "cannot lock $root/run/caller"
    return 1
  fi
  # Started from a subshell, so that it is not ours but init's; it does not
  # hold the lock's descriptor.
  (setsid unshare --net --mount --propagation private \
    sh -c "$_gluster_holder_script" sh "$root" "$(readlink /proc/self/ns/net)" \
    "$_gluster_sweep_script" {_gluster_lock_fd}>&- </dev/null >"$root/namespaces.log" 2>&1 &)
  if ! _gluster_wait 10 _gluster_held; then
    _gluster_fail "no namespaces for glusterd: $(tr '\n' ' ' <"$root/namespaces.log")"
    return 1
  fi
  _gluster_holder=$(cat "$root/run/namespaces")
  if ! exec {_gluster_net_fd}<"/proc/$_gluster_holder/ns/net"; then
    _gluster_net_fd=""
    _gluster_fail "cannot hold glusterd's network namespace"
    return 1
  fi
  _gluster_net=$(readlink "/proc/self/fd/$_gluster_net_fd")
  # Everything in that namespace is stopped at the end.
  if [ "$_gluster_net" = "$(readlink /proc/self/ns/net)" ]; then
    _gluster_net=""
    _gluster_fail "glusterd's network namespace is the caller's"
    return 1
  fi

  # The socket's path is the one in glusterd's mount namespace, which is
  # short enough for a socket wherever DIR is.
  cat >"$root/glusterd.vol" <<VOL || { _gluster_fail "cannot write $root/glusterd.vol"; return 1; }
volume management
    type mgmt/glusterd
    option working-directory $root/lib
    option run-directory $root/run
    option logging-directory $root/log
    option glusterd-sockfile /var/run/gluster/glusterd.socket
    option transport-type socket
    option transport.socket.keepalive-time 10
    option transport.socket.keepalive-interval 2
    option transport.socket.read-fail-log off
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
    option max-port 60999
end-volume
VOL
  # It forks into the background; the pid file names the daemon itself.
  # The daemons do not hold the lock's descriptor: one left running would
  # keep the holder waiting.
  if ! out=$(_gluster_in glusterd --volfile="$root/glusterd.vol" \
      --pid-file="$root/run/glusterd.pid" --log-file="$root/log/glusterd.log" \
      {_gluster_lock_fd}>&- </dev/null 2>&1); then
    _gluster_fail "glusterd did not start: ${out//$'\n'/ }"
    return 1
  fi
  _gluster_wait 30 test -s "$root/run/glusterd.pid" ||
    { _gluster_fail "glusterd wrote no pid file"; return 1; }
  _gluster_glusterd=$(cat "$root/run/glusterd.pid")
  _gluster_wait 60 _gluster_answers ||
    { _gluster_fail "glusterd did not answer within 60 s (see $root/log)"; return 1; }

  name=pickline
  # force: the brick is on the root file system (or tmpfs), which gluster
  # refuses by default.
  GLUSTER_VOLUME=$name
  out=$(_gluster_cli 60 volume create "$name" "127.0.0.2:$root/brick" force 2>&1) ||
    { _gluster_fail "volume create: ${out//$'\n'/ }"; return 1; }
  for option in "${@:2}"; do
    out=$(_gluster_cli 60 volume set "$name" "${option%%=*}" "${option#*=}" 2>&1) ||
      { _gluster_fail "volume set $option: ${out//$'\n'/ }"; return 1; }
  done
  out=$(_gluster_cli 60 volume start "$name" 2>&1) ||
    { _gluster_fail "volume start: ${out//$'\n'/ }"; return 1; }

  for m in "$root/m1" "$root/m2"; do
    _gluster_tried+=("$m")
    out=$(_gluster_in --net-only timeout 60 glusterfs --volfile-server=localhost \
      --volfile-id="$name" --pid-file="$m.pid" --log-file="$m.log" "$m" \
      {_gluster_lock_fd}>&- </dev/null 2>&1) ||
      { _gluster_fail "glusterfs mount of $m: ${out//$'\n'/ }"; return 1; }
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

  # The brick leaves on volume stop; the volume itself goes with the
  # caller's folder.
  if [ -n "$GLUSTER_VOLUME" ] && _gluster_answers; then
    _gluster_cli 60 volume stop "$GLUSTER_VOLUME" force >/dev/null 2>&1
  fi
  GLUSTER_VOLUME=""
  if [ -n "$_gluster_glusterd" ] && _gluster_alive "$_gluster_glusterd"; then
    _gluster_wait 15 _gluster_no_children
  fi
  _gluster_glusterd=""
  # glusterd, the brick, clients that did not leave on unmount.
  _gluster_kill_ours || left+=" pids:$(_gluster_ours | tr '\n' ' ')"
  _gluster_holder=""
  if [ -n "$_gluster_net_fd" ]; then
    exec {_gluster_net_fd}<&-
    _gluster_net_fd=""
  fi
  # A holder that never said it was ready leaves once it has the lock.
  if [ -n "$_gluster_lock_fd" ]; then
    exec {_gluster_lock_fd}>&-
    _gluster_lock_fd=""
  fi
  _gluster_net=""
  _gluster_root=""
  if [ -n "$left" ]; then
    GLUSTER_ERROR="gluster_stop left behind:$left"
    return 1
  fi
}
