#!/usr/bin/env bash
# Fault injection: every failing system call, every signal at every point,
# full file systems, file-size limits, short writes, lists changed under a
# run, concurrent runs, and power cuts. Each case checks the promise: exit 0
# means the list lost exactly the line handed out and the result files hold
# its parts; exit 2 means the line is gone and the result files are
# untouched; any other exit means the list is byte for byte as it was and no
# temporary file remains; a failed flush, close of a written file,
# truncation of a result file or rename must end the run with 101. A run
# killed outright may leave a temporary file and either list, and the next
# run must work.
# Usage: faults.sh PATH-TO-PICKLINE [SECTION]
# SECTION is one of sweep-small, sweep-blocks, sweep-kernel-copy,
# sweep-stale, sweep-invalid, file-systems, concurrency, shared-names,
# odd-places, power-cut, short-writes, shared-lists, changing-lists and
# cephfs; without it every section runs.

# The suite mounts its file systems in a mount namespace of its own. A power
# cut's must not be copied into another test's namespace (unshare -m): the
# copy would keep the shut-down file system alive, and mounting the image
# again would bring back that dead one instead of reading the device anew.
# The small full ones are mounted by the suite itself, not by a shell in a
# namespace of its own, so that their runs go through the suite's runner.
case ${2:-all} in
  all | power-cut | file-systems | sweep-kernel-copy | shared-lists | cephfs | hostile-co-users)
    if [ -z "${PICKLINE_OWN_MOUNTS:-}" ] && [ "$(id -u)" = 0 ] &&
        unshare -m --propagation private true 2>/dev/null; then
      PICKLINE_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
    fi ;;
esac

shopt -s extglob
SUITE_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/harness.sh
. "$SUITE_DIR/harness.sh"

# The faults hit the files, whichever line is drawn; the clock runs on as a
# user's does.
CLOCK=now
LIST_LINE='C:\MUSIC\ARTIST #\ALBUM\TRACK #.MP3'

SNAP="$ROOT/snapshot"
mkdir -p "$SNAP"
total_injections=0

# Sets up the case directory: the list, old result files, optionally a
# stale temporary file, and a snapshot of them all.
prepare() {
  local count=$1 extra=${2:-}
  rm -rf "${CASE_DIR:?}"/* "${CASE_DIR:?}"/.[!.]* 2>/dev/null
  list L.LST "$count"
  [ "$extra" = invalid ] && printf 'NO BACKSLASH.MP3\r\n' >>L.LST
  rm -f "$SNAP/L.TMP"
  if [ "$extra" = stale ]; then
    printf 'half a line' >L.TMP
    cp L.TMP "$SNAP/"
  fi
  printf 'an old path, longer than any directory part handed out\r\n' >P.TXT
  printf 'old name\r\n' >N.TXT
  cp L.LST P.TXT N.TXT "$SNAP/"
  DONE_RC=0
  [ "$extra" = invalid ] && DONE_RC=2
}

# Files beside the list other than the result files; a stale temporary file
# that was there before the run and is untouched does not count, nor does
# the folder's lock file, which stays (`entries` leaves it out).
stray_files() {
  local name
  while IFS= read -r name; do
    case $name in L.LST | P.TXT | N.TXT) continue ;; esac
    [ "$name" = L.TMP ] && cmp -s L.TMP "$SNAP/L.TMP" && continue
    [[ " ${UNRECORDED_LEFTOVERS:-} " == *" $name "* ]] && continue
    printf '%s ' "$name"
  done < <(entries .)
}

# check_promise [NOTE]: the promise for a run that ended with $RC, against
# the snapshot. NOTE says which step of the row the run was.
check_promise() {
  local note=${1:+$1: }
  if [ -n "${PRINT_MODE:-}" ]; then
    check_printed "$note"
  else
    check_written "$note"
  fi
  local stray
  stray=$(stray_files)
  # shellcheck disable=SC2086 # one name a word
  [ -z "$stray" ] || fail "${note}exit $RC left [$stray]" "$(stray_details $stray)"
}

# What tells why a file was left: each one's identity, links and times
# (made, status changed), and the lock file's, with its record.
stray_details() {
  local name
  for name in "$@" PICKLINE.LCK; do
    [ -e "$name" ] || continue
    stat -c '(%n: %d %i, %h links, made %.9W, changed %.9Z)' -- "$name"
  done | tr '\n' ' '
  [ ! -f PICKLINE.LCK ] || grep -v '^pad ' PICKLINE.LCK | tail -n +2 | tr '\n' '|'
}

# check_written NOTE: check_promise for a run that writes the result files.
check_written() {
  local note=$1
  case $RC in
    0)
      expect_minus L.LST "$SNAP/L.LST" "$(handed_out)" "${note}exit 0"
      ;;
    2)
      expect_minus L.LST "$SNAP/L.LST" "NO BACKSLASH.MP3" "${note}exit 2"
      { cmp -s P.TXT "$SNAP/P.TXT" && cmp -s N.TXT "$SNAP/N.TXT"; } ||
        fail "${note}exit 2 but the result files changed"
      ;;
    *)
      cmp -s L.LST "$SNAP/L.LST" || fail "${note}exit $RC but the list changed"
      ;;
  esac
}

# check_printed NOTE: check_promise for a run in print mode: a run that
# handed out a line printed it and nothing else, and wrote no result file; a
# run that failed printed nothing and left the list as it was.
check_printed() {
  local note=$1
  { cmp -s P.TXT "$SNAP/P.TXT" && cmp -s N.TXT "$SNAP/N.TXT"; } ||
    fail "${note}exit $RC in print mode, but the result files changed"
  if [ "$RC" = 0 ]; then
    local shown
    shown=$(eol_shown)
    if [ -z "$OUT" ] && [ "${KILLED:-}" = 1 ]; then
      # Killed outright between the replacement and the print: the one
      # window a kill leaves, which the README names.
      [ "$(wc -l <L.LST)" = $(($(wc -l <"$SNAP/L.LST") - 1)) ] ||
        fail "${note}the list lost more than one line"
    else
      [[ "$OUT" != *$'\n'* ]] || fail "${note}printed more than the line: [$OUT]"
      expect_minus L.LST "$SNAP/L.LST" "${OUT%"$shown"}" "${note}exit 0"
    fi
  else
    [ -z "$OUT" ] || fail "${note}exit $RC but printed [$OUT]"
    cmp -s L.LST "$SNAP/L.LST" || fail "${note}exit $RC but the list changed"
  fi
}

# After a run killed outright: the old list, or the new one with the result
# files written; then the next run must succeed and clean up. A temporary
# file that the killed run had made but not yet recorded in the lock file
# cannot be told from a stranger's, so it stays; one that the lock file
# records must be gone after the next run. (A run killed between trading
# the names of the list and its rewrite and removing the old list leaves
# the old list under the recorded name.)
check_after_kill() {
  local name recorded=""
  UNRECORDED_LEFTOVERS=""
  for name in L.TM?; do
    [ -e "$name" ] || continue
    [ "$name" = L.TMP ] && cmp -s L.TMP "$SNAP/L.TMP" && continue
    if grep -q "^temporary [0-9]* [0-9]* 5:$name *\$" PICKLINE.LCK 2>/dev/null; then
      recorded+=" $name"
    else
      UNRECORDED_LEFTOVERS+=" $name"
    fi
  done
  if ! cmp -s L.LST "$SNAP/L.LST"; then
    RC=$DONE_RC
    local unrecorded=$UNRECORDED_LEFTOVERS
    UNRECORDED_LEFTOVERS+=$recorded
    KILLED=1 check_promise "replaced before the kill"
    UNRECORDED_LEFTOVERS=$unrecorded
  fi
  cp L.LST P.TXT N.TXT "$SNAP/"
  PRINT_MODE="" run L.LST /T1
  [ "$RC" = 0 ] || [ "$RC" = 2 ] || fail "the next run ended with $RC"
  PRINT_MODE="" check_promise "next run"
  UNRECORDED_LEFTOVERS=""
}

# How often a normal run calls each file-related system call on the files
# the path filters name, and which of those calls the promise rests on: in
# GUARDED, "CALL #N" for each call whose failure must end the run with 101.
# These are the flushes of the files the run wrote, the close of each written
# file, the truncation of a result file, the record of the temporary file
# and the rename, or the exchange of the two names and the look at what
# came out under the temporary name (a run that cannot see it must not take
# it for the old list). (The write that puts the list written in the lock
# file's record comes after the replacement, which cannot be taken back, so
# it is not among them.) The flush of the directory is not among them: it
# comes after the replacement too, so the run does not report it (the power
# cuts check that it happens, and on the right directory).
# trace_calls FILTER... -- ARGS...
#
# strace's path filters cannot name the temporary file that a run makes
# without a name (its descriptor shows as "#INODE (deleted)", a number not
# known before), so the run is traced whole, and its calls on its own files
# are picked out here: the filters' names, and nameless files in the case
# directory. AT_CALL["CALL #N"] is the place of the N-th such CALL among all
# of the run's calls of that name, which strace's `when=` counts; a run of
# the same binary on the same files makes the same calls in the same order.
declare -A CALLS GUARDED AT_CALL
trace_calls() {
  local filters=() own_paths=()
  while [ "$1" != "--" ]; do
    [ "$1" = -P ] || own_paths+=("$1")
    filters+=("$1")
    shift
  done
  shift
  CALLS=()
  GUARDED=()
  AT_CALL=()
  run "${PRINT_RUN[@]}" --under "${ZONE_UNDER[@]}" strace -f -qq -y -o "$ROOT/calls" -e trace="$SYSCALLS,execve" -- "$@"
  local line name file descriptor previous="" own path
  local -A all=()
  # Descriptors written to since they were opened: only their close can lose
  # written data. (A descriptor opened just to look at a stale temporary
  # file, or one that only holds a lock, is never written.)
  local -A written=()
  while read -r line; do
    name=${line%%(*}
    # strace counts a process's calls anew from its execve on.
    if [ "$name" = execve ]; then
      all=()
      continue
    fi
    all[$name]=$((${all[$name]:-0} + 1))
    # Its own files: a descriptor's file (AT_FDCWD's is the folder the run
    # starts in, which every name given relative to it shows), or a name.
    own=""
    local rest=${line//AT_FDCWD<+([^>])>/AT_FDCWD}
    while [[ $rest == *'<'*'>'* ]]; do
      path=${rest#*<}
      path=${path%%>*}
      rest=${rest#*<*>}
      for file in "${own_paths[@]}"; do [ "$path" != "$file" ] || own=1; done
      [[ $path != "$CASE_DIR"/#+([0-9]) ]] || own=1
    done
    rest=$line
    while [[ $rest == *'"'*'"'* ]]; do
      path=${rest#*\"}
      path=${path%%\"*}
      rest=${rest#*\"*\"}
      for file in "${own_paths[@]}"; do [ "$path" != "$file" ] || own=1; done
    done
    [ -n "$own" ] || continue
    CALLS[$name]=$((${CALLS[$name]:-0} + 1))
    AT_CALL["$name #${CALLS[$name]}"]=${all[$name]}
    # strace -y shows the file behind a descriptor: fsync(3</dir/L.TMP>).
    file=${line#*<}
    file=${file%%>*}
    descriptor=${line#*\(}
    descriptor=${descriptor%%<*}
    case $name in
      fsync) [ -d "$file" ] || GUARDED["$name #${CALLS[$name]}"]=1 ;;
      # The lock file is cut only to clear its record once the temporary
      # file is gone: after the rename, which cannot be taken back.
      ftruncate) [[ $file == */PICKLINE.LCK ]] || GUARDED["$name #${CALLS[$name]}"]=1 ;;
      # The lock file's record of the temporary file is written before that
      # file is used: without it, a killed run's file could never be told
      # from a stranger's; it is a run's first write there. The record of
      # the list written, the second, comes after the rename and only saves
      # the next run a count.
      pwrite64) [ "${CALLS[$name]}" != 1 ] || GUARDED["$name #${CALLS[$name]}"]=1 ;;
      rename* | linkat) GUARDED["$name #${CALLS[$name]}"]=1 ;;
      newfstatat) [ "$previous" != renameat2 ] || GUARDED["$name #${CALLS[$name]}"]=1 ;;
      write) written[$descriptor]=1 ;;
      # copy_file_range(4</dir/L.LST>, [0], 5</dir/L.TMP>, NULL, ...) writes
      # to its third argument.
      copy_file_range)
        descriptor=${line#*>, }
        descriptor=${descriptor#*, }
        written[${descriptor%%<*}]=1 ;;
      close)
        if [ -n "${written[$descriptor]:-}" ]; then
          GUARDED["$name #${CALLS[$name]}"]=1
          unset "written[$descriptor]"
        fi ;;
    esac
    previous=$name
  done < <(sed -E 's/^[0-9]+ +//' "$ROOT/calls" | grep -E '^[a-z0-9_]+\(')
}

count_calls() {
  prepare "$@"
  own_files
  trace_calls "${FILTERS[@]}" -- "${ARGS[@]}"
}

# Faults go into the calls on the tool's own files (the list, its temporary
# file, the result files and their directory), not into the dynamic loader's
# or a sanitizer runtime's start-up, where a failure ends the process before
# it touches anything.
# own_files [PREFIX]: leaves strace's path filters for them in FILTERS.
# PREFIX is how the run names the case directory ("sub/"), when it runs from
# elsewhere.
own_files() {
  local prefix=${1:-} name
  FILTERS=()
  for name in L.LST L.TMP P.TXT N.TXT PICKLINE.LCK; do
    FILTERS+=(-P "$prefix$name" -P "$CASE_DIR/$name")
  done
  [ -z "${SWEEP_ZONE:-}" ] || FILTERS+=(-P /etc/localtime)
  prefix=${prefix%/}
  FILTERS+=(-P "${prefix:-.}" -P "$CASE_DIR")
}

# Set by sweep for a run in print mode (/P).
PRINT_MODE=""
PRINT_RUN=()
# With SWEEP_ZONE set, a sweep runs without TZ, so that a draw reads the
# local time from the system's zone file, and puts faults into those calls
# too.
ZONE_UNDER=()

SYSCALLS=openat,open,read,pread64,copy_file_range,fstatfs,write,pwrite64,close,dup,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,linkat,lseek,fstat,newfstatat,stat,lstat,statx,flock,fcntl,fchmod,fchown,ftruncate

# sweep NAME COUNT EXTRA ARGS...: every call failing with each errno, then
# every call met by each signal.
sweep() {
  local name=$1 count=$2 extra=$3
  shift 3
  ARGS=("$@")
  # In print mode the line comes on standard output and the messages on
  # standard error.
  PRINT_MODE="" PRINT_RUN=()
  if [[ " ${ARGS[*]} " == *" /P "* ]]; then PRINT_MODE=1 PRINT_RUN=(--stderr); fi
  local ZONE_UNDER=()
  [ -z "${SWEEP_ZONE:-}" ] || ZONE_UNDER=(env -u TZ)
  begin_case "syscall errors: $name"
  if ! command -v strace >/dev/null; then
    skip_case "strace is not installed"
    return
  fi
  count_calls "$count" "$extra"
  local summary="" key
  for key in $(printf '%s\n' "${!CALLS[@]}" | sort); do summary+=" $key×${CALLS[$key]}"; done
  echo "  $name: calls on its files:$summary"
  echo "  $name: calls that must end the run with 101: $(printf '%s\n' "${!GUARDED[@]}" |
    sort | tr '\n' ' ')"
  local call n error points=0
  for call in "${!CALLS[@]}"; do
    for ((n = 1; n <= ${CALLS[$call]}; n++)); do
      for error in ENOSPC EIO EXDEV; do
        row "$call #$n $error"
        prepare "$count" "$extra"
        run "${PRINT_RUN[@]}" --under "${ZONE_UNDER[@]}" strace -f -qq -o /dev/null \
          -e trace="$call" -e inject="$call:error=$error:when=${AT_CALL[$call #$n]}" -- "${ARGS[@]}"
        check_promise
        # A list that merely looks right does not do: a run that passed over
        # a failed flush or close reports a line as handed out that the
        # device may not hold.
        [ -z "${GUARDED[$call #$n]:-}" ] || [ "$RC" = 101 ] ||
          fail "exit $RC, expected 101"
        # The kernel's copy may say only that it cannot copy here (EXDEV
        # among these); the tool then copies the bytes itself. Any other
        # error is a failure of the copy, not a reason to copy another way.
        if [ "$call" = copy_file_range ]; then
          case $error in
            EXDEV) [ "$RC" = "$DONE_RC" ] || fail "exit $RC, expected $DONE_RC" ;;
            *) [ "$RC" = 101 ] || fail "exit $RC, expected 101" ;;
          esac
        fi
        points=$((points + 1))
      done
    done
  done
  row
  echo "  $name: $points error injections"
  total_injections=$((total_injections + points))

  begin_case "signals at every call: $name"
  points=0
  for call in "${!CALLS[@]}"; do
    for ((n = 1; n <= ${CALLS[$call]}; n++)); do
      for signal in INT TERM HUP KILL; do
        row "$call #$n $signal"
        prepare "$count" "$extra"
        run "${PRINT_RUN[@]}" --under "${ZONE_UNDER[@]}" strace -f -qq -o /dev/null \
          -e trace="$call" -e inject="$call:signal=$signal:when=${AT_CALL[$call #$n]}" -- "${ARGS[@]}"
        points=$((points + 1))
        if [ "$signal" = KILL ]; then
          check_after_kill
        else
          # A signal that comes once the replacement is under way waits
          # for the run to end, which then ends as it would have.
          [ "$RC" -lt 128 ] || cmp -s L.LST "$SNAP/L.LST" ||
            fail "killed by SIG$signal with the list replaced"
          check_promise
        fi
        # A handled signal takes the temporary file away and its record
        # with it.
        if [ "$signal" != KILL ] && grep -q '^temporary ' PICKLINE.LCK 2>/dev/null; then
          fail "after SIG$signal the lock file still records [$(grep '^temporary ' PICKLINE.LCK)]"
        fi
      done
    done
  done
  row
  echo "  $name: $points signal deliveries"
  total_injections=$((total_injections + points))
}

# The sweep of a list of several blocks again, on a tmpfs, where the copy
# pass has the kernel copy the blocks that stand as they are: its
# copy_file_range calls fail and meet signals too.
sweep_kernel_copy() {
  begin_case "the copy pass on a tmpfs has the kernel copy between files"
  needs_own_mounts || return 0
  mount_tmpfs "$ROOT/ram" || return 0
  cd "$ROOT/ram" && mkdir case && cd case || return 0
  CASE_DIR=$PWD
  ARGS=(L.LST /T3500)
  count_calls 7000 ""
  [ "${CALLS[copy_file_range]:-0}" -gt 0 ] ||
    fail "no copy_file_range among the calls: ${!CALLS[*]}"
  local saved=$ROOT
  ROOT=$ROOT/ram
  sweep "list of several blocks, copied by the kernel" 7000 "" "${ARGS[@]}"
  ROOT=$saved
  cd "$ROOT" && umount "$ROOT/ram"
}

# Mounting needs the suite's own mount namespace (see the top).
needs_own_mounts() {
  [ -n "${PICKLINE_OWN_MOUNTS:-}" ] && return 0
  skip_case "no private mount namespace (unshare -m) here"
  return 1
}

# mount_tmpfs DIR [OPTIONS]: a tmpfs of its own at DIR. Nothing may be
# written to DIR when this fails: a filler would fill the disk beneath.
mount_tmpfs() {
  mkdir -p "$1"
  mount -t tmpfs ${2:+-o "$2"} tmpfs "$1" && return 0
  fail "cannot mount a tmpfs on $1"
  return 1
}

file_systems() {
  begin_case "a full file system holding the list"
  if needs_own_mounts && mount_tmpfs full size=64k; then
    list full/L.LST 300
    cp full/L.LST L.SAVE
    dd if=/dev/zero of=full/FILLER bs=4k 2>/dev/null
    run full/L.LST
    expect_rc 101
    [[ $OUT == *'No space left on device'* ]] || fail "message [$OUT]"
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
  if needs_own_mounts; then
    list L.SAVE 20
    local sides link real left
    # One side of the link lies on a tmpfs of the case's own; a temporary
    # file made beside the link could not be renamed over the list.
    for sides in "LINK.LST other/real/L.LST" "other/LINK.LST real/L.LST"; do
      row "$sides"
      read -r link real <<<"$sides"
      rm -rf other real ./*.TMP
      mkdir -p real
      mount_tmpfs other || continue
      mkdir -p "$(dirname "$real")"
      cp L.SAVE "$real"
      ln -s "$PWD/$real" "$link"
      run "$link" /T5
      [ "$RC" = 0 ] || fail "exit $RC: $OUT"
      [ -L "$link" ] || fail "the link is no longer a link"
      expect_minus "$real" L.SAVE "$(handed_out)"
      left=$({ entries "$(dirname "$link")"; entries "$(dirname "$real")"; } | grep TMP)
      [ -z "$left" ] || fail "left $(printf '%s' "$left" | tr '\n' ' ')"
      umount other
    done
  fi

  begin_case "the temporary file is private while it is written"
  if command -v strace >/dev/null; then
    list L.LST 20000
    chmod 644 L.LST
    # Held while the temporary file is written, at the copy pass's read of
    # the list's second block (the first read at an offset is the lock
    # file's). It has no name yet: its mode is looked at through the run's
    # descriptor.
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
    [[ $OUT == *'File too large'* ]] || fail "message [$OUT]"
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

concurrency() {
  begin_case "16 concurrent loops empty one list, each line handed out once"
  list L.LST 3000
  cp L.LST "$SNAP/L.LST"
  walk_concurrently 16 L.LST "$SNAP/L.LST"
  ! entries . | grep -qvE '^(L\.LST|P[0-9]+|N[0-9]+|GOT[0-9]+|END[0-9]+)$' ||
    fail "stray files: $(entries . | tr '\n' ' ')"

  begin_case "two runs held at chosen points, the first one then signalled"
  if ! command -v strace >/dev/null; then
    skip_case "strace is not installed"
    return
  fi
  # Each row: where run A is held (the N-th of a call, on the list's files
  # or on its directory), where run B is held, the signal A then gets, and
  # what A then does. B is held as it starts to wait for the folder's lock
  # (its first fcntl), which A holds. A held before its replacement (at the
  # lock of the list, its second fcntl) dies; A held once the rewrite has
  # taken the list's place (the flush of the directory, the removal of the
  # old list) finishes the run, hands out its line and ends with 0.
  # (A run in the background ignores SIGINT, so the rows use the others.)
  local holds a_call a_when a_files b_call b_files signal outcome rc_a tag
  for holds in "fcntl 2 files fcntl files HUP dies" \
      "fcntl 2 files fcntl files KILL dies" \
      "fsync 1 directory fcntl files TERM finishes" \
      "unlinkat 1 directory fcntl files HUP finishes"; do
    row "$holds"
    read -r a_call a_when a_files b_call b_files signal outcome <<<"$holds"
    rm -f ./*
    list L.LST 20
    cp L.LST "$SNAP/L.LST"
    own_files
    [ "$a_files" = files ] || FILTERS=(-P . -P "$CASE_DIR")
    PF=PA.TXT NF=NA.TXT hold A "$a_call" "$a_when" "${FILTERS[@]}" -- L.LST /T3 || continue
    own_files
    [ "$b_files" = files ] || FILTERS=(-P . -P "$CASE_DIR")
    PF=PB.TXT NF=NB.TXT hold B "$b_call" 1 "${FILTERS[@]}" -- L.LST /T7 || { kill_held A; continue; }
    kill -"$signal" "${HELD_PID[A]}"
    release A
    rc_a=$RC
    release B
    if [ "$outcome" = dies ]; then
      [ "$rc_a" = $((128 + $(kill -l "$signal"))) ] || fail "run A ended with $rc_a"
    else
      [ "$rc_a" = 0 ] || fail "run A ended with $rc_a"
    fi
    [ "$RC" = 0 ] || fail "run B ended with $RC"
    # Gone from the list: B's line, and A's if A had replaced the list
    # when the signal took effect; the other lines stand as they were.
    grep -vxF -f L.LST "$SNAP/L.LST" >GONE
    : >HANDED
    for tag in A B; do
      [ ! -e P$tag.TXT ] || printf '%s\r\n' "$(handed_out P$tag.TXT N$tag.TXT)" >>HANDED
    done
    cmp -s L.LST <(grep -vxF -f GONE "$SNAP/L.LST") || fail "the other lines changed"
    { grep -qxF -f GONE HANDED && ! grep -qvxF -f HANDED GONE &&
      grep -qxF -- "$(tail -n 1 HANDED)" GONE; } ||
      fail "gone from the list [$(tr -d '\r' <GONE | tr '\n' '|')]," \
        "handed out [$(tr -d '\r' <HANDED | tr '\n' '|')]"
    ! entries . | grep -qvE '^(L\.LST|[PN][AB]\.TXT|GONE|HANDED)$' ||
      fail "stray files: $(entries . | tr '\n' ' ')"
  done
}

# hold TAG CALL WHEN FILTER... -- ARGS...: starts a run in the background
# under strace, held at the entry of its WHEN-th CALL on the files the path
# filters name (with WHEN "@N", its N-th CALL of all, as AT_CALL gives it),
# and returns once it is held there; HELD_PID[TAG] is the run.
# `release TAG` lets it go on and leaves its exit code in RC and its output
# in $ROOT/TAG.out; `kill_held TAG` kills it where it stands. Both wait for
# a point the run reaches, not for a span of time, so a slow machine only
# makes them slower (up to a minute each). HOLD_TAMPER adds to the held
# call's tampering (error=EINVAL: the call, once let go, fails; strace has
# made it one the system does not know by then, so it fails with ENOSYS).
declare -A HELD_TRACER HELD_PID HELD_STOPPED
hold() {
  local tag=$1 call=$2 when=$3 filters=()
  shift 3
  while [ "$1" != "--" ]; do
    filters+=("$1")
    shift
  done
  shift
  rm -f "$ROOT/$tag.trace" "$ROOT/$tag.rc" "$ROOT/$tag.out"
  HELD_STOPPED[$tag]=""
  # "@N": the N-th of the call among all of the tool's (AT_CALL), which
  # strace counts for each process from its execve on. Only the tool is
  # traced then, with the shell that keeps its exit code outside: the run
  # stops itself at the call (SIGSTOP), and goes on when it is sent SIGCONT.
  if [[ $when == @* ]]; then
    when=${when#@}
    HELD_STOPPED[$tag]=1
    # shellcheck disable=SC2016 # the inner shell expands its arguments
    run --background --log /dev/null --under sh -c \
      'call=$1 when=$2; shift 2; strace -f -qq -o "$0.trace" -e trace="$call" \
         -e inject="$call:signal=STOP:when=$when" -- "$@" >"$0.out" 2>&1 </dev/null
       echo $? >"$0.rc"' "$ROOT/$tag" "$call" "$when" -- "$@"
    HELD_TRACER[$tag]=$RUN_PID
    local deadline=$((SECONDS + 60)) state pid
    while [ $SECONDS -le $deadline ]; do
      pid=$(grep -E "^[0-9]+ +$call\(" "$ROOT/$tag.trace" 2>/dev/null | sed -n "${when}s/ .*//p")
      state=$([ -z "$pid" ] || ps -o stat= -p "$pid" 2>/dev/null)
      if [[ $state == [Tt]* ]]; then
        HELD_PID[$tag]=$pid
        return 0
      fi
      kill -0 "$RUN_PID" 2>/dev/null || break
      sleep 0.01
    done
    fail "$tag: the run never reached $call #$when of all its calls"
    kill_held "$tag"
    return 1
  fi
  # The exit code goes through a shell inside the trace: once the tracer is
  # gone, the run is nobody's child that this shell could wait for.
  # shellcheck disable=SC2016 # the inner shell expands "$@" and "$0"
  run --background --log /dev/null --under strace -f -qq -o "$ROOT/$tag.trace" \
    "${filters[@]}" -e trace="$call" \
    -e inject="$call:delay_enter=600000000:when=$when${HOLD_TAMPER:+:$HOLD_TAMPER}" \
    sh -c '"$@" >"$0.out" 2>&1 </dev/null; echo $? >"$0.rc"' "$ROOT/$tag" -- "$@"
  HELD_TRACER[$tag]=$RUN_PID
  # strace writes out a call's entry before it holds the call back.
  local deadline=$((SECONDS + 60)) entries
  while [ $SECONDS -le $deadline ]; do
    entries=$(grep -E "^[0-9]+ +$call\(" "$ROOT/$tag.trace" 2>/dev/null)
    if [ "$(printf '%s' "$entries" | grep -c .)" -ge "$when" ]; then
      HELD_PID[$tag]=$(printf '%s\n' "$entries" | sed -n "${when}s/ .*//p")
      return 0
    fi
    kill -0 "$RUN_PID" 2>/dev/null || break
    sleep 0.01
  done
  fail "$tag: the run never reached $call #$when (${filters[*]})"
  kill_held "$tag"
  return 1
}

# A tracer that dies lets its runs go on from where they were held.
release() {
  local tag=$1 deadline=$((SECONDS + 60))
  if [ -n "${HELD_STOPPED[$tag]:-}" ]; then
    kill -CONT "${HELD_PID[$tag]:-}" 2>/dev/null
    wait "${HELD_TRACER[$tag]}" 2>/dev/null
  else
    { kill -KILL "${HELD_TRACER[$tag]}" && wait "${HELD_TRACER[$tag]}"; } 2>/dev/null
  fi
  while [ $SECONDS -le $deadline ]; do
    [ -s "$ROOT/$tag.rc" ] && break
    sleep 0.01
  done
  RC=$(cat "$ROOT/$tag.rc" 2>/dev/null)
}

kill_held() {
  kill -KILL "${HELD_PID[$1]:-}" 2>/dev/null
  release "$1"
}

# Power cuts on a small loop-mounted file system, taken with the
# shutdown ioctl without flushing the log, as the file systems' own test
# suites do; the file system is then mounted again. ext4 is set up so that
# only the tool's own flushes bring its work to the device in time: data
# written back late, no flush of a file renamed over another, no journal
# commit on its timer within the test. XFS keeps its log in memory until a
# flush forces it out, and a flush of a directory forces out only what that
# directory's changes need (ext4 commits its whole journal), so the list
# lies in a subfolder of the run's working directory: a flush of the wrong
# directory shows there.
CUT_MOUNT=""
mount_for_cut() {
  local fs=$1 image=$ROOT/$1.img
  CUT_MOUNT=$ROOT/$fs
  CUT_OPTIONS=loop
  rm -f "$image"
  mkdir -p "$CUT_MOUNT"
  case $fs in
    ext4)
      truncate -s 32M "$image" && mkfs.ext4 -q -F "$image" || return 1
      CUT_OPTIONS+=,data=writeback,noauto_da_alloc,commit=600 ;;
    xfs)
      # 300 MiB is the least mkfs.xfs makes; the image file stays sparse.
      truncate -s 300M "$image" && mkfs.xfs -q -f "$image" || return 1 ;;
  esac
  mount -o "$CUT_OPTIONS" "$image" "$CUT_MOUNT"
}

cut_power() {
  xfs_io -x -c shutdown "$CUT_MOUNT" || fail "the shutdown ioctl failed"
}

# remount_after_cut FS
remount_after_cut() {
  cd "$ROOT" || exit 1
  { umount "$CUT_MOUNT" && mount -o "$CUT_OPTIONS" "$ROOT/$1.img" "$CUT_MOUNT"; } ||
    fail "the file system did not mount again"
  cd "$CASE_DIR" || exit 1
}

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
    own_files sub/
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

# A list of two read blocks, walked with every write to a regular file cut
# to a few bytes by the preloaded shim ($PICKLINE_SHORT_WRITES).
short_writes() {
  begin_case "writes cut to 7 bytes: a walk of a list of two blocks"
  if [ -z "${PICKLINE_SHORT_WRITES:-}" ]; then
    skip_case "no short-write shim was named (PICKLINE_SHORT_WRITES)"
    return
  fi
  local shim=(env LD_PRELOAD="$PICKLINE_SHORT_WRITES" PICKLINE_WRITE_CAP=7) pick
  # The shim must really cut the writes, or the walk proves nothing.
  prepare 50
  run --under strace -f -qq -y -o "$ROOT/writes" -e trace=write "${shim[@]}" -- L.LST
  [ "$(grep -cE '^[0-9]+ +write\([0-9]+<[^>]*/(L\.TMP|#[0-9]+)>' "$ROOT/writes")" -ge \
    $(($(stat -c %s L.LST) / 7)) ] || fail "the shim did not cut the writes to 7 bytes"
  prepare 6500
  for ((pick = 1; pick <= 15; pick++)); do
    row "pick $pick"
    cp L.LST P.TXT N.TXT "$SNAP/"
    run --under "${shim[@]}" -- L.LST
    [ "$RC" = 0 ] || fail "exit $RC"
    check_promise
  done
}

# walk_loop TAG LIST GOT [COMMAND...]: starts a loop in the background that
# runs the tool on LIST, through COMMAND (as run's --under takes it) where
# one is given, until a run ends with anything but 0. Each line handed out
# is added to GOT; the runs' output goes to OUT$TAG, the last exit code to
# END$TAG, and the result files are P$TAG and N$TAG.
walk_loop() {
  local tag=$1 list=$2 got=$3
  shift 3
  local under=()
  [ $# -eq 0 ] || under=(--under "$@" --)
  (
    while :; do
      PF=P$tag NF=N$tag run --log "OUT$tag" "${under[@]}" "$list"
      [ "$RC" = 0 ] || { echo "$RC" >"END$tag"; break; }
      printf '%s\r\n' "$(handed_out "P$tag" "N$tag")" >>"$got"
    done
  ) &
}

# walk_lists LOOPS LIST...: LOOPS loops on each list at once, all in one
# folder, until each list is empty; every line of each list must come out of
# that list's loops exactly once, and no run may fail.
walk_lists() {
  local loops=$1 list loop
  shift
  for list in "$@"; do
    for ((loop = 1; loop <= loops; loop++)); do
      walk_loop "$list$loop" "$list" "GOT$list"
    done
  done
  wait
  for list in "$@"; do
    row "$list"
    [ "$(cat "END$list"* | sort -u)" = 1 ] ||
      fail "a loop ended with $(cat "END$list"* | sort -u | tr '\n' ' '): $(sort -u "OUT$list"* | head -n 3 | tr '\r\n' '  ')"
    cmp -s <(sort "GOT$list") <(sort "$SNAP/$list") ||
      fail "$(wc -l <"GOT$list") lines handed out for $(wc -l <"$SNAP/$list"), or not its own"
    [ ! -s "$list" ] || fail "$list is not empty"
  done
  row
}

shared_names() {
  begin_case "lists that share a temporary name, walked at once: each line once, no failure"
  local pair first second left
  # X.TMP is a list of its own, beside X.LST, whose temporary name it is.
  for pair in "ROCK.LST ROCK.M3U" ".rock .jazz" "X.LST X.TMP"; do
    read -r first second <<<"$pair"
    rm -rf "${CASE_DIR:?}"/* "${CASE_DIR:?}"/.[!.]* 2>/dev/null
    list "$first" 300
    list "$second" 300 1001
    cp "$first" "$second" "$SNAP/"
    walk_lists 3 "$first" "$second"
    row "$pair"
    left=$(entries . | grep -E '^[^GO].*\.TM.$' | grep -vxF -e "$first" -e "$second")
    [ -z "$left" ] || fail "left $(printf '%s' "$left" | tr '\n' ' ')"
  done

  begin_case "a temporary file that another run holds is left alone; the run takes the next name"
  if command -v strace >/dev/null && command -v python3 >/dev/null; then
    rm -rf "${CASE_DIR:?}"/*
    list ROCK.LST 100
    cp ROCK.LST "$SNAP/"
    printf 'another run is writing this\r\n' >ROCK.TMP
    cp ROCK.TMP "$SNAP/"
    # The record lock that a live run holds on its temporary file, as a run
    # on another machine sharing the folder would hold it.
    python3 -c '
import fcntl, os, sys, time
fd = os.open("ROCK.TMP", os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1 << 62)
open("LOCKED", "w").close()
time.sleep(float(sys.argv[1]))' 5 &
    local holder=$!
    for ((tries = 0; tries < 500; tries++)); do [ -e LOCKED ] && break; sleep 0.01; done
    run --log OUT --under strace -f -qq -o TRACE -e trace=openat,linkat -- ROCK.LST /T7
    kill $holder 2>/dev/null
    wait $holder 2>/dev/null
    expect_rc 0
    grep -qE '"ROCK.TM1".*(O_CREAT|AT_SYMLINK_FOLLOW|AT_EMPTY_PATH)' TRACE ||
      fail "the run did not write ROCK.TM1"
    cmp -s ROCK.TMP "$SNAP/ROCK.TMP" || fail "the held ROCK.TMP was touched"
    expect_minus ROCK.LST "$SNAP/ROCK.LST" 'C:\MUSIC\ARTIST 7\ALBUM\TRACK 7.MP3' "ROCK.LST, line 7"
    expect_only ROCK.LST ROCK.TMP P.TXT N.TXT OUT TRACE LOCKED
  else
    skip_case "needs strace and python3"
  fi
}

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
      # Standard error must stay empty here too; the runner checks that.
      # shellcheck disable=SC2016 # the inner shell expands "$1" and "$@"
      run --under bash -c 'ulimit -v "$1"; shift; exec "$@"' _ "$limit" -- L.LST /T2
      [ "$RC" = "$expected" ] || fail "exit $RC, expected $expected"
      if [ "$expected" = 101 ]; then
        [ "$OUT" = "Pickline error: cannot hand out a line of \"L.LST\": not enough memory$(eol_shown)" ] ||
          fail "output [${OUT:0:300}]"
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
      if fusefat -o rw+ "$device" stick >/dev/null 2>&1; then
        list stick/SONGS.LST 40
        cp stick/SONGS.LST "$SNAP/stick.LST"
        : >WALK
        local runs=0
        while :; do
          PF=stick/P.TXT NF=stick/N.TXT run stick/SONGS.LST
          [ "$RC" = 0 ] || break
          printf '%s\r\n' "$(handed_out stick/P.TXT stick/N.TXT)" >>WALK
          runs=$((runs + 1))
          [ $runs -le 50 ] || break
        done
        expect_rc 1
        [ $runs = 40 ] || fail "$runs runs handed out a line, then exit $RC: $OUT"
        cmp -s <(sort WALK) <(sort "$SNAP/stick.LST") || fail "the lines handed out are not the list"
        fusermount -u stick 2>/dev/null || umount stick
      else
        skip_case "fusefat could not mount the image"
      fi
      losetup -d "$device"
    fi
  fi
}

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
    [[ $OUT == *"it has the name of the folder's lock file"* ]] || fail "output [$OUT]"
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
    [[ $OUT == *'cannot lock "PICKLINE.LCK": it is not pickline'"'"'s lock file; move it out of the way'* ]] ||
      fail "output [$OUT]"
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
    [[ $OUT == *"it is the folder's lock file"* ]] || fail "output [$OUT]"
    expect_same L.LST "$SNAP/L.LST"
    expect_same PICKLINE.LCK "$SNAP/PICKLINE.LCK"
    expect_same P.TXT "$SNAP/P.TXT"
    expect_same N.TXT "$SNAP/N.TXT"
    run L.LST
    expect_rc 0
  done
  row

  begin_case "the lock file stays, records a temporary file only while it exists, and the next run clears a killed run's"
  prepare 20
  run L.LST /T1
  expect_rc 0
  [ -f PICKLINE.LCK ] || fail "the lock file is gone after a run"
  # After the header, at most the list the run wrote and spaces over the
  # longer record before it, and no temporary file.
  local header="pickline lock file 1: runs on the lists of this folder take turns here"
  if ! { [ "$(head -n 1 PICKLINE.LCK)" = "$header" ] && [ "$(wc -l <PICKLINE.LCK)" -le 3 ] &&
    [[ "$(sed -n 2p PICKLINE.LCK)" =~ ^(list\ $(stat -c '%d %i %s' L.LST)\ [0-9]+\ 19)?$ ]] &&
    [[ "$(sed -n 3p PICKLINE.LCK)" =~ ^(pad\ +)?$ ]]; }; then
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

# Another program writes the list while runs take lines from it: a line it
# appends in two writes (as a write that crosses a page is read before it is
# whole) with a run held between them, and a list written anew faster than
# a run's turns.
changing_lists() {
  begin_case "a line appended in two writes around a run is kept whole and never handed out in part"
  if ! command -v strace >/dev/null; then
    skip_case "strace is not installed"
    return
  fi
  # The list just short of a page, so that the appended line crosses it; the
  # run starts with the first part in the list, as its last line without an
  # end, and is held at the opening of the path file (after the copy), as
  # it makes its rewrite (before the copy, after the openings of the lock
  # file, made anew, and of the list) or at the exchange of the names
  # (after its last look at the list) while the rest is written.
  local line='C:\MUSIC\ARTIST 901\ALBUM\TRACK 901.MP3' count entry kind call when
  local chosen full first rest appender
  list BIG 200
  count=$(awk '{ size += length($0) + 1; if (size >= 4090) { print NR - 1; exit } }' BIG)
  for entry in "rest after the copy, line 1 out|page|openat|1|1" \
      "rest after the copy, the first part drawn|page|openat|1|last" \
      "the LF of its CR LF after the copy|cr|openat|1|1" \
      "rest before the copy, the first part drawn|page|openat|4|last" \
      "rest after the last look, at the exchange, line 1 out|page|renameat2|1|1" \
      "the LF of its CR LF at the exchange|cr|renameat2|1|1"; do
    IFS='|' read -r ROW kind call when chosen <<<"$entry"
    row "$ROW"
    prepare "$count"
    full=$line$'\r\n'
    if [ "$kind" = cr ]; then
      first=$line$'\r' rest=$'\n'
    else
      first=${full:0:4096 - $(stat -c %s L.LST)} rest=${full:4096 - $(stat -c %s L.LST)}
    fi
    [ "$chosen" = last ] && chosen=$((count + 1))
    { cat "$SNAP/L.LST"; printf '%s' "$full"; } >WHOLE
    cp WHOLE "$SNAP/WHOLE"
    exec {appender}>>L.LST
    printf '%s' "$first" >&"$appender"
    FILTERS=(-P P.TXT -P "$CASE_DIR/P.TXT")
    [ "$call $when" = "openat 1" ] || FILTERS=(-P "$CASE_DIR")
    if hold mid "$call" "$when" "${FILTERS[@]}" -- L.LST "/T$chosen"; then
      printf '%s' "$rest" >&"$appender"
      release mid
      expect_rc 0
      [ ! -s "$ROOT/mid.out" ] || fail "the run said [$(cat -v "$ROOT/mid.out")]"
      if [ "$chosen" = 1 ]; then
        expect_result N.TXT "TRACK 1.MP3"
      else
        expect_result N.TXT "TRACK 901.MP3"
      fi
      expect_minus L.LST "$SNAP/WHOLE" "$(handed_out)"
    fi
    exec {appender}>&-
    rm -f BIG WHOLE
  done
  row

  begin_case "a list written anew in every one of a run's turns: the run starts over 20 times, then gives up"
  if ! command -v strace >/dev/null; then
    skip_case "strace is not installed"
    return
  fi
  # Each turn's opening of the path file, after its copy, is held for half
  # a second, and the writer, which sees it in the trace, puts the other one
  # of two lists of the same size over the list meanwhile. The timeout only
  # stops a run that would start over for ever.
  list ONE 50 100
  list TWO 50 200
  cp ONE L.LST
  : >"$ROOT/turns"
  python3 - "$ROOT/turns" L.LST ONE TWO STOP <<'EOF' &
import os, sys, time
trace, name, one, two, stop = sys.argv[1:]
texts = [open(one, "rb").read(), open(two, "rb").read()]
changed = 0
open("READY", "w").close()
deadline = time.monotonic() + 90
while not os.path.exists(stop) and time.monotonic() < deadline:
    with open(trace) as lines:
        flushes = lines.read().count("openat(")
    while changed < flushes:
        changed += 1
        descriptor = os.open(name, os.O_WRONLY)
        os.pwrite(descriptor, texts[changed % 2], 0)
        os.close(descriptor)
    time.sleep(0.005)
EOF
  local writer=$! deadline=$((SECONDS + 60))
  # Python may take a while to start on a busy machine.
  while [ ! -e READY ] && [ $SECONDS -le $deadline ]; do sleep 0.01; done
  run --under timeout 60 strace -f -qq -o "$ROOT/turns" -P P.TXT -P "$CASE_DIR/P.TXT" \
    -e trace=openat -e inject=openat:delay_enter=500000 -- L.LST
  : >STOP
  wait "$writer"
  expect_rc 101
  [[ $OUT == *'cannot replace "L.LST": the list keeps changing'* ]] || fail "output [$OUT]"
  local turns
  turns=$(grep -c 'openat(' "$ROOT/turns")
  [ "$turns" = 21 ] || fail "$turns turns, expected 21"
  expect_missing L.TMP
}

# A co-user of a shared folder, who may write the folder and the lock file
# as every writer of a list may, and crashes: nothing they leave there may
# turn a run against its user's own files, and every crash heals by itself.
hostile_co_users() {
  begin_case "a co-user's link, pipe or device as a result file is refused before anything is taken"
  if [ "$(id -u)" != 0 ] || ! make_users pickline-a pickline-b; then
    skip_case "needs root and useradd"
    return
  fi
  chmod 755 "$ROOT" "$CASE_DIR/.."
  rm -rf "${CASE_DIR:?}"/*
  mkdir -m 700 home && chown pickline-a home
  mkdir shared && chgrp pickshare shared && chmod 2775 shared
  printf 'export A=1\n' >home/profile && chown pickline-a home/profile
  cp home/profile "$SNAP/profile"
  local kind
  as pickline-a
  for kind in "link of the co-user's" "pipe of the co-user's" "link of the user's own"; do
    row "$kind"
    rm -f shared/*
    list shared/L.LST 5
    chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
    cp shared/L.LST "$SNAP/L.LST"
    case $kind in
      "link of the co-user's")
        setpriv --reuid=pickline-b --regid=users --init-groups ln -s "$CASE_DIR/home/profile" shared/P.TXT ;;
      "pipe of the co-user's")
        setpriv --reuid=pickline-b --regid=users --init-groups mkfifo -m 666 shared/P.TXT ;;
      "link of the user's own")
        : >home/P.TXT && chown pickline-a home/P.TXT
        "${AS[@]}" ln -s "$CASE_DIR/home/P.TXT" shared/P.TXT ;;
    esac
    PF=shared/P.TXT NF=shared/N.TXT run --under timeout 20 "${AS[@]}" -- shared/L.LST /T1
    if [ "$kind" = "link of the user's own" ]; then
      expect_rc 0
      expect_result home/P.TXT 'C:\MUSIC\ARTIST 1\ALBUM'
    else
      expect_rc 101
      [[ $OUT == *'cannot write "shared/P.TXT": it is a '*"of another user's"* ]] || fail "output [$OUT]"
      expect_same shared/L.LST "$SNAP/L.LST"
      expect_missing shared/N.TXT
    fi
    expect_same home/profile "$SNAP/profile"
  done
  row

  begin_case "a pipe whose reader takes nothing in: the run says once which file it waits for"
  rm -rf "${CASE_DIR:?}"/*
  local long
  long=$(head -c 200000 /dev/zero | tr '\0' D)
  crlf L.LST "C:\\$long\\LONG.MP3" 'C:\A\B.MP3'
  mkfifo PIPE
  exec 3<>PIPE
  PF=PIPE run --background --log WAITED --under timeout 30 -- L.LST /T1
  local deadline=$((SECONDS + 20))
  until grep -q 'waiting for' WAITED 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
  timeout 20 head -c $((200003 + $(eol | wc -c))) <&3 >GOT
  exec 3<&-
  wait "$RUN_PID"
  RC=$?
  expect_rc 0
  [ "$(cat WAITED)" = 'Pickline: waiting for "PIPE": its reader takes nothing in' ] ||
    fail "the run said [$(cat -v WAITED)]"

  begin_case "a record written by a co-user never makes a run remove a file of the user's"
  local folder victim
  for folder in 2775 3770; do
    rm -rf "${CASE_DIR:?}"/shared
    mkdir shared && chgrp pickshare shared && chmod "$folder" shared
    # A co-user who may write the lock file, writing it in place (the
    # kernel's rules for sticky folders let nobody open a file of another
    # user's there with O_CREAT).
    local forge='import sys; f = open(sys.argv[1], "r+b"); f.truncate(); f.write(sys.argv[2].encode())'
    list shared/L.LST 5
    chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
    PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- shared/L.LST /T1
    for victim in notes.tmp L.TM3 X.TMP; do
      for key in temporary replacing; do
        row "$folder, $victim named as $key"
        printf 'my own %s\r\n' "$victim" >"shared/$victim"
        chown pickline-a:pickshare "shared/$victim" && chmod 664 "shared/$victim"
        cp "shared/$victim" "$SNAP/victim"
        local identity
        identity=$(stat -c '%d %i' "shared/$victim")
        local record
        record="pickline lock file 1: runs on the lists of this folder take turns here"$'\n'
        if [ $key = temporary ]; then
          record+="temporary $identity ${#victim}:$victim"$'\n'
        else
          record+="temporary 1 2 ${#victim}:$victim"$'\n'"replacing $identity"$'\n'
        fi
        setpriv --reuid=pickline-b --regid=users --init-groups \
          /usr/bin/python3 -c "$forge" shared/PICKLINE.LCK "$record"
        PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- shared/L.LST /T1
        expect_rc 0
        expect_same "shared/$victim" "$SNAP/victim"
        rm -f "shared/$victim" shared/L.LST
        list shared/L.LST 5
        chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
      done
    done
  done
  row

  begin_case "the list's folder swapped for a link while a run works sends no step elsewhere"
  local point call when
  for point in "fcntl 2" "renameat2 1" "unlinkat 1"; do
    read -r call when <<<"$point"
    row "swapped at $call #$when"
    rm -rf "${CASE_DIR:?}"/*
    mkdir shared private
    list shared/T.LST 20
    : >shared/PICKLINE.LCK
    cp shared/T.LST "$SNAP/T.LST"
    printf 'private list\r\n' >private/T.LST
    printf 'private notes\r\n' >private/T.TMP
    rm -rf "$SNAP/private"
    cp -a private "$SNAP/private"
    FILTERS=(-P shared/T.LST -P "$CASE_DIR/shared/T.LST" -P shared/PICKLINE.LCK
      -P "$CASE_DIR/shared/PICKLINE.LCK" -P shared -P "$CASE_DIR/shared")
    hold swapped "$call" "$when" "${FILTERS[@]}" -- shared/T.LST /T3 || continue
    mv shared shared.real && ln -s private shared
    release swapped
    expect_rc 0
    diff -r private "$SNAP/private" >/dev/null || fail "the private folder changed"
    expect_minus shared.real/T.LST "$SNAP/T.LST" "$(handed_out)"
    [ "$(entries shared.real | grep -v '^PICKLINE.LCK$' | tr '\n' ' ')" = "T.LST " ] ||
      fail "left in the real folder: $(entries shared.real | tr '\n' ' ')"
  done
  row

  begin_case "the lock file replaced every millisecond while eight loops walk one list"
  rm -rf "${CASE_DIR:?}"/*
  list W.LST 2000
  cp W.LST "$SNAP/W.LST"
  run W.LST /T1
  printf '%s\r\n' "$(handed_out)" >GOTW.LST
  python3 -c '
import os, time
end = time.time() + 120
while not os.path.exists("STOP") and time.time() < end:
    try:
        data = open("PICKLINE.LCK", "rb").read()
    except OSError:
        data = b""
    with open("NEWLCK", "wb") as new:
        new.write(data)
    os.rename("NEWLCK", "PICKLINE.LCK")
    time.sleep(0.001)' &
  local replacer=$! loop walkers=()
  for ((loop = 1; loop <= 8; loop++)); do
    walk_loop "W$loop" W.LST GOTW.LST
    walkers+=($!)
  done
  wait "${walkers[@]}"
  : >STOP
  wait "$replacer"
  [ "$(cat ENDW* | sort -u)" = 1 ] ||
    fail "a loop ended with $(cat ENDW* | sort -u | tr '\n' ' '): $(sort -u OUTW* | head -n 3 | tr '\r\n' '  ')"
  local twice lost
  twice=$(sort GOTW.LST | uniq -d | wc -l)
  lost=$(comm -23 <(sort -u "$SNAP/W.LST") <(sort -u GOTW.LST) | wc -l)
  echo "  lock file replaced during a walk: $(wc -l <GOTW.LST) handed out, $twice twice, $lost lost"
  if [ "$twice" != 0 ] || [ "$lost" != 0 ]; then
    fail "$twice lines handed out twice, $lost lost"
  fi

  begin_case "a run on a list another run holds waits for it, even once the lock file is replaced"
  # Run A is held at its exchange of the names; the lock file is then
  # replaced, so that run B gets the lock of a file that A never locked.
  # B must still wait for A's lock on the list, and say so, until A ends.
  rm -rf "${CASE_DIR:?}"/*
  prepare 20
  own_files
  if PF=PA.TXT NF=NA.TXT hold first renameat2 1 "${FILTERS[@]}" -- L.LST /T3; then
    cp PICKLINE.LCK NEWLCK && mv NEWLCK PICKLINE.LCK
    PF=PB.TXT NF=NB.TXT run --background --log SECOND --under timeout 60 -- L.LST /T7
    local second=$RUN_PID deadline=$((SECONDS + 20))
    until grep -q 'waiting for' SECOND 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
    grep -qx 'Pickline: waiting for "L.LST": another run holds its lock' SECOND ||
      fail "the second run did not wait for the list: [$(cat -v SECOND)]"
    release first
    expect_rc 0
    wait "$second"
    RC=$?
    expect_rc 0
    grep -vxF -f L.LST "$SNAP/L.LST" >GONE
    printf '%s\r\n%s\r\n' "$(handed_out PA.TXT NA.TXT)" "$(handed_out PB.TXT NB.TXT)" >HANDED
    cmp -s <(sort GONE) <(sort HANDED) ||
      fail "gone [$(tr -d '\r' <GONE | tr '\n' '|')], handed out [$(tr -d '\r' <HANDED | tr '\n' '|')]"
  fi

  begin_case "runs killed again and again leave nothing that stops the next"
  local kill_at round
  for kill_at in "pread64 2 20000" "openat 5 20"; do
    read -r call when lines <<<"$kill_at"
    row "killed at $call #$when, another user's run between"
    rm -rf "${CASE_DIR:?}"/*
    chgrp pickshare . && chmod 2775 .
    list L.LST "$lines"
    chown pickline-a:pickshare L.LST && chmod 664 L.LST
    list L.TXT 5 9001
    chown pickline-b:pickshare L.TXT && chmod 664 L.TXT
    : >PICKLINE.LCK && chown pickline-a:pickshare PICKLINE.LCK && chmod 660 PICKLINE.LCK
    cp L.LST "$SNAP/L.LST"
    for ((round = 1; round <= 11; round++)); do
      own_files
      hold killed "$call" "$when" "${FILTERS[@]}" -- L.LST /T2 || break
      kill_held killed
      PF=PB.TXT NF=NB.TXT run --under setpriv --reuid=pickline-b --regid=users --init-groups -- L.TXT /T1
      [ "$RC" = 0 ] || [ "$RC" = 1 ] || fail "round $round: the other user's run ended with $RC"
    done
    as pickline-a
    PF=P.TXT NF=N.TXT run --under "${AS[@]}" -- L.LST /T2
    expect_rc 0
    expect_minus L.LST "$SNAP/L.LST" "$(handed_out)"
    local left
    left=$(entries . | grep -cE '^L\.TM.$')
    [ "$left" -le 1 ] || fail "$left leftovers: $(entries . | tr '\n' ' ')"
  done
  row

  begin_case "ten power cuts in the middle of a walk on ext4: the next run goes on each time"
  if needs_own_mounts; then
    if mount_for_cut ext4 >"$ROOT/mount.log" 2>&1; then
      local top=$CASE_DIR cut walker
      CASE_DIR=$CUT_MOUNT/walk
      mkdir -p "$CASE_DIR" && cd "$CASE_DIR" || return
      list W.LST 400
      cp W.LST "$SNAP/W.LST"
      sync -f .
      for ((cut = 1; cut <= 10; cut++)); do
        row "cut $cut"
        (while PF=P.TXT NF=N.TXT run W.LST && [ "$RC" = 0 ]; do :; done) &
        walker=$!
        sleep "0.$((RANDOM % 4 + 1))"
        cut_power
        wait "$walker"
        remount_after_cut ext4
        run W.LST
        [ "$RC" = 0 ] || [ "$RC" = 1 ] || fail "exit $RC after the cut: $OUT"
        [ -z "$(sort W.LST | uniq -d)" ] || fail "a line stands twice in the list"
        ! grep -qvxF -f "$SNAP/W.LST" W.LST || fail "the list holds a line it never held"
      done
      row
      cd "$ROOT" && umount "$CUT_MOUNT"
      CUT_MOUNT=""
      CASE_DIR=$top
      cd "$CASE_DIR" || return
    else
      fail "cannot make or mount an ext4: $(cat "$ROOT/mount.log")"
    fi
  fi

  begin_case "a kernel that lets no user link a file without a name: the rewrite is named through /proc"
  # Kernels before 6.10 refuse AT_EMPTY_PATH to a process without
  # CAP_DAC_READ_SEARCH with ENOENT, as the first linkat is made to here.
  rm -rf "${CASE_DIR:?}"/*
  prepare 20
  run --under strace -f -qq -o "$ROOT/links" -e trace=linkat -e inject=linkat:error=ENOENT:when=1 -- L.LST /T2
  expect_rc 0
  check_promise
  grep -q '"/proc/self/fd/[0-9]*", [0-9]*<[^>]*>, "L.TMP", AT_SYMLINK_FOLLOW) = 0' "$ROOT/links" ||
    grep -q '"/proc/self/fd/[0-9]*", [0-9]*, "L.TMP", AT_SYMLINK_FOLLOW) = 0' "$ROOT/links" ||
    fail "no link through /proc: $(cat "$ROOT/links")"

  begin_case "a recorded leftover that a live run holds is left to it"
  # A record written just before its file was made, as a run on a file
  # system without nameless files writes it, and the file locked as a live
  # run holds its temporary file (a run of another machine, say): provably
  # a run's, but not a dead one's.
  rm -rf "${CASE_DIR:?}"/*
  list L.LST 5
  cp L.LST "$SNAP/L.LST"
  printf 'pickline lock file 1: runs on the lists of this folder take turns here\ntemporary 0 0 5:L.TMP\n' >PICKLINE.LCK
  printf 'a live run writes this\r\n' >L.TMP
  cp L.TMP "$SNAP/L.TMP"
  python3 -c '
import fcntl, os, sys, time
fd = os.open("L.TMP", os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1 << 62)
open("LOCKED", "w").close()
time.sleep(float(sys.argv[1]))' 20 &
  local live=$! tries
  for ((tries = 0; tries < 500; tries++)); do [ -e LOCKED ] && break; sleep 0.01; done
  run L.LST /T1
  expect_rc 0
  expect_same L.TMP "$SNAP/L.TMP"
  kill "$live" 2>/dev/null
  wait "$live" 2>/dev/null
  # Let go of, it goes with the next run.
  printf 'pickline lock file 1: runs on the lists of this folder take turns here\ntemporary 0 0 5:L.TMP\n' >PICKLINE.LCK
  rm L.TMP && printf 'a dead run wrote this\r\n' >L.TMP
  run L.LST /T1
  expect_rc 0
  expect_missing L.TMP

  begin_case "a refused permission is said as what the user can mend"
  local trouble said
  for trouble in "a folder the user may not write" "the same, the lock file there already" \
      "a list whose group is not one of the user's" "a lock file that only its owner may use"; do
    row "$trouble"
    rm -rf "${CASE_DIR:?}"/*
    mkdir -m 755 dir
    list dir/L.LST 5
    chown pickline-a dir/L.LST
    case $trouble in
      "a folder the user may not write")
        said='Pickline error: cannot write in "dir": the folder is not writable; a run writes beside the list' ;;
      "the same, the lock file there already")
        : >dir/PICKLINE.LCK && chmod 666 dir/PICKLINE.LCK
        said='Pickline error: cannot write in "dir": the folder is not writable; a run writes beside the list' ;;
      "a list whose group is not one of the user's")
        chown pickline-a:root dir dir/L.LST && chmod 664 dir/L.LST
        said="Pickline error: cannot keep the group of \"dir/L.LST\": its group \"root\" is not one of yours; give it one of yours (chgrp), or copy the list without sudo" ;;
      "a lock file that only its owner may use")
        chgrp pickshare dir && chmod 2775 dir
        list dir/B.LST 5 101
        chown pickline-b:pickshare dir/B.LST && chmod 644 dir/B.LST
        chown pickline-a:pickshare dir/L.LST && chmod 664 dir/L.LST
        PF=dir/PB.TXT NF=dir/NB.TXT run --under setpriv --reuid=pickline-b --regid=users --init-groups -- dir/B.LST /T1
        expect_rc 0
        said="Pickline error: cannot lock \"dir/PICKLINE.LCK\": only its owner may use it: it was made for a list that only its owner may write; once the folder's lists are group-writable, its owner can open it to the group (chmod g+rw)" ;;
    esac
    cp dir/L.LST "$SNAP/L.LST"
    # The result files go where the user may write.
    chmod 777 "$CASE_DIR"
    PF=$CASE_DIR/P.TXT NF=$CASE_DIR/N.TXT run --under "${AS[@]}" -- dir/L.LST /T1
    expect_rc 101
    expect_out "$said"
    expect_same dir/L.LST "$SNAP/L.LST"
  done
  row
  chmod 755 "$CASE_DIR"

  begin_case "a lock file that a power cut left with NUL bytes behind its header is used, not refused"
  rm -rf "${CASE_DIR:?}"/*
  list L.LST 5
  cp L.LST "$SNAP/L.LST"
  for kind in "header, pad, NUL bytes" "NUL bytes only" "a record cut mid-line"; do
    row "$kind"
    case $kind in
      "header, pad, NUL bytes")
        printf 'pickline lock file 1: runs on the lists of this folder take turns here\npad \n\0\0\0' >PICKLINE.LCK ;;
      "NUL bytes only") head -c 200 /dev/zero >PICKLINE.LCK ;;
      "a record cut mid-line")
        printf 'pickline lock file 1: runs on the lists of this folder take turns here\ntemporary 1 2 5:L.T' >PICKLINE.LCK ;;
    esac
    run L.LST
    expect_rc 0
    expect_minus L.LST "$SNAP/L.LST" "$(handed_out)"
    cp L.LST "$SNAP/L.LST"
    ! tr -d '\n -~' <PICKLINE.LCK | grep -q . || fail "the lock file still holds [$(cat -v PICKLINE.LCK)]"
  done
  row
}

# What stands under the lock file's name: its type, bits, links, size and
# identity, its bytes where it has any to read, and where a link points.
describe_lock_file() {
  stat -c '%F %a %h %s %i' PICKLINE.LCK
  [ -p PICKLINE.LCK ] || [ -d PICKLINE.LCK ] || cat PICKLINE.LCK
  readlink PICKLINE.LCK
}

# What two copies of the suite running at once must not do together (make
# the same users, set and restore the same sysctls) each of them does under
# a lock of the machine's, an flock on a file of that name in /tmp that
# stays there. `machine_lock NAME` waits for it (up to 15 minutes),
# `machine_unlock NAME` lets it go; the suite's end lets go of all.
declare -A MACHINE_LOCKS
machine_lock() {
  local descriptor
  exec {descriptor}>>"/tmp/pickline-tests-$1.lock" || return 1
  MACHINE_LOCKS[$1]=$descriptor
  flock -w 900 "$descriptor" || { fail "waited 15 minutes for the $1 lock"; return 1; }
}
machine_unlock() {
  local descriptor=${MACHINE_LOCKS[$1]:-}
  [ -n "$descriptor" ] || return 0
  exec {descriptor}>&-
  unset "MACHINE_LOCKS[$1]"
}

# Users made for the cases that need more than one (root makes them once).
make_users() {
  local user status=0
  machine_lock users || return 1
  groupadd -f pickshare || status=1
  for user in "$@"; do
    [ $status = 0 ] || break
    id "$user" >/dev/null 2>&1 || useradd -M -N -g users -G pickshare -s /bin/sh "$user" ||
      status=1
  done
  machine_unlock users
  return $status
}

# as USER: the words for run's --under that start the tool as USER, with
# the usual umask 022 and USER's groups.
as() {
  # shellcheck disable=SC2016 # the inner shell expands "$0" and "$@"
  AS=(setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups
    sh -c 'umask 022; exec "$0" "$@"')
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
  [[ $OUT == *"it holds NUL bytes"* ]] || fail "output [$OUT]"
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
    as "$user"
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
  as pickline-a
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
  # Started with standard error closed, the run must not take that
  # descriptor for the lock file and say its notice into it.
  hold_lock_from_outside
  # shellcheck disable=SC2016 # the inner shell expands "$0" and "$@"
  CLOCK=now run --background --log WAITED --under sh -c 'exec "$0" "$@" 2>&-' -- L.LST /T1
  waiting=$RUN_PID
  sleep 3
  : >RELEASE
  wait "$holder"
  wait "$waiting"
  RC=$?
  expect_rc 0
  ! grep -qa 'waiting' PICKLINE.LCK || fail "the notice went into the lock file: [$(cat -v PICKLINE.LCK)]"
  chown root .
}

# The lock of the case directory's PICKLINE.LCK held from outside, as a
# program or a run on another machine holds it, by a process in $holder,
# until the test makes a file RELEASE.
hold_lock_from_outside() {
  rm -f LOCKED RELEASE
  python3 -c '
import fcntl, os, time
fd = os.open("PICKLINE.LCK", os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1 << 62)
open("LOCKED", "w").close()
for _ in range(6000):
    if os.path.exists("RELEASE"):
        break
    time.sleep(0.01)' &
  holder=$!
  local deadline=$((SECONDS + 60))
  until [ -e LOCKED ] || [ $SECONDS -gt $deadline ]; do sleep 0.01; done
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
  sysctl -q -w fs.protected_symlinks="$symlinks" fs.protected_regular="$regular"
  machine_unlock sysctl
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
  trap 'gluster_stop; cd /; rm -rf "$ROOT"' EXIT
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
  trap 'rm -rf "$ROOT"' EXIT
}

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
  trap 'ceph_stop; cd /; rm -rf "$ROOT"' EXIT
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
  trap 'rm -rf "$ROOT"' EXIT
}

section=${2:-all}
run_section() { [ "$section" = all ] || [ "$section" = "$1" ]; }
run_section sweep-small && sweep "small list, info display" 3 "" L.LST /T2 /I
run_section sweep-blocks && sweep "list of several blocks" 7000 "" L.LST /T3500
run_section sweep-kernel-copy && sweep_kernel_copy
run_section sweep-stale && SWEEP_ZONE=1 sweep "drawn line, stale temporary file, system's time zone" 50 stale L.LST
run_section sweep-invalid && sweep "invalid chosen line" 5 invalid L.LST /T6
run_section sweep-print && sweep "print mode, info display" 3 "" L.LST /T2 /P /I
run_section file-systems && file_systems
run_section concurrency && concurrency
run_section shared-names && shared_names
run_section odd-places && odd_places
run_section power-cut && power_cut
run_section short-writes && short_writes
run_section shared-lists && shared_lists
run_section changing-lists && changing_lists
run_section cephfs && cephfs
run_section hostile-co-users && hostile_co_users
echo "total injections: $total_injections"
finish
