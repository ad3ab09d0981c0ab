# shellcheck shell=bash
# A one-host Ceph cluster on this machine (one mon, one mgr, one OSD on
# memstore, one MDS) whose CephFS is mounted twice with ceph-fuse, under two
# client names, as two client machines mount it.
#
#   ceph_available || skip_case "$CEPH_ERROR"
#   ceph_start "$DIR" [OPTION=VALUE...] || fail "$CEPH_ERROR"
#   ... use "${CEPH_MOUNTS[0]}" and "${CEPH_MOUNTS[1]}" ...
#   ceph_freeze 1; sleep 5; ceph_thaw 1    # the second client stops answering
#   ceph_stop
#
# DIR is an empty directory the caller owns and removes afterwards; it gets
# the configuration, the keys, every daemon's data, logs and sockets, and
# the mount points. The options are set on the file system (ceph fs set)
# before the clients mount it. On failure the functions return non-zero
# with a one-line reason in CEPH_ERROR. ceph_stop may be called any number
# of times, also after a failed or no start, so it belongs in the caller's
# EXIT trap.
#
# What setting it up taught:
# - Every daemon runs in the foreground (-f), a child of this shell. A
#   daemon that forks itself away cannot be stopped by its pid: an MDS that
#   the mon fences while it stops starts itself again, and a forking one
#   comes back under a new pid. A daemon in the foreground re-executes in
#   place. Each one is also started with a parent-death signal, so that a
#   suite killed outright (no EXIT trap) takes its daemons along.
# - Each cluster has keys of its own (cephx) and a mon on a random port: with
#   authentication off, a daemon left over from an earlier cluster joined a
#   newer one that reused its port.
# - The clients are unmounted and stopped before the mon: a client whose mon
#   is gone waits for it instead of leaving.
# - A client frozen long enough is evicted by the MDS, and some of the calls
#   it had taken from the kernel never come back; the processes making them
#   sleep in the kernel, deaf to SIGKILL, until the client's ceph-fuse is
#   stopped (ceph_end_client), which fails them.

# shellcheck disable=SC2034 # the CEPH_ variables are for the callers

CEPH_ERROR=""
CEPH_MOUNTS=()
CEPH_CLIENT_PIDS=()  # each mount's ceph-fuse
_ceph_root=""
_ceph_conf=""
_ceph_daemons=()  # the mon, mgr, OSD and MDS, in the order they started
_ceph_tried=()    # mount points we ran a client on

# The ceph command, bounded: a cluster that hangs must not hang the suite.
_ceph() {
  timeout 30 ceph -c "$_ceph_conf" --connect-timeout 20 "$@" </dev/null
}

# kill -0 also succeeds on zombies, which count as gone.
_ceph_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# A pid recorded earlier may have been reused; only touch our own daemons,
# whose command line names our configuration.
_ceph_ours() {
  _ceph_alive "$1" && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null |
    grep -qF -- "$_ceph_conf"
}

# Polls COMMAND... every 0.2 s for at most SECONDS seconds.
_ceph_wait() {
  local limit=$1 end
  shift
  end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

_ceph_mounted() {
  awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts
}

_ceph_none_alive() {
  local pid
  for pid in "$@"; do
    ! _ceph_alive "$pid" || return 1
  done
}

# TERM first so that the daemons leave the cluster in order; a stopped
# (frozen) one is woken, or it would never see the TERM.
_ceph_kill() {
  local pid live=()
  for pid in "$@"; do
    _ceph_ours "$pid" && live+=("$pid")
  done
  [ "${#live[@]}" -gt 0 ] || return 0
  kill -TERM "${live[@]}" 2>/dev/null
  kill -CONT "${live[@]}" 2>/dev/null
  _ceph_wait 20 _ceph_none_alive "${live[@]}" && return 0
  kill -KILL "${live[@]}" 2>/dev/null
  _ceph_wait 5 _ceph_none_alive "${live[@]}"
}

# _ceph_daemon NAME COMMAND...: starts a daemon in the foreground, in a
# session of its own (the suite's terminal signals are not its), killed
# when this shell dies.
_ceph_daemon() {
  local name=$1
  shift
  setsid setpriv --pdeathsig KILL "$@" -f -c "$_ceph_conf" \
    </dev/null >>"$_ceph_root/log/$name.out" 2>&1 &
  _ceph_daemons+=($!)
  # Out of the job table: a bare `wait` of the caller's waits for its own
  # loops, not for the cluster.
  disown "$!"
}

# A port nothing on this machine listens on, for the mon.
_ceph_free_port() {
  local port tries
  for ((tries = 0; tries < 100; tries++)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    awk -v p="$(printf '%04X' "$port")" '
      FNR > 1 { split($2, a, ":"); if (a[2] == p) used = 1 }
      END { exit used }' /proc/net/tcp /proc/net/tcp6 2>/dev/null || continue
    echo "$port"
    return 0
  done
  return 1
}

_ceph_fail() {
  local reason=$1
  ceph_stop
  CEPH_ERROR=$reason
  return 1
}

_ceph_answers() { _ceph -s >/dev/null 2>&1; }
_ceph_mgr_up() { _ceph mgr stat 2>/dev/null | grep -q '"available": true'; }
_ceph_osd_up() { _ceph osd stat 2>/dev/null | grep -q '1 osds: 1 up'; }
_ceph_mds_active() { _ceph mds stat 2>/dev/null | grep -q 'up:active'; }

# The mount is usable once FUSE answers for the file system's root (inode 1).
_ceph_ready() {
  _ceph_mounted "$1" && [ "$(timeout 5 stat -c %i "$1" 2>/dev/null)" = 1 ]
}

ceph_available() {
  local cmd
  CEPH_ERROR=""
  if [ "$(id -u)" != 0 ]; then
    CEPH_ERROR="Ceph's FUSE mounts need root"
    return 1
  fi
  if [ ! -c /dev/fuse ]; then
    CEPH_ERROR="no /dev/fuse"
    return 1
  fi
  for cmd in ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph ceph-authtool monmaptool; do
    if ! command -v "$cmd" >/dev/null; then
      CEPH_ERROR="no $cmd command (ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common)"
      return 1
    fi
  done
}

# ceph_start ROOT [OPTION=VALUE...]
ceph_start() {
  local root out port fsid uuid key option m name i
  ceph_available || return 1
  if [ -n "$_ceph_root" ]; then
    CEPH_ERROR="ceph_start called twice without ceph_stop"
    return 1
  fi
  root=$(readlink -f "${1:-}")
  if [ -z "$root" ] || [ ! -d "$root" ]; then
    CEPH_ERROR="ceph_start: '${1:-}' is not a directory"
    return 1
  fi
  case $root in
    *[[:space:]\\]*)
      CEPH_ERROR="ceph_start: white space or backslash in '$root'"
      return 1 ;;
  esac
  _ceph_root=$root
  _ceph_conf=$root/ceph.conf
  mkdir -p "$root"/{keys,log,run,mon,mgr,osd,mds,m1,m2} ||
    { _ceph_fail "cannot make the folders in $root"; return 1; }
  fsid=$(cat /proc/sys/kernel/random/uuid)

  # The mon's port may be taken between the look and the bind; then another.
  for ((i = 0; i < 5; i++)); do
    port=$(_ceph_free_port) || { _ceph_fail "no free port for the mon"; return 1; }
    cat >"$_ceph_conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$port
public addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $root/keys/\$name.keyring
run dir = $root/run
admin socket = $root/run/\$name.asok
log file = $root/log/\$name.log
mon data = $root/mon
mgr data = $root/mgr
osd data = $root/osd
mds data = $root/mds
crash dir = $root/log
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = 268435456
osd memory target = 268435456
EOF
    { rm -rf "${root:?}/mon" "${root:?}/keys" && mkdir -p "$root/mon" "$root/keys"; } || break
    out=$({
      ceph-authtool --create-keyring "$root/keys/mon.a.keyring" --gen-key -n mon. \
        --cap mon 'allow *' &&
      ceph-authtool --create-keyring "$root/keys/client.admin.keyring" --gen-key \
        -n client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' \
        --cap mgr 'allow *' &&
      ceph-authtool "$root/keys/mon.a.keyring" \
        --import-keyring "$root/keys/client.admin.keyring" &&
      monmaptool --create --addv a "[v2:127.0.0.1:$port]" --fsid "$fsid" "$root/monmap" &&
      timeout 60 ceph-mon -c "$_ceph_conf" --mkfs -i a --monmap "$root/monmap" \
        --keyring "$root/keys/mon.a.keyring"
    } </dev/null 2>&1) || { _ceph_fail "the mon's mkfs: ${out//$'\n'/ }"; return 1; }
    _ceph_daemon mon.a ceph-mon -i a
    _ceph_wait 20 _ceph_answers && break
    _ceph_kill "${_ceph_daemons[@]}"
    _ceph_daemons=()
  done
  _ceph_answers || { _ceph_fail "the mon did not answer (see $root/log)"; return 1; }

  out=$(_ceph auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' \
    mds 'allow *' -o "$root/keys/mgr.x.keyring" 2>&1) ||
    { _ceph_fail "the mgr's key: ${out//$'\n'/ }"; return 1; }
  _ceph_daemon mgr.x ceph-mgr -i x

  uuid=$(cat /proc/sys/kernel/random/uuid)
  { key=$(ceph-authtool --gen-print-key) &&
    printf '[osd.0]\n\tkey = %s\n' "$key" >"$root/keys/osd.0.keyring" &&
    printf '{"cephx_secret": "%s"}\n' "$key" >"$root/osd.json"; } ||
    { _ceph_fail "the OSD's key"; return 1; }
  out=$(_ceph osd new "$uuid" 0 -i "$root/osd.json" 2>&1) ||
    { _ceph_fail "osd new: ${out//$'\n'/ }"; return 1; }
  out=$(timeout 60 ceph-osd -c "$_ceph_conf" -i 0 --mkfs --osd-uuid "$uuid" </dev/null 2>&1) ||
    { _ceph_fail "the OSD's mkfs: ${out//$'\n'/ }"; return 1; }
  _ceph_daemon osd.0 ceph-osd -i 0

  out=$(_ceph auth get-or-create mds.a mon 'allow profile mds' osd 'allow rwx' \
    mds 'allow *' mgr 'allow profile mds' -o "$root/keys/mds.a.keyring" 2>&1) ||
    { _ceph_fail "the MDS's key: ${out//$'\n'/ }"; return 1; }
  _ceph_daemon mds.a ceph-mds -i a

  for name in cephfs_metadata cephfs_data; do
    out=$(_ceph osd pool create "$name" 8 2>&1) ||
      { _ceph_fail "pool create $name: ${out//$'\n'/ }"; return 1; }
  done
  out=$(_ceph fs new cephfs cephfs_metadata cephfs_data 2>&1) ||
    { _ceph_fail "fs new: ${out//$'\n'/ }"; return 1; }
  for option in "${@:2}"; do
    out=$(_ceph fs set cephfs "${option%%=*}" "${option#*=}" 2>&1) ||
      { _ceph_fail "fs set $option: ${out//$'\n'/ }"; return 1; }
  done
  _ceph_wait 60 _ceph_osd_up || { _ceph_fail "the OSD is not up within 60 s (see $root/log)"; return 1; }
  _ceph_wait 60 _ceph_mds_active ||
    { _ceph_fail "the MDS is not active within 60 s (see $root/log)"; return 1; }
  _ceph_wait 60 _ceph_mgr_up || { _ceph_fail "the mgr is not up within 60 s (see $root/log)"; return 1; }

  for m in m1 m2; do
    { out=$(_ceph fs authorize cephfs "client.$m" / rw 2>&1) &&
      printf '%s\n' "$out" >"$root/keys/client.$m.keyring"; } ||
      { _ceph_fail "the key of client.$m: ${out//$'\n'/ }"; return 1; }
    _ceph_tried+=("$root/$m")
    setsid setpriv --pdeathsig KILL ceph-fuse -f -c "$_ceph_conf" -n "client.$m" \
      "$root/$m" </dev/null >>"$root/log/client.$m.out" 2>&1 &
    CEPH_CLIENT_PIDS+=($!)
    disown "$!"
  done
  for m in m1 m2; do
    _ceph_wait 60 _ceph_ready "$root/$m" ||
      { _ceph_fail "$root/$m not usable within 60 s (see $root/log)"; return 1; }
  done
  CEPH_MOUNTS=("$root/m1" "$root/m2")
  CEPH_ERROR=""
}

# ceph_freeze INDEX / ceph_thaw INDEX: the client of CEPH_MOUNTS[INDEX]
# stops answering anyone, kernel and MDS alike, as a machine that hangs
# does; and goes on.
ceph_freeze() { kill -STOP "${CEPH_CLIENT_PIDS[$1]}"; }
ceph_thaw() { kill -CONT "${CEPH_CLIENT_PIDS[$1]}"; }

# ceph_end_client INDEX: stops the client of CEPH_MOUNTS[INDEX], which
# fails every call still waiting on it, and takes its mount away.
ceph_end_client() {
  local m=${_ceph_tried[$1]}
  _ceph_kill "${CEPH_CLIENT_PIDS[$1]}"
  ! _ceph_mounted "$m" || timeout 20 umount "$m" 2>/dev/null || timeout 20 umount -l "$m"
}

ceph_stop() {
  local m left=""
  CEPH_ERROR=""
  CEPH_MOUNTS=()
  for m in "${_ceph_tried[@]}"; do
    _ceph_mounted "$m" || continue
    timeout 20 umount "$m" 2>/dev/null || timeout 20 umount -l "$m"
    _ceph_mounted "$m" && left+=" $m"
  done
  _ceph_tried=()
  _ceph_kill "${CEPH_CLIENT_PIDS[@]}" || left+=" clients:${CEPH_CLIENT_PIDS[*]}"
  CEPH_CLIENT_PIDS=()
  # The MDS, OSD and mgr before the mon, which they would wait for.
  local i
  for ((i = ${#_ceph_daemons[@]} - 1; i >= 0; i--)); do
    _ceph_kill "${_ceph_daemons[i]}" || left+=" ${_ceph_daemons[i]}"
  done
  _ceph_daemons=()
  _ceph_root=""
  if [ -n "$left" ]; then
    CEPH_ERROR="ceph_stop left behind:$left"
    return 1
  fi
}
