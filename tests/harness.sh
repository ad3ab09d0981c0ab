# Shared helpers for the whole-run test suites. Source it, call `begin`
# before the cases and `finish` after them.
#
# Each case runs in a fresh directory of its own. `pick` runs the tool there
# with a clean environment, the clock fixed at $CLOCK (default 13:45:30.50,
# right on a hundredth, where the draw takes no extra microsecond steps;
# faketime gives that reading to the nanosecond), and PATHFILE and
# NAMEFILE set to P.TXT and N.TXT unless $PF / $NF say otherwise ("-" leaves
# a variable unset). It leaves the output in $OUT, the exit code in $RC.

set -u

BIN=$(readlink -f "$1")
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/pickline-tests.XXXXXX")
trap 'rm -rf "$ROOT"' EXIT
passed=0
failed=0
skipped=0
case_name=""
case_failed=0
case_number=0

begin_case() {
  end_case
  case_name=$1
  case_failed=0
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
  echo "  $case_name: $*"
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

# A sanitizer build reads its options from the environment, which `pick`
# otherwise clears.
SANITIZER_ENVIRONMENT=()
for variable in ASAN_OPTIONS UBSAN_OPTIONS; do
  [ -z "${!variable:-}" ] || SANITIZER_ENVIRONMENT+=("$variable=${!variable}")
done

CLOCK_DEFAULT="13:45:30.50"

# PICKLINE_EMULATOR (such as wine) runs a binary built for another system.
# The clock cannot be fixed there, and POSIX mechanisms (links, devices,
# permission bits) do not exist; cases that need them say so and are skipped.
EMULATOR=${PICKLINE_EMULATOR:-}
BASE_ENVIRONMENT=(PATH="$PATH" TZ=UTC "${SANITIZER_ENVIRONMENT[@]}")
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

# Fills RUN_ENVIRONMENT: the base environment plus PATHFILE and NAMEFILE as
# $PF and $NF ask.
set_run_environment() {
  RUN_ENVIRONMENT=("${BASE_ENVIRONMENT[@]}")
  local pf=${PF-P.TXT} nf=${NF-N.TXT}
  [ "$pf" = "-" ] || RUN_ENVIRONMENT+=(PATHFILE="$pf")
  [ "$nf" = "-" ] || RUN_ENVIRONMENT+=(NAMEFILE="$nf")
}

pick() {
  set_run_environment
  local runner=(faketime -f "2026-12-22 ${CLOCK:-$CLOCK_DEFAULT}")
  [ -z "$EMULATOR" ] || runner=("$EMULATOR")
  env -i "${RUN_ENVIRONMENT[@]}" "${runner[@]}" \
    "$BIN" "$@" >"$CASE_DIR/.out" 2>"$CASE_DIR/.err" </dev/null
  RC=$?
  OUT=$(cat -v "$CASE_DIR/.out")
  if [ -s "$CASE_DIR/.err" ]; then
    fail "wrote to standard error: $(cat "$CASE_DIR/.err")"
  fi
  rm -f "$CASE_DIR/.out" "$CASE_DIR/.err"
}

# pick without faketime, on the real clock. What the run printed is kept in
# NOW_OUT for a failure message.
pick_now() {
  set_run_environment
  env -i "${RUN_ENVIRONMENT[@]}" $EMULATOR "$BIN" "$@" >"$CASE_DIR/.now" 2>&1 </dev/null
  RC=$?
  NOW_OUT=$(tr -d '\r' <"$CASE_DIR/.now" | tr '\n' '|')
  rm -f "$CASE_DIR/.now"
}

expect_rc() {
  [ "$RC" = "$1" ] || fail "exit code $RC, expected $1"
}

# Compares standard output (with CR shown as ^M) to the given lines.
expect_out() {
  local expected=""
  local line
  for line in "$@"; do expected+="$line^M"$'\n'; done
  expected=${expected%$'\n'}
  [ "$OUT" = "$expected" ] || fail "output [$OUT], expected [$expected]"
}

# Standard output is one line that starts with the given text.
expect_out_start() {
  case "$OUT" in
    "$1"*"^M") [ "$(printf '%s\n' "$OUT" | wc -l)" = 1 ] || fail "output [$OUT] is not one line" ;;
    *) fail "output [$OUT], expected a line starting [$1]" ;;
  esac
}

# expect_file FILE LINE...: the file holds exactly these CR LF lines.
expect_file() {
  local file=$1
  shift
  if [ ! -e "$file" ]; then
    fail "$file is missing"
    return
  fi
  if ! cmp -s "$file" <(lines "$@"); then
    fail "$file holds [$(cat -v "$file")], expected [$(lines "$@" | cat -v)]"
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

# expect_only NAME...: the case directory holds exactly these names.
expect_only() {
  local present expected
  present=$(ls -A | sort | tr '\n' ' ')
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
        env -i "${BASE_ENVIRONMENT[@]}" PATHFILE=P$loop NAMEFILE=N$loop \
          $EMULATOR "$BIN" "$list" >/dev/null 2>&1 </dev/null
        rc=$?
        [ $rc = 0 ] || { echo $rc >END$loop; break; }
        printf '%s\\%s\r\n' "$(tr -d '\r\n' <P$loop)" "$(tr -d '\r\n' <N$loop)" >>GOT$loop
      done
    ) &
  done
  wait
  [ "$(cat END* | sort -u)" = 1 ] || fail "a loop ended with $(cat END* | sort -u | tr '\n' ' ')"
  local handed_out
  handed_out=$(cat GOT* | wc -l)
  cmp -s <(cat GOT* | sort) <(sort "$saved") ||
    fail "$handed_out lines handed out for $(wc -l <"$saved"); lines were lost or repeated"
  [ ! -s "$list" ] || fail "the list is not empty"
}

finish() {
  end_case
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}
