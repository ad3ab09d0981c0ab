#!/usr/bin/env bash
# Fault injection: a walk with every write cut short by the preloaded shim.
# Usage: bash tests/faults/short-writes.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# A list of two read blocks, walked with every write to a regular file cut
# to a few bytes by the preloaded shim ($PICKLINE_SHORT_WRITES).
short_writes() {
  begin_case "writes cut to 7 bytes: a walk of a list of two blocks, its rewrite made without a name and under one"
  if [ -z "${PICKLINE_SHORT_WRITES:-}" ]; then
    skip_case "no short-write shim was named (PICKLINE_SHORT_WRITES)"
    return
  fi
  local shim=(env LD_PRELOAD="$PICKLINE_SHORT_WRITES" PICKLINE_WRITE_CAP=7) pick path
  local NAMED_REWRITE=()
  # On each path the rewrite takes: made without a name, and under a name,
  # as where the file system makes no files without one.
  for path in unnamed named; do
    row "$path rewrite"
    rewrite_path "$path" || continue
    # The shim must really cut the writes, or the walk proves nothing.
    prepare 50
    run --under strace -f -qq -y -o "$ROOT/writes" -e trace=write "${shim[@]}" "${NAMED_REWRITE[@]}" -- L.LST
    [ "$(grep -cE '^[0-9]+ +write\([0-9]+<[^>]*/(L\.TMP|#[0-9]+)>' "$ROOT/writes")" -ge \
      $(($(stat -c %s L.LST) / 7)) ] || fail "the shim did not cut the writes to 7 bytes"
    prepare 6500
    for ((pick = 1; pick <= 15; pick++)); do
      row "$path rewrite, pick $pick"
      cp L.LST P.TXT N.TXT "$SNAP/"
      run --under "${shim[@]}" "${NAMED_REWRITE[@]}" -- L.LST
      [ "$RC" = 0 ] || fail "exit $RC"
      check_promise
    done
  done
  row
}

short_writes
end_section
