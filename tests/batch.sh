#!/usr/bin/env bash
# Runs the Windows build from real batch files under cmd: a walk over a
# list to its end through the IF ERRORLEVEL branches, reading the result
# files back with SET /P.
# Usage: batch.sh PATH-TO-PICKLINE.EXE   (needs wine)

PICKLINE_EMULATOR=wine
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"
TESTS=$(cd "$(dirname "$0")" && pwd)
LIST_LINE='C:\MP3\ALBUM #\SONG #.MP3'

# batch FILE ARGS...: runs a batch file under cmd, the way the tool is run,
# with what it printed in .out. The batch files set PATHFILE and NAMEFILE
# themselves.
batch() {
  rm -f .out
  PF=- NF=- run --log .out --program cmd /c "$@"
}

begin_case "a batch file walks a list to its end"
cp "$BIN" pickline.exe
cp "$TESTS/walk.bat" walk.bat
list SONGS.LST 40
printf 'NO BACKSLASH.MP3\r\n' >>SONGS.LST
cp SONGS.LST SONGS.SAVE
batch walk.bat SONGS.LST WALK.OUT
expect_rc 0
[ "$RC" = 0 ] || fail "the batch file printed [$(tr -d '\r' <.out | tail -n 3 | tr '\n' '|')]"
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
list SONGS.LST 80
cp SONGS.LST SONGS.SAVE
walk_concurrently 4 SONGS.LST SONGS.SAVE
expect_missing SONGS.TMP

finish
