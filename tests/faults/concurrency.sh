#!/usr/bin/env bash
# Fault injection: concurrent loops on one list, and two runs held at chosen
# points.
# Usage: bash tests/faults/concurrency.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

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

concurrency
end_section
