#!/usr/bin/env bash
# Fault injection: a list on CephFS walked through two mounts, with a client
# frozen and evicted.
# Usage: bash tests/faults/cephfs.sh PATH-TO-PICKLINE
# It mounts file systems: in a mount namespace of its own (common.sh).
SECTION_MOUNTS=own
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# ceph_loop TAG LIST LIMIT: a loop of runs through one mount, each under
# `timeout LIMIT`, until a run ends with anything but 0, as walk_loop; each
# run's time in milliseconds goes to MS$TAG, one a line.
ceph_loop() {
  local tag=$1 list=$2 limit=$3
  (
    while :; do
      start=${EPOCHREALTIME/./}
      PF=P$tag NF=N$tag run --log "OUT$tag" --under timeout "$limit" -- "$list"
      echo $(((${EPOCHREALTIME/./} - start) / 1000)) >>"MS$tag"
      [ "$RC" = 0 ] || { echo "$RC" >"END$tag"; break; }
      printf '%s\r\n' "$(handed_out "P$tag" "N$tag")" >>"GOT$tag"
    done
  ) &
  LOOP_PID=$!
}

# ceph_walk KIND: three loops through each mount walk a list of 300 lines in
# a folder of their own; KIND "normal" leaves the clients alone, "frozen"
# stops the second one for 5 s once some lines are out, and "evicted" for
# 50 s, past the MDS's 30 s, so that it loses its session. Every line must
# come out once and none be lost; but for the evicted client's, no run may
# fail, and those that do must end with 101 and leave the list as it was.
ceph_walk() {
  local kind=$1 m1=${CEPH_MOUNTS[0]} m2=${CEPH_MOUNTS[1]} mount loop freeze=0
  local limit=60 first=() second=() pid folder=cephfs-$kind
  row "$kind"
  case $kind in
    frozen) freeze=5 ;;
    # The first client's runs wait for the evicted client's lock and caps
    # until the MDS gives up on it.
    evicted) freeze=50 limit=180 ;;
  esac
  rm -f GOT* END* OUT* MS* P* N*
  mkdir -p "$m1/$folder"
  list "$m1/$folder/G.LST" 300
  cp "$m1/$folder/G.LST" "$SNAP/G.LST"
  local start=$SECONDS
  for mount in "$m1" "$m2"; do
    for loop in 1 2 3; do
      ceph_loop "${mount##*/}-$loop" "$mount/$folder/G.LST" "$limit"
      if [ "$mount" = "$m1" ]; then first+=("$LOOP_PID"); else second+=("$LOOP_PID"); fi
    done
  done
  if [ "$freeze" -gt 0 ]; then
    local deadline=$((SECONDS + 60))
    until [ "$(cat GOT* 2>/dev/null | wc -l)" -ge 60 ] || [ $SECONDS -gt $deadline ]; do
      sleep 0.05
    done
    ceph_freeze 1
    sleep "$freeze"
    ceph_thaw 1
  fi
  for pid in "${first[@]}"; do wait "$pid"; done
  # Calls that the evicted client took and never answered keep their runs
  # asleep in the kernel, out of reach of any signal, until the client is
  # stopped.
  local hung=0
  if [ "$kind" = evicted ]; then
    sleep 5
    for pid in "${second[@]}"; do _ceph_alive "$pid" && hung=$((hung + 1)); done
    [ $hung = 0 ] || ceph_end_client 1
  fi
  for pid in "${second[@]}"; do wait "$pid"; done
  local took=$((SECONDS - start))

  local runs ms count twice lost failed waited ends
  runs=$(cat MS* | wc -l)
  ms=$(sort -n MS* | awk '{ v[NR] = $1; sum += $1 } END { printf "%d ms a run (median %d, %d to %d)", sum / NR, v[int((NR + 1) / 2)], v[1], v[NR] }')
  count=$(cat GOT* | wc -l)
  twice=$(cat GOT* | sort | uniq -d | wc -l)
  lost=$(sort GOT* "$m1/$folder/G.LST" | comm -23 <(sort "$SNAP/G.LST") - | wc -l)
  failed=$(cat END* | grep -cvx 1)
  waited=$(cat OUT"${m1##*/}"-* 2>/dev/null | grep -c 'waiting for')
  echo "  CephFS, $kind: $runs runs in $took s, $ms; $count lines handed out of 300, $twice twice, $lost lost; $failed failed runs; $waited runs through the first mount said they wait$(
    [ $hung = 0 ] || echo "; $hung runs hung until the client was stopped")"
  [ "$twice" = 0 ] || fail "$twice lines handed out twice"
  [ "$lost" = 0 ] || fail "$lost lines lost"
  cmp -s <(cat GOT* | sort) <(sort "$SNAP/G.LST") ||
    fail "$count lines handed out for 300"
  if [ "$kind" != evicted ]; then
    [ "$(cat END* | sort -u)" = 1 ] ||
      fail "a loop ended with $(cat END* | sort -u | tr '\n' ' '): $(sort -u OUT* | grep -v waiting | head -n 3 | tr '\r\n' '  ')"
  else
    [ "$(cat END"${m1##*/}"-* | sort -u)" = 1 ] ||
      fail "a loop of the first client ended with $(cat END"${m1##*/}"-* | sort -u | tr '\n' ' '): $(sort -u OUT"${m1##*/}"-* | grep -v waiting | head -n 3 | tr '\r\n' '  ')"
    ends=$(cat END"${m2##*/}"-* | sort -u | tr '\n' ' ')
    [[ "$ends" =~ ^(1 )?(101 )?$ ]] ||
      fail "the evicted client's loops ended with $ends: $(sort -u OUT"${m2##*/}"-* | grep -v waiting | head -n 3 | tr '\r\n' '  ')"
    echo "  CephFS, evicted: its failed runs said $(sort OUT"${m2##*/}"-* | grep -v waiting | uniq -c | sed 's/^ *//' | tr '\r\n' '  ')"
    [ "$(entries "$m1/$folder" | tr '\n' ' ')" = "G.LST " ] ||
      echo "  CephFS, evicted: the folder holds $(entries "$m1/$folder" | tr '\n' ' ')"
  fi
  [ ! -s "$m1/$folder/G.LST" ] || fail "the list is not empty"
}

# A CephFS on this machine mounted twice (tests/ceph.sh), as two machines
# mount it: three loops through each mount walk one list, with both clients
# answering, with the second frozen for a moment, and with the second frozen
# until the MDS evicts it.
cephfs() {
  begin_case "a list on CephFS walked through two mounts, and with one client frozen for 5 s: each line once, no failure"
  # shellcheck source=tests/ceph.sh
  . "$SUITE_DIR/ceph.sh"
  if ! ceph_available; then
    if [ "${CI:-}" = true ]; then fail "$CEPH_ERROR"; else skip_case "$CEPH_ERROR"; fi
    return
  fi
  at_exit ceph ceph_stop
  mkdir -p "$ROOT/ceph"
  local start=$SECONDS
  if ! ceph_start "$ROOT/ceph" session_timeout=30 session_autoclose=30; then
    fail "$CEPH_ERROR"
    return
  fi
  echo "  CephFS: two mounts usable in $((SECONDS - start)) s"
  ceph_walk normal
  ceph_walk frozen
  row

  begin_case "the lock held through one CephFS mount: a run through the other waits, says so, and goes on once the holder is killed"
  local folder=${CEPH_MOUNTS[0]}/held holder
  mkdir -p "$folder" && cd "$folder" || return
  list L.LST 5
  run L.LST /T1
  expect_rc 0
  cp L.LST SAVED
  hold_lock_from_outside
  [ -e LOCKED ] || fail "the lock could not be held from outside"
  PF=$CASE_DIR/P.TXT NF=$CASE_DIR/N.TXT run --background --log "$CASE_DIR/WAITED" \
    --under timeout 60 -- "${CEPH_MOUNTS[1]}/held/L.LST"
  local waiting=$RUN_PID deadline=$((SECONDS + 30))
  until grep -q 'waiting for' "$CASE_DIR/WAITED" 2>/dev/null || [ $SECONDS -gt $deadline ]; do
    sleep 0.05
  done
  kill -0 "$waiting" 2>/dev/null || fail "the run did not wait: [$(cat -v "$CASE_DIR/WAITED")]"
  # The shell's notice of the killed job is no part of the test.
  { kill -KILL "$holder" && wait "$holder"; } 2>/dev/null
  wait "$waiting"
  RC=$?
  expect_rc 0
  grep -qx 'Pickline: waiting for ".*/held/PICKLINE.LCK": another run, or another program, holds its lock' \
    "$CASE_DIR/WAITED" || fail "the waiting run said [$(cat -v "$CASE_DIR/WAITED")]"
  expect_minus L.LST SAVED "$(handed_out "$CASE_DIR/P.TXT" "$CASE_DIR/N.TXT")"
  cd "$CASE_DIR" || return

  begin_case "a list on CephFS walked through two mounts while one client is evicted: each line once, and its failed runs change nothing"
  ceph_walk evicted
  row
  start=$SECONDS
  ceph_stop || fail "$CEPH_ERROR"
  echo "  CephFS: torn down in $((SECONDS - start)) s"
  at_exit ceph
}

cephfs
end_section
