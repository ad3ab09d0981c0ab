#!/usr/bin/env bash
# Fault injection: full file systems, the kernel's copy on tmpfs, XFS and
# ext4, a list cut short during its copy, links to other file systems, the
# temporary file's mode, file-size limits and a list that changes between
# count and copy.
# Usage: bash tests/faults/file-systems.sh PATH-TO-PICKLINE
# It mounts file systems: in a mount namespace of its own (common.sh).
SECTION_MOUNTS=own
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

file_systems() {
  begin_case "a full file system holding the list"
  if needs_own_mounts && mount_tmpfs full size=64k; then
    list full/L.LST 300
    cp full/L.LST L.SAVE
    dd if=/dev/zero of=full/FILLER bs=4k 2>/dev/null
    run full/L.LST
    expect_rc 101
    [[ $MSG == *'No space left on device'* ]] || fail "said [$MSG]"
    # The rewrite, made without a name, is said as the list's folder: no
    # message names a file that was never made.
    [[ $MSG != *L.TMP* ]] || fail "the message names a file never made: [$MSG]"
    expect_same full/L.LST L.SAVE
    [ "$(entries full | tr '\n' ' ')" = "FILLER L.LST " ] || fail "left [$(entries full)]"
    rm full/FILLER
    run full/L.LST
    [ "$RC" = 0 ] || fail "exit $RC once there was room"
    umount full
  fi

  begin_case "a full file system holding a result file"
  if needs_own_mounts && mount_tmpfs full size=16k; then
    list L.LST 20
    cp L.LST "$SNAP/L.LST"
    dd if=/dev/zero of=full/FILLER bs=4k 2>/dev/null
    PF=full/P.TXT run L.LST
    expect_rc 101
    expect_same L.LST "$SNAP/L.LST"
    umount full
  fi

  begin_case "lists of several blocks on tmpfs, XFS and ext4, copied by the kernel or not"
  # On tmpfs and XFS the copy pass has the kernel copy the blocks that stand
  # as they are (XFS shares whole blocks of them, and copies the ends); on
  # ext4 it reads and writes them. Each row also makes every copy_file_range
  # fail as a system or file system that cannot copy between files fails
  # it: the copy then goes through the tool, and the run succeeds all the
  # same.
  if needs_own_mounts && command -v strace >/dev/null; then
    local top=$CASE_DIR fs error pick
    for fs in tmpfs xfs ext4; do
      if [ $fs = tmpfs ]; then
        mount_tmpfs "$ROOT/$fs" || continue
        CUT_MOUNT=$ROOT/$fs
      elif ! mount_for_cut $fs >"$ROOT/mount.log" 2>&1; then
        fail "$fs: cannot make or mount the file system: $(cat "$ROOT/mount.log")"
        continue
      fi
      # (ext4's lost+found stays out of the case's way)
      CASE_DIR=$CUT_MOUNT/sub
      mkdir -p "$CASE_DIR" || break
      cd "$CASE_DIR" || break
      for error in "" ENOSYS EOPNOTSUPP EXDEV EINVAL; do
        for pick in /T1 /T7000 /T20000 ""; do
          row "$fs, ${pick:-drawn}${error:+, copy_file_range failing with $error}"
          prepare 20000
          # shellcheck disable=SC2086 # an empty pick is no word
          if [ -z "$error" ]; then
            run L.LST $pick
          else
            run --under strace -f -qq -o /dev/null -e trace=copy_file_range \
              -e inject=copy_file_range:error=$error -- L.LST $pick
          fi
          expect_rc 0
          check_promise
        done
      done
      row
      cd "$top" && umount "$CUT_MOUNT"
    done
    CASE_DIR=$top
  elif [ -n "$case_name" ]; then
    skip_case "strace is not installed"
  fi

  begin_case "a list cut short while its copy is under way"
  # The run is held in its copy pass, after it has found the list as it
  # counted it: at the kernel's copy (tmpfs), or at its first read of the
  # blocks it takes unseen (ext4). The list is cut short meanwhile. The copy
  # must see the end come too soon and fail with 101, the list left as cut.
  if needs_own_mounts && command -v strace >/dev/null; then
    local top=$CASE_DIR held fs call when
    # The first cut comes before the first range the kernel copies (from
    # 262,144 on), so that the copy meets the end at once; the second falls
    # inside it, so that the copy comes back short.
    local cut
    for held in "tmpfs copy_file_range 1 100000" "tmpfs copy_file_range 1 400000" \
        "ext4 pread64 2 100000"; do
      read -r fs call when cut <<<"$held"
      row "$fs, held at $call #$when, cut to $cut bytes"
      if [ "$fs" = tmpfs ]; then
        mount_tmpfs "$ROOT/$fs" || continue
        CUT_MOUNT=$ROOT/$fs
      elif ! mount_for_cut "$fs" >"$ROOT/mount.log" 2>&1; then
        fail "cannot make or mount the file system: $(cat "$ROOT/mount.log")"
        continue
      fi
      CASE_DIR=$CUT_MOUNT/sub
      mkdir -p "$CASE_DIR" || break
      cd "$CASE_DIR" || break
      prepare 20000
      own_files
      if hold cut "$call" "$when" "${FILTERS[@]}" -- L.LST /T1; then
        head -c "$cut" "$SNAP/L.LST" >L.LST
        cp L.LST "$SNAP/L.LST"
        release cut
        expect_rc 101
        check_promise
      fi
      cd "$top" && umount "$CUT_MOUNT"
    done
    row
    CASE_DIR=$top
  elif [ -n "$case_name" ]; then
    skip_case "strace is not installed"
  fi

  begin_case "a list behind a symbolic link on another file system"
  if needs_own_mounts && command -v strace >/dev/null; then
    list L.SAVE 20
    local sides link real left path NAMED_REWRITE=()
    # One side of the link lies on a tmpfs of the case's own; a temporary
    # file made beside the link could not be renamed over the list. The
    # temporary file takes the name of the list itself, L.TMP, beside it,
    # whether it is made under that name or given it later.
    for path in unnamed named; do
      rewrite_path "$path" || continue
      for sides in "LINK.LST other/real/L.LST" "other/LINK.LST real/L.LST"; do
        row "$path rewrite, $sides"
        read -r link real <<<"$sides"
        rm -rf other real ./*.TMP
        mkdir -p real
        mount_tmpfs other || continue
        mkdir -p "$(dirname "$real")"
        cp L.SAVE "$real"
        ln -s "$PWD/$real" "$link"
        run --under strace -f -qq -o "$ROOT/named" -e trace=openat,linkat "${NAMED_REWRITE[@]}" -- "$link" /T5
        [ "$RC" = 0 ] || fail "exit $RC: $MSG"
        [ -L "$link" ] || fail "the link is no longer a link"
        expect_minus "$real" L.SAVE "$(handed_out)"
        grep -qE '"L\.TMP".*(O_CREAT|AT_SYMLINK_FOLLOW|AT_EMPTY_PATH)' "$ROOT/named" ||
          fail "the rewrite was not named L.TMP: $(grep -E 'O_CREAT|linkat' "$ROOT/named" | tr '\n' ' ')"
        left=$({ entries "$(dirname "$link")"; entries "$(dirname "$real")"; } | grep TMP)
        [ -z "$left" ] || fail "left $(printf '%s' "$left" | tr '\n' ' ')"
        umount other
      done
    done
    NAMED_REWRITE=()
    row
  elif [ -n "$case_name" ]; then
    skip_case "strace is not installed"
  fi

  begin_case "the temporary file is private while it is written, made without a name or under one"
  if command -v strace >/dev/null; then
    # Held while the temporary file is written, at the copy pass's read of
    # the list's second block (the first read at an offset is the lock
    # file's). Without a name yet, or under its name, its mode is looked at
    # through the run's descriptor.
    local path NAMED_REWRITE=()
    for path in unnamed named; do
      row "$path rewrite"
      rewrite_path "$path" || continue
      rm -rf "${CASE_DIR:?}"/*
      list L.LST 20000
      chmod 644 L.LST
      own_files
      if hold private pread64 2 "${FILTERS[@]}" -- L.LST /T50; then
        local descriptor mode=""
        for descriptor in /proc/"${HELD_PID[private]}"/fd/*; do
          [[ $(readlink "$descriptor") == "$CASE_DIR/"@(L.TMP|#*) ]] &&
            mode=$(stat -L -c %a "$descriptor")
        done
        [ "$mode" = 600 ] || fail "the temporary file has mode [$mode]"
        release private
        expect_rc 0
        [ "$(stat -c %a L.LST)" = 644 ] || fail "the list lost its mode"
      fi
    done
    NAMED_REWRITE=()
    row
  else
    skip_case "strace is not installed"
  fi

  begin_case "a file-size limit below the list's size"
  list L.LST 2000
  cp L.LST "$SNAP/L.LST"
  local disposition ignore
  for disposition in default ignore; do
    row "SIGXFSZ $disposition"
    # An ignored signal stays ignored across exec.
    ignore=""
    [ $disposition = default ] || ignore="trap '' XFSZ;"
    run --under bash -c "$ignore"' ulimit -f 16; exec "$@"' _ -- L.LST
    [ "$RC" = 101 ] || fail "exit $RC"
    [[ $MSG == *'File too large'* ]] || fail "said [$MSG]"
    check_promise "ulimit -f"
  done

  begin_case "a list that changes between the count and the copy"
  if command -v strace >/dev/null; then
    for change in longer shorter; do
      row "$change"
      list L.LST 100
      # Held after the count pass, as the temporary file is made (the
      # openings of the folder, the lock file, here already, and the list
      # come first).
      : >PICKLINE.LCK
      own_files
      hold change openat 4 "${FILTERS[@]}" -- L.LST /T50 || continue
      if [ $change = longer ]; then
        list EXTRA 10 101
        cat EXTRA >>L.LST
        rm EXTRA
      else
        head -n 40 L.LST >SHORT
        cat SHORT >L.LST
        cp L.LST "$SNAP/L.LST"
        rm SHORT
      fi
      release change
      if [ $change = longer ]; then
        expect_rc 0
        expect_result N.TXT "TRACK 50.MP3"
        [ "$(wc -l <L.LST)" = 109 ] || fail "the added lines were not kept"
        grep -q 'TRACK 110.MP3' L.LST || fail "the last added line is gone"
      else
        expect_rc 101
        grep -q 'became shorter' "$ROOT/change.out" ||
          fail "message [$(cat "$ROOT/change.out")]"
        check_promise "a list cut short"
      fi
    done
  else
    skip_case "strace is not installed"
  fi
}

file_systems
end_section
