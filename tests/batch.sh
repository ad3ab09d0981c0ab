#!/usr/bin/env bash
# Runs the Windows build from real batch files under cmd: a walk over a
# list to its end through the IF ERRORLEVEL branches, reading the result
# files back with SET /P.
# Usage: batch.sh PATH-TO-PICKLINE.EXE   (needs wine)

PICKLINE_EMULATOR=wine
. "$(dirname "$0")/harness.sh"
TESTS=$(cd "$(dirname "$0")" && pwd)

batch() {
  env -i "${BASE_ENVIRONMENT[@]}" wine cmd /c "$@" >"$CASE_DIR/.out" 2>&1 </dev/null
  RC=$?
}

begin_case "a batch file walks a list to its end"
cp "$BIN" pickline.exe
cp "$TESTS/walk.bat" walk.bat
: >SONGS.LST
for ((i = 1; i <= 40; i++)); do printf 'C:\\MP3\\ALBUM %d\\SONG %d.MP3\r\n' $i $i >>SONGS.LST; done
printf 'NO BACKSLASH.MP3\r\n' >>SONGS.LST
cp SONGS.LST SONGS.SAVE
batch walk.bat SONGS.LST WALK.OUT
expect_rc 0
[ "$RC" = 0 ] || fail "the batch file printed [$(tr -d '\r' <"$CASE_DIR/.out" | tail -n 3 | tr '\n' '|')]"
tr -d '\r' <WALK.OUT >walk.txt
[ "$(tail -n 1 walk.txt)" = "list is empty" ] || fail "the walk ended with [$(tail -n 1 walk.txt)]"
[ "$(grep -c '^invalid line$' walk.txt)" = 1 ] || fail "the invalid line was not reported once"
grep -F 'C:\MP3' walk.txt | sort >got.txt
tr -d '\r' <SONGS.SAVE | grep -F 'C:\MP3' | sort >want.txt
cmp -s got.txt want.txt || fail "handed out [$(tr '\n' '|' <got.txt)]"
[ ! -s SONGS.LST ] || fail "the list is not empty"
expect_missing SONGS.TMP

begin_case "a batch file stops at 100 when the variables are missing"
cp "$BIN" pickline.exe
printf '@ECHO OFF\r\nSET PATHFILE=\r\npickline.exe SONGS.LST\r\nIF ERRORLEVEL 101 GOTO BAD\r\nIF ERRORLEVEL 100 GOTO STOP\r\n:BAD\r\nEXIT /B 1\r\n:STOP\r\nEXIT /B 0\r\n' >stop.bat
printf 'C:\\A\\B.MP3\r\n' >SONGS.LST
batch stop.bat
expect_rc 0
grep -q 'Environment variable PATHFILE must be set!' .out || fail "output [$(cat .out)]"

begin_case "four concurrent loops empty one list, each line handed out once"
for ((i = 1; i <= 80; i++)); do printf 'C:\\MP3\\ALBUM %d\\SONG %d.MP3\r\n' $i $i; done >SONGS.LST
cp SONGS.LST SONGS.SAVE
walk_concurrently 4 SONGS.LST SONGS.SAVE
expect_missing SONGS.TMP

finish
