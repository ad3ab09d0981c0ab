#!/usr/bin/env bash
# Whole runs of the Windows build under Wine on what only Windows users
# meet: names outside the ANSI code page, paths of more than 260
# characters, file attributes and quoted names in variables.
# Usage: windows.sh PATH-TO-PICKLINE.EXE   (needs wine)

export PICKLINE_EMULATOR=wine
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"
# Wine reads a Unix command line and environment in the locale's character
# set; UTF-8 carries every name.
BASE_ENVIRONMENT+=(LC_ALL=C.UTF-8)

# The Windows spelling of a Unix path under Wine's Z: drive, however long
# (winepath stops at 260 characters).
windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}

begin_case "names outside the ANSI code page name their own files, not a best fit"
crlf Omega.LST 'C:\DECOY\1.MP3' 'C:\DECOY\2.MP3'
crlf Omega.TXT "a user's file"
crlf Nihon.TXT "another user's file"
cp Omega.LST DECOY.SAVE
cp Omega.TXT TXT.SAVE
# list name|path file|name file
rows=("Ωmega.LST|Ωmega.TXT|日本.TXT" "Ωμέγα.LST|Ωμέγα P.TXT|Ωμέγα N.TXT" "日本.LST|日本 P.TXT|日本 N.TXT")
for names in "${rows[@]}"; do
  IFS='|' read -r list pf nf <<<"$names"
  crlf "$list" 'C:\REAL\A.MP3' 'C:\REAL\B.MP3'
  row "$list"
  PF=$pf NF=$nf run "$list" /T2
  expect_rc 0
  expect_file "$list" 'C:\REAL\A.MP3'
  expect_result "$pf" 'C:\REAL'
  expect_result "$nf" 'B.MP3'
  rm -f "$list" "$pf" "$nf"
done
row
expect_same Omega.LST DECOY.SAVE
expect_same Omega.TXT TXT.SAVE
expect_only Omega.LST Omega.TXT Nihon.TXT DECOY.SAVE TXT.SAVE

begin_case "a list and result files in a folder whose path is over 300 characters"
deep="$CASE_DIR"
for i in 1 2 3 4; do deep+="/$(printf 'folder%d-%.0s' $i {1..16})"; done
mkdir -p "$deep"
numbered=()
for i in 1 2 3; do numbered+=("C:\\D$i\\F$i.MP3"); done
crlf "$deep/L.LST" "${numbered[@]}"
long=$(windows_path "$deep")
[ ${#long} -gt 300 ] || fail "the folder's Windows path has only ${#long} characters"
PF="$long\\P.TXT" NF="$long\\N.TXT" run "$long\\L.LST" /T2
expect_rc 0
expect_file "$deep/L.LST" 'C:\D1\F1.MP3' 'C:\D3\F3.MP3'
expect_result "$deep/P.TXT" 'C:\D2'
expect_result "$deep/N.TXT" 'F2.MP3'
[ "$(entries "$deep" | tr '\n' ' ')" = "L.LST N.TXT P.TXT " ] || fail "the folder holds $(entries "$deep" | tr '\n' ' ')"

begin_case "the rewritten list keeps its hidden and system attributes"
crlf L.LST 'C:\A\1.MP3' 'C:\A\2.MP3' 'C:\A\3.MP3'
for flag in +H +S; do run --program attrib -- "$flag" L.LST; done
run --program attrib -- L.LST
before=${OUT:0:10}
case $before in
  *H*S* | *S*H*) ;;
  *) fail "attrib could not set the attributes: [$before]" ;;
esac
run L.LST /T1
expect_rc 0
expect_file L.LST 'C:\A\2.MP3' 'C:\A\3.MP3'
run --program attrib -- L.LST
after=${OUT:0:10}
[ "$after" = "$before" ] || fail "attributes [$before] became [$after]"

begin_case "a result file with a second name is refused, checked on its handle, before anything is taken"
crlf L.LST 'C:\A\1.MP3' 'C:\A\2.MP3'
cp L.LST L.SAVE
crlf PROFILE "a user's file"
cp PROFILE PROFILE.SAVE
ln PROFILE P.TXT
run L.LST /T1
expect_rc 101
expect_out 'Pickline error: cannot write "P.TXT": it has more than one name (a hard link); name one that has one'
expect_same L.LST L.SAVE
expect_same PROFILE PROFILE.SAVE
expect_missing N.TXT

begin_case "quotes around PATHFILE and NAMEFILE, as batch files set them, are taken off"
mkdir -p "My Dir"
crlf L.LST 'C:\A\1.MP3' 'C:\A\2.MP3'
PF='"My Dir\P.TXT"' NF='"N.TXT"' run L.LST /T1
expect_rc 0
expect_result "My Dir/P.TXT" 'C:\A'
expect_result N.TXT 1.MP3
PF='""' run L.LST
expect_rc 100
expect_out "Environment variable PATHFILE must be set!"

begin_case "Ctrl-C removes the temporary file and leaves the list as it was"
# Wine turns a SIGINT into the console's Ctrl-C event. A long list keeps the
# run busy long enough to be caught with its temporary file open; a run that
# finished first is tried again. The list's name is this case's own, so
# that the interrupt reaches no run of another suite running at the same
# time.
LIST_LINE='C:\MUSIC\ARTIST #\ALBUM\TRACK #.MP3' list CTRLC.LST 1000000
cp CTRLC.LST SAVED
caught=""
for attempt in 1 2 3; do
  row "attempt $attempt"
  rm -f CTRLC.TMP P.TXT N.TXT OUT
  run --background --log OUT CTRLC.LST
  for ((tries = 0; tries < 5000; tries++)); do [ -e CTRLC.TMP ] && break; sleep 0.001; done
  pkill -INT -f "^$BIN CTRLC.LST\$" || true
  wait "$RUN_PID"
  if [ -e P.TXT ]; then
    cp SAVED CTRLC.LST  # it finished before the interrupt: again
    continue
  fi
  caught=1
  expect_missing CTRLC.TMP
  expect_same CTRLC.LST SAVED
  break
done
row
[ -n "$caught" ] || fail "no run was caught before it finished"

# walk_through LIST-FILE SAVED LOOP...: one loop per LOOP, all at once,
# until the list is empty; every line of SAVED must come out exactly once,
# and every loop must end with 1. A LOOP is "windows NAME" (this build, the
# list named NAME), "prefix DIR NAME" (this build in another Wine prefix) or
# "posix NAME" (the Linux build in $PICKLINE_POSIX_BUILD).
walk_through() {
  local list=$1 saved=$2 loop=0 how loops=()
  shift 2
  for how in "$@"; do
    loop=$((loop + 1))
    (
      read -r kind rest <<<"$how"
      runner=()
      case $kind in
        prefix) runner=(--under env "WINEPREFIX=${rest%% *}" --); rest=${rest#* } ;;
        posix) EMULATOR="" CLOCK=now; runner=(--program "$PICKLINE_POSIX_BUILD") ;;
      esac
      export PF=P$loop.TXT NF=N$loop.TXT
      while :; do
        run --log "OUT$loop" --under timeout 120 -- "${runner[@]}" -- "$rest"
        [ "$RC" = 0 ] || { echo "$RC" >"END$loop"; break; }
        printf '%s\r\n' "$(handed_out "$PF" "$NF")" >>"GOT$loop"
      done
    ) &
    loops+=($!)
  done
  # Only the loops: a suite's own daemons (tests/ceph.sh) are children too.
  wait "${loops[@]}"
  local ends
  ends=$(cat END* | sort -u | tr '\n' ' ')
  [ "$ends" = "1 " ] || fail "loops ended with [$ends]: $(grep -h Pickline OUT* | sort -u | head -n 3 | tr '\r\n' '  ')"
  cmp -s <(cat GOT* | sort) <(sort "$saved") ||
    fail "$(cat GOT* | wc -l) lines handed out for $(wc -l <"$saved"), $(cat GOT* | sort | uniq -d | wc -l) of them twice"
  [ ! -s "$list" ] || fail "the list is not empty"
  rm -f GOT* END* OUT* P*.TXT N*.TXT
}

begin_case "one list through its long and its short name: runs take turns"
if [ -z "${PICKLINE_SHORT_NAME:-}" ]; then
  skip_case "no short_name.exe was named (PICKLINE_SHORT_NAME)"
else
  numbered=()
  for ((i = 1; i <= 200; i++)); do numbered+=("C:\\D$i\\F$i.MP3"); done
  crlf "My Long Songs List.LST" "${numbered[@]}"
  cp "My Long Songs List.LST" SAVED
  run --program "$PICKLINE_SHORT_NAME" -- "My Long Songs List.LST"
  short=${OUT%^M}
  if [ -z "$short" ] || [ "$short" = "My Long Songs List.LST" ]; then
    fail "no short name: [$short]"
  fi
  walk_through "My Long Songs List.LST" SAVED "windows My Long Songs List.LST" "windows $short"
  expect_only "My Long Songs List.LST" SAVED
fi

begin_case "one list through two drives (C: and Z:): runs take turns"
drive_c="$WINEPREFIX/drive_c"
if [ ! -d "$drive_c" ]; then
  skip_case "no drive_c in the Wine prefix"
else
  folder=$(mktemp -d "$drive_c/pickline-case.XXXXXX")
  numbered=()
  for ((i = 1; i <= 150; i++)); do numbered+=("C:\\D$i\\F$i.MP3"); done
  crlf "$folder/L.LST" "${numbered[@]}"
  cp "$folder/L.LST" SAVED
  walk_through "$folder/L.LST" SAVED "windows C:\\${folder##*/}\\L.LST" \
    "windows $(windows_path "$folder")\\L.LST"
  if entries "$folder" | grep -qvx L.LST; then
    fail "the folder holds $(entries "$folder" | tr '\n' ' ')"
  fi
  rm -rf "$folder"
fi

begin_case "one list from two Wine prefixes and the Linux build at once: runs take turns"
# Each prefix has a wineserver of its own, so that no named object is
# shared, as between two PCs; the Linux build walks the same folder.
if [ -z "${PICKLINE_POSIX_BUILD:-}" ]; then
  if [ "${CI:-}" = true ]; then
    fail "no Linux build was named (PICKLINE_POSIX_BUILD)"
  else
    skip_case "no Linux build was named (PICKLINE_POSIX_BUILD)"
  fi
else
  second="$ROOT/second-prefix"
  mkdir -p "$second"
  run --log BOOT --under env "WINEPREFIX=$second" -- --program wineboot -i
  run --log BOOT --under env "WINEPREFIX=$second" -- --program wineserver -w
  numbered=()
  for ((i = 1; i <= 150; i++)); do numbered+=("C:\\D$i\\F$i.MP3"); done
  crlf L.LST "${numbered[@]}"
  cp L.LST SAVED
  walk_through L.LST SAVED "windows L.LST" "prefix $second L.LST" "posix L.LST"
  run --log BOOT --under env "WINEPREFIX=$second" -- --program wineserver -k
  rm -rf "$second" BOOT
  expect_only L.LST SAVED
fi

begin_case "one list on GlusterFS from this build and the Linux build through two mounts: runs take turns"
# A one-brick volume on this machine, mounted twice as two machines mount
# it; this build walks through the first mount beside Linux loops through
# both.
# shellcheck source=tests/gluster.sh
. "$(dirname "$0")/gluster.sh"
if [ -z "${PICKLINE_POSIX_BUILD:-}" ] || ! gluster_available; then
  reason=${GLUSTER_ERROR:-no Linux build was named (PICKLINE_POSIX_BUILD)}
  if [ "${CI:-}" = true ]; then fail "$reason"; else skip_case "$reason"; fi
else
  at_exit gluster gluster_stop
  mkdir -p "$ROOT/gluster"
  if ! gluster_start "$ROOT/gluster"; then
    fail "$GLUSTER_ERROR"
  else
    m1=${GLUSTER_MOUNTS[0]} m2=${GLUSTER_MOUNTS[1]}
    numbered=()
    for ((i = 1; i <= 200; i++)); do numbered+=("C:\\D$i\\F$i.MP3"); done
    crlf "$m1/G.LST" "${numbered[@]}"
    cp "$m1/G.LST" SAVED
    walk_through "$m1/G.LST" SAVED "windows $(windows_path "$m1")\\G.LST" \
      "posix $m1/G.LST" "posix $m2/G.LST" "posix $m2/G.LST"
    gluster_stop || fail "$GLUSTER_ERROR"
  fi
  at_exit gluster
fi

begin_case "one list on CephFS from this build and the Linux build through two mounts: runs take turns"
# A one-host cluster whose file system is mounted twice under two client
# names, as two machines mount it; this build walks through the first mount
# beside Linux loops through both.
# shellcheck source=tests/ceph.sh
. "$(dirname "$0")/ceph.sh"
if [ -z "${PICKLINE_POSIX_BUILD:-}" ] || ! ceph_available; then
  reason=${CEPH_ERROR:-no Linux build was named (PICKLINE_POSIX_BUILD)}
  if [ "${CI:-}" = true ]; then fail "$reason"; else skip_case "$reason"; fi
else
  at_exit ceph ceph_stop
  mkdir -p "$ROOT/ceph"
  if ! ceph_start "$ROOT/ceph"; then
    fail "$CEPH_ERROR"
  else
    m1=${CEPH_MOUNTS[0]} m2=${CEPH_MOUNTS[1]}
    numbered=()
    for ((i = 1; i <= 200; i++)); do numbered+=("C:\\D$i\\F$i.MP3"); done
    crlf "$m1/G.LST" "${numbered[@]}"
    cp "$m1/G.LST" SAVED
    walk_through "$m1/G.LST" SAVED "windows $(windows_path "$m1")\\G.LST" \
      "posix $m1/G.LST" "posix $m2/G.LST" "posix $m2/G.LST"
    ceph_stop || fail "$CEPH_ERROR"
  fi
  at_exit ceph
fi

finish
