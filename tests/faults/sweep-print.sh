#!/usr/bin/env bash
# Fault injection: print mode with the info display: every call fails with
# each error, then meets each signal (`sweep`), those that no handler takes
# too; signals that would end a run, at random moments of runs; a folder
# that cannot be flushed at all.
# Usage: bash tests/faults/sweep-print.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

SWEEP_SIGNALS="QUIT USR1 ALRM" sweep "print mode, info display" 3 "" L.LST /T2 /P /I

# Each signal whose default action ends a program, sent at a random moment
# of a run in print mode: a run it ends has left the list as it was, and a
# run that ends with 0 has printed the line it took out.
begin_case "signals that would end a run, at random moments of runs in print mode: no line lost"
signalled=0
for signal in QUIT USR1 USR2 ALRM PIPE VTALRM PROF XCPU IO PWR STKFLT RTMIN RTMIN+1 RTMAX; do
  row "SIG$signal"
  prepare 40
  for ((n = 0; n < 25; n++)); do
    cp L.LST "$SNAP/L.LST"
    rm -f "$ROOT/storm"
    # env puts back the default action that a shell gives its background
    # jobs for SIGQUIT.
    run --background --log "$ROOT/storm" --under env --default-signal -- L.LST /P
    sleep "$(printf 0.%04d $((RANDOM % 30 + 1)))"
    kill -s "$signal" "$RUN_PID" 2>/dev/null
    { wait "$RUN_PID"; } 2>/dev/null
    RC=$?
    if [ "$RC" = 0 ]; then
      expect_minus L.LST "$SNAP/L.LST" "$(head -n 1 "$ROOT/storm")" "run $n, exit 0"
    else
      [ "$RC" -lt 128 ] || signalled=$((signalled + 1))
      cmp -s L.LST "$SNAP/L.LST" || fail "run $n: exit $RC and the list changed"
    fi
  done
done
row
echo "  signals at random moments: 350 runs in print mode, $signalled ended by the signal"

# EIO at the flush of the folder after the replacement and at every flush
# after it: the old list cannot be put back either, so the run says which
# line may come back after a restart, prints nothing and ends with 101.
begin_case "a folder that cannot be flushed at all: the line that may come back is named, and nothing printed"
for mode in /P ""; do
  row "mode ${mode:-with result files}"
  PRINT_MODE=$mode PRINT_RUN=()
  [ -z "$mode" ] || PRINT_RUN=(--stderr)
  prepare 3
  ARGS=(L.LST /T2 ${mode:+"$mode"})
  own_files
  trace_calls "${FILTERS[@]}" -- "${ARGS[@]}"
  prepare 3
  run --stderr --under strace -f -qq -o /dev/null -e trace=fsync \
    -e inject="fsync:error=EIO:when=${AT_CALL[fsync #${CALLS[fsync]}]}+" -- "${ARGS[@]}"
  expect_rc 101
  line=$(sed -n 2p "$SNAP/L.LST" | tr -d '\r')
  said="Pickline error: cannot flush the folder of \"L.LST\": Input/output error; the line \"$line\" is out of the list, but may come back after a restart"
  [ -z "$OUT" ] || fail "printed [$OUT]"
  [ "$ERR" = "$said" ] || fail "said [$ERR]"
  expect_minus L.LST "$SNAP/L.LST" "$line"
  [ -z "$(stray_files)" ] || fail "left [$(stray_files)]"
done
row
end_section
