#!/usr/bin/env bash
# Fault injection: lists where they are really shared: the lock file, users
# sharing a folder, sticky folders, writers without the lock, GlusterFS.
# Usage: bash tests/faults/shared-lists.sh PATH-TO-PICKLINE
# It mounts file systems: in a mount namespace of its own (common.sh).
SECTION_MOUNTS=own
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# Lists where they are really shared: the lock file that stays, files under
# its name and the temporary names that are not the tool's, users who share
# a folder, the kernel's rules for sticky folders, programs that write the
# list without the lock, and a distributed file system mounted twice.
shared_lists() {
  begin_case "a list under the lock file's name is refused and left as it is"
  local name target
  for name in PICKLINE.LCK pickline.lck LINK.LST; do
    row "$name"
    rm -rf "${CASE_DIR:?}"/*
    target=$name
    if [ "$name" = LINK.LST ]; then
      target=PICKLINE.LCK
      ln -s PICKLINE.LCK LINK.LST
    fi
    list "$target" 5
    cp "$target" SAVED
    run "$name" /T1
    expect_rc 101
    [[ $MSG == *"it has the name of the folder's lock file"* ]] || fail "said [$MSG]"
    expect_same "$target" SAVED
  done
  row

  begin_case "a file under the lock file's name that the tool did not make is never written or removed"
  local kind
  for kind in notes fifo mode000 empty000 hardlink emptylink symlink \
      symlink-to-empty directory; do
    row "$kind"
    rm -rf "${CASE_DIR:?}"/* SIDE
    prepare 5
    case $kind in
      notes) printf 'my notes\r\n' >PICKLINE.LCK ;;
      fifo) mkfifo PICKLINE.LCK ;;
      mode000) printf 'x' >PICKLINE.LCK && chmod 000 PICKLINE.LCK ;;
      empty000) : >PICKLINE.LCK && chmod 000 PICKLINE.LCK ;;
      hardlink) printf 'a file\r\n' >OTHER && ln OTHER PICKLINE.LCK ;;
      # Empty, as a lock file just made is, but with a second name.
      emptylink) : >OTHER && ln OTHER PICKLINE.LCK ;;
      symlink) printf 'a file\r\n' >OTHER && ln -s OTHER PICKLINE.LCK ;;
      # Empty as a lock file just made is, in another folder: followed, it
      # would take the run's record.
      symlink-to-empty) mkdir AWAY && : >AWAY/EMPTY && ln -s AWAY/EMPTY PICKLINE.LCK ;;
      directory) mkdir PICKLINE.LCK && : >PICKLINE.LCK/inside ;;
    esac
    local before
    before=$(describe_lock_file)
    run --under timeout 20 -- L.LST
    expect_rc 101
    [[ $MSG == *'cannot lock "PICKLINE.LCK": it is not pickline'"'"'s lock file; move it out of the way'* ]] ||
      fail "said [$MSG]"
    [ "$(describe_lock_file)" = "$before" ] ||
      fail "PICKLINE.LCK changed"
    [ "$kind" != symlink-to-empty ] || [ ! -s AWAY/EMPTY ] ||
      fail "the link's target now holds [$(cat -v AWAY/EMPTY)]"
    expect_same L.LST "$SNAP/L.LST"
    expect_same P.TXT "$SNAP/P.TXT"
    chmod 644 PICKLINE.LCK 2>/dev/null
  done
  row

  begin_case "a result file that names the lock file ends 101 before anything is touched"
  local names pf nf
  for names in "PICKLINE.LCK|N.TXT" "P.TXT|PICKLINE.LCK" "LINK|N.TXT"; do
    IFS='|' read -r pf nf <<<"$names"
    row "$names"
    rm -rf "${CASE_DIR:?}"/*
    prepare 5
    run L.LST /T1
    cp L.LST P.TXT N.TXT PICKLINE.LCK "$SNAP/"
    ln -s PICKLINE.LCK LINK
    PF=$pf NF=$nf run L.LST
    expect_rc 101
    [[ $MSG == *"it is the folder's lock file"* ]] || fail "said [$MSG]"
    expect_same L.LST "$SNAP/L.LST"
    expect_same PICKLINE.LCK "$SNAP/PICKLINE.LCK"
    expect_same P.TXT "$SNAP/P.TXT"
    expect_same N.TXT "$SNAP/N.TXT"
    run L.LST
    expect_rc 0
  done
  # Two folders deep, the link's target is named from its own folder: a
  # file of the lock file's name one folder up does not stand in for it.
  row "sub/dir/LINK|N.TXT, a PICKLINE.LCK in sub too"
  rm -rf "${CASE_DIR:?}"/*
  mkdir -p sub/dir
  list sub/dir/L.LST 5
  PF=sub/dir/P.TXT NF=sub/dir/N.TXT run sub/dir/L.LST /T1
  printf 'another folder\r\n' >sub/PICKLINE.LCK
  ln -s PICKLINE.LCK sub/dir/LINK
  cp sub/dir/L.LST sub/dir/PICKLINE.LCK "$SNAP/"
  PF=sub/dir/LINK NF=sub/dir/N.TXT run sub/dir/L.LST
  expect_rc 101
  [[ $MSG == *"it is the folder's lock file"* ]] || fail "said [$MSG]"
  expect_same sub/dir/L.LST "$SNAP/L.LST"
  expect_same sub/dir/PICKLINE.LCK "$SNAP/PICKLINE.LCK"
  row

  begin_case "the lock file stays, records a temporary file only while it exists, and the next run clears a killed run's"
  prepare 20
  run L.LST /T1
  expect_rc 0
  [ -f PICKLINE.LCK ] || fail "the lock file is gone after a run"
  # After the header, at most the list the run wrote with the token of its
  # mark, and spaces over the longer record before it, and no temporary
  # file.
  local header="pickline lock file 1: runs on the lists of this folder take turns here"
  if ! { [ "$(head -n 1 PICKLINE.LCK)" = "$header" ] && [ "$(wc -l <PICKLINE.LCK)" -le 4 ] &&
    [[ "$(sed -n 2p PICKLINE.LCK)" =~ ^(list\ $(stat -c '%d %i %s' L.LST)\ [0-9]+\ 19)?$ ]] &&
    [[ "$(sed -n 3p PICKLINE.LCK)" =~ ^(proof\ [0-9a-f]{16}|pad\ +)?$ ]] &&
    [[ "$(sed -n 4p PICKLINE.LCK)" =~ ^(pad\ +)?$ ]]; }; then
    fail "the lock file holds [$(cat -v PICKLINE.LCK)] after a run"
  fi
  [ "$(stat -c %a PICKLINE.LCK)" = 600 ] || fail "the lock file has mode $(stat -c %a PICKLINE.LCK)"
  # Held at the exchange of the names: the rewrite recorded and given its
  # name, then killed. The next run removes that file, and only while it is
  # provably the one recorded: not once it has a second name, belongs to
  # another user or is another file under the name.
  local leftover top=$CASE_DIR small=""
  for leftover in "the killed run's" "with a second name" "another user's" \
      "another file moved in" "another file made later" ""; do
    if [ -n "$small" ]; then
      CASE_DIR=$top
      cd "$CASE_DIR" || return
      umount "$small" || fail "cannot unmount $small"
      small=""
    fi
    [ -n "$leftover" ] || break
    row "$leftover"
    # A small ext4 of its own, where the file made later can be made to
    # get the removed file's inode number: it is the only one left.
    if [ "$leftover" = "another file made later" ] && [ -n "${PICKLINE_OWN_MOUNTS:-}" ]; then
      small=$ROOT/few-inodes
      mkdir -p "$small"
      rm -f "$ROOT/few-inodes.img"
      if ! { truncate -s 8M "$ROOT/few-inodes.img" &&
        mkfs.ext4 -q -F -N 64 "$ROOT/few-inodes.img" &&
        mount -o loop "$ROOT/few-inodes.img" "$small"; }; then
        fail "cannot make or mount a small ext4"
        small=""
        continue
      fi
      CASE_DIR=$small
      cd "$CASE_DIR" || return
    fi
    prepare 20
    own_files
    hold killed renameat2 1 "${FILTERS[@]}" -- L.LST /T3 || continue
    grep -qx "temporary [0-9]* $(stat -c %i L.TMP) 5:L.TMP" PICKLINE.LCK ||
      fail "the lock file does not record L.TMP: [$(cat -v PICKLINE.LCK)]"
    kill_held killed
    [ -e L.TMP ] || { fail "the killed run left no temporary file to clear"; continue; }
    case $leftover in
      "with a second name") ln L.TMP KEEP ;;
      "another user's")
        chown 65534 L.TMP 2>/dev/null || { echo "  (not root: \"$leftover\" left out)"; continue; } ;;
      "another file moved in") printf 'my notes\r\n' >MINE && mv MINE L.TMP ;;
      "another file made later")
        # Under the removed file's inode number: what tells the two apart
        # then is the time each was made, two seconds on, past the coarsest
        # file system clock. On the small ext4 every other number is taken
        # first, until the new file is made.
        local killed_inode filler=0
        killed_inode=$(stat -c %i L.TMP)
        if [ -n "$small" ]; then
          while [ $filler -lt 1000 ] && : 2>/dev/null >"FILL$filler"; do
            filler=$((filler + 1))
          done
        fi
        rm L.TMP && sleep 2.2 && printf 'my notes\r\n' >L.TMP
        rm -f FILL*
        if [ -n "$small" ] && [ "$(stat -c %i L.TMP)" != "$killed_inode" ]; then
          fail "the file made later has inode $(stat -c %i L.TMP), not $killed_inode"
        fi
        case $(stat -c %W L.TMP) in
          0 | -) echo "  (no birth times on $(stat -f -c %T .): \"$leftover\" left out)" && continue ;;
        esac ;;
    esac
    cp -p L.TMP LEFT
    run L.LST /T1
    expect_rc 0
    expect_minus L.LST "$SNAP/L.LST" "$(handed_out)"
    if [ "$leftover" = "the killed run's" ]; then
      expect_missing L.TMP
    elif [ ! -e L.TMP ] || ! cmp -s L.TMP LEFT ||
      [ "$(stat -c %u L.TMP)" != "$(stat -c %u LEFT)" ]; then
      fail "L.TMP, $leftover, was removed or changed"
    fi
  done
  row "the lock file replaced while a run takes its lock"
  # Held at its lock on PICKLINE.LCK while another file takes the name: the
  # run's lock is then on a file that no other run opens, so it opens the
  # name again, and its record lands in the lock file that stands there.
  prepare 20
  run L.LST /T1
  if ! recorded_list_line L.LST 19 >/dev/null; then
    echo "  (no list is recorded on $(stat -f -c %T .): row left out)"
  else
    own_files
    if hold relocked fcntl 1 "${FILTERS[@]}" -- L.LST /T1; then
      cp -p PICKLINE.LCK NEXT.LCK && mv NEXT.LCK PICKLINE.LCK
      release relocked
      expect_rc 0
      recorded_list_line L.LST 18 >/dev/null ||
        fail "the lock file standing there does not record the list: [$(cat -v PICKLINE.LCK)]"
    fi
  fi
  row "the lock file swapped for a link to it while a run takes its lock"
  # The run's lock is on the file the link leads to: a name that is now a
  # link is no lock file of the tool's, and the file behind it takes no
  # record.
  prepare 20
  run L.LST /T1
  own_files
  if hold linked fcntl 1 "${FILTERS[@]}" -- L.LST /T1; then
    mv PICKLINE.LCK AWAY.LCK && ln -s AWAY.LCK PICKLINE.LCK
    cp AWAY.LCK "$SNAP/AWAY.LCK"
    cp L.LST "$SNAP/L.LST"
    release linked
    expect_rc 101
    grep -q "it is not pickline's lock file" "$ROOT/linked.out" ||
      fail "said [$(cat -v "$ROOT/linked.out")]"
    expect_same AWAY.LCK "$SNAP/AWAY.LCK"
    expect_same L.LST "$SNAP/L.LST"
    rm PICKLINE.LCK AWAY.LCK
  fi
  row
  # A lock file that lets in a class that may only read the list loses that
  # class; one the list's writers cannot all open gains them.
  local modes list_mode lock_mode wanted
  for modes in "644 644 600" "664 600 660" "666 660 666"; do
    read -r list_mode lock_mode wanted <<<"$modes"
    row "list $list_mode, lock file $lock_mode"
    chmod "$list_mode" L.LST
    chmod "$lock_mode" PICKLINE.LCK
    run L.LST /T1
    expect_rc 0
    [ "$(stat -c %a PICKLINE.LCK)" = "$wanted" ] ||
      fail "the lock file has mode $(stat -c %a PICKLINE.LCK), expected $wanted"
  done
  row

  begin_case "stale names and files of a shared file system: tried again, or the run starts over"
  # What a network file system's client says while it catches up with its
  # server: the exchange of the list's and the rewrite's names, or the
  # rename where names cannot be exchanged, fails with ESTALE (the call is
  # tried again), a read of
  # the list with ESTALE or ENOENT, the open of a list that was there a
  # moment ago with ENOENT, or the list's lock with ENOENT, as GlusterFS
  # refuses it for a file its client opened just as another replaced it
  # (the run starts over).
  if command -v strace >/dev/null; then
    local injected call error
    for injected in "renameat2 ESTALE" "renameat2:error=EINVAL,rename ESTALE" \
        "read ESTALE" "read ENOENT" "openat ENOENT" "fcntl ENOENT"; do
      read -r call error <<<"$injected"
      row "$call $error"
      prepare 20
      # The list itself: the lock file is opened first.
      # CALL may first name calls that fail for good: rename where the
      # exchange is not known.
      local injections=()
      while [[ $call == *,* ]]; do
        injections+=(-e "inject=${call%%,*}")
        call=${call#*,}
      done
      run --under strace -f -qq -o /dev/null -P L.LST -P "$CASE_DIR/L.LST" \
        -P L.TMP -P "$CASE_DIR/L.TMP" -e trace="renameat2,$call" "${injections[@]}" \
        -e inject="$call:error=$error:when=1" -- L.LST /T4
      expect_rc 0
      expect_result N.TXT "TRACK 4.MP3"
      check_promise
    done
    row
  else
    skip_case "strace is not installed"
  fi

  begin_case "a folder whose lock file stands: the list's name is looked at only under the lock"
  # A file server asked for a name while another client replaces its file
  # can go on giving the replaced file under it: GlusterFS clients did, to
  # every run after, for as long as runs kept asking. Only a run holding the
  # lock replaces the list, so a name asked for under the lock is never one
  # being replaced.
  if command -v strace >/dev/null; then
    prepare 5
    run L.LST /T1
    expect_rc 0
    run --under strace -f -qq -o "$ROOT/order" -e trace=%file,%desc -- L.LST /T1
    expect_rc 0
    local locked named
    locked=$(grep -n -m1 'F_OFD_SETLK' "$ROOT/order" | cut -d: -f1)
    named=$(awk '/"[^"]*L\.LST"/ && !/execve/ { print NR; exit }' "$ROOT/order")
    if [ -z "$locked" ] || [ -z "$named" ] || [ "$locked" -gt "$named" ]; then
      fail "the list's name was looked at before the lock was taken: $(sed -n "${named:-1}p" "$ROOT/order")"
    fi
  else
    skip_case "strace is not installed"
  fi

  begin_case "a list name too long for a temporary name with its end: the stem is cut"
  # The cut falls after 251 bytes; in the second name that is inside its
  # last two-byte letter Ω, so the stem ends before it. The temporary name
  # is read from the lock file's record, with the run held as it gives the
  # rewrite that name.
  local entry stem
  for entry in "$(printf 'n%.0s' {1..252})|$(printf 'n%.0s' {1..251})" \
      "xx$(printf 'Ω%.0s' {1..126})|xx$(printf 'Ω%.0s' {1..124})"; do
    IFS='|' read -r name stem <<<"$entry"
    row "${name:0:2}..., $(printf '%s' "$name" | wc -c) bytes"
    rm -rf "${CASE_DIR:?}"/*
    list "$name" 5
    cp "$name" SAVED
    if hold long linkat 1 -P "$CASE_DIR" -- "$name" /T2; then
      LC_ALL=C grep -qx "temporary [0-9]* [0-9]* $(printf '%s.TMP' "$stem" | wc -c):$stem.TMP *" PICKLINE.LCK ||
        fail "the lock file records [$(grep -a '^temporary' PICKLINE.LCK | od -An -c | tr -s ' \n' ' ')]"
      release long
      expect_rc 0
      expect_minus "$name" SAVED "$(handed_out)"
      expect_only "$name" SAVED P.TXT N.TXT
    fi
  done
  row

  recorded_line_count
  shared_folder_users
  shared_folder_root
  sticky_folder_rules
  writers_held_after_the_copy
  writers_without_the_lock
  distributed_file_system
}

# What stands under the lock file's name: its type, bits, links, size and
# identity, its bytes where it has any to read, and where a link points.
describe_lock_file() {
  stat -c '%F %a %h %s %i' PICKLINE.LCK
  [ -p PICKLINE.LCK ] || [ -d PICKLINE.LCK ] || cat PICKLINE.LCK
  readlink PICKLINE.LCK
}

# The list's line as a run leaves it in the lock file, for a list of LINES
# lines: "list DEVICE INODE SIZE MODIFIED LINES".
recorded_list_line() {
  grep -x "list $(stat -c '%d %i %s' "$1") [0-9]* $2" PICKLINE.LCK
}

recorded_line_count() {
  begin_case "the line count the lock file records is used only when it holds, and never changes a result"
  local LIST_LINE='C:\D#\F#.MP3'
  prepare 5
  run L.LST /T1
  expect_rc 0
  if ! recorded_list_line L.LST 4 >/dev/null; then
    # The file system does not take a second write into the lock file as
    # it should, as far as the tool knows; nothing is recorded there.
    skip_case "the lock file records no list on $(stat -f -c %T .)"
    return
  fi
  # Rows: what is done to the list (C:\D2\F2.MP3 to C:\D5\F5.MP3, as the
  # run above left it) between two runs; the line forced; the line handed
  # out then.
  local rows=(
    "nothing|/T2|C:\D3\F3.MP3"
    "a line appended with >>|/T5|C:\DX\X.MP3"
    "written anew by an editor's rename|/T1|C:\DN\N1.MP3"
    "cut short|/T2|C:\D3\F3.MP3"
    "written anew within the same tick: same size, same time, more lines|/T5|C:\\D\\5"
    "the record forged to count 9 lines|/T5|C:\D5\F5.MP3"
    "the record forged to count 2 lines|/T4|C:\D5\F5.MP3"
  )
  local entry how forced wanted
  for entry in "${rows[@]}"; do
    IFS='|' read -r how forced wanted <<<"$entry"
    row "$how"
    prepare 5
    run L.LST /T1
    recorded_list_line L.LST 4 >/dev/null || fail "no list recorded after a run"
    case $how in
      "a line appended"*) printf 'C:\\DX\\X.MP3\r\n' >>L.LST ;;
      "written anew by"*) crlf NEW 'C:\DN\N1.MP3' 'C:\DN\N2.MP3' && mv NEW L.LST ;;
      "cut short"*) truncate -s -14 L.LST ;;
      "written anew within"*)
        # 56 bytes, as the four lines were, but seven lines; the same time
        # of last change to the nanosecond.
        touch -r L.LST REFERENCE
        [ "$(stat -c %s L.LST)" = 56 ] || fail "the list is $(stat -c %s L.LST) bytes, not 56"
        crlf L.LST 'C:\D\1' 'C:\D\2' 'C:\D\3' 'C:\D\4' 'C:\D\5' 'C:\D\6' 'C:\D\7'
        touch -r REFERENCE L.LST
        rm REFERENCE ;;
      "the record forged"*)
        local count=${how#*count }
        sed -i -E "2s/ 4\$/ ${count%% *}/" PICKLINE.LCK ;;
    esac
    cp L.LST "$SNAP/L.LST"
    run L.LST "$forced"
    expect_rc 0
    [ "$(handed_out)" = "$wanted" ] || fail "handed out [$(handed_out)], expected [$wanted]"
    expect_minus L.LST "$SNAP/L.LST" "$wanted"
    recorded_list_line L.LST $(($(wc -l <"$SNAP/L.LST") - 1)) >/dev/null ||
      fail "the lock file records [$(sed -n 2p PICKLINE.LCK)] after the run"
  done
  row
  # A NUL byte that the count pass would have met in a later block is met by
  # the copy pass.
  row "a NUL byte written in within the same tick"
  prepare 40000
  run L.LST /T1
  touch -r L.LST REFERENCE
  printf '\0' | dd of=L.LST bs=1 seek=400000 conv=notrunc 2>/dev/null
  touch -r REFERENCE L.LST
  cp L.LST "$SNAP/L.LST"
  run L.LST /T2
  expect_rc 101
  [[ $MSG == *"it holds NUL bytes"* ]] || fail "said [$MSG]"
  expect_same L.LST "$SNAP/L.LST"
  row
  # The record saves the count: a run on a list of several blocks that the
  # record vouches for reads it in fewer calls than one that must count.
  local with without
  prepare 40000
  run L.LST /T1
  with=$(reads_of_a_run)
  prepare 40000
  run L.LST /T1
  printf 'pickline lock file 1: runs on the lists of this folder take turns here\n' >PICKLINE.LCK
  without=$(reads_of_a_run)
  [ "$with" -lt "$without" ] || fail "$with reads with the record, $without without"
  # A copy put under the list's name keeps its size and time but is another
  # file: the record does not vouch for it.
  local copied
  prepare 40000
  run L.LST /T1
  cp -p L.LST COPY && mv COPY L.LST
  copied=$(reads_of_a_run)
  [ "$copied" -gt "$with" ] || fail "$copied reads of a copy with the old list's record, $with of the list"
}

# How many reads a run on L.LST makes of the list.
reads_of_a_run() {
  run --under strace -f -qq -o "$ROOT/reads" -P L.LST -P "$CASE_DIR/L.LST" -e trace=read,pread64 -- L.LST /T2
  grep -c 'read' "$ROOT/reads"
}

shared_folder_users() {
  begin_case "two users sharing a group folder (2775, lists 664, umask 022) walk their lists at once"
  if [ "$(id -u)" != 0 ] || ! make_users pickline-a pickline-b pickline-r; then
    skip_case "needs root and useradd"
    return
  fi
  chmod 755 "$ROOT" "$CASE_DIR/.."
  rm -rf "${CASE_DIR:?}"/*
  chgrp pickshare . && chmod 2775 .
  local user loop first=1
  # Whoever makes the lock file, the other user must be able to use it.
  for user in pickline-a pickline-b; do
    list "$user.LST" 300 "$first"
    first=$((first + 1000))
    chown "$user:pickshare" "$user.LST" && chmod 664 "$user.LST"
    cp "$user.LST" "$SNAP/"
  done
  for user in pickline-a pickline-b; do
    as_user "$user"
    for loop in 1 2; do
      walk_loop "$user$loop" "$user.LST" "GOT$user" "${AS[@]}"
    done
  done
  wait
  [ "$(cat END* | sort -u)" = 1 ] ||
    fail "a loop ended with $(cat END* | sort -u | tr '\n' ' '): $(sort -u OUT* | head -n 3 | tr '\r\n' '  ')"
  for user in pickline-a pickline-b; do
    cmp -s <(sort "GOT$user") <(sort "$SNAP/$user.LST") ||
      fail "$(wc -l <"GOT$user") lines handed out of $user's 300"
  done
  [ "$(stat -c '%a %G' PICKLINE.LCK)" = "660 pickshare" ] ||
    fail "the lock file is $(stat -c '%a %G' PICKLINE.LCK)"

  begin_case "nobody who may only read a list can hold its lock; a run that waits says so once, on standard error and nowhere else"
  rm -rf "${CASE_DIR:?}"/*
  chmod 755 .
  chown pickline-a:users .
  list L.LST 10
  chown pickline-a:users L.LST && chmod 644 L.LST
  as_user pickline-a
  run --under "${AS[@]}" -- L.LST /T1
  expect_rc 0
  if setpriv --reuid=pickline-r --regid=users --init-groups \
      python3 -c 'open("PICKLINE.LCK", "rb")' 2>/dev/null; then
    fail "a reader of the list could open the lock file ($(stat -c %a PICKLINE.LCK))"
  fi
  local holder
  hold_lock_from_outside
  run --background --log WAITED --under "${AS[@]}" -- L.LST /T1
  local waiting=$RUN_PID deadline
  deadline=$((SECONDS + 60))
  until grep -q 'waiting for' WAITED 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
  : >RELEASE
  wait "$holder"
  wait "$waiting"
  RC=$?
  expect_rc 0
  { [ "$(grep -c 'waiting for' WAITED)" = 1 ] &&
    grep -qx 'Pickline: waiting for "PICKLINE.LCK": another run, or another program, holds its lock' WAITED; } ||
    fail "the waiting run said [$(cat -v WAITED)]"
  # Started with standard streams closed, the run must not take their
  # descriptors for the folder, the lock file or the list, and say its
  # notice into one of them.
  local closed
  for closed in "2>&-" ">&- 2>&-" "<&- >&- 2>&-"; do
    row "started with $closed"
    cp L.LST "$SNAP/L.LST"
    hold_lock_from_outside
    # shellcheck disable=SC2016 # the inner shell expands "$0" and "$@"
    CLOCK=now run --background --log WAITED --under sh -c "exec \"\$0\" \"\$@\" $closed" -- L.LST /T1
    waiting=$RUN_PID
    sleep 2
    : >RELEASE
    wait "$holder"
    wait "$waiting"
    RC=$?
    expect_rc 0
    ! grep -qa 'waiting' PICKLINE.LCK || fail "the notice went into the lock file: [$(cat -v PICKLINE.LCK)]"
    expect_minus L.LST "$SNAP/L.LST" "$(handed_out)"
  done
  row
  chown root .
}

shared_folder_root() {
  begin_case "a lock file that root makes for a user's list is the user's, in the list's group"
  if [ "$(id -u)" != 0 ] || ! make_users pickline-a; then
    skip_case "needs root and useradd"
    return
  fi
  list L.LST 5
  chown pickline-a:pickshare L.LST && chmod 664 L.LST
  run L.LST /T1
  expect_rc 0
  [ "$(stat -c '%U %G %a' PICKLINE.LCK)" = "pickline-a pickshare 660" ] ||
    fail "the lock file is $(stat -c '%U %G %a' PICKLINE.LCK)"
}

sticky_folder_rules() {
  begin_case "the kernel's rules for sticky folders apply: links of other users, their files as results"
  if [ "$(id -u)" != 0 ] || ! make_users pickline-a ||
      [ ! -e /proc/sys/fs/protected_symlinks ] || [ ! -e /proc/sys/fs/protected_regular ]; then
    skip_case "needs root and the two sysctls"
    return
  fi
  local symlinks regular
  # Another copy of the suite would save this one's settings as the
  # system's, and restore them.
  machine_lock sysctl || return
  symlinks=$(cat /proc/sys/fs/protected_symlinks)
  regular=$(cat /proc/sys/fs/protected_regular)
  # Put back however the suite ends.
  at_exit sysctl "sysctl -q -w fs.protected_symlinks=$symlinks fs.protected_regular=$regular; machine_unlock sysctl"
  sysctl -q -w fs.protected_symlinks=1 fs.protected_regular=2
  chmod 755 "$ROOT" "$CASE_DIR/.."
  rm -rf "${CASE_DIR:?}"/*
  mkdir -m 700 secret
  mkdir -m 1777 shared
  list secret/ROOT.LST 5
  chmod 600 secret/ROOT.LST
  cp secret/ROOT.LST "$SNAP/ROOT.LST"
  setpriv --reuid=pickline-a --regid=users --clear-groups ln -s "$CASE_DIR/secret/ROOT.LST" shared/LINK.LST
  row "root on another user's link in a sticky folder"
  PF=OUT.P NF=OUT.N run shared/LINK.LST /T1
  expect_rc 101
  expect_same secret/ROOT.LST "$SNAP/ROOT.LST"
  expect_missing OUT.P OUT.N secret/PICKLINE.LCK
  row "root writing result files another user made in a sticky folder"
  list L.LST 5
  cp L.LST "$SNAP/L.LST"
  setpriv --reuid=pickline-a --regid=users --clear-groups sh -c 'echo mine >shared/P.TXT; echo mine >shared/N.TXT'
  PF=shared/P.TXT NF=shared/N.TXT run L.LST /T1
  expect_rc 101
  expect_same L.LST "$SNAP/L.LST"
  [ "$(cat shared/P.TXT shared/N.TXT)" = "mine"$'\n'"mine" ] || fail "the other user's files changed"
  row
  exit_step sysctl
}

# A run held after its copy pass while another program changes the list.
writers_held_after_the_copy() {
  begin_case "a run held after its copy while another program changes the list"
  # Held at the flush of the rewritten list (the third fsync, after those of
  # the two result files), or at the replacement itself (the exchange of the
  # two names, after the run's last look at the list); meanwhile the list is
  # appended to, written anew in place, or replaced with mv. Lines appended
  # are kept behind the rewritten list; a list written anew or replaced
  # makes the run start over and take its line from the new list. With
  # "failing", the held exchange fails once let go, as where the file system
  # cannot trade names (NFS, FUSE): the run then renames after a last look.
  if command -v strace >/dev/null; then
    local change call when failing
    # The third fsync on the run's own files is the rewrite's, which has no
    # name to filter on yet.
    prepare 50
    own_files
    trace_calls "${FILTERS[@]}" -- L.LST /T7
    for change in "appended fsync @${AT_CALL[fsync #3]}" \
        "written-anew fsync @${AT_CALL[fsync #3]}" \
        "replaced fsync @${AT_CALL[fsync #3]}" \
        "appended renameat2 1" "replaced renameat2 1" \
        "replaced renameat2 1 failing"; do
      read -r change call when failing <<<"$change"
      row "$change at $call #$when${failing:+, $failing}"
      prepare 50
      list EXTRA 5 501
      list NEW 60 601
      own_files
      HOLD_TAMPER=${failing:+error=EINVAL} \
        hold changed "$call" "$when" "${FILTERS[@]}" -- L.LST /T7 || continue
      case $change in
        appended) cat EXTRA >>L.LST ;;
        written-anew) cat NEW >L.LST ;;
        replaced) cp NEW NEXT && mv NEXT L.LST ;;
      esac
      release changed
      expect_rc 0
      if [ "$change" = appended ]; then
        expect_result N.TXT "TRACK 7.MP3"
        cmp -s L.LST <(grep -vxF -- "$(handed_out)"$'\r' "$SNAP/L.LST"; cat EXTRA) ||
          fail "the list is not the old one minus line 7, then the appended lines"
      else
        expect_minus L.LST NEW "$(handed_out)" "the new list"
      fi
      rm -f EXTRA NEW
    done
    # Held after the exchange, at the removal of the old list from under
    # the temporary name: lines are appended to the old list there, and
    # another program puts a list of its own under the list's name. The
    # appended lines have nowhere to go but that program's list, which is
    # not the tool's to write: the run says so and leaves it as it is.
    row "appended to the old list after the exchange, and replaced"
    prepare 50
    list EXTRA 5 501
    list NEW 60 601
    own_files
    if hold late unlinkat 1 "${FILTERS[@]}" -- L.LST /T7; then
      cat EXTRA >>L.TMP
      cp NEW NEXT && mv NEXT L.LST
      release late
      expect_rc 0
      expect_result N.TXT "TRACK 7.MP3"
      expect_same L.LST NEW
      grep -q 'cannot keep the lines added meanwhile' "$ROOT/late.out" ||
        fail "message [$(cat "$ROOT/late.out")]"
    fi
    rm -f EXTRA NEW
    row
  else
    skip_case "strace is not installed"
  fi
}

# A walk whose runs go on while another program appends lines, or replaces
# the list with mv; on a loop-mounted ext4, as the measurements were made.
writers_without_the_lock() {
  begin_case "another program appends a line every millisecond during a walk: no line lost"
  needs_own_mounts || return 0
  local top=$CASE_DIR
  if ! mount_for_cut ext4 >"$ROOT/mount.log" 2>&1; then
    fail "cannot make or mount the file system: $(cat "$ROOT/mount.log")"
    return
  fi
  CASE_DIR=$CUT_MOUNT/walk
  mkdir -p "$CASE_DIR" && cd "$CASE_DIR" || return
  list L.LST 100
  list APPENDED 1000 1001
  cat L.LST APPENDED >"$SNAP/ALL"
  (
    while IFS= read -r line; do
      printf '%s\n' "$line" >>L.LST
      sleep 0.001
    done <APPENDED
    : >APPENDED.DONE
  ) &
  local appender=$! runs=0 failures=0
  while [ $runs -lt 5000 ]; do
    CLOCK=now run --log WALK.OUT L.LST
    runs=$((runs + 1))
    case $RC in
      0) printf '%s\r\n' "$(handed_out)" >>GOT ;;
      1) [ -e APPENDED.DONE ] && break ;;
      *) failures=$((failures + 1)) ;;
    esac
  done
  wait "$appender"
  local lost twice
  lost=$(sort GOT L.LST | comm -23 <(sort "$SNAP/ALL") - | wc -l)
  twice=$(sort GOT | uniq -d | wc -l)
  echo "  appends during a walk: $runs runs, $failures failed, $lost of 1000 appended lines lost, $twice handed out twice"
  [ "$lost" -le 1 ] || fail "$lost lines lost"
  [ "$twice" = 0 ] || fail "$twice lines handed out twice"
  grep -v 'keeps changing' WALK.OUT | grep -q . && fail "runs said [$(sort -u WALK.OUT | head -n 3 | tr '\r\n' '  ')]"

  begin_case "another program replaces the list with mv while a run works: the new list survives"
  CASE_DIR=$CUT_MOUNT/mv
  mkdir -p "$CASE_DIR" && cd "$CASE_DIR" || return
  local trial survived=0
  list NEW 50 501
  for ((trial = 1; trial <= 100; trial++)); do
    list L.LST 50
    rm -f P.TXT N.TXT
    CLOCK=now run --background --log /dev/null L.LST
    cp NEW NEXT && mv NEXT L.LST
    wait "$RUN_PID"
    if cmp -s L.LST NEW; then
      survived=$((survived + 1))
    elif [ -e P.TXT ] && grep -qxF -- "$(handed_out)"$'\r' NEW &&
        cmp -s L.LST <(grep -vxF -- "$(handed_out)"$'\r' NEW); then
      survived=$((survived + 1))
    fi
  done
  echo "  a list replaced by mv during a run: the new list survived $survived of 100 times"
  [ $survived = 100 ] || fail "the new list survived $survived of 100 times"
  CASE_DIR=$top
  cd "$ROOT" && umount "$CUT_MOUNT"
  CUT_MOUNT=""
  cd "$CASE_DIR" || exit 1
}

# A GlusterFS volume on this machine, mounted twice as two machines mount
# it (tests/gluster.sh): loops through both mounts walk one list.
distributed_file_system() {
  begin_case "a list on GlusterFS walked through two mounts at once: each line once, no failure, no hang"
  # The sanitizer build runs several times slower; with the client's default
  # caches that lets a replaced list's old name outlast a run's two seconds
  # of starting over, so some runs end with 101 (nothing lost). That build
  # walks a volume with the open-behind cache off, as the README advises for
  # clients under heavy load; the release build and Wine walk one with the
  # default options.
  local options=()
  if [ ${#SANITIZER_ENVIRONMENT[@]} -gt 0 ]; then
    options=(performance.open-behind=off)
    echo "  GlusterFS: the sanitizer build walks a volume with ${options[*]}"
  fi
  # shellcheck source=tests/gluster.sh
  . "$SUITE_DIR/gluster.sh"
  if ! gluster_available; then
    # A lane that cannot run it must not pass for one that did.
    if [ "${CI:-}" = true ]; then fail "$GLUSTER_ERROR"; else skip_case "$GLUSTER_ERROR"; fi
    return
  fi
  at_exit gluster gluster_stop
  mkdir -p "$ROOT/gluster"
  if ! gluster_start "$ROOT/gluster" "${options[@]}"; then
    fail "$GLUSTER_ERROR"
    return
  fi
  local m1=${GLUSTER_MOUNTS[0]} m2=${GLUSTER_MOUNTS[1]} mount loop
  list "$m1/G.LST" 300
  cp "$m1/G.LST" "$SNAP/G.LST"
  for mount in "$m1" "$m2"; do
    for loop in 1 2 3; do
      walk_loop "${mount##*/}-$loop" "$mount/G.LST" "GOT${mount##*/}-$loop" timeout 60
    done
  done
  wait
  [ "$(cat END* | sort -u)" = 1 ] ||
    fail "a loop ended with $(cat END* | sort -u | tr '\n' ' '): $(sort -u OUT* | head -n 3 | tr '\r\n' '  ')"
  local count twice
  count=$(cat GOT* | wc -l)
  twice=$(cat GOT* | sort | uniq -d | wc -l)
  echo "  GlusterFS: $count lines handed out of 300, $twice twice"
  cmp -s <(cat GOT* | sort) <(sort "$SNAP/G.LST") ||
    fail "$count lines handed out for 300 ($twice twice); lines were lost or repeated"
  [ ! -s "$m2/G.LST" ] || fail "the list is not empty"
  gluster_stop || fail "$GLUSTER_ERROR"
  at_exit gluster
}

shared_lists
end_section
