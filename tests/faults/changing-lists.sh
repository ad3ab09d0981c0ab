#!/usr/bin/env bash
# Fault injection: another program writes the list while runs take lines
# from it.
# Usage: bash tests/faults/changing-lists.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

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

  begin_case "a UTF-16 line appended in two writes around a run is kept whole, in the list's form"
  if ! command -v strace >/dev/null; then
    skip_case "strace is not installed"
    return
  fi
  # As above, in UTF-16: the rest written at the exchange of the names
  # joins the line the rewrite ended, in units (its end cut off, or the LF
  # of its CR LF taken for the end written); written after the copy, it
  # makes the run start over.
  local code mark kept
  for entry in "LE, the rest at the exchange|UTF-16LE|part|renameat2|1" \
      "BE with a mark, the LF of its CR LF at the exchange|UTF-16BE|cr|renameat2|1" \
      "LE, the rest after the copy|UTF-16LE|part|openat|1"; do
    IFS='|' read -r ROW code kind call when <<<"$entry"
    row "$ROW"
    prepare 2
    mark=""
    [ "$code" = UTF-16BE ] && mark='\xfe\xff'
    if [ "$kind" = cr ]; then
      first='C:\\A\\FOUR.MP3\r' rest='\n'
    else
      first='C:\\A\\FO' rest='UR.MP3\r\n'
    fi
    { printf '%b' "$mark"; printf '%b' "C:\\\\A\\\\ONE.MP3\r\nC:\\\\A\\\\TWO.MP3\r\n$first" | iconv -f UTF-8 -t "$code"; } >L.LST
    exec {appender}>>L.LST
    FILTERS=(-P P.TXT -P "$CASE_DIR/P.TXT")
    [ "$call" = openat ] || FILTERS=(-P "$CASE_DIR")
    if hold mid "$call" "$when" "${FILTERS[@]}" -- L.LST /T1; then
      printf '%b' "$rest" | iconv -f UTF-8 -t "$code" >&"$appender"
      release mid
      expect_rc 0
      [ ! -s "$ROOT/mid.out" ] || fail "the run said [$(cat -v "$ROOT/mid.out")]"
      expect_result N.TXT "ONE.MP3"
      kept=$({ printf '%b' "$mark"; printf '%b' 'C:\\A\\TWO.MP3\r\nC:\\A\\FOUR.MP3\r\n' | iconv -f UTF-8 -t "$code"; } | xxd -p)
      [ "$(xxd -p L.LST)" = "$kept" ] || fail "L.LST holds [$(xxd L.LST)]"
    fi
    exec {appender}>&-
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
  [[ $MSG == *'cannot replace "L.LST": the list keeps changing'* ]] || fail "said [$MSG]"
  local turns
  turns=$(grep -c 'openat(' "$ROOT/turns")
  [ "$turns" = 21 ] || fail "$turns turns, expected 21"
  expect_missing L.TMP
}

changing_lists
end_section
