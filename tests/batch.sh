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

begin_case "walk.bat and the manual page's example hand out names with spaces, & ^ ( ) ! , ; whole, from a folder with a space"
# cmd runs a name's & as a command and eats its ^ unless every expansion
# is quoted; the folder, the list's name and TEMP hold spaces. No name holds
# a %: Wine's cmd expands a % in a variable's value, as Windows' does not,
# so no batch file can hand such a name out whole under Wine.
mkdir "my folder"
cd "my folder" || exit 1
cp "$BIN" pickline.exe
cp "$TESTS/walk.bat" walk.bat
manual_example "$TESTS/../doc/pickline.1" "@ECHO OFF" | sed 's/$/\r/' >PLAY.BAT
[ -s PLAY.BAT ] || fail "the manual page has no batch example"
# PLAY.BAT names its result files after TEMP, which this one sets.
printf '@ECHO OFF\r\nSET "TEMP=%%CD%%\\my temp"\r\nCALL PLAY.BAT %%1 >"%%~2"\r\n' >with-temp.bat
mkdir "my temp"
names=(
  'C:\Music\Rock & Roll\Song.mp3'
  'C:\Music\caret^hat\Song ^2.mp3'
  'C:\Music\(Live)\Track (1).mp3'
  'C:\Music\Wow!\Hey! Ho!.mp3'
  'C:\Music\a,b;c\x, y; z.mp3'
  'C:\Music\Mix & (Match) ^ !bang! , ;\final & last.mp3'
  'C:\My Music\Artist Name\Song Title.mp3'
  '\\server\share\A & B\(1) ^ !.mp3'
)
crlf "my songs.lst" "${names[@]}"
sort "my songs.lst" >want.txt
# walk.bat notes the end of the list in its output, PLAY.BAT does not.
for walker in walk.bat with-temp.bat; do
  row "$walker"
  crlf "my songs.lst" "${names[@]}"
  rm -f "handed out.txt"
  batch "$walker" "my songs.lst" "handed out.txt"
  # PLAY.BAT ends with pickline's 1, the list being empty.
  if [ "$walker" = walk.bat ]; then expect_rc 0; else expect_rc 1; fi
  [ ! -s .out ] || fail "the batch file printed [$(tr -d '\r' <.out | tr '\n' '|')]"
  if [ "$walker" = walk.bat ]; then
    [ "$(tail -n 1 "handed out.txt")" = $'list is empty\r' ] ||
      fail "the walk ended with [$(tail -n 1 "handed out.txt" | tr -d '\r')]"
    sed '$d' "handed out.txt" | sort >got.txt
  else
    sort "handed out.txt" >got.txt
  fi
  cmp -s got.txt want.txt || fail "handed out [$(tr -d '\r' <got.txt | tr '\n' '|')]"
  [ ! -s "my songs.lst" ] || fail "the list is not empty"
done
row
[ -f "my temp/PICK_NAME.TXT" ] || fail "the manual page's example did not write its result files under TEMP"
cd ..

begin_case "DIR /S /B *.MP3 > SONGS.LST lists real songs with awkward names, and walk.bat walks them"
# The README's command for the list, in a folder with a space; the entries
# handed out must name the very files.
mkdir -p "my music/Rock & Roll" "my music/caret^hat" "my music/(Live) !" "my music/a,b;c"
touch "my music/Rock & Roll/Song.mp3" "my music/caret^hat/x ^ y.MP3" \
  "my music/(Live) !/Track (1).mp3" "my music/a,b;c/x, y; z.mp3" "my music/not a song.txt"
cp "$BIN" "my music/pickline.exe"
cp "$TESTS/walk.bat" "my music/walk.bat"
cd "my music" || exit 1
printf '@ECHO OFF\r\nDIR /S /B *.MP3 > SONGS.LST\r\n' >list.bat
batch list.bat
expect_rc 0
cp SONGS.LST SONGS.SAVE
[ "$(wc -l <SONGS.LST)" = 4 ] || fail "SONGS.LST holds [$(tr -d '\r' <SONGS.LST | tr '\n' '|')]"
batch walk.bat SONGS.LST PLAYED.TXT
expect_rc 0
sed '$d' PLAYED.TXT | sort >got.txt
sort SONGS.SAVE | cmp -s - got.txt || fail "handed out [$(tr -d '\r' <got.txt | tr '\n' '|')]"
while IFS= read -r song; do
  row "$song"
  [ -f "$(winepath -u "$song" 2>/dev/null)" ] || fail "names no file"
done < <(tr -d '\r' <got.txt)
row
cd ..

begin_case "a missing or empty list name stops the batch file's loop with 101"
# pickline.exe without a word would show its usage screen and end with 0,
# and the loop would replay its last entry for ever; an empty word is no
# list (101), and walk.bat passes even a missing argument as one. Rows: the
# batch file's arguments ("" for an empty one) and its exit code.
cp "$BIN" pickline.exe
cp "$TESTS/walk.bat" walk.bat
printf '@ECHO OFF\r\npickline.exe %%1\r\nEXIT /B %%ERRORLEVEL%%\r\n' >direct.bat
for entry in 'walk.bat "" WALK.OUT|3' 'walk.bat|3' 'direct.bat ""|101'; do
  row "$entry"
  read -r -a words <<<"${entry%|*}"
  for ((i = 0; i < ${#words[@]}; i++)); do [ "${words[i]}" != '""' ] || words[i]=""; done
  rm -f WALK.OUT .out
  # A loop that replays its last entry runs into the timeout.
  PF=P.TXT NF=N.TXT run --log .out --under timeout 60 -- --program cmd /c "${words[@]}"
  expect_rc "${entry#*|}"
  grep -q 'Pickline error: no list was named' .out || fail "printed [$(tr -d '\r' <.out | tr '\n' '|')]"
  [ "${words[2]:-}" != WALK.OUT ] || expect_result WALK.OUT "file failure"
done
row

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
