#!/usr/bin/env bash
# Fault injection: where users keep lists and how little memory they give a
# run: memory limits, missing owner and permission calls, failed
# replacements, FAT through FUSE.
# Usage: bash tests/faults/odd-places.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# Where users keep lists, and how little memory they may give a run.
odd_places() {
  begin_case "a chosen line too long for the memory: 101, nothing changed; one copy fits"
  if [ ${#SANITIZER_ENVIRONMENT[@]} -gt 0 ]; then
    skip_case "a sanitizer runtime cannot start under a memory limit"
  else
    rm -rf "${CASE_DIR:?}"/*
    local megabytes=200
    {
      printf 'C:\\A\\SHORT.MP3\r\n%s' "C:\\"
      head -c $((megabytes * 1000000)) /dev/zero | tr '\0' 'D'
      printf '\\LONG.MP3\r\nC:\\A\\LAST.MP3\r\n'
    } >L.LST
    cp L.LST "$SNAP/L.LST"
    # limit in KiB|expected exit
    local limits limit expected
    for limits in "$((megabytes * 1000 * 3 / 4))|101" "$((megabytes * 1000 * 5 / 4))|0"; do
      IFS='|' read -r limit expected <<<"$limits"
      row "ulimit -v $limit"
      # Standard error must hold nothing but the message; the runner checks that.
      # shellcheck disable=SC2016 # the inner shell expands "$1" and "$@"
      run --under bash -c 'ulimit -v "$1"; shift; exec "$@"' _ "$limit" -- L.LST /T2
      [ "$RC" = "$expected" ] || fail "exit $RC, expected $expected"
      if [ "$expected" = 101 ]; then
        [ "$MSG" = "Pickline error: cannot hand out a line of \"L.LST\": not enough memory$(eol_shown)" ] ||
          fail "said [${MSG:0:300}]"
        cmp -s L.LST "$SNAP/L.LST" || fail "the list changed"
        expect_only L.LST
      else
        [ "$(stat -c %s P.TXT)" = $((megabytes * 1000000 + 3 + $(eol | wc -c))) ] || fail "the path file is not the long part"
        cmp -s L.LST <(printf 'C:\\A\\SHORT.MP3\r\nC:\\A\\LAST.MP3\r\n') || fail "the list is not the old one minus line 2"
      fi
      rm -f P.TXT N.TXT
    done
  fi

  begin_case "owner and permission calls that the file system lacks are made only when needed"
  if command -v strace >/dev/null; then
    # mode of the list|expected exit when fchown and fchmod fail with ENOSYS
    local modes mode expected
    for modes in "600|0" "644|101" "640|101"; do
      IFS='|' read -r mode expected <<<"$modes"
      row "mode $mode, ENOSYS"
      prepare 10
      chmod "$mode" L.LST
      cp -p L.LST "$SNAP/L.LST"
      run --under strace -f -qq -o /dev/null -e trace=fchown,fchmod \
        -e inject=fchown:error=ENOSYS -e inject=fchmod:error=ENOSYS -- L.LST /T4
      [ "$RC" = "$expected" ] || fail "exit $RC, expected $expected"
      check_promise
      [ "$(stat -c %a L.LST)" = "$mode" ] || fail "the list has mode $(stat -c %a L.LST)"
    done
    row
  else
    skip_case "strace is not installed"
  fi

  begin_case "a replacement that fails takes back the result files the run made"
  if command -v strace >/dev/null; then
    # The call that fails: the flush of the new list (the third fsync, after
    # those of the two result files), the exchange of the two names, or the
    # rename of a file system that cannot exchange names.
    local calls call injections traced
    for calls in fsync:when=3:error=EIO renameat2:error=EIO \
        renameat2:error=EINVAL,renameat:error=EIO; do
      row "$calls"
      injections=()
      traced=""
      for call in ${calls//,/ }; do
        injections+=(-e "inject=$call")
        traced+=${traced:+,}${call%%:*}
      done
      prepare 10
      rm -f P.TXT N.TXT
      PF=NEWP.TXT NF=NEWN.TXT run --under strace -f -qq -o /dev/null \
        -e trace="$traced" "${injections[@]}" -- L.LST /T4
      expect_rc 101
      check_promise
      { [ ! -e NEWP.TXT ] && [ ! -e NEWN.TXT ]; } || fail "left [$(entries . | tr '\n' ' ')]"
    done
    row
  else
    skip_case "strace is not installed"
  fi

  begin_case "a list on a FAT file system through FUSE is walked to its end"
  if [ "$(id -u)" != 0 ] || [ ! -e /dev/fuse ] || ! command -v fusefat >/dev/null ||
      ! command -v mkfs.vfat >/dev/null; then
    skip_case "needs root, /dev/fuse, fusefat and mkfs.vfat"
  else
    rm -rf "${CASE_DIR:?}"/*
    truncate -s 8M fat.img
    mkfs.vfat fat.img >/dev/null
    local device
    if ! device=$(losetup -f --show fat.img 2>/dev/null); then
      skip_case "no loop device"
    else
      mkdir -p stick
      # However the section ends, the file system is unmounted and the
      # device detached: at once where nothing holds it open, or, once
      # fusefat does, as soon as it lets go (a detach of a device in use
      # waits for that), so that the number is never detached again later,
      # when another program may have it.
      FAT_DEVICE=$device
      at_exit fat-stick "fusermount -u '$CASE_DIR/stick' 2>/dev/null || umount '$CASE_DIR/stick' 2>/dev/null; [ -z \"\$FAT_DEVICE\" ] || losetup -d \"\$FAT_DEVICE\""
      if fusefat -o rw+ "$device" stick >/dev/null 2>&1; then
        # shellcheck disable=SC2034 # for the step at the end
        losetup -d "$device" && FAT_DEVICE=""
        list stick/SONGS.LST 40
        cp stick/SONGS.LST "$SNAP/stick.LST"
        : >WALK
        # FUSE is a file system a server may share: a run reads the folder's
        # names anew once it holds the lock (the second run is traced), so
        # that a client's name for a file replaced meanwhile is dropped.
        # FAT through FUSE may put a second write into a file elsewhere than
        # asked: the lock file records no list there.
        local runs=0 under=()
        while :; do
          under=()
          [ $runs != 1 ] || under=(strace -f -qq -o "$ROOT/refresh" -e "trace=fcntl,getdents64")
          PF=stick/P.TXT NF=stick/N.TXT run --under "${under[@]}" -- stick/SONGS.LST
          [ "$RC" = 0 ] || break
          printf '%s\r\n' "$(handed_out stick/P.TXT stick/N.TXT)" >>WALK
          ! grep -qa '^list ' stick/PICKLINE.LCK ||
            fail "run $runs: the lock file records the list on FAT: [$(grep -a '^list ' stick/PICKLINE.LCK)]"
          runs=$((runs + 1))
          [ $runs -le 50 ] || break
        done
        expect_rc 1
        [ $runs = 40 ] || fail "$runs runs handed out a line, then exit $RC: $MSG"
        sed -n '/F_OFD_SETLK\|F_SETLK/,$p' "$ROOT/refresh" | grep -q 'getdents64(' ||
          fail "no look at the folder's names after the lock: $(tr '\n' ' ' <"$ROOT/refresh")"
        cmp -s <(sort WALK) <(sort "$SNAP/stick.LST") || fail "the lines handed out are not the list"
      else
        skip_case "fusefat could not mount the image"
      fi
      exit_step fat-stick
    fi
  fi
}

odd_places
end_section
