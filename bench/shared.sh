#!/usr/bin/env bash
# Measures pickline against the floor of a locked run on shared storage: the
# disk this script lies on, a one-host CephFS (ceph-fuse) and a one-host
# GlusterFS volume (FUSE, default options), each mounted twice as two
# client machines mount it, each started for the benchmark alone by the
# suite's own helpers (tests/ceph.sh, tests/gluster.sh) and torn down after
# it, also when it fails. It prints, per storage and list size:
#
#   the median of per-pair ratios of each build to the locked floor
#   (bench/disk_floor.cc --lock: one pass under the folder's lock file's
#   record lock, durable, nothing checked), with its quartiles, over pairs
#   that alternate which of the two runs first; the median times; the
#   system calls of one run (strace -f -c); on CephFS the requests the
#   metadata server answered per run (its perf counters);
#
# and, per shared storage and first (the OSD of the one-host CephFS keeps
# its data in 256 MiB of RAM, which the lists of 100,000 lines written and
# removed by the hundred leave slow for a while), a contention walk: three loops on each of the
# two mounts walk one list of 300 lines, pickline's until the list is
# empty, the floor's for at most BENCH_FLOOR_WALK_SECONDS (it waits for a
# client's caps at every hand-over): lines a second, and whether every line
# came out once.
#
# Each run takes a line out of a list it wrote itself the run before, as in
# a walk; every BENCH_REFILL pairs both lists are put back whole and each
# command runs once untimed. The time of a run is taken around its fork and
# exec by the shell, alike for every command.
#
# Usage: bench/shared.sh [BUILD-DIR]        (as root: FUSE mounts)
#   PICKLINE=BINARY         measure that binary instead of the tree's build
#   BENCH_BESIDE="NAME=BINARY ..."  measure those too, in the same pairs
#   BENCH_STORAGE="disk ceph gluster"   which storage (default all three)
#   BENCH_SIZES="1000 100000"           the list sizes (default both)
#   BENCH_PAIRS=N           pairs per size (default 150 at 1,000 lines, 40
#                           at 100,000)
#   BENCH_REFILL=N          pairs between refills (default 50 at 1,000
#                           lines, 10 at 100,000)
#   BENCH_WALK=0            no contention walks
#   BENCH_FLOOR_WALK_SECONDS=N   the floor's walk's bound (default 30)
set -eu
cd "$(dirname "$0")/.."
# The mounts are made in a mount namespace of the benchmark's own.
if [ -z "${BENCH_OWN_MOUNTS:-}" ] && [ "$(id -u)" = 0 ] &&
  unshare -m --propagation private true 2>/dev/null; then
  BENCH_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
. scripts/packages.sh
ensure_packages cmake ninja-build g++ strace jq
build=${1:-build-bench}
. bench/build.sh
build_for_bench "$build"
names=(pickline)
tools=("$tool")
for entry in ${BENCH_BESIDE:-}; do
  names+=("${entry%%=*}")
  tools+=("$(readlink -f "${entry#*=}")")
done
storages=${BENCH_STORAGE:-"disk ceph gluster"}
sizes=${BENCH_SIZES:-"1000 100000"}

# shellcheck source=tests/ceph.sh
. tests/ceph.sh
# shellcheck source=tests/gluster.sh
. tests/gluster.sh
work=$(mktemp -d "$PWD/bench-shared.XXXXXX")
cleanup() {
  cd /
  # The walk's loops and timer first, which would go on using the mounts.
  touch "$work/STOP" 2>/dev/null || true
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  ceph_stop || echo "$CEPH_ERROR" >&2
  gluster_stop || echo "$GLUSTER_ERROR" >&2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The commands, each in a folder of its own on the mount: cmd_dir[i] and
# cmd[i] (an array's text, as eval reads it); 0 is the floor.
commands() {
  local mount=$1 n=$2 i
  cmd_dir=("$mount/floor-$n")
  cmd=("$(printf '%q --lock LIST %d' "$floor" $(((n + 1) / 2)))")
  for ((i = 0; i < ${#tools[@]}; i++)); do
    cmd_dir+=("$mount/${names[i]}-$n")
    cmd+=("$(printf '%q LIST' "${tools[i]}")")
  done
}

# settle: on CephFS with a list of megabytes, before every pair and every
# run that counts calls or requests, waits (a minute at most) until the
# OSD has given back most of what the lists removed took: its 256 MiB fill
# up with lists of 100,000 lines written and removed by the hundred faster
# than the metadata server purges them, and writes then fail.
settle() {
  [ "$storage" = ceph ] && [ "$(stat -c %s "$work/ORIGINAL")" -gt 1000000 ] || return 0
  local k
  for ((k = 0; k < 120; k++)); do
    awk -v r="$(_ceph df -f json 2>/dev/null | jq '.stats.total_used_raw_ratio')"       'BEGIN { exit !(r != "" && r < 0.5) }' && return 0
    sleep 0.5
  done
}

# refill: every list whole again, each command run once untimed on it.
refill() {
  local i
  for ((i = 0; i < ${#cmd[@]}; i++)); do
    mkdir -p "${cmd_dir[i]}"
    cp "$work/ORIGINAL" "${cmd_dir[i]}/LIST"
    (cd "${cmd_dir[i]}" && PATHFILE=P NAMEFILE=N eval "${cmd[i]}" >/dev/null) ||
      { echo "${cmd[i]} failed in ${cmd_dir[i]}" >&2; return 1; }
  done
}

# time_one I: the run of command I in microseconds, into took.
time_one() {
  local start rc=0
  cd "${cmd_dir[$1]}"
  start=${EPOCHREALTIME/./}
  PATHFILE=P NAMEFILE=N eval "${cmd[$1]}" >/dev/null || rc=$?
  took=$((${EPOCHREALTIME/./} - start))
  [ "$rc" = 0 ] || { echo "${cmd[$1]} ended with $rc in ${cmd_dir[$1]}" >&2; return 1; }
}

# pairs N: N rounds, each a run of the floor and of every build, the floor
# first in even rounds and last in odd ones; times.tsv gets round, command,
# microseconds.
pairs() {
  local rounds=$1 round i order
  : >"$work/times.tsv"
  for ((round = 0; round < rounds; round++)); do
    settle
    ((round % refill != 0)) || refill
    order=()
    for ((i = 0; i < ${#cmd[@]}; i++)); do order+=("$i"); done
    ((round % 2 == 0)) || order=("${order[@]:1}" 0)
    for i in "${order[@]}"; do
      time_one "$i"
      printf '%d\t%d\t%d\n' "$round" "$i" "$took" >>"$work/times.tsv"
    done
  done
  cd "$work"
}

# ratios I: median [quartiles] of command I's per-round ratio to the floor,
# and both medians in milliseconds.
ratios() {
  awk -F'\t' -v c="$1" '
    function sorted(a, n,   i, j, t) {
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    function quantile(a, n, p,   h, l) {
      h = (n - 1) * p + 1; l = int(h)
      return l >= n ? a[n] : a[l] + (h - l) * (a[l + 1] - a[l])
    }
    { t[$1, $2] = $3; if ($1 + 1 > rounds) rounds = $1 + 1 }
    END {
      for (r = 0; r < rounds; r++) {
        ratio[r + 1] = t[r, c] / t[r, 0]; mine[r + 1] = t[r, c]; floor[r + 1] = t[r, 0]
      }
      sorted(ratio, rounds); sorted(mine, rounds); sorted(floor, rounds)
      printf "%.3f [%.3f-%.3f] %8.2f ms %8.2f ms", quantile(ratio, rounds, 0.5),
        quantile(ratio, rounds, 0.25), quantile(ratio, rounds, 0.75),
        quantile(mine, rounds, 0.5) / 1000, quantile(floor, rounds, 0.5) / 1000
    }' "$work/times.tsv"
}

# calls I: the system calls of one run of command I into calls, and of each
# kind into call_kinds.
calls() {
  cd "${cmd_dir[$1]}"
  PATHFILE=P NAMEFILE=N eval "strace -f -c -o $work/strace.txt ${cmd[$1]}" >/dev/null
  cd "$work"
  # The summary's fourth column is the calls, on every line and the total.
  calls=$(awk '$NF == "total" { print $4 }' strace.txt)
  call_kinds=$(awk 'NR > 2 && !/^-/ && $NF != "total" { printf "%s%s %s", n++ ? ", " : "", $NF, $4 }' strace.txt)
}

# mds_requests I RUNS: the requests CephFS's metadata server answered per
# run of command I, over RUNS runs.
mds_requests() {
  local before after k
  before=$(ceph --admin-daemon "$_ceph_root/run/mds.a.asok" perf dump 2>/dev/null | jq '.mds.request') ||
    { mds=-; return; }
  for ((k = 0; k < $2; k++)); do settle; time_one "$1"; done
  after=$(ceph --admin-daemon "$_ceph_root/run/mds.a.asok" perf dump | jq '.mds.request')
  mds=$(awk -v a="$after" -v b="$before" -v n="$2" 'BEGIN { printf "%.2f", (a - b) / n }')
  cd "$work"
}

line_format='%-8s %-8s %-9s %-24s %20s %20s %6s  %s\n'

# measure STORAGE MOUNT: the rows of every size there.
measure() {
  local storage=$1 mount=$2 n i rounds
  for n in $sizes; do
    generate "$n" "$work/ORIGINAL"
    commands "$mount" "$n"
    rounds=${BENCH_PAIRS:-$((n >= 100000 ? 40 : 150))}
    refill=${BENCH_REFILL:-$((n >= 100000 ? 10 : 50))}
    pairs "$rounds"
    for ((i = 0; i < ${#cmd[@]}; i++)); do
      settle
      calls "$i"
      mds=
      [ "$storage" != ceph ] || mds_requests "$i" 20
      if [ "$i" = 0 ]; then
        read -r _ _ _ _ median _ <<<"$(ratios 1)"
        # shellcheck disable=SC2059
        printf "$line_format" "$storage" "$n" "$rounds" "floor, locked" "-" "$median ms" \
          "$calls" "${mds:+MDS $mds/run; }$call_kinds"
      else
        read -r ratio spread median _ _ _ <<<"$(ratios "$i")"
        # shellcheck disable=SC2059
        printf "$line_format" "" "" "" "${names[i-1]}" "$ratio $spread" "$median ms" \
          "$calls" "${mds:+MDS $mds/run; }$call_kinds"
      fi
    done
    for ((i = 0; i < ${#cmd[@]}; i++)); do rm -rf "${cmd_dir[i]}"; done
  done
}

# contention_loop TAG COMMAND...: runs COMMAND (in the current folder, on LIST)
# until it fails or STOP appears; each line handed out goes to GOT$TAG.
contention_loop() {
  local tag=$1
  shift
  while [ ! -e "$work/STOP" ]; do
    PATHFILE=$work/P$tag NAMEFILE=$work/N$tag "$@" >/dev/null 2>&1 || { echo $? >"$work/END$tag"; break; }
    printf '%s\\%s\n' "$(tr -d '\r\n' <"$work/P$tag")" "$(tr -d '\r\n' <"$work/N$tag")" >>"$work/GOT$tag"
  done
}

# walk NAME MOUNT1 MOUNT2 LIMIT COMMAND...: three loops on each mount walk
# one list of 300 lines in a folder of its own, for at most LIMIT seconds.
walk() {
  local name=$1 m1=$2 m2=$3 limit=$4 mount loop pids=() start took got twice ends
  shift 4
  rm -f "$work"/GOT* "$work"/END* "$work"/STOP
  generate 300 "$work/WALKED"
  mkdir -p "$m1/walk-$name"
  cp "$work/WALKED" "$m1/walk-$name/LIST"
  start=${EPOCHREALTIME/./}
  for mount in "$m1" "$m2"; do
    for loop in 1 2 3; do
      (cd "$mount/walk-$name" && contention_loop "${mount##*/}-$loop" "$@" LIST) &
      pids+=($!)
    done
  done
  (sleep "$limit" && touch "$work/STOP") &
  local timer=$!
  wait "${pids[@]}"
  took=$((${EPOCHREALTIME/./} - start))
  kill "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  got=$(cat "$work"/GOT* 2>/dev/null | wc -l)
  twice=$(cat "$work"/GOT* 2>/dev/null | sort | uniq -d | wc -l)
  ends=$(cat "$work"/END* 2>/dev/null | sort | uniq -c | awk '{ printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1 }')
  local verdict="clean"
  if [ -e "$work/STOP" ]; then
    verdict="stopped after $limit s"
  elif ! cmp -s <(cat "$work"/GOT* | sort) <(tr -d '\r' <"$work/WALKED" | sort); then
    verdict="LINES LOST OR REPEATED"
  fi
  [ "$twice" = 0 ] || verdict="$twice LINES TWICE"
  awk -v s="$storage" -v n="$name" -v g="$got" -v t="$took" -v e="$ends" -v v="$verdict" \
    'BEGIN { printf "%-8s walk of 300 lines, 2 x 3 loops, %-14s %4d lines in %7.2f s: %7.1f lines/s; loops ended %s; %s\n",
      s, n ":", g, t / 1e6, g / (t / 1e6), e, v }'
  rm -rf "$m1/walk-$name"
}

echo "bench/shared.sh, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, Linux $(uname -r)"
echo "pickline: $tool"
for ((i = 1; i < ${#tools[@]}; i++)); do echo "${names[i]}: ${tools[i]}"; done
echo "ratio: the median [quartiles] of per-pair ratios to the locked floor; calls: one run under strace -f -c"
echo
# shellcheck disable=SC2059
printf "$line_format" storage lines pairs command "ratio [quartiles]" median calls "MDS requests; calls by kind"
for storage in $storages; do
  case $storage in
    disk)
      mkdir -p "$work/disk"
      measure disk "$work/disk"
      ;;
    ceph)
      mkdir -p "$work/ceph"
      ceph_start "$work/ceph" || { echo "CephFS: $CEPH_ERROR" >&2; exit 1; }
      if [ "${BENCH_WALK:-1}" != 0 ]; then
        walk pickline "${CEPH_MOUNTS[@]}" 300 "$tool"
        walk floor "${CEPH_MOUNTS[@]}" "${BENCH_FLOOR_WALK_SECONDS:-30}" "$floor" --lock
      fi
      measure ceph "${CEPH_MOUNTS[0]}"
      ceph_stop || { echo "$CEPH_ERROR" >&2; exit 1; }
      ;;
    gluster)
      mkdir -p "$work/gluster"
      gluster_start "$work/gluster" || { echo "GlusterFS: $GLUSTER_ERROR" >&2; exit 1; }
      if [ "${BENCH_WALK:-1}" != 0 ]; then
        walk pickline "${GLUSTER_MOUNTS[@]}" 300 "$tool"
        walk floor "${GLUSTER_MOUNTS[@]}" "${BENCH_FLOOR_WALK_SECONDS:-30}" "$floor" --lock
      fi
      measure gluster "${GLUSTER_MOUNTS[0]}"
      gluster_stop || { echo "$GLUSTER_ERROR" >&2; exit 1; }
      ;;
    *) echo "no storage $storage (disk, ceph, gluster)" >&2; exit 2 ;;
  esac
done
