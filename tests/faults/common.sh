# shellcheck shell=bash
# What the sections of the fault-injection suite share. Each section is a
# file of its own beside this one, which sources this file first and runs
# alone: bash tests/faults/SECTION.sh PATH-TO-PICKLINE.
#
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

# A section that mounts file systems (SECTION_MOUNTS=own) does it in a
# mount namespace of its own. A power cut's must not be copied into another
# test's namespace (unshare -m): the copy would keep the shut-down file
# system alive, and mounting the image again would bring back that dead one
# instead of reading the device anew. The small full ones are mounted by
# the section itself, not by a shell in a namespace of its own, so that
# their runs go through the suite's runner.
if [ -n "${SECTION_MOUNTS:-}" ] && [ -z "${PICKLINE_OWN_MOUNTS:-}" ] && [ "$(id -u)" = 0 ] &&
    unshare -m --propagation private true 2>/dev/null; then
  PICKLINE_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi

shopt -s extglob
SUITE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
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
  # A stale temporary file that stood there before the run is not the
  # run's: under any fault it stays as it was, and the run takes the next
  # name.
  [ ! -e "$SNAP/L.TMP" ] || cmp -s L.TMP "$SNAP/L.TMP" ||
    fail "${note}exit $RC, and the stale L.TMP was changed or removed"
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
  PRINT_MODE="" run --under "${NAMED_REWRITE[@]}" -- L.LST /T1
  [ "$RC" = 0 ] || [ "$RC" = 2 ] || fail "the next run ended with $RC"
  PRINT_MODE="" check_promise "next run"
  UNRECORDED_LEFTOVERS=""
}

# How often a normal run calls each file-related system call on the files
# the path filters name, and which of those calls the promise rests on: in
# GUARDED, "CALL #N" for each call whose failure must end the run with 101.
# These are the flushes of the files the run wrote, the close of each written
# file, the truncation of a result file, the records of the temporary file
# and the rename, or the exchange of the two names and the look at what
# came out under the temporary name (a run that cannot see it must not take
# it for the old list). (The write that puts the list written in the lock
# file's record comes after the replacement, which cannot be taken back, so
# it is not among them.) The flush of the directory after the replacement
# is among them: until it is done a power cut may bring the old list back,
# so a run whose flush fails puts the old list back and hands out nothing
# (the power cuts check that it happens, and on the right directory).
# trace_calls FILTER... -- ARGS...
#
# strace's path filters cannot name the temporary file that a run makes
# without a name (its descriptor shows as "#INODE (deleted)", a number not
# known before), so the run is traced whole, and its calls on its own files
# are picked out here: the filters' names, and nameless files and
# temporary names (L.TMP, L.TM1 ...) in the case directory. AT_CALL["CALL #N"] is the place of the N-th such CALL among all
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
  run "${PRINT_RUN[@]}" --under "${ZONE_UNDER[@]}" strace -f -qq -y -o "$ROOT/calls" \
    -e trace="$SYSCALLS,execve" "${NAMED_REWRITE[@]}" -- "$@"
  local line name file descriptor previous="" own path replaced=""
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
      [[ $path != "$CASE_DIR"/@(#+([0-9])|L.TM?) ]] || own=1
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
      fsync) GUARDED["$name #${CALLS[$name]}"]=1 ;;
      # The lock file is cut only to clear its record once the temporary
      # file is gone: after the rename, which cannot be taken back.
      ftruncate) [[ $file == */PICKLINE.LCK ]] || GUARDED["$name #${CALLS[$name]}"]=1 ;;
      # The lock file's records of the temporary file are written before
      # that file is made under its name, and again, with what it is, before
      # it takes the list's place: without them, a killed run's file could
      # never be told from a stranger's. They are the run's writes there
      # before the rename; the record of the list written comes after it
      # and only saves the next run a count.
      pwrite64) [ -n "$replaced" ] || GUARDED["$name #${CALLS[$name]}"]=1 ;;
      rename*) replaced=1 GUARDED["$name #${CALLS[$name]}"]=1 ;;
      linkat) GUARDED["$name #${CALLS[$name]}"]=1 ;;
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
# own_files: leaves strace's path filters for them in FILTERS.
# own_files_under PREFIX: the same for a run that names the case directory
# PREFIX ("sub/"), when it runs from elsewhere.
own_files() { own_files_under ""; }
own_files_under() {
  local prefix=$1 name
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
# With NAMED_REWRITE set (`rewrite_path named`), the words that go last in
# the --under words of a run: the run makes its rewrite under a name, as on
# a file system without files that have none (FUSE, NFS, FAT), whatever the
# file system the case works on. The helper (tests/no_tmpfile.c) refuses
# the open of a file without a name as such a file system refuses it, and
# changes nothing else.
NAMED_REWRITE=()

# rewrite_path unnamed|named: sets NAMED_REWRITE for runs on that path.
# Fails the case where no run can be made to take the named one.
rewrite_path() {
  NAMED_REWRITE=()
  [ "$1" = named ] || return 0
  local helper=${PICKLINE_NO_TMPFILE:-$(dirname "$BIN")/no_tmpfile}
  if [ ! -x "$helper" ]; then
    fail "no helper that makes a run name its rewrite: $helper (PICKLINE_NO_TMPFILE)"
    return 1
  fi
  NAMED_REWRITE=("$helper")
}

SYSCALLS=openat,open,read,pread64,copy_file_range,fstatfs,write,pwrite64,close,dup,fsync,fdatasync,fsetxattr,fgetxattr,rename,renameat,renameat2,unlink,unlinkat,linkat,lseek,fstat,newfstatat,stat,lstat,statx,flock,fcntl,fchmod,fchown,ftruncate

# sweep NAME COUNT EXTRA ARGS...: every call failing with each errno, then
# every call met by each signal: SIGINT, SIGTERM, SIGHUP, SIGKILL and those
# that SWEEP_SIGNALS names; first with the rewrite made without a name,
# then with it made under a name, as where the file system makes no files
# without one, which makes other calls.
sweep() {
  local path
  for path in unnamed named; do
    sweep_path "$path" "$@"
  done
}

# sweep_path unnamed|named NAME COUNT EXTRA ARGS...: sweep, on one path.
sweep_path() {
  local path=$1 name=$2 count=$3 extra=$4
  shift 4
  [ "$path" = unnamed ] || name+=", rewrite under a name"
  local NAMED_REWRITE=()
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
  rewrite_path "$path" || return 0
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
          -e trace="$call" -e inject="$call:error=$error:when=${AT_CALL[$call #$n]}" \
          "${NAMED_REWRITE[@]}" -- "${ARGS[@]}"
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
      for signal in INT TERM HUP KILL ${SWEEP_SIGNALS:-}; do
        row "$call #$n $signal"
        prepare "$count" "$extra"
        run "${PRINT_RUN[@]}" --under "${ZONE_UNDER[@]}" strace -f -qq -o /dev/null \
          -e trace="$call" -e inject="$call:signal=$signal:when=${AT_CALL[$call #$n]}" \
          "${NAMED_REWRITE[@]}" -- "${ARGS[@]}"
        points=$((points + 1))
        if [ "$signal" = KILL ]; then
          check_after_kill
        elif [ "$RC" -ge 128 ] && [[ " INT TERM HUP " != *" $signal "* ]]; then
          # A signal the run has no handler for ends it as SIGKILL does,
          # but only before the replacement: after it, it waits.
          cmp -s L.LST "$SNAP/L.LST" || fail "killed by SIG$signal with the list replaced"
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
        if [[ " INT TERM HUP " == *" $signal "* ]] && grep -q '^temporary ' PICKLINE.LCK 2>/dev/null; then
          fail "after SIG$signal the lock file still records [$(grep '^temporary ' PICKLINE.LCK)]"
        fi
      done
    done
  done
  row
  echo "  $name: $points signal deliveries"
  total_injections=$((total_injections + points))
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
       echo $? >"$0.rc"' "$ROOT/$tag" "$call" "$when" "${NAMED_REWRITE[@]}" -- "$@"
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
    sh -c '"$@" >"$0.out" 2>&1 </dev/null; echo $? >"$0.rc"' "$ROOT/$tag" "${NAMED_REWRITE[@]}" -- "$@"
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

# What two copies of the suite running at once must not do together (make
# and remove the same users, set and restore the same sysctls) each of them
# does under a lock of the machine's, an flock on /tmp/pickline-tests-NAME.lock.
# `machine_lock NAME` waits for it (up to 15 minutes) and `machine_unlock
# NAME` lets it go and removes the file, unless --keep is given (the users'
# lock keeps a record in it). A holder removes the file only while it holds
# it, so a waiter that gets the lock checks that the name still leads to the
# file it locked, and else tries again.
declare -A MACHINE_LOCKS
machine_lock() {
  local descriptor name=/tmp/pickline-tests-$1.lock deadline=$((SECONDS + 900))
  while :; do
    exec {descriptor}>>"$name" || return 1
    if ! flock -w 900 "$descriptor"; then
      exec {descriptor}>&-
      fail "waited 15 minutes for the $1 lock"
      return 1
    fi
    [ "$(stat -L -c %d:%i "/proc/$BASHPID/fd/$descriptor")" != \
      "$(stat -c %d:%i "$name" 2>/dev/null)" ] || break
    exec {descriptor}>&-
    [ $SECONDS -lt $deadline ] || { fail "the $1 lock kept going"; return 1; }
  done
  MACHINE_LOCKS[$1]=$descriptor
}

machine_unlock() {
  local descriptor=${MACHINE_LOCKS[$1]:-}
  [ -n "$descriptor" ] || return 0
  [ "${2:-}" = --keep ] || rm -f "/tmp/pickline-tests-$1.lock"
  exec {descriptor}>&-
  unset "MACHINE_LOCKS[$1]"
}

# The users and the group that the cases which need more than one user
# share. Every copy of the suite that uses them (several run at once, each
# section apart) notes itself in the users' lock file, as its process
# number and start time, and takes itself out again at its end; the last
# one to go removes the users and the group. One that was killed outright
# and left its note is known by its process being gone, and the users it
# left are used and removed as if it had made them.
TEST_USERS=(pickline-a pickline-b pickline-r)
TEST_GROUP=pickshare

# The process number and start time of this suite, as the users' record
# notes it; process_note PID for another.
process_note() {
  local pid=${1:-$$} stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086 # the fields after the name
  set -- $stat
  echo "$pid ${20}"
}

# The notes of the users' record whose suites still run, but for this one's;
# and, as notes too, the other suites that use the users and are running
# now without a note (an older copy of the suite, which kept no record).
# A suite that has let the users go but is still ending (its other steps at
# exit) is noted as "gone PID START" while it runs, and neither it nor a
# process of its counts as one that uses them: two suites ending at once
# would otherwise each see the other and leave the users to nobody.
other_users_notes() {
  local pid started mine parent gone=" "
  mine=$(process_note $$)
  while read -r pid started; do
    if [ "$pid" = gone ]; then
      read -r pid started <<<"$started"
      if [ "$(process_note "$pid" | cut -d ' ' -f 2)" = "$started" ]; then
        gone+="$pid "
        echo "gone $pid $started"
      fi
    elif [ -n "$pid" ] && [ "$pid $started" != "$mine" ] &&
        [ "$(process_note "$pid" | cut -d ' ' -f 2)" = "$started" ]; then
      echo "$pid $started"
    fi
  done <"/tmp/pickline-tests-users.lock"
  for pid in $(pgrep -f -- '^(\S*/)?bash (\S*/)?(faults/(hostile-co-users|shared-lists)|faults)\.sh( |$)'); do
    parent=$pid
    while [ "$parent" -gt 1 ] && [ "$parent" != $$ ] && [[ "$gone" != *" $parent "* ]]; do
      parent=$(cut -d ' ' -f 4 "/proc/$parent/stat" 2>/dev/null) || parent=1
    done
    [ "$parent" = $$ ] || [[ "$gone" == *" $parent "* ]] || process_note "$pid"
  done
}

# make_users USER...: makes the users (and the group) where they are
# missing, notes the suite in the users' record, and puts a copy of the
# tool where they can run it: the checkout may lie in a folder that only
# its owner can enter.
make_users() {
  local user status=0 notes
  machine_lock users || return 1
  notes=$(other_users_notes | sort -u)
  printf '%s\n' ${notes:+"$notes"} "$(process_note $$)" >"/proc/$BASHPID/fd/${MACHINE_LOCKS[users]}"
  at_exit users remove_users
  groupadd -f "$TEST_GROUP" || status=1
  for user in "$@"; do
    [ $status = 0 ] || break
    if ! id "$user" >/dev/null 2>&1; then
      useradd -M -N -g users -G "$TEST_GROUP" -s /bin/sh "$user" || status=1
    elif [[ " $(id -nG "$user") " != *" $TEST_GROUP "* ]]; then
      usermod -a -G "$TEST_GROUP" "$user" || status=1
    fi
  done
  machine_unlock users --keep
  if [ $status = 0 ] && [ "$BIN" != "$ROOT/shared-bin/pickline" ]; then
    mkdir -p "$ROOT/shared-bin"
    cp "$BIN" "$ROOT/shared-bin/pickline" || status=1
    chmod 755 "$ROOT" "$ROOT/shared-bin" "$ROOT/shared-bin/pickline"
    BIN=$ROOT/shared-bin/pickline
  fi
  return $status
}

# The process numbers of the users' processes that this suite started (a
# loop that an interrupted case left running).
own_processes_of_users() {
  local pid parent
  for pid in $(pgrep -u "$(IFS=,; echo "${TEST_USERS[*]}")" 2>/dev/null); do
    parent=$pid
    while [ "$parent" -gt 1 ] && [ "$parent" != $$ ]; do
      parent=$(cut -d ' ' -f 4 "/proc/$parent/stat" 2>/dev/null) || parent=1
    done
    [ "$parent" != $$ ] || echo "$pid"
  done
}

# The suite's end for the users: takes its note out of the record, and the
# last suite to go removes the users, the group and the record. Users that
# another program still runs as are left whole, group and all, for the next
# suite to take over.
remove_users() {
  local notes users user own tries
  own=$(own_processes_of_users)
  # shellcheck disable=SC2086 # process numbers
  [ -z "$own" ] || kill -KILL $own 2>/dev/null
  for ((tries = 0; tries < 50; tries++)); do
    [ -n "$(own_processes_of_users)" ] || break
    sleep 0.1
  done
  machine_lock users || return 1
  notes=$(other_users_notes | sort -u)
  users=$(grep -v '^gone ' <<<"$notes")
  if [ -z "$users" ] && pgrep -u "$(IFS=,; echo "${TEST_USERS[*]}")" >/dev/null 2>&1; then
    echo "the users ${TEST_USERS[*]} are left: a program still runs as one of them"
    users=" "
  fi
  if [ -n "$users" ]; then
    printf '%s\n' "$notes" "gone $(process_note $$)" >"/proc/$BASHPID/fd/${MACHINE_LOCKS[users]}"
    machine_unlock users --keep
    return
  fi
  for user in "${TEST_USERS[@]}"; do
    ! id "$user" >/dev/null 2>&1 || userdel "$user" || echo "cannot remove the user $user"
  done
  ! getent group "$TEST_GROUP" >/dev/null || groupdel "$TEST_GROUP" ||
    echo "cannot remove the group $TEST_GROUP"
  machine_unlock users
}

# as_user USER: the words for run's --under that start the tool as USER, with
# the usual umask 022 and USER's groups.
as_user() {
  # shellcheck disable=SC2016,SC2034 # the inner shell expands "$0" and "$@"; the sections use AS
  AS=(setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups
    sh -c 'umask 022; exec "$0" "$@"')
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
  # shellcheck disable=SC2034 # the caller's
  holder=$!
  local deadline=$((SECONDS + 60))
  until [ -e LOCKED ] || [ $SECONDS -gt $deadline ]; do sleep 0.01; done
}

# The end of a section: the count of its injections and its cases' tally;
# the exit code tells whether every case passed.
end_section() {
  echo "total injections: $total_injections"
  finish
}
