#!/usr/bin/env bash
# Fault injection: lists that share a temporary name, and a temporary file
# another run holds.
# Usage: bash tests/faults/shared-names.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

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

  begin_case "what stands under the temporary name and is not the run's is left alone, made without a name or under one"
  # Rows: what stands under L.TMP|the path file|the exit with the rewrite
  # made without a name|made under a name. Made under a name, the rewrite
  # must not become a result file: a result file standing under a
  # temporary name, or a result name that comes to name the rewrite once it
  # is made (a link to L.TMP that led nowhere), stops the run before the
  # list is touched. Without a name, the rewrite takes its name after the
  # result files are written, and takes the next name then.
  local rows=(
    "the user's notes|P.TXT|0|0"
    "a second name of the list|P.TXT|0|0"
    "a second name of the path file|P.TXT|0|101"
    "nothing, the path file a link to it|LINK|0|101"
  )
  local path entry what pf rc_unnamed rc_named expected NAMED_REWRITE=()
  for path in unnamed named; do
    rewrite_path "$path" || continue
    for entry in "${rows[@]}"; do
      IFS='|' read -r what pf rc_unnamed rc_named <<<"$entry"
      row "$path rewrite, $what"
      rm -rf "${CASE_DIR:?}"/*
      prepare 5
      case $what in
        "the user's notes") printf 'my notes\r\n' >L.TMP ;;
        "a second name of the list") ln L.LST L.TMP ;;
        "a second name of the path file") ln P.TXT L.TMP ;;
        nothing*) rm P.TXT && ln -s L.TMP LINK ;;
      esac
      [ ! -e L.TMP ] || cp L.TMP SAVED.TMP
      PF=$pf run --under "${NAMED_REWRITE[@]}" -- L.LST /T2
      expected=$rc_unnamed
      [ "$path" = unnamed ] || expected=$rc_named
      [ "$RC" = "$expected" ] || { fail "exit $RC, expected $expected: $MSG"; continue; }
      if [ "$RC" = 0 ]; then
        expect_minus L.LST "$SNAP/L.LST" "$(handed_out "$pf" N.TXT)"
      else
        [[ $MSG == *"cannot write \"$pf\": it is the list or its temporary file"* ]] ||
          fail "message [$MSG]"
        expect_same L.LST "$SNAP/L.LST"
      fi
      case $what in
        "the user's notes" | "a second name of the list")
          expect_same L.TMP SAVED.TMP ;;
      esac
      ! entries . | grep -q '^L\.TM[1-9]$' || fail "left [$(entries . | tr '\n' ' ')]"
    done
  done
  NAMED_REWRITE=()
  row
}

shared_names
end_section
