#!/usr/bin/env bash
# Fault injection: power cuts on ext4 and XFS after a run and before each of
# its calls.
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

power_cut() {
  begin_case "power cuts after a run and at every step of one"
  local missing="" tool
  [ "$(id -u)" = 0 ] || missing+=" root"
  [ -e /dev/loop-control ] || missing+=" loop devices"
  for tool in mkfs.ext4 mkfs.xfs xfs_io strace; do
    command -v $tool >/dev/null || missing+=" $tool"
  done
  if [ -n "$missing" ]; then
    # A lane that cannot cut power must not pass for one that did.
    if [ "${CI:-}" = true ]; then
      fail "missing:$missing"
    else
      skip_case "missing:$missing"
    fi
    return
  fi
  trap 'cd /; [ -z "$CUT_MOUNT" ] || umount "$CUT_MOUNT" 2>/dev/null; rm -rf "$ROOT"' EXIT
  local top=$CASE_DIR fs call n points=0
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

    CASE_DIR=$CUT_MOUNT/sub
    export PF=sub/P.TXT NF=sub/N.TXT
    prepare_for_cut
    own_files_under sub/
    trace_calls "${FILTERS[@]}" -- sub/L.LST /T2
    for call in $(printf '%s\n' "${!CALLS[@]}" | sort); do
      for ((n = 1; n <= ${CALLS[$call]}; n++)); do
        row "$fs: cut before $call #$n"
        prepare_for_cut
        hold cut "$call" "@${AT_CALL[$call #$n]}" -- sub/L.LST /T2 || continue
        cut_power
        kill_held cut
        remount_after_cut $fs
        PF=P.TXT NF=N.TXT check_after_kill
        cd "$CUT_MOUNT" || exit 1
        points=$((points + 1))
      done
    done
    row
    unset PF NF
    cd "$ROOT" && umount "$CUT_MOUNT"
    CUT_MOUNT=""
  done
  CASE_DIR=$top
  cd "$CASE_DIR" || exit 1
  echo "  power cuts: 6 after a run, $points within one"
}

power_cut
end_section
