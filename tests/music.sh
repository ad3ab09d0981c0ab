#!/usr/bin/env bash
# The documented batch files walk a music folder as a user's looks: 200
# songs whose names hold spaces, & ^ ( ) ! , ; = ' %, %PATH%, 100%,
# accented Latin, Greek, CJK or a leading dash, in folders such as
# "My Music (2024) & Co" and "50% Off!", with TEMP holding a space. The
# README's walk.bat and the manual page's PLAY.BAT run as the documents
# print them, with a player that logs the wide name it is handed, over the
# lists a user makes: with Wine's own DIR and cmd /u, as PowerShell 5.1
# writes them, and in UTF-8. Every song must be played exactly once under a
# name that opens it, or named by the batch as skipped; each row prints its
# figures.
# Usage: music.sh PICKLINE.EXE README.md PAGE.1 PLAYER.EXE   (needs wine)

PICKLINE_EMULATOR=wine
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"
README=$(readlink -f "$2")
PAGE=$(readlink -f "$3")
PLAYER=$(readlink -f "$4")
# Wine reads a Unix name in the locale's character set; UTF-8 carries every
# name.
BASE_ENVIRONMENT+=(LC_ALL=C.UTF-8)

# The Windows spelling of a Unix path, under Wine's Z: drive.
windows_path() {
  local path=${1//\//\\}
  printf 'Z:%s' "$path"
}

# make_music FOLDER: the 200 songs, in FOLDER and three folders within it.
make_music() {
  local i name sub
  local patterns=('Song %d.mp3' 'Rock & Roll %d.mp3' 'caret ^ hat %d.mp3' '(Live) %d.mp3'
    'Wow! %d.mp3' 'a, b; c = d %d.mp3' "it's %d.mp3" '100%% %d.mp3' '%%PATH%% %d.mp3'
    'x %%1 y %d.mp3' 'café %d.mp3' 'Straße niño ä %d.mp3' 'Ω %d.mp3' 'Ωμέγα %d.mp3'
    '日本 %d.mp3' '-dash %d.mp3' '!bang! %d.mp3' "all & ^ ( ) ! , ; = ' %% %d.mp3"
    ';semi %d.mp3' '%%~dp0 %d.mp3')
  local subs=("" "50% Off!/" "Ελληνικά/" "plain/")
  mkdir -p "$1/50% Off!" "$1/Ελληνικά" "$1/plain"
  for ((i = 0; i < 200; i++)); do
    sub=${subs[i / 20 % 4]}
    # shellcheck disable=SC2059 # the patterns are formats
    name=$(printf -- "${patterns[i % 20]}" "$i")
    : >"$1/$sub$name"
  done
}

# The batch files as the documents print them.
readme_blocks "$README" bat
WALK_BAT=${BLOCKS[0]:-}
PLAY_BAT=$(manual_example "$PAGE" "@ECHO OFF")

begin_case "the documented batch files play every song once, or name it as skipped"
[ -n "$WALK_BAT" ] || fail "the README shows no batch file"
[ -n "$PLAY_BAT" ] || fail "the manual page shows no batch file"
MUSIC="My Music (2024) & Co"
make_music "$MUSIC"
mkdir "my work" "my work/my temp"
cd "my work" || exit 1
cp "$BIN" pickline.exe
cp "$PLAYER" player.exe
printf '%s' "$WALK_BAT" | sed 's/$/\r/' >walk.bat
printf '%s\n' "$PLAY_BAT" | sed 's/$/\r/' >PLAY.BAT
# PLAY.BAT names its result files after TEMP, which Wine sets for every
# program; a CALL would lose its exit code under Wine, a cmd /c keeps it.
printf '@ECHO OFF\r\nSET "TEMP=%%CD%%\\my temp"\r\ncmd /c PLAY.BAT %%1 %%2 >%%3\r\nEXIT /B %%ERRORLEVEL%%\r\n' >with-temp.bat
# The lists, made in the music folder by the README's own commands.
DIR_COMMAND=$(grep -o 'DIR /S /B \*.MP3 > SONGS.LST' "$README" | head -n 1)
UTF16_COMMAND=$(grep -o 'cmd /u /c dir /s /b \*.mp3 > SONGS.LST' "$README" | head -n 1)
if [ -z "$DIR_COMMAND" ] || [ -z "$UTF16_COMMAND" ]; then fail "the README does not say how to make the lists"; fi
printf '@ECHO OFF\r\nCD /D "%%~1"\r\n%s\r\nMOVE SONGS.LST "%%~2" >NUL\r\n%s\r\nMOVE SONGS.LST "%%~3" >NUL\r\n' \
  "$DIR_COMMAND" "$UTF16_COMMAND" >lists.bat
run --log lists.out --program cmd /c lists.bat "$(windows_path "$CASE_DIR/$MUSIC")" \
  "$(windows_path "$PWD/dir.lst")" "$(windows_path "$PWD/cmd-u.lst")"
[ "$RC" = 0 ] || fail "the lists were not made: $(cat lists.out)"
[ "$(head -c 4 cmd-u.lst | od -An -tx1 | tr -d ' ')" = 5a003a00 ] || fail "cmd /u wrote no UTF-16: $(head -c 8 cmd-u.lst | od -An -c)"
find "$CASE_DIR/$MUSIC" -type f | sort | while IFS= read -r song; do windows_path "$song"; echo; done >songs.txt
# As Windows PowerShell 5.1's > writes it: UTF-16 LE with a byte-order mark.
{
  printf '\357\273\277'
  sed 's/$/\r/' songs.txt
} | iconv -f UTF-8 -t UTF-16LE >powershell.lst
# The songs with names in ASCII, in UTF-8 with a byte-order mark.
LC_ALL=C grep -a '^[ -~]*$' songs.txt >utf-8.want
{
  printf '\357\273\277'
  sed 's/$/\r/' utf-8.want
} >utf-8.lst
[ "$(wc -l <songs.txt)" = 200 ] || fail "$(wc -l <songs.txt) songs were made"
# What DIR kept: the lines that name a song as DIR wrote them, in the ANSI
# code page (cmd writes to a file in it when it has no console).
tr -d '\r' <dir.lst | iconv -c -f CP1252 -t UTF-8 | grep -Fx -f songs.txt >dir.kept
tr -d '\r' <dir.lst | iconv -c -f CP1252 -t UTF-8 | grep -Fvx -f songs.txt >dir.changed

# list|the songs it lists|those it must play (files of Windows names)|the
# lines it must name as skipped
rows=("dir.lst|songs.txt|dir.kept|dir.changed" "cmd-u.lst|songs.txt|songs.txt|"
  "powershell.lst|songs.txt|songs.txt|" "utf-8.lst|utf-8.want|utf-8.want|")
for table_row in "${rows[@]}"; do
  IFS='|' read -r list listed want changed <<<"$table_row"
  for batch in walk.bat PLAY.BAT; do
    row "$list, $batch"
    cp "$list" "my songs.lst"
    rm -f played.log said.txt record.txt
    if [ $batch = walk.bat ]; then
      run --log batch.out --under env PLAYER_LOG="$(windows_path "$PWD/played.log")" -- \
        --program cmd /c walk.bat "my songs.lst" record.txt player.exe
      cp record.txt said.txt 2>/dev/null
    else
      run --log batch.out --under env PLAYER_LOG="$(windows_path "$PWD/played.log")" -- \
        --program cmd /c with-temp.bat "my songs.lst" player.exe said.txt
    fi
    touch played.log said.txt
    # The player's log: what it heard, a tab, the file that opened.
    cut -f 2 played.log | sort >opened
    right=$(sort -u opened | grep -Fxc -f "$want")
    wrong=$(grep -Fvxc -f "$want" opened)
    twice=$(uniq -d opened | wc -l)
    skipped=$(tr -d '\r' <said.txt | iconv -c -f CP1252 -t UTF-8 | grep -ic '^skipped, no such file: ')
    never=$(($(wc -l <"$listed") - right))
    echo "  $list, $batch: played right $right, wrong name $wrong, never played $never (named as skipped $skipped), twice $twice"
    [ "$wrong" = 0 ] || fail "played $wrong names that open no file: $(grep -P '\t-$' played.log | head -n 3 | tr '\n' '|')"
    [ "$twice" = 0 ] || fail "played $twice songs twice"
    awk -F '\t' '$2 != "-" && $1 != $2' played.log >renamed
    [ ! -s renamed ] || fail "handed the player another name of $(wc -l <renamed) songs: $(head -n 3 renamed | tr '\n' '|')"
    sort -u opened | cmp -s - <(sort "$want") ||
      fail "played $right of $(wc -l <"$want") songs: missing $(sort -u opened | comm -13 - <(sort "$want") | head -n 3 | tr '\n' '|')"
    # Every line the batch could not play, and no other, is named.
    if [ -n "$changed" ]; then
      tr -d '\r' <said.txt | iconv -c -f CP1252 -t UTF-8 | sed -n 's/^[Ss]kipped, no such file: //p' | sort >named
      sort "$changed" | cmp -s - named ||
        fail "named as skipped [$(head -n 3 named | tr '\n' '|')], changed by DIR [$(head -n 3 "$changed" | tr '\n' '|')]"
      expect_rc 2
      grep -qix "entries skipped: $(wc -l <"$changed")"$'\r' said.txt || fail "the batch did not count the skipped entries"
    else
      expect_rc 0
      [ "$skipped" = 0 ] || fail "named $skipped songs as skipped"
    fi
    [ -z "$(tr -d '\r\n\0\357\273\277\376\377' <"my songs.lst")" ] || fail "the list is not empty"
    [ ! -s batch.out ] || fail "the batch printed [$(head -n 3 batch.out | tr '\r\n' ' |')]"
  done
done
row
cd ..

finish
