#!/usr/bin/env bash
# Runs the Windows build from real batch files under cmd: walks over a
# list to its end through the IF ERRORLEVEL branches, reading the result
# files back with FOR /F.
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

# The Windows spelling of the current folder, under Wine's Z: drive.
here() {
  printf 'Z:%s' "${PWD//\//\\}"
}

begin_case "walk.bat walks a list to its end, names the entries that name no file, and keeps its record"
cp "$BIN" pickline.exe
cp "$TESTS/walk.bat" walk.bat
for ((i = 1; i <= 40; i++)); do
  mkdir -p "MP3/ALBUM $i"
  : >"MP3/ALBUM $i/SONG $i.MP3"
done
: >"MP3/ALBUM 1/xy 1.MP3"
LIST_LINE="$(here)\\MP3\\ALBUM #\\SONG #.MP3" list SONGS.LST 40
tr -d '\r' <SONGS.LST | sort >want.txt
# A song that is gone, and a name with a ? (what DIR writes for a character
# its code page lacks), which IF EXIST would match to xy 1.MP3.
missing=("$(here)\\MP3\\GONE\\SONG.MP3" "$(here)\\MP3\\ALBUM 1\\?? 1.MP3")
lines "${missing[@]}" 'NO BACKSLASH.MP3' >>SONGS.LST
printf 'an earlier walk\r\n' >WALK.OUT
batch walk.bat SONGS.LST WALK.OUT
expect_rc 2
[ "$(tr -d '\r' <.out)" = "Fehler: Kein Backslash gefunden!" ] ||
  fail "the batch file printed [$(tr -d '\r' <.out | tail -n 3 | tr '\n' '|')]"
tr -d '\r' <WALK.OUT >walk.txt
[ "$(head -n 1 walk.txt)" = "an earlier walk" ] || fail "the record lost what it held: [$(head -n 1 walk.txt)]"
[ "$(tail -n 2 walk.txt | tr '\n' '|')" = "list is empty|entries skipped: 2|" ] ||
  fail "the walk ended with [$(tail -n 2 walk.txt | tr '\n' '|')]"
[ "$(grep -c '^invalid line$' walk.txt)" = 1 ] || fail "the invalid line was not reported once"
sed -n 's/^skipped, no such file: //p' walk.txt | sort >skipped.txt
printf '%s\n' "${missing[@]}" | sort | cmp -s - skipped.txt || fail "named as skipped [$(tr '\n' '|' <skipped.txt)]"
grep -F '\MP3\ALBUM' walk.txt | grep -v '^skipped' | sort >got.txt
cmp -s got.txt want.txt || fail "handed out [$(tr '\n' '|' <got.txt)]"
[ ! -s SONGS.LST ] || fail "the list is not empty"
expect_missing SONGS.TMP

begin_case "walk.bat and the manual page's example hand out names with spaces, % ! & ^ ( ) , ; whole, from a folder with a space"
# cmd expands a % and runs a name's & as a command, and eats its ^ and
# (under delayed expansion) its !, in a variable's value; a FOR variable's
# value it leaves alone. The folder, the list's name and TEMP hold spaces.
mkdir "my folder"
cd "my folder" || exit 1
cp "$BIN" pickline.exe
cp "$TESTS/walk.bat" walk.bat
manual_example "$TESTS/../doc/pickline.1" "@ECHO OFF" | sed 's/$/\r/' >PLAY.BAT
[ -s PLAY.BAT ] || fail "the manual page has no batch example"
# PLAY.BAT names its result files after TEMP, which Wine sets for every
# program; a CALL would lose its exit code under Wine, a cmd /c keeps it.
printf '@ECHO OFF\r\nSET "TEMP=%%CD%%\\my temp"\r\ncmd /c PLAY.BAT %%1 >"%%~2"\r\nEXIT /B %%ERRORLEVEL%%\r\n' >with-temp.bat
mkdir "my temp"
names=(
  'Music\Rock & Roll\Song.mp3'
  'Music\caret^hat\Song ^2.mp3'
  'Music\(Live)\Track (1).mp3'
  'Music\Wow!\Hey! Ho!.mp3'
  'Music\a,b;c\x, y; z.mp3'
  'Music\Mix & (Match) ^ !bang! , ;\final & last.mp3'
  'Music\50% Off!\100% %PATH% %1.mp3'
  'My Music\Artist Name\;Song Title.mp3'
)
songs=()
for name in "${names[@]}"; do
  mkdir -p "$(dirname "${name//\\//}")"
  : >"${name//\\//}"
  songs+=("$(here)\\$name")
done
gone="$(here)\\Music\\Rock & Roll\\gone & (away) ^ !.mp3"
printf '%s\n' "${songs[@]}" | sort >want.txt
for walker in walk.bat with-temp.bat; do
  row "$walker"
  lines "${songs[@]}" "$gone" >"my songs.lst"
  rm -f "handed out.txt"
  batch "$walker" "my songs.lst" "handed out.txt"
  expect_rc 2
  [ ! -s .out ] || fail "the batch file printed [$(tr -d '\r' <.out | tr '\n' '|')]"
  tr -d '\r' <"handed out.txt" >said.txt
  grep -ixF "skipped, no such file: $gone" said.txt >/dev/null || fail "did not name [$gone] as skipped"
  grep -ixF "entries skipped: 1" said.txt >/dev/null || fail "did not count the skipped entry"
  grep -vi '^skipped, \|^list is empty$\|^entries skipped: ' said.txt | sort >got.txt
  cmp -s got.txt want.txt || fail "handed out [$(tr '\n' '|' <got.txt)]"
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
for entry in 'walk.bat "" WALK.OUT|101' 'walk.bat|101' 'direct.bat ""|101'; do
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
