# shellcheck shell=bash
# Shared helpers for the whole-run test suites. Source it with the tool's
# path as the first argument, start each case with `begin_case` and call
# `finish` after the last.
#
# Each case runs in a fresh directory of its own. `run` runs the tool there;
# `list` writes a list, `handed_out` reads back the line a run handed out
# and `expect_minus` checks that a list lost just that line. Inside a loop
# over rows, `row` names the row that a failure belongs to.

set -u

BIN=$(readlink -f "$1")
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/pickline-tests.XXXXXX")

# at_exit NAME COMMAND: COMMAND runs when the suite ends, however it ends
# (a failure, an interrupt, a TERM), the step registered last first;
# `at_exit NAME` alone drops the step, and `exit_step NAME` runs it now.
# What a suite makes outside its folder (users, sysctls, services, loop
# devices) is taken away so. Only a kill -9 skips them; the next run then
# finds what was left (see make_users).
declare -A EXIT_STEPS
EXIT_ORDER=()
at_exit() {
  if [ $# -lt 2 ]; then
    unset "EXIT_STEPS[$1]"
    return
  fi
  [ -n "${EXIT_STEPS[$1]+set}" ] || EXIT_ORDER+=("$1")
  EXIT_STEPS[$1]=$2
}
exit_step() {
  local step=${EXIT_STEPS[$1]-}
  unset "EXIT_STEPS[$1]"
  [ -z "$step" ] || eval "$step"
}
run_exit_steps() {
  local i
  for ((i = ${#EXIT_ORDER[@]} - 1; i >= 0; i--)); do exit_step "${EXIT_ORDER[i]}"; done
}
trap run_exit_steps EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# The folder goes last, once the loops that a case left running in the
# background (a suite interrupted in the middle of one) have been ended.
remove_root() {
  local left
  left=$(jobs -p)
  # shellcheck disable=SC2086 # process numbers
  [ -z "$left" ] || { kill $left 2>/dev/null; wait $left 2>/dev/null; }
  cd / && rm -rf "$ROOT"
}
at_exit root remove_root
passed=0
failed=0
skipped=0
case_name=""
case_failed=0
case_number=0
ROW=""

begin_case() {
  end_case
  case_name=$1
  case_failed=0
  ROW=""
  case_number=$((case_number + 1))
  CASE_DIR="$ROOT/case$case_number"
  mkdir -p "$CASE_DIR"
  cd "$CASE_DIR" || exit 1
}

end_case() {
  [ -n "$case_name" ] || return 0
  if [ "$case_failed" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $case_name"
  fi
  case_name=""
}

# Skips the rest of a case; call it before the case has checked anything.
skip_case() {
  echo "SKIPPED: $case_name: $1"
  skipped=$((skipped + 1))
  case_name=""
}

fail() {
  echo "  $case_name: ${ROW:+[$ROW] }$*"
  case_failed=1
}

# Writes its arguments to a file as CR LF lines: crlf FILE LINE...
crlf() {
  local file=$1
  shift
  : >"$file"
  local line
  for line in "$@"; do printf '%s\r\n' "$line" >>"$file"; done
}

# The given lines as CR LF text on standard output.
lines() {
  local line
  for line in "$@"; do printf '%s\r\n' "$line"; done
}

# The line end of the system the tool under test was built for, which ends
# what it prints and its result files: CR LF for a Windows build (run under
# an emulator), LF otherwise. eol_shown gives it as cat -v shows it, less
# the LF.
eol() { if [ -n "$EMULATOR" ]; then printf '\r\n'; else printf '\n'; fi; }
eol_shown() { [ -z "$EMULATOR" ] || printf '^M'; }

# The given lines, each ended as the system under test ends its lines.
system_lines() {
  local line end
  end=$(eol; echo .)
  end=${end%.}
  for line in "$@"; do printf '%s%s' "$line" "$end"; done
}

# A sanitizer build reads its options from the environment, which `run`
# otherwise clears.
SANITIZER_ENVIRONMENT=()
for variable in ASAN_OPTIONS UBSAN_OPTIONS; do
  [ -z "${!variable:-}" ] || SANITIZER_ENVIRONMENT+=("$variable=${!variable}")
done

# The clock stands right on a hundredth, where the draw takes no extra
# microstep; libfaketime gives that reading to the nanosecond. A suite whose
# cases do not depend on the draw sets CLOCK=now.
CLOCK=13:45:30.50
# Preloaded as the faketime wrapper preloads it (the loader puts the
# system's library folder for $LIB, such as lib/x86_64-linux-gnu), but
# without the wrapper: it names a semaphore after its own process number,
# and one left by a killed wrapper under a number given out again made the
# next one fail (faketime: sem_open: File exists).
# shellcheck disable=SC2016 # $LIB is the dynamic loader's to expand
FAKE_CLOCK_LIBRARY='/usr/$LIB/faketime/libfaketime.so.1'

# PICKLINE_EMULATOR (such as wine) runs a binary built for another system.
# The clock cannot be fixed there, and POSIX mechanisms (links, devices,
# permission bits) do not exist; cases that need them say so and are skipped.
EMULATOR=${PICKLINE_EMULATOR:-}
BASE_ENVIRONMENT=(PATH="$PATH" TZ=UTC)
if [ -n "$EMULATOR" ]; then
  BASE_ENVIRONMENT+=(HOME="$HOME" WINEDEBUG=-all)
  [ -z "${WINEPREFIX:-}" ] || BASE_ENVIRONMENT+=(WINEPREFIX="$WINEPREFIX")
fi

needs_clock() {
  [ -z "$EMULATOR" ] && return 0
  skip_case "the clock cannot be fixed under $EMULATOR"
  return 1
}

needs_posix() {
  [ -z "$EMULATOR" ] && return 0
  skip_case "$1 is a POSIX mechanism"
  return 1
}

# The system's reason for a failure, where the test can know it; under an
# emulator only the tool's own part of a message is checked.
system_reason() {
  [ -z "$EMULATOR" ] && printf '%s' "$1"
}

# run [OPTION...] [--] ARGS...: runs the tool once on ARGS, from the case
# directory, with nothing on standard input. Every run of every suite goes
# through here, so that each gets the same clean environment: PATH, TZ, the
# sanitizer settings, what an emulator needs (see above), and PATHFILE
# and NAMEFILE as $PF and $NF say (P.TXT and N.TXT when unset; "-" leaves a
# variable out). The clock stands at $CLOCK through libfaketime, or runs on
# when CLOCK=now.
# Leaves the exit code in RC, standard output in OUT (CR shown as ^M, see
# eol_shown), standard error in ERR, and in MSG the stream that carries the
# tool's messages (errors, warnings, notices) when it does not print a line
# (/P): standard error in the POSIX build, standard output in the Windows
# build, which writes everything there as its console does. Without
# --stderr, a run fails the case when its standard error holds anything but
# such messages (in the Windows build: anything at all), such as a
# sanitizer's report.
# OPTIONS:
#   --under COMMAND... --  starts the tool through COMMAND (strace, timeout,
#                          a shell that sets a limit, env with a shim)
#   --log FILE             appends both output streams to FILE instead; OUT
#                          and ERR stay empty and standard error is not
#                          checked
#   --background           starts the run and returns at once, leaving its
#                          process in RUN_PID; needs --log
#   --program PROGRAM      runs PROGRAM (found on PATH, such as cmd) in place
#                          of the tool, the way the tool would be run
#   --stderr               standard error is the tool's to write (print
#                          mode); the case checks ERR itself
run() {
  local under=() log="" background="" program=$BIN stderr=""
  while :; do
    case ${1-} in
      --under)
        shift
        while [ "$1" != "--" ]; do
          under+=("$1")
          shift
        done
        shift ;;
      --log) log=$2; shift 2 ;;
      --background) background=1; shift ;;
      --program) program=$2; shift 2 ;;
      --stderr) stderr=1; shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  local environment=("${BASE_ENVIRONMENT[@]}" "${SANITIZER_ENVIRONMENT[@]}")
  local traced=""
  [[ " ${under[*]} " != *" strace "* ]] || traced=1
  # LeakSanitizer stops the process with ptrace at exit, which a process
  # that strace already traces cannot take.
  if [ -n "$traced" ]; then
    local i
    for ((i = 0; i < ${#environment[@]}; i++)); do
      case ${environment[i]} in ASAN_OPTIONS=*) environment[i]+=":detect_leaks=0" ;; esac
    done
  fi
  local pf=${PF-P.TXT} nf=${NF-N.TXT}
  [ "$pf" = "-" ] || environment+=(PATHFILE="$pf")
  [ "$nf" = "-" ] || environment+=(NAMEFILE="$nf")
  local starter=()
  if [ -n "$EMULATOR" ]; then
    starter=("$EMULATOR")
  elif [ "$CLOCK" != now ]; then
    starter=(env LD_PRELOAD="$FAKE_CLOCK_LIBRARY" FAKETIME="2026-12-22 $CLOCK")
  fi
  local command=(env -i "${environment[@]}" "${under[@]}" "${starter[@]}" "$program" "$@")
  OUT=""
  ERR=""
  if [ -n "$background" ]; then
    "${command[@]}" >>"$log" 2>&1 </dev/null &
    # shellcheck disable=SC2034 # for the suites, which wait for the run
    RUN_PID=$!
    return 0
  fi
  # In a command substitution the shell's notice of a killed child goes to
  # the substitution's silenced error stream.
  if [ -n "$log" ]; then
    RC=$({
      "${command[@]}" >>"$log" 2>&1 </dev/null
      echo $?
    } 2>/dev/null)
    return 0
  fi
  local capture=$ROOT/.run$BASHPID
  RC=$({
    "${command[@]}" >"$capture.out" 2>"$capture.err" </dev/null
    echo $?
  } 2>/dev/null)
  OUT=$(cat -v "$capture.out")
  # strace notes on the same stream how it resolved each relative path
  # filter; those lines are strace's, not the tool's.
  if [ -n "$traced" ]; then
    ERR=$(grep -v '^strace: Requested path ".*" resolved into ".*"$' "$capture.err")
  else
    ERR=$(cat "$capture.err")
  fi
  rm -f "$capture.out" "$capture.err"
  if [ -n "$EMULATOR" ]; then
    MSG=$OUT
    [ -n "$stderr" ] || [ -z "$ERR" ] || fail "wrote to standard error: ${ERR:0:500}"
  else
    MSG=$ERR
    [ -n "$stderr" ] || [ -z "$ERR" ] || ! grep -qv "^$MESSAGE_PATTERN" <<<"$ERR" ||
      fail "wrote to standard error what is no message of its own: ${ERR:0:500}"
  fi
}

# What every message line of the tool starts with.
MESSAGE_PATTERN='\(Pickline\( error\| warning\| hint\)\?: \|Environment variable \|Fehler: \)'


# row LABEL: names the row of a table that the following checks try, so
# that a failure inside a loop says which row failed. `row` alone ends the
# table; a new case ends it too.
row() {
  ROW=${1:-}
}

# list FILE COUNT [FIRST]: COUNT distinct lines numbered from FIRST (1 by
# default), each $LIST_LINE with # standing for its number and ended by
# $LIST_END (CR LF by default).
LIST_LINE='C:\D#\F#.MP3'
list() {
  LINE=$LIST_LINE END=${LIST_END-$'\r\n'} awk -v count="$2" -v first="${3:-1}" 'BEGIN {
    parts = split(ENVIRON["LINE"], part, "#")
    end = ENVIRON["END"]
    for (i = first; i < first + count; i++) {
      text = part[1]
      for (p = 2; p <= parts; p++) text = text i part[p]
      printf "%s%s", text, end
    }
  }' >"$1"
}

# handed_out [PATHFILE NAMEFILE [SEPARATOR]]: the line that the last run
# handed out, read back from its result files (P.TXT and N.TXT by default)
# and joined at a backslash, without its line end.
handed_out() {
  printf '%s%s%s' "$(tr -d '\r\n' <"${1:-P.TXT}")" "${3:-\\}" "$(tr -d '\r\n' <"${2:-N.TXT}")"
}

# expect_minus LIST SAVED LINE [NOTE]: LINE (without its line end) was a
# line of SAVED, a CR LF list, and LIST is SAVED without it.
expect_minus() {
  local list=$1 saved=$2 line=$3 note=${4:+$4: }
  grep -qxF -- "$line"$'\r' "$saved" || fail "${note}[$line] was not in the list"
  cmp -s "$list" <(grep -vxF -- "$line"$'\r' "$saved") ||
    fail "${note}the list is not the old one minus [$line]"
}

expect_rc() {
  [ "$RC" = "$1" ] || fail "exit code $RC, expected $1"
}

# Compares standard output (with CR shown as ^M) to the given lines, each
# ended as the system ends its lines.
expect_out() {
  local expected="" shown
  shown=$(eol_shown)
  local line
  for line in "$@"; do expected+="$line$shown"$'\n'; done
  expected=${expected%$'\n'}
  [ "$OUT" = "$expected" ] || fail "output [$OUT], expected [$expected]"
}

# The message stream (MSG) holds the given lines, each ended as the system
# ends its lines; expect_msg_start: one line that starts with the text.
expect_msg() {
  local OUT=$MSG
  expect_out "$@"
}
expect_msg_start() {
  local OUT=$MSG
  expect_out_start "$@"
}

# Standard output is one line that starts with the given text.
expect_out_start() {
  local shown
  shown=$(eol_shown)
  case "$OUT" in
    "$1"*"$shown") [ "$(printf '%s\n' "$OUT" | wc -l)" = 1 ] || fail "output [$OUT] is not one line" ;;
    *) fail "output [$OUT], expected a line starting [$1]" ;;
  esac
  case "$OUT" in *"^M^M" | *"^M"*$'\n'*) fail "output [$OUT] holds a stray CR" ;; esac
  if [ -z "$EMULATOR" ]; then
    case "$OUT" in *"^M") fail "output [$OUT] ends in CR LF" ;; esac
  fi
}

# expect_file FILE LINE...: the file holds exactly these CR LF lines (a
# list the test wrote in CR LF keeps that form).
expect_file() {
  local file=$1
  shift
  expect_bytes "$file" "$(lines "$@" | cat -v)" < <(lines "$@")
}

# expect_result FILE LINE...: a result file, or any file the tool writes
# in the system's own line end, holds exactly these lines.
expect_result() {
  local file=$1
  shift
  expect_bytes "$file" "$(system_lines "$@" | cat -v)" < <(system_lines "$@")
}

# expect_bytes FILE SHOWN: the file holds what standard input holds (SHOWN
# is how a failure shows it).
expect_bytes() {
  if [ ! -e "$1" ]; then
    fail "$1 is missing"
    return
  fi
  if ! cmp -s "$1" -; then
    fail "$1 holds [$(cat -v "$1")], expected [$2]"
  fi
}

# expect_same FILE COPY: the file is byte for byte the saved copy.
expect_same() {
  cmp -s "$1" "$2" || fail "$1 changed"
}

expect_missing() {
  local name
  for name in "$@"; do [ ! -e "$name" ] || fail "$name exists"; done
}

# entries DIR: the names in DIR, dot files too, sorted, one a line; but for
# the folder's lock file, PICKLINE.LCK, which the tool makes once and keeps
# there on purpose (the cases about it look at it by name).
entries() {
  find "$1" -mindepth 1 -maxdepth 1 ! -name PICKLINE.LCK -printf '%P\n' | sort
}

# expect_only NAME...: the case directory holds exactly these names.
expect_only() {
  local present expected
  present=$(entries . | tr '\n' ' ')
  expected=""
  [ $# -eq 0 ] || expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$present" = "$expected" ] || fail "directory holds [$present], expected [$expected]"
}

# walk_concurrently LOOPS LIST SAVED: runs LOOPS loops of the tool at once on
# LIST until each loop's run stops handing out lines, then checks that every
# line of SAVED (the list as it was) was handed out exactly once, that every
# loop ended with 1 and that the list is empty. Loop n keeps what it was
# handed in GOTn and its last exit code in ENDn.
walk_concurrently() {
  local loops=$1 list=$2 saved=$3 loop
  for ((loop = 1; loop <= loops; loop++)); do
    (
      while :; do
        PF=P$loop NF=N$loop CLOCK=now run --log /dev/null "$list"
        [ "$RC" = 0 ] || { echo "$RC" >END$loop; break; }
        printf '%s\r\n' "$(handed_out P$loop N$loop)" >>GOT$loop
      done
    ) &
  done
  wait
  [ "$(cat END* | sort -u)" = 1 ] || fail "a loop ended with $(cat END* | sort -u | tr '\n' ' ')"
  local count
  count=$(cat GOT* | wc -l)
  cmp -s <(cat GOT* | sort) <(sort "$saved") ||
    fail "$count lines handed out for $(wc -l <"$saved"); lines were lost or repeated"
  [ ! -s "$list" ] || fail "the list is not empty"
}

# manual_example PAGE START: the example of the manual page PAGE that
# starts with START, as a reader sees it: the lines between .nf and
# .fi, with the escapes the page uses turned into their characters.
manual_example() {
  awk -v first="$2" '
    /^\.nf$/ { block = ""; collecting = 1; next }
    /^\.fi$/ { if (collecting && index(block, first) == 1) printf "%s", block; collecting = 0; next }
    collecting { block = block $0 "\n" }
  ' "$1" | sed -e 's/\\(rs/\\/g' -e 's/\\(ti/~/g' -e 's/\\(dq/"/g' -e "s/\\\\(aq/'/g" \
    -e 's/\\(ha/^/g' -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# readme_blocks FILE LANGUAGE: the fenced blocks of that language in the
# Markdown file FILE into the array BLOCKS, one block an element.
readme_blocks() {
  local line block="" inside=""
  BLOCKS=()
  while IFS= read -r line; do
    if [ -z "$inside" ]; then
      [ "$line" != "\`\`\`$2" ] || { inside=1; block=""; }
    elif [ "$line" = "\`\`\`" ]; then
      BLOCKS+=("$block")
      inside=""
    else
      block+="$line"$'\n'
    fi
  done <"$1"
}

finish() {
  end_case
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}
