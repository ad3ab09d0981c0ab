#!/usr/bin/env bash
# Fault injection: power cuts on ext4 and XFS after a run and before each of
# its calls, and during a walk by four runs at once on XFS.
# Usage: bash tests/faults/power-cut.sh PATH-TO-PICKLINE
# It mounts file systems: in a mount namespace of its own (common.sh).
SECTION_MOUNTS=own
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# The case directory is the list's folder; everything in it is on the
# device before the run starts, which starts from the file system's top.
prepare_for_cut() {
  mkdir -p "$CASE_DIR" && cd "$CASE_DIR" || exit 1
  prepare 50
  sync -f .
  cd "$CUT_MOUNT" || exit 1
}

# Whether the case can cut power here; a case that cannot is skipped, or
# fails under CI.
can_cut_power() {
  local missing="" tool
  [ "$(id -u)" = 0 ] || missing+=" root"
  [ -e /dev/loop-control ] || missing+=" loop devices"
  for tool in mkfs.ext4 mkfs.xfs xfs_io strace; do
    command -v $tool >/dev/null || missing+=" $tool"
  done
  [ -n "$missing" ] || return 0
  # A lane that cannot cut power must not pass for one that did.
  if [ "${CI:-}" = true ]; then
    fail "missing:$missing"
  else
    skip_case "missing:$missing"
  fi
  return 1
}

power_cut() {
  begin_case "power cuts after a run and at every step of one"
  can_cut_power || return
  # shellcheck disable=SC2016 # expanded when the step runs
  at_exit cut-mount 'cd /; [ -z "$CUT_MOUNT" ] || umount "$CUT_MOUNT" 2>/dev/null'
  local top=$CASE_DIR fs call n points=0 named_points=0
  for fs in ext4 xfs; do
    if ! mount_for_cut $fs >"$ROOT/mount.log" 2>&1; then
      fail "$fs: cannot make or mount the file system: $(cat "$ROOT/mount.log")"
      continue
    fi
    # The folder flushed after the rename must be the list's own, however
    # the list is named: one folder deep, two folders deep (where the first
    # and the last slash differ), and by an absolute path.
    local spelling
    for spelling in sub/ a/sub/ "$CUT_MOUNT/a/sub/"; do
      row "$fs: cut once a run on ${spelling/#"$CUT_MOUNT"/<mount>}L.LST had ended"
      CASE_DIR=$CUT_MOUNT/${spelling#"$CUT_MOUNT"/}
      export PF=${spelling}P.TXT NF=${spelling}N.TXT
      prepare_for_cut
      run "${spelling}L.LST" /T2
      [ "$RC" = 0 ] || fail "the run before the cut ended with $RC"
      cut_power
      remount_after_cut $fs
      check_promise
    done

    # Within a run, on each path its rewrite takes: made without a name,
    # and under a name, as where the file system makes no files without one.
    CASE_DIR=$CUT_MOUNT/sub
    local path NAMED_REWRITE=()
    for path in unnamed named; do
      row "$fs, $path rewrite"
      rewrite_path "$path" || continue
      export PF=sub/P.TXT NF=sub/N.TXT
      prepare_for_cut
      own_files_under sub/
      trace_calls "${FILTERS[@]}" -- sub/L.LST /T2
      for call in $(printf '%s\n' "${!CALLS[@]}" | sort); do
        for ((n = 1; n <= ${CALLS[$call]}; n++)); do
          row "$fs, $path rewrite: cut before $call #$n"
          prepare_for_cut
          hold cut "$call" "@${AT_CALL[$call #$n]}" -- sub/L.LST /T2 || continue
          cut_power
          kill_held cut
          remount_after_cut $fs
          PF=P.TXT NF=N.TXT check_after_kill
          cd "$CUT_MOUNT" || exit 1
          points=$((points + 1))
          [ "$path" = unnamed ] || named_points=$((named_points + 1))
        done
      done
    done
    NAMED_REWRITE=()
    row
    unset PF NF
    cd "$ROOT" && umount "$CUT_MOUNT"
    CUT_MOUNT=""
  done
  CASE_DIR=$top
  cd "$CASE_DIR" || exit 1
  echo "  power cuts: 6 after a run, $points within one ($named_points with the rewrite under a name)"
}

# Power cuts on XFS while four runs at once walk one list, each cut at a
# random moment and the file system mounted again from its image: a line
# that a run handed out (exit 0) is not in the list any more, and every
# other line is in the list, or named by a run's message as one that may
# come back (its flush failed and the old list could not be put back).
walk_with_cuts() {
  begin_case "power cuts on XFS during a walk by four runs at once: no line twice, none lost"
  can_cut_power || return
  if ! mount_for_cut xfs >"$ROOT/mount.log" 2>&1; then
    fail "xfs: cannot make or mount the file system: $(cat "$ROOT/mount.log")"
    return
  fi
  local top=$CASE_DIR walk=$ROOT/walk cut tag twice=0 lost=0 unsure=0 handed=0
  local left=0 start=$SECONDS
  mkdir -p "$walk"
  for ((cut = 1; cut <= 30; cut++)); do
    row "cut $cut"
    CASE_DIR=$CUT_MOUNT/sub
    mkdir -p "$CASE_DIR" && cd "$CASE_DIR" || exit 1
    rm -rf "${CASE_DIR:?}"/*
    list L.LST 300
    sync -f .
    cd "$walk" || exit 1
    rm -f GOT OUT* END* P* N*
    cp "$CASE_DIR/L.LST" BEFORE
    for tag in 1 2 3 4; do walk_loop "$tag" "$CASE_DIR/L.LST" GOT; done
    sleep "$(printf 0.%03d $((RANDOM % 200 + 20)))"
    cut_power
    wait
    remount_after_cut xfs
    cd "$walk" || exit 1
    touch GOT
    grep -ho 'the line "[^"]*" is out of the list, but may come back after a restart' OUT* |
      sed 's/^the line "//; s/" is out of the list.*$/\r/' >UNSURE
    sort GOT >GOT.sorted
    sort "$CASE_DIR/L.LST" >LEFT.sorted
    local doubled missing
    doubled=$({ uniq -d GOT.sorted; comm -12 GOT.sorted LEFT.sorted; } | wc -l)
    missing=$(comm -23 <(sort BEFORE) <(sort GOT "$CASE_DIR/L.LST" UNSURE) | wc -l)
    [ "$doubled" = 0 ] || fail "$doubled lines handed out and still in the list: $(comm -12 GOT.sorted LEFT.sorted | head -n 2 | tr '\r\n' '  ')"
    [ "$missing" = 0 ] || fail "$missing lines neither handed out nor in the list nor named"
    twice=$((twice + doubled)) lost=$((lost + missing))
    handed=$((handed + $(wc -l <GOT))) unsure=$((unsure + $(wc -l <UNSURE)))
    # The next run works, on what the cut left.
    cd "$CASE_DIR" || exit 1
    PF=$walk/P.TXT NF=$walk/N.TXT run L.LST
    [ "$RC" = 0 ] || fail "the run after the cut ended with $RC: $OUT"
    left=$((left + $(entries . | grep -cvxE 'L\.LST|PICKLINE\.LCK')))
  done
  row
  cd "$ROOT" && umount "$CUT_MOUNT"
  CUT_MOUNT=""
  CASE_DIR=$top
  cd "$CASE_DIR" || exit 1
  echo "  XFS walk with 30 cuts: $handed handed out, $twice twice, $lost lost, $unsure named as maybe coming back, $left files left beside the list, $((SECONDS - start)) s"
}

power_cut
walk_with_cuts
end_section
