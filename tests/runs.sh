#!/usr/bin/env bash
# Whole runs of the built pickline binary on real files: usage screen,
# environment checks, draws, forced lines, line formats, invalid lines,
# temporary names, result files and file failures.
# Usage: runs.sh PATH-TO-PICKLINE

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"

USAGE_ROWS=(
  "Syntax:  PICKLINE <DirFile> [/T#] [/I]"
  ""
  "This tool rewrites two files which names are given by the environment"
  "variables PATHFILE and NAMEFILE."
  "<DirFile> contains a list of files that can be generated with the DOS"
  "command \"DIR /S /B *.MP3\"."
  "Pickline deletes a randomly chosen line from <DirFile> and evaluates"
  "the filename on that line. Its path will be saved to <Pathfile> and"
  "the actual filename will be saved to <NameFile>."
  ""
  "Optional parameters: /T# = Force line number #"
  "                      /I = Display some additional info"
  ""
  "Return values:         0 = ok"
  "                       1 = <DirFile> was empty"
  "                       2 = Invalid lines in <DirFile>"
  "                     100 = Environment variable not set"
)

# expect_env_msg NAME [OTHER-SPELLINGS]: the message of the missing
# variable NAME, which in the POSIX build a hint follows: that the variables
# must be exported, or, where the environment holds one of OTHER-SPELLINGS
# for NAME, that the name is written in capitals; either way, that /P needs
# neither.
expect_env_msg() {
  local hint="" other
  if [ -z "$EMULATOR" ]; then
    hint='Pickline hint: export PATHFILE and NAMEFILE, the names of the two result files (a variable that is not exported stays in the shell), or use /P to print the chosen line instead'
    for other in ${2-}; do
      [ "${other^^}" != "$1" ] ||
        hint="Pickline hint: the environment holds \"$other\", but the name is $1, in capitals; or use /P to print the chosen line instead"
    done
  fi
  if [ -n "$hint" ]; then
    expect_msg "Environment variable $1 must be set!" "$hint"
  else
    expect_msg "Environment variable $1 must be set!"
  fi
}

# The usage screen: for no parameter at all, and a lone /?, -h or --help,
# whether or not the variables are set.
for arguments in "none" "/?" "-h" "--help"; do
  for variables in unset set; do
    begin_case "usage screen ($arguments), variables $variables"
    pf=- nf=-
    [ $variables = unset ] || pf=P.TXT nf=N.TXT
    case $arguments in
      none) PF=$pf NF=$nf run ;;
      *) PF=$pf NF=$nf run "$arguments" ;;
    esac
    expect_rc 0
    shown=$(eol_shown)
    [ "$(printf '%s\n' "$OUT" | wc -l)" = 22 ] || fail "usage screen is not 22 lines: [$OUT]"
    [ "$(printf '%s\n' "$OUT" | grep -c '\^M$')" = "$([ -n "$shown" ] && echo 22 || echo 0)" ] ||
      fail "the usage lines do not end as the system's lines do"
    [[ "$(printf '%s\n' "$OUT" | head -n 1)" == *PICKLINE* ]] || fail "banner does not name the tool"
    expected=""
    for line in "${USAGE_ROWS[@]}"; do expected+="$line$shown"$'\n'; done
    [ "$(printf '%s\n' "$OUT" | sed -n 2,18p)" = "${expected%$'\n'}" ] || fail "rows 2 to 18 differ"
    case $(printf '%s\n' "$OUT" | sed -n 19p) in
      "                     101 = "?*"$shown") ;;
      *) fail "row 19 is [$(printf '%s\n' "$OUT" | sed -n 19p)]" ;;
    esac
    [ "$(printf '%s\n' "$OUT" | sed -n 20p)" = "$shown" ] || fail "row 20 is not empty"
    case $(printf '%s\n' "$OUT" | sed -n 21p) in
      "Print mode:           /P = "?*"$shown") ;;
      *) fail "row 21 is [$(printf '%s\n' "$OUT" | sed -n 21p)]" ;;
    esac
    # The last row says where the manual is: the manual page, or beside the
    # Windows program, its README.
    case $(printf '%s\n' "$OUT" | sed -n 22p) in
      "Manual:               man pickline; README.md"*"$shown") [ -z "$EMULATOR" ] || fail "row 22 names man" ;;
      "Manual:               README.txt "*"$shown") [ -n "$EMULATOR" ] || fail "row 22 names README.txt" ;;
      *) fail "row 22 is [$(printf '%s\n' "$OUT" | sed -n 22p)]" ;;
    esac
    [ -n "$EMULATOR" ] || expect_msg
    expect_only
  done
done

begin_case "empty words name no list: 101, not the usage screen, whether or not the variables are set"
# A loop's "$LIST" that came out empty must stop the loop, not show the
# usage screen with 0 and replay the last line for ever. Rows: the words,
# split at |, and what the run prints (a list it cannot open: the start).
list L.LST 3
cp L.LST L.SAVE
rows=(
  '|Pickline error: no list was named'
  '||Pickline error: no list was named'
  '|/T2|Pickline error: no list was named, only options'
  '|--help|Pickline error: cannot open "--help": '
  '--version||Pickline error: cannot open "--version": '
)
for entry in "${rows[@]}"; do
  printed=${entry##*|}
  # In the POSIX build a word that starts with "-" and names no file is a
  # mistyped option, whether or not the variables are set.
  if [ -z "$EMULATOR" ] && [[ $printed == *'cannot open "--'* ]]; then
    word=${printed#*\"} word=${word%%\"*}
    printed="Pickline error: \"$word\" is no file, and options start with \"/\": $word is understood only alone (a list named so is reached as ./$word)"
  fi
  IFS='|' read -r -a words <<<"${entry%|*}|"
  for variables in unset set; do
    row "[${entry%|*}], variables $variables"
    pf=- nf=-
    [ $variables = unset ] || pf=P.TXT nf=N.TXT
    PF=$pf NF=$nf run "${words[@]}"
    case $variables:$printed in
      # A word beside --help or --version names the list, which needs the
      # variables.
      unset:*': ') expect_rc 100; expect_env_msg PATHFILE ;;
      *': ') expect_rc 101; expect_msg_start "$printed" ;;
      *) expect_rc 101; expect_msg "$printed" ;;
    esac
    expect_same L.LST L.SAVE
    expect_only L.LST L.SAVE
  done
done
row
# Beside a list's name an empty word is nothing.
run "" L.LST "" /T2
expect_rc 0
expect_result N.TXT F2.MP3
expect_file L.LST 'C:\D1\F1.MP3' 'C:\D3\F3.MP3'

begin_case "--version alone names the tool and its version, without the variables"
PF=- NF=- run --version
expect_rc 0
[[ "$OUT" =~ ^pickline\ [0-9]+\.[0-9]+\.[0-9]+$(eol_shown | sed 's/\^/\\^/')$ ]] || fail "output [$OUT]"
expect_only

begin_case "the switches alone only: a list named --help is reached as ./--help"
list ./--help 3
cp ./--help SAVED
run ./--help /T2
expect_rc 0
expect_result N.TXT F2.MP3
# With another word, --help and /? are no switches: --help names the list.
run --help /T1
expect_rc 0
expect_result N.TXT F1.MP3
expect_file ./--help 'C:\D3\F3.MP3'
PF=- NF=- run /? L.LST
expect_rc 100

begin_case "environment: PATHFILE is checked first, before the list is opened"
for setting in "- -" "- N.TXT" "'' N.TXT"; do
  row "PATHFILE NAMEFILE: $setting"
  eval "set -- $setting"
  PF=$1 NF=$2 run MISSING.LST
  expect_rc 100
  expect_env_msg PATHFILE
done
row
PF=P.TXT NF=- run MISSING.LST
expect_rc 100
expect_env_msg NAMEFILE
NF="" run MISSING.LST
expect_rc 100
expect_env_msg NAMEFILE
expect_only

begin_case "environment names match exactly on POSIX: other spellings are not the variables"
# Rows: the names the variables are given under, and the one then missing.
needs_posix "matching environment names exactly" && {
list L.LST 3
cp L.LST L.SAVE
for names in "pathfile namefile PATHFILE" "PathFile NameFile PATHFILE" \
    "PATHFILE nameFILE NAMEFILE"; do
  row "$names"
  read -r path_name name_name missing <<<"$names"
  PF=- NF=- run --under env "$path_name=P.TXT" "$name_name=N.TXT" -- L.LST /T1
  [ "$RC" = 100 ] || fail "exit $RC"
  expect_env_msg "$missing" "$path_name $name_name"
done
row
expect_same L.LST L.SAVE
expect_only L.LST L.SAVE
}

begin_case "POSIX: messages go to standard error; standard output carries only what was asked for"
# So 2>/dev/null hides the messages and msg=$(pickline ...) captures none.
# Rows: the variables, the words, what standard output holds and what
# standard error holds (patterns, a backslash doubled; | separates the
# four, ; the lines).
needs_posix "a POSIX tool's streams" && {
crlf BLANK.LST ''
crlf BARE.LST 'C:\D1\F1.MP3' 'F2.MP3'
rows=(
  'unset|L.LST /T1||Environment variable PATHFILE must be set!;Pickline hint: export *'
  'set|MISSING.LST||Pickline error: cannot open "MISSING.LST": *'
  'set|BLANK.LST||Pickline warning: Blank line in "BLANK.LST"!'
  'set|BARE.LST /T2||Fehler: Kein Backslash gefunden!'
  'set|E.LST||'
  'set|L.LST /T1||'
  'set|L.LST /T1 /I|Zufallszahl: 1;Pfad:        C:\\D1;Datei:       F1.MP3|'
  'unset|L.LST /T1 /P|C:\\D1\\F1.MP3|'
  'unset|--version|pickline [0-9]*|'
  'unset|/?|PICKLINE*Manual:*|'
  'unset|-p L.LST||Pickline error: "-p" is no file, *'
  'unset|/T1||Pickline error: no list was named, only options'
)
for entry in "${rows[@]}"; do
  IFS='|' read -r variables words out err <<<"$entry"
  row "$variables: $words"
  list L.LST 3
  : >E.LST
  pf=- nf=-
  [ "$variables" = unset ] || pf=P.TXT nf=N.TXT
  # shellcheck disable=SC2086 # the words are words
  PF=$pf NF=$nf run --stderr $words
  # shellcheck disable=SC2053 # patterns
  [[ $OUT == ${out//;/$'\n'} ]] || fail "standard output held [$OUT], expected [$out]"
  # shellcheck disable=SC2053 # patterns
  [[ $ERR == ${err//;/$'\n'} ]] || fail "standard error held [$ERR], expected [$err]"
  rm -f P.TXT N.TXT
done
row
}

begin_case "POSIX: a word that starts with - and names nothing is a mistyped option: 101, before anything is touched"
# Rows: the word and what the message advises.
needs_posix "options that start with -" && {
list L.LST 3
cp L.LST L.SAVE
# shellcheck disable=SC2016 # $1F is a hexadecimal number
rows=(
  '-p|did you mean /P?'
  '-P|did you mean /P?'
  '--print|did you mean /P?'
  '-i|did you mean /I?'
  '--Info|did you mean /I?'
  '-t5|did you mean /T5?'
  '-T|did you mean /T#?'
  '-t$1F|did you mean /T$1F?'
  '-tail|they are /T#, /I and /P'
  '-x|they are /T#, /I and /P'
  '-h|-h is understood only alone'
  '--help|--help is understood only alone'
  '--version|--version is understood only alone'
)
for entry in "${rows[@]}"; do
  word=${entry%%|*} advice=${entry#*|}
  said="Pickline error: \"$word\" is no file, and options start with \"/\": $advice (a list named so is reached as ./$word)"
  for words in "$word L.LST" "L.LST $word" "/P L.LST $word"; do
    for variables in unset set; do
      row "[$words], variables $variables"
      pf=- nf=-
      [ $variables = unset ] || pf=P.TXT nf=N.TXT
      # shellcheck disable=SC2086 # the words are words
      PF=$pf NF=$nf run --stderr $words
      expect_rc 101
      [ -z "$OUT" ] || fail "standard output held [$OUT]"
      [ "$ERR" = "$said" ] || fail "standard error held [$ERR], expected [$said]"
      expect_same L.LST L.SAVE
      expect_missing PICKLINE.LCK
      expect_only L.LST L.SAVE
    done
  done
done
row
# A name that stands is a list's name, as ever: a list, a link that leads
# nowhere (which cannot be opened), and a lone "-".
list ./-p 3
run -p /T1
expect_rc 0
expect_result N.TXT F1.MP3
run ./-p /T1
expect_rc 0
expect_result N.TXT F2.MP3
ln -s nowhere ./-i
run -i
expect_rc 101
expect_msg_start 'Pickline error: cannot open "-i": '
run -
expect_rc 101
expect_msg_start 'Pickline error: cannot open "-": '
}

begin_case "the road of one run"
needs_clock && {
crlf MP3.LST 'C:\MP3\A.MP3' 'C:\MP3\ROCK\B.MP3' 'C:\MP3\C.MP3'
run MP3.LST /I
expect_rc 0
expect_out "Zufallszahl: 2" 'Pfad:        C:\MP3\ROCK' "Datei:       B.MP3"
expect_file MP3.LST 'C:\MP3\A.MP3' 'C:\MP3\C.MP3'
expect_result P.TXT 'C:\MP3\ROCK'
expect_result N.TXT 'B.MP3'
expect_only MP3.LST P.TXT N.TXT
}

begin_case "clock-seeded draws at 13:45:30.50"
needs_clock && for pair in 10:6 7:7 100:26 3:2 1:1; do
  row "$pair"
  list L.LST "${pair%:*}"
  run L.LST
  expect_rc 0
  expect_out
  expect_msg
  expect_result N.TXT "F${pair#*:}.MP3"
  [ "$(grep -c . L.LST)" = $((${pair%:*} - 1)) ] || fail "list of ${pair%:*} did not lose one line"
done

begin_case "clock readings between hundredths draw known lines"
# The microseconds past the hundredth advance the generator before it draws.
needs_clock && for pair in 500000:126 501234:437 504321:141 509876:346; do
  row "13:45:30.${pair%:*}"
  list L.LST 1000
  CLOCK=13:45:30.${pair%:*} run L.LST
  expect_rc 0
  expect_result N.TXT "F${pair#*:}.MP3"
done

begin_case "the same clock reading draws the same line; another one may not"
needs_clock && {
list A.LST 1000
list B.LST 1000
run A.LST
first=$(cat N.TXT)
run B.LST
[ "$(cat N.TXT)" = "$first" ] || fail "equal clocks drew different lines"
CLOCK=09:10:11.125 run A.LST
[ "$(cat N.TXT)" != "$first" ] || fail "a later clock drew the same line"
}

begin_case "without TZ, a draw reads the local time from the system's zone file"
# The same clock draws the same line whether TZ names the zone or the zone
# is the system's own: /etc/localtime, here mounted over in a mount
# namespace of the run's own.
zone_files=/usr/share/zoneinfo
if needs_clock; then
  if [ ! -d "$zone_files" ] || ! unshare -m true 2>/dev/null; then
    skip_case "needs $zone_files (tzdata) and a mount namespace (root)"
  else
    for zone in Asia/Kolkata America/St_Johns Pacific/Chatham Europe/Berlin \
      Etc/GMT+11 America/Sao_Paulo; do
      for clock in 13:45:30.50 01:02:03.04; do
        row "$zone at $clock"
        list A.LST 1000
        list B.LST 1000
        CLOCK=$clock run --under env TZ="$zone_files/$zone" -- A.LST
        expect_rc 0
        named=$(cat N.TXT)
        # shellcheck disable=SC2016 # for the shell that mounts
        CLOCK=$clock run --under unshare -m sh -c \
          'mount --bind "$1" /etc/localtime && shift && exec env -u TZ "$@"' \
          sh "$zone_files/$zone" -- B.LST
        expect_rc 0
        [ "$(cat N.TXT)" = "$named" ] ||
          fail "drew $(cat N.TXT) from the system's zone, $named from TZ"
      done
    done
  fi
fi

begin_case "a drawn line is one of the list's lines, and only it is gone"
for count in 1 2 10 1000; do
  row "$count lines"
  list L.LST $count
  cp L.LST L.SAVE
  CLOCK=now run L.LST
  expect_rc 0
  expect_minus L.LST L.SAVE "$(handed_out)"
done

begin_case "forced line numbers"
forced=(/T99:10 /T10:10 /T3:3 /t4:4 /T\$5:5 /T-3:1 /T\$FFFFFFFF:1 /Tx:1 /T:1 /T12x:1 /T2147483648:1)
[ -n "$EMULATOR" ] || forced+=(/T0:6)
for pair in "${forced[@]}"; do
  row "$pair"
  list L.LST 10
  run L.LST "${pair%:*}"
  expect_rc 0
  expect_result N.TXT "F${pair#*:}.MP3"
done

begin_case "the last of several forced numbers counts, options in any order"
list L.LST 10
run /T2 /I L.LST /T8
expect_rc 0
expect_out "Zufallszahl: 8" 'Pfad:        C:\D8' "Datei:       F8.MP3"

begin_case "an empty list, or one that starts with Ctrl-Z, ends with 1 and touches nothing"
crlf P.TXT "old path"
crlf N.TXT "old name"
cp P.TXT P.SAVE
cp N.TXT N.SAVE
for content in "" $'\x1aC:\\A\\B.MP3\r\n'; do
  row "list [$(printf '%s' "$content" | cat -v)]"
  printf '%s' "$content" >E.LST
  cp E.LST E.SAVE
  run E.LST /I
  expect_rc 1
  expect_out
  expect_msg
  expect_same E.LST E.SAVE
  expect_same P.TXT P.SAVE
  expect_same N.TXT N.SAVE
done
row
expect_only E.LST E.SAVE P.TXT P.SAVE N.TXT N.SAVE

begin_case "a one-line list becomes empty, and the next run ends with 1"
crlf ONE.LST 'C:\X\ONLY.MP3'
CLOCK=00:00:00.005 run ONE.LST
expect_rc 0
expect_result N.TXT ONLY.MP3
{ [ -f ONE.LST ] && [ ! -s ONE.LST ]; } || fail "the list is not an empty file"
run ONE.LST
expect_rc 1

begin_case "blank chosen line: warning naming the first word, line gone, results kept"
crlf L.LST 'C:\A\1.MP3' '' 'C:\A\3.MP3'
crlf P.TXT "old path"
crlf N.TXT "old name"
run /I L.LST /T2
expect_rc 2
expect_msg 'Pickline warning: Blank line in "/I"!'
expect_file L.LST 'C:\A\1.MP3' 'C:\A\3.MP3'
expect_file P.TXT "old path"
expect_file N.TXT "old name"
expect_only L.LST P.TXT N.TXT

begin_case "chosen line without a backslash or slash: German error, line gone, results kept"
crlf L.LST 'C:\A\1.MP3' 'SONG.MP3' 'C:SONG.MP3' '   '
for round in 1 2 3; do
  row "run $round of /T2"
  run L.LST /T2 /I
  expect_rc 2
  expect_msg "Fehler: Kein Backslash gefunden!"
  expect_missing P.TXT N.TXT
done
row
expect_file L.LST 'C:\A\1.MP3'

begin_case "a list of bare file names is refused whole, before anything is touched"
# Rows: how the list was made, its bytes (printf format).
rows=(
  'DIR /B|SONG.MP3\r\nOTHER.MP3\r\n'
  'ls|a.mp3\nb c.mp3\n'
  'one line, no end|SONG.MP3'
  'bare, with a folder behind a Ctrl-Z|A.MP3\r\n\x1aC:\\X\\B.MP3\r\n'
)
for entry in "${rows[@]}"; do
  IFS='|' read -r how bytes <<<"$entry"
  row "$how"
  # shellcheck disable=SC2059 # the rows are printf formats
  printf "$bytes" >L.LST
  cp L.LST L.SAVE
  for options in "" /T1 /T2; do
    # shellcheck disable=SC2086 # the options are words
    run L.LST $options
    expect_rc 101
    # shellcheck disable=SC2016 # "$PWD" is the message's own text
    expect_msg 'Pickline error: cannot use "L.LST": its lines are file names without a folder; make the list with folders, as DIR /S /B *.MP3 > SONGS.LST or find "$PWD" -name '"'*.mp3'"' > songs.lst do'
    expect_same L.LST L.SAVE
    expect_only L.LST L.SAVE
  done
  rm -f L.LST L.SAVE
done
row
# One line with a folder, anywhere, makes a bare line only unusable.
for folder in 'C:\A\1.MP3' '/home/u/1.mp3' 'sub/1.mp3'; do
  row "$folder"
  crlf L.LST 'SONG.MP3' 'OTHER.MP3' "$folder"
  run L.LST /T1
  expect_rc 2
  expect_msg "Fehler: Kein Backslash gefunden!"
  expect_file L.LST 'OTHER.MP3' "$folder"
done
row

begin_case "print mode: the line alone on standard output, the rest on standard error, no result file"
# Rows: the options, the list's lines, the exit code, the line printed, what
# standard error holds.
rows=(
  '/P /T2|C:\A\1.MP3;C:\A\2.MP3;C:\A\3.MP3|0|C:\A\2.MP3|'
  '/T2 /P|/m/1.mp3;/m/2 b.mp3|0|/m/2 b.mp3|'
  '/p /T1|SONG.MP3;OTHER.MP3|0|SONG.MP3|'
  '/P /I /T3|C:\A\1.MP3;C:\A\2.MP3;C:\MP3\ROCK\3.MP3|0|C:\MP3\ROCK\3.MP3|Zufallszahl: 3;Pfad:        C:\MP3\ROCK;Datei:       3.MP3'
  '/P /I /T1|BARE.MP3|0|BARE.MP3|Zufallszahl: 1;Pfad:        ;Datei:       BARE.MP3'
  '/P /T2|C:\A\1.MP3;;C:\A\3.MP3|2||Pickline warning: Blank line in "L.LST"!'
  '/P||1||'
)
for entry in "${rows[@]}"; do
  IFS='|' read -r options lines_in rc printed errors <<<"$entry"
  row "$options: $lines_in"
  IFS=';' read -r -a items <<<"$lines_in"
  crlf L.LST "${items[@]}"
  cp L.LST L.SAVE
  for variables in unset set; do
    pf=- nf=-
    [ $variables = unset ] || pf=P.TXT nf=N.TXT
    # shellcheck disable=SC2086 # the options are words
    PF=$pf NF=$nf run --stderr L.LST $options
    expect_rc "$rc"
    if [ -n "$printed" ]; then expect_out "$printed"; else [ -z "$OUT" ] || fail "printed [$OUT]"; fi
    IFS=';' read -r -a wanted <<<"$errors"
    expected_errors=$(system_lines "${wanted[@]}" | cat -v)
    [ "$(printf '%s' "$ERR" | cat -v)" = "${expected_errors%$'\n'}" ] ||
      fail "standard error held [$(printf '%s' "$ERR" | cat -v)], expected [$expected_errors]"
    if [ "$rc" = 1 ]; then
      expect_same L.LST L.SAVE
    else
      expect_minus L.LST L.SAVE "${items[$(( ${options//[^0-9]/} - 1 ))]}"
    fi
    expect_only L.LST L.SAVE
    cp L.SAVE L.LST
  done
done
row
PF=- NF=- run --stderr /P MISSING.LST
expect_rc 101
[ -z "$OUT" ] || fail "printed [$OUT]"
[[ "$ERR" == 'Pickline error: cannot open "MISSING.LST": '* ]] || fail "standard error held [$ERR]"

begin_case "print mode walks a list to its end, each line once"
list L.LST 40
cp L.LST L.SAVE
: >GOT
for ((i = 0; i < 41; i++)); do
  PF=- NF=- CLOCK=now run --stderr /P L.LST
  [ "$RC" = 0 ] || break
  printf '%s\r\n' "${OUT%"$(eol_shown)"}" >>GOT
done
expect_rc 1
cmp -s <(sort GOT) <(sort L.SAVE) || fail "handed out $(wc -l <GOT) lines, not the 40 of the list"
expect_only L.LST L.SAVE GOT

begin_case "a full or closed standard output: the line goes back, or is never taken; no message lands in a file"
needs_posix "a full or closed standard output" && {
# Rows: what standard output is, as the shell sets it; the options; the
# list's lines; the exit code; the list's lines afterwards. A blank line 2
# is a line that a run which takes it drops, and reports.
rows=(
  '>/dev/full|/P /T2|C:\A\1.MP3;C:\A\2.MP3;C:\A\3.MP3|101|C:\A\1.MP3;C:\A\3.MP3;C:\A\2.MP3'
  '>&-|/P /T2|C:\A\1.MP3;;C:\A\3.MP3|101|C:\A\1.MP3;;C:\A\3.MP3'
  '>&-|/T2|C:\A\1.MP3;;C:\A\3.MP3|2|C:\A\1.MP3;C:\A\3.MP3'
  '>&-|/T2 /I|C:\A\1.MP3;;C:\A\3.MP3|2|C:\A\1.MP3;C:\A\3.MP3'
)
for entry in "${rows[@]}"; do
  IFS='|' read -r output options before rc after <<<"$entry"
  row "$output $options"
  IFS=';' read -r -a items <<<"$before"
  crlf L.LST "${items[@]}"
  # faketime would take the closed descriptor for itself.
  pf=P.TXT nf=N.TXT
  [[ $options != */P* ]] || pf=- nf=-
  # shellcheck disable=SC2086 # the options are words
  PF=$pf NF=$nf CLOCK=now run --stderr --under sh -c "exec \"\$0\" \"\$@\" $output" -- L.LST $options
  [ "$RC" = "$rc" ] || fail "exit code $RC, expected $rc"
  [[ $options != */P* ]] || [[ "$ERR" == 'Pickline error: cannot write "standard output": '* ]] ||
    fail "standard error held [$ERR]"
  IFS=';' read -r -a wanted <<<"$after"
  expect_file L.LST "${wanted[@]}"
  ! grep -qa 'Pickline\|Fehler\|Zufallszahl' PICKLINE.LCK L.LST 2>/dev/null ||
    fail "a message landed in a file: $(cat -v PICKLINE.LCK)"
  expect_only L.LST
done
row
}

begin_case "split at the last backslash"
for pair in 'C:\MP3\ROCK\SONG.MP3|C:\MP3\ROCK|SONG.MP3' 'C:\SONG.MP3|C:|SONG.MP3' \
    '\SONG.MP3||SONG.MP3' 'C:\MP3\|C:\MP3|' 'C:\A/B\C/D E.MP3|C:\A/B|C/D E.MP3'; do
  row "$pair"
  IFS='|' read -r line directory name <<<"$pair"
  crlf L.LST "$line"
  run L.LST
  expect_rc 0
  expect_result P.TXT "$directory"
  expect_result N.TXT "$name"
done

begin_case "result files are replaced, not appended to; one name gets the file-name part"
crlf L.LST 'C:\MP3\ROCK\B.MP3' 'C:\MP3\ROCK\C.MP3'
printf '%0500d\r\nmore\r\n' 0 >P.TXT
printf '%0500d\r\nmore\r\n' 0 >N.TXT
run L.LST /T1
expect_result P.TXT 'C:\MP3\ROCK'
expect_result N.TXT 'B.MP3'
PF=R.TXT NF=R.TXT run L.LST
expect_rc 0
expect_result R.TXT 'C.MP3'

begin_case "line ends: every end is read; the list keeps its first line's end, or takes the system's"
# Rows: the list (printf format), the line forced, the list afterwards (~
# stands for the system's line end: LF on POSIX, CR LF on Windows).
rows=(
  'C:\\A\\1\nC:\\A\\2\nC:\\A\\3\n|2|C:\\A\\1\nC:\\A\\3\n'
  'C:\\A\\1\r\nC:\\A\\2\r\nC:\\A\\3\r\n|2|C:\\A\\1\r\nC:\\A\\3\r\n'
  'C:\\A\\1\nC:\\A\\2\rC:\\A\\3\r\nC:\\A\\4\n\x1aC:\\A\\KEPT\r\n|3|C:\\A\\1\nC:\\A\\2\nC:\\A\\4\n\x1aC:\\A\\KEPT\r\n'
  'C:\\A\\1\r\nC:\\A\\2\nC:\\A\\3\rC:\\A\\4|1|C:\\A\\2\r\nC:\\A\\3\r\nC:\\A\\4\r\n'
  'C:\\A\\1\nC:\\A\\2\r\n|1|C:\\A\\2\n'
  'C:\\A\\1\rC:\\A\\2\r\nC:\\A\\3\n|2|C:\\A\\1~C:\\A\\3~'
  'C:\\A\\1\r|1|'
  'C:\\A\\1\x1a\r\nC:\\A\\2\n|1|\x1a\r\nC:\\A\\2\n'
  '\xef\xbb\xbfC:\\A\\1\nC:\\A\\2\n|1|\xef\xbb\xbfC:\\A\\2\n'
  '\xef\xbb\xbfC:\\A\\1\rC:\\A\\2\r|1|\xef\xbb\xbfC:\\A\\2~'
)
system_end='\n'
[ -z "$EMULATOR" ] || system_end='\r\n'
for entry in "${rows[@]}"; do
  IFS='|' read -r before line after <<<"$entry"
  row "$before /T$line"
  # shellcheck disable=SC2059 # the rows are printf formats
  printf "$before" >L.LST
  run L.LST "/T$line"
  expect_rc 0
  expect_result N.TXT "$line"
  # shellcheck disable=SC2059
  cmp -s L.LST <(printf "${after//\~/$system_end}") ||
    fail "L.LST holds [$(cat -v L.LST)], expected [$(printf "${after//\~/$system_end}" | cat -v)]"
done
row
printf 'C:\\A\\1\r\nC:\\A\\2' >M.LST
run M.LST /T1
expect_file M.LST 'C:\A\2'

begin_case "text behind a Ctrl-Z goes back as it stands, with lines appended after it"
printf 'C:\\A\\1.MP3\r\nC:\\A\\2.MP3\r\n\x1a' >L.LST
printf 'C:\\A\\ADDED.MP3\r\nC:\\A\\LATER.MP3\n' >>L.LST
tail=$'\x1aC:\\A\\ADDED.MP3\r\nC:\\A\\LATER.MP3\n'
for round in 1 2; do
  row "run $round"
  run L.LST /T1
  expect_rc 0
  expect_result N.TXT $round.MP3
done
row
cmp -s L.LST <(printf '%s' "$tail") || fail "L.LST holds [$(cat -v L.LST)], expected [$(printf '%s' "$tail" | cat -v)]"
run L.LST
expect_rc 1
cmp -s L.LST <(printf '%s' "$tail") || fail "the empty run changed the list"

begin_case "a UTF-8 byte-order mark stays in front and is no part of the first line"
printf '\xef\xbb\xbfC:\\A\\FIRST.MP3\r\nC:\\A\\SECOND.MP3\r\n' >L.LST
run L.LST /T1 /I
expect_rc 0
expect_out "Zufallszahl: 1" 'Pfad:        C:\A' "Datei:       FIRST.MP3"
cmp -s L.LST <(printf '\xef\xbb\xbfC:\\A\\SECOND.MP3\r\n') || fail "L.LST holds [$(cat -v L.LST)]"
run L.LST
expect_rc 0
expect_result P.TXT 'C:\A'
cmp -s L.LST <(printf '\xef\xbb\xbf') || fail "the mark did not stay: [$(cat -v L.LST)]"
run L.LST
expect_rc 1

begin_case "a file that is no text list is refused and left as it was"
# name@how it is made@the reason in the message
refused=(
  "NULCHAR.LST@printf '\xff\xfe'; printf 'C:\\\\A\\\\B.MP3\r\nC:\\\\A\\\\\0.MP3\r\n' | iconv -t UTF-16LE@it is UTF-16 text that holds NUL characters, so it is not a text list"
  "BEHIND.LST@printf 'C:\\\\A\\\\B.MP3\r\n\x1aX\0' | iconv -t UTF-16BE@it is UTF-16 text that holds NUL characters, so it is not a text list"
  "ODD.LST@printf 'C:\\\\A\\\\B.MP3\r\n' | iconv -t UTF-16LE; printf 'C'@it is UTF-16 text that ends in half a character, so it is not a text list"
  "HALF.LST@printf '\xfe\xff'; printf 'C:\\\\A\\\\' | iconv -t UTF-16BE; printf '\xd8\x3c\0.\0\r\0\n'@its line 1 is not whole UTF-16 text (it holds half of a surrogate pair), so it names no file"
  "SPLIT.LST@printf 'C:\\\\A\\\\B.MP3\r\nC:\\\\A\\\\B.MP3\r\n%.0s' {1..7000} | iconv -t UTF-16LE; printf 'C'@it is UTF-16 text that ends in half a character, so it is not a text list"
  "SONGS.GZ@printf 'C:\\\\A\\\\B.MP3\r\n%.0s' {1..50} | gzip -c@it holds NUL bytes, so it is not a text list"
  "SONG.MP3@printf 'ID3\x03\x00\x00\x00\x00\x0f\x76TIT2'; head -c 3000 /dev/urandom@it holds NUL bytes, so it is not a text list"
  "PROGRAM@cat /bin/true@it holds NUL bytes, so it is not a text list"
  "LATE.LST@printf 'C:\\\\A\\\\B.MP3\r\n%.0s' {1..20000}; printf 'C:\\\\A\\\\\0.MP3\r\n'@it holds NUL bytes, so it is not a text list"
  "TAIL.LST@printf 'C:\\\\A\\\\B.MP3\r\n\x1aX\0Y'@it holds NUL bytes, so it is not a text list"
)
for refusal in "${refused[@]}"; do
  IFS='@' read -r name maker reason <<<"$refusal"
  row "$name"
  eval "$maker" >"$name"
  cp "$name" SAVED
  run "$name"
  [ "$RC" = 101 ] || fail "exit $RC, expected 101"
  [ "$MSG" = "Pickline error: cannot use \"$name\": $reason$(eol_shown)" ] || fail "said [$MSG]"
  cmp -s "$name" SAVED || fail "$name was changed"
  expect_only "$name" SAVED
  rm -f "$name" SAVED P.TXT N.TXT
done

# utf16 FORM TEXT: the text (printf %b escapes, UTF-8) in iconv's FORM
# (UTF-16LE or UTF-16BE), without a mark.
utf16() {
  printf '%b' "$2" | iconv -f UTF-8 -t "$1"
}

# utf16_result TEXT: what a result file holds for a UTF-16 list's part:
# UTF-16 LE with its mark and CR LF on Windows, UTF-8 and LF elsewhere.
utf16_result() {
  if [ -n "$EMULATOR" ]; then
    printf '\xff\xfe'
    utf16 UTF-16LE "$1\r\n"
  else
    printf '%b\n' "$1"
  fi
}

begin_case "a UTF-16 list is walked in its own form: its mark, byte order and line ends, every other line as it stood"
first='C:\\A\\ONE.MP3'
second='C:\\My Music (2024) & Co\\\xce\xa9 \xe6\x97\xa5\xe6\x9c\xac 100% !x!.mp3'
third='C:\\B\\\xc3\xb1 \xf0\x9f\x8e\xb5.mp3'
# name@iconv's form@the mark@the line end
forms=(
  "PS.LST@UTF-16LE@\xff\xfe@\r\n"
  "CMDU.LST@UTF-16LE@@\r\n"
  "BE.LST@UTF-16BE@\xfe\xff@\n"
  "UNMARKED.LST@UTF-16BE@@\n"
)
for form in "${forms[@]}"; do
  IFS='@' read -r name code mark end <<<"$form"
  row "$name"
  { printf '%b' "$mark"; utf16 "$code" "$first$end$second$end$third$end"; } >"$name"
  run "$name" /T2
  expect_rc 0
  cmp -s "$name" <(printf '%b' "$mark"; utf16 "$code" "$first$end$third$end") ||
    fail "$name holds [$(xxd "$name")]"
  expect_bytes P.TXT "C:\\My Music (2024) & Co" < <(utf16_result 'C:\\My Music (2024) & Co')
  expect_bytes N.TXT "the second name" < <(utf16_result '\xce\xa9 \xe6\x97\xa5\xe6\x9c\xac 100% !x!.mp3')
  run "$name" /T1 /I
  expect_rc 0
  expect_out "Zufallszahl: 1" 'Pfad:        C:\A' "Datei:       ONE.MP3"
  # The print mode's line is UTF-8, as the info display's.
  PF=- NF=- run /P "$name"
  expect_rc 0
  expect_out "$(printf '%b' "$third" | cat -v)"
  cmp -s "$name" <(printf '%b' "$mark") || fail "$name holds [$(xxd "$name")] at its end"
  run "$name"
  expect_rc 1
  rm -f "$name" P.TXT N.TXT
done

begin_case "a UTF-16 list's lines follow the line rules in its units: lone CRs and LFs, blank lines, a Ctrl-Z"
# A character with the byte of a CR, an LF or a backslash in one half
# (U+0D0A, U+0A0D, U+5C01) is part of its line.
for code in UTF-16LE UTF-16BE; do
  row "$code"
  utf16 "$code" 'C:\\A\\1.MP3\r\nC:\\A\\\xe0\xb4\x8a\xe0\xa8\x8d\xe5\xb0\x81.MP3\nC:\\A\\3.MP3\r\r\nC:\\A\\4.MP3\x1aC:\\A\\TAIL\r\n' >L.LST
  run L.LST /T2
  expect_rc 0
  expect_bytes N.TXT "the lookalikes" < <(utf16_result '\xe0\xb4\x8a\xe0\xa8\x8d\xe5\xb0\x81.MP3')
  cmp -s L.LST <(utf16 "$code" 'C:\\A\\1.MP3\r\nC:\\A\\3.MP3\r\n\r\nC:\\A\\4.MP3\r\n\x1aC:\\A\\TAIL\r\n') ||
    fail "L.LST holds [$(xxd L.LST)]"
  run L.LST /T3
  expect_rc 2
  expect_msg 'Pickline warning: Blank line in "L.LST"!'
  cmp -s L.LST <(utf16 "$code" 'C:\\A\\1.MP3\r\nC:\\A\\3.MP3\r\nC:\\A\\4.MP3\r\n\x1aC:\\A\\TAIL\r\n') ||
    fail "L.LST holds [$(xxd L.LST)] after the blank line"
done
row
# A list of bare names is refused as such, in UTF-16 too.
utf16 UTF-16LE 'ONE.MP3\r\nTWO.MP3\r\n' >L.LST
cp L.LST SAVED
run L.LST
expect_rc 101
expect_msg_start 'Pickline error: cannot use "L.LST": its lines are file names without a folder'
cmp -s L.LST SAVED || fail "the list of bare names was changed"

begin_case "a UTF-16 line that is not whole text stays in the list; the run ends with 101 and writes no result"
{ printf '\xff\xfe'; utf16 UTF-16LE 'C:\\A\\GOOD.MP3\r\nC:\\A\x5c'; printf '\x3c\xd8'; utf16 UTF-16LE '.MP3\r\n'; } >L.LST
run L.LST /T1
expect_rc 0
cmp -s L.LST <(printf '\xff\xfe'; utf16 UTF-16LE 'C:\\A\x5c'; printf '\x3c\xd8'; utf16 UTF-16LE '.MP3\r\n') ||
  fail "the line with half a pair was not kept as it stood: [$(xxd L.LST)]"
cp L.LST SAVED
cp P.TXT P.SAVED
cp N.TXT N.SAVED
for mode in files print; do
  row "$mode"
  if [ $mode = files ]; then run L.LST; else PF=- NF=- run --stderr /P L.LST; fi
  expect_rc 101
  said='Pickline error: cannot use "L.LST": its line 1 is not whole UTF-16 text (it holds half of a surrogate pair), so it names no file'
  # Print mode's messages go to standard error in both builds.
  if [ $mode = files ]; then
    expect_msg "$said"
  else
    [ "${ERR%$'\r'}" = "$said" ] || fail "said [$ERR]"
  fi
  cmp -s L.LST SAVED || fail "the list was changed"
  cmp -s P.TXT P.SAVED || fail "P.TXT was written"
  cmp -s N.TXT N.SAVED || fail "N.TXT was written"
done
row
expect_only L.LST SAVED P.TXT P.SAVED N.TXT N.SAVED

begin_case "a list written with forward slashes (find) is walked to its end"
needs_posix "a find-made list" && {
mkdir -p music/rock music/jazz
touch music/rock/a.mp3 music/rock/b.mp3 music/jazz/c.mp3 "music/jazz/d e.mp3" music/f.mp3
find "$PWD/music" -type f | sort >L.LST
cp L.LST L.SAVE
: >WALK
while CLOCK=now run L.LST; [ "$RC" = 0 ]; do
  printf '%s\n' "$(handed_out P.TXT N.TXT /)" >>WALK
  [ "$(wc -l <WALK)" -le 5 ] || break
done
expect_rc 1
cmp -s <(sort WALK) L.SAVE || fail "handed out [$(tr '\n' ' ' <WALK)]"
while IFS= read -r file; do
  row "$file"
  [ -e "$file" ] || fail "$file, as handed out, is no file"
done <WALK
}

begin_case "a run that ends with 101 leaves the result files as they were"
# PATHFILE|NAMEFILE: names that exist beforehand hold old text
rows=("SONGS.TMP|N.TXT" "P.TXT|missing/N.TXT" "NEW.TXT|missing/N.TXT" "missing/P.TXT|NEW.TXT")
[ -n "$EMULATOR" ] || rows+=("NEW.TXT|FIFO" "FIFO|NEW.TXT")
[ -n "$EMULATOR" ] || mkfifo FIFO
for names in "${rows[@]}"; do
  row "$names"
  IFS='|' read -r pf nf <<<"$names"
  list SONGS.LST 4
  cp SONGS.LST SONGS.SAVE
  crlf P.TXT "old path"
  crlf N.TXT "old name"
  [ "$pf" != SONGS.TMP ] || crlf SONGS.TMP "a file of the user's"
  for file in P.TXT N.TXT SONGS.TMP; do [ ! -e $file ] || cp $file $file.SAVE; done
  # A pipe as a result file must be refused at once: a hang ends in 124.
  PF=$pf NF=$nf run --under timeout 20 -- SONGS.LST
  [ "$RC" = 101 ] || fail "exit $RC, expected 101"
  cmp -s SONGS.LST SONGS.SAVE || fail "the list changed"
  for file in P.TXT N.TXT SONGS.TMP; do
    [ ! -e $file.SAVE ] || cmp -s $file $file.SAVE || fail "$file changed"
  done
  [ ! -e NEW.TXT ] || fail "a result file was left behind"
  rm -f SONGS.TMP SONGS.TMP.SAVE
done

begin_case "a pipe as a result file: written when read, refused at once when not"
needs_posix "a named pipe" && {
list L.LST 4
cp L.LST L.SAVE
mkfifo PIPE
PF=PIPE run --under timeout 20 -- L.LST
[ "$RC" = 101 ] || fail "exit $RC with a pipe nobody reads (124 is a hang)"
[ "$MSG" = "Pickline error: cannot write \"PIPE\": it is a pipe that nobody reads$(eol_shown)" ] ||
  fail "said [$MSG]"
expect_same L.LST L.SAVE
# The test holds the pipe open for reading before the run opens it: a
# reader started in the background may come too late, find nobody writing
# and wait for good.
exec 3<>PIPE
PF=PIPE run --under timeout 20 -- L.LST /T2
timeout 20 head -c $((5 + $(eol | wc -c))) <&3 >GOT
exec 3<&-
expect_rc 0
cmp -s GOT <(system_lines 'C:\D2') || fail "the pipe carried [$(cat -v GOT)]"
expect_result N.TXT F2.MP3
# A part longer than the pipe holds (64 KiB) waits for a slow reader rather
# than fail half written. The test holds the pipe open for reading from the
# start, and reads only once the run has had a second to fill it.
long=$(head -c 200000 /dev/zero | tr '\0' D)
crlf L.LST "C:\\$long\\LONG.MP3" 'C:\A\B.MP3'
exec 3<>PIPE
PF=PIPE run --background --log OUT --under timeout 20 -- L.LST /T1
sleep 1
timeout 20 head -c $((200003 + $(eol | wc -c))) <&3 >GOT
exec 3<&-
wait "$RUN_PID"
RC=$?
expect_rc 0
cmp -s GOT <(system_lines "C:\\$long") || fail "the pipe carried $(wc -c <GOT) bytes: $(cat OUT)"
cmp -s L.LST <(lines 'C:\A\B.MP3') || fail "the list is not the old one minus the long line"
}

begin_case "a name with control bytes stays on one line in a message"
name=$'NO\rSUCH\nLIST\x1b.TXT'
run "$name"
expect_rc 101
expect_msg_start 'Pickline error: cannot open "NO<CR>SUCH<LF>LIST<1B>.TXT": '
crlf L.LST '' 'C:\A\B.MP3'
run "$name" L.LST /T1
expect_rc 2
expect_msg 'Pickline warning: Blank line in "NO<CR>SUCH<LF>LIST<1B>.TXT"!'

begin_case "an LF-only list of 500 lines loses exactly one line"
LIST_LINE='C:\D\#.MP3' LIST_END=$'\n' list L.LST 500
run L.LST /T250
expect_rc 0
expect_result N.TXT 250.MP3
[ "$(tr -d '\r' <L.LST | grep -c .)" = 499 ] || fail "lines were lost"
tr -d '\r' <L.LST | grep -qx 'C:\\D\\250.MP3' && fail "the chosen line stayed"

begin_case "long lines are kept and handed out whole"
long_dir="C:\\$(printf 'D%.0s' {1..70000})"
crlf L.LST "$long_dir\\FIRST.MP3" 'C:\B\SHORT.MP3' "$long_dir\\LAST.MP3"
run L.LST /T3
expect_rc 0
expect_result P.TXT "$long_dir"
expect_result N.TXT LAST.MP3
expect_file L.LST "$long_dir\\FIRST.MP3" 'C:\B\SHORT.MP3'

begin_case "names are used whole: spaces, long names, absolute paths"
name="my list $(printf 'n%.0s' {1..120}).txt"
crlf "$name" 'C:\A\X.MP3' 'C:\A\Y.MP3'
long_result="result-$(printf 'r%.0s' {1..120}).txt"
PF="$long_result" run "$name" /T2
expect_rc 0
expect_result "$long_result" 'C:\A'
expect_file "$name" 'C:\A\X.MP3'
run "$CASE_DIR/$name"
expect_rc 0
expect_result N.TXT X.MP3

begin_case "drive letters and backslashes in names (Windows)"
if [ -z "$EMULATOR" ]; then
  skip_case "drive letters exist only on Windows"
else
  mkdir -p "sub.dir"
  list sub.dir/L.LST 4
  windows_dir=$(winepath -w "$CASE_DIR" 2>/dev/null)
  run "$windows_dir\sub.dir\L.LST" /T1
  expect_rc 0
  expect_file sub.dir/L.LST 'C:\D2\F2.MP3' 'C:\D3\F3.MP3' 'C:\D4\F4.MP3'
  expect_missing sub.dir/L.TMP sub.TMP
  cd sub.dir || exit 1
  run "${windows_dir:0:2}L.LST" /T1
  cd ..
  [ "$RC" = 0 ] || fail "exit $RC for a drive-relative name"
  expect_file sub.dir/L.LST 'C:\D3\F3.MP3' 'C:\D4\F4.MP3'
  PF='sub.dir\P.TXT' run 'sub.dir\L.LST' /T2
  expect_rc 0
  expect_result sub.dir/P.TXT 'C:\D4'
  expect_file sub.dir/L.LST 'C:\D3\F3.MP3'
  expect_only sub.dir P.TXT N.TXT
fi

begin_case "temporary file: beside the list; a file the tool did not make is left, the next name taken"
mkdir -p my.dir
crlf my.dir/list 'C:\A\1.MP3' 'C:\A\2.MP3'
crlf my.dir/list.TMP "a file of the user's"
run my.dir/list /T1
expect_rc 0
expect_file my.dir/list 'C:\A\2.MP3'
expect_file my.dir/list.TMP "a file of the user's"
expect_missing my.dir/list.TM1 my.TMP
expect_only my.dir P.TXT N.TXT

begin_case "temporary file: a symbolic link of its name is neither followed nor removed"
needs_posix "a symbolic link" && {
crlf PRECIOUS 'keep me'
crlf L.TXT 'C:\A\1.MP3' 'C:\A\2.MP3'
ln -s PRECIOUS L.TMP
run L.TXT /T2
expect_rc 0
expect_file PRECIOUS 'keep me'
expect_file L.TXT 'C:\A\1.MP3'
[ "$(readlink L.TMP)" = PRECIOUS ] || fail "the link was changed or removed"
expect_only L.TXT PRECIOUS P.TXT N.TXT L.TMP
}

begin_case "a list whose temporary name is its own name, in any case"
for list in LIST.TMP list.tmp; do
  row "$list"
  mkdir "dir-$list"
  cd "dir-$list" || break
  list "$list" 3
  run "$list" /T2
  expect_rc 0
  expect_file "$list" 'C:\D1\F1.MP3' 'C:\D3\F3.MP3'
  expect_only "$list" P.TXT N.TXT
  cd ..
done

begin_case "a temporary name that is another name of the list"
needs_posix "a hard link" && {
list REAL.LST 3
ln REAL.LST HARD.LST
ln REAL.LST HARD.TMP
run HARD.LST /T1
expect_rc 0
expect_file HARD.LST 'C:\D2\F2.MP3' 'C:\D3\F3.MP3'
expect_only REAL.LST HARD.LST HARD.TMP P.TXT N.TXT
}

begin_case "a list reached through a symbolic link is rewritten where it lies"
needs_posix "a symbolic link" && {
mkdir -p real
list real/songs.lst 3
chmod 640 real/songs.lst
ln -s real/songs.lst LINK.LST
run LINK.LST /T1
expect_rc 0
[ -L LINK.LST ] || fail "the link was replaced by a file"
expect_file real/songs.lst 'C:\D2\F2.MP3' 'C:\D3\F3.MP3'
[ "$(stat -c %a real/songs.lst)" = 640 ] || fail "permissions were not kept"
expect_only real LINK.LST P.TXT N.TXT
[ "$(entries real)" = songs.lst ] || fail "stray files beside the real list"
}

begin_case "a list reached through a link from a folder with a lock file of its own: the target's folder is locked"
# The run takes the link's folder's lock before it looks at the name; once
# the name leads elsewhere, it must work in the target's folder, never on
# the file of the same name beside the link.
needs_posix "a symbolic link" && {
mkdir -p real
list real/songs.lst 3
list songs.lst 2
cp songs.lst SAVED
run songs.lst /T1
expect_rc 0
cp SAVED songs.lst
[ -f PICKLINE.LCK ] || fail "no lock file beside the link"
ln -s real/songs.lst LINK.LST
run LINK.LST /T1
expect_rc 0
expect_file real/songs.lst 'C:\D2\F2.MP3' 'C:\D3\F3.MP3'
cmp -s songs.lst SAVED || fail "the list beside the link changed"
expect_only real LINK.LST songs.lst SAVED P.TXT N.TXT
}

begin_case "file failures leave the list as it was and no temporary file"
list L.LST 5
cp L.LST L.SAVE
run NOPE.TXT
expect_rc 101
expect_msg_start "Pickline error: cannot open \"NOPE.TXT\": $(system_reason 'No such file or directory')"
mkdir DIR.LST
run DIR.LST
expect_rc 101
expect_msg 'Pickline error: cannot open "DIR.LST": Is a directory'
for options in "/I" "/T5" "/T5 /I" "/P" "/P /T2"; do
  row "$options"
  # shellcheck disable=SC2086 # the options are words
  PF=- NF=- run --stderr $options
  expect_rc 101
  case $options in
    */P*) [ -z "$OUT" ] || fail "standard output held [$OUT]"
      [ "${ERR%$'\r'}" = "Pickline error: no list was named, only options" ] ||
        fail "standard error held [$ERR]" ;;
    *) expect_msg 'Pickline error: no list was named, only options' ;;
  esac
done
row
if [ -z "$EMULATOR" ]; then
  mkfifo PIPE.LST
  run PIPE.LST
  expect_rc 101
  expect_msg 'Pickline error: cannot open "PIPE.LST": not a regular file'
fi
# A list name that names no regular file gets no lock file made beside it.
expect_missing PICKLINE.LCK
PF=missing/P.TXT run L.LST
expect_rc 101
expect_msg_start "Pickline error: cannot write \"missing/P.TXT\": $(system_reason 'No such file or directory')"
expect_same L.LST L.SAVE
NF=missing/N.TXT run L.LST
expect_rc 101
expect_same L.LST L.SAVE
for result in L.LST L.TMP ./L.LST; do
  row "PATHFILE $result"
  PF=$result run L.LST
  expect_rc 101
  expect_msg "Pickline error: cannot write \"$result\": it is the list or its temporary file"
  expect_same L.LST L.SAVE
done
row
NF=L.TMP run L.LST
expect_rc 101
expect_same L.LST L.SAVE
# No failed run left a result file behind.
if [ -z "$EMULATOR" ]; then
  expect_only L.LST L.SAVE DIR.LST PIPE.LST
else
  expect_only L.LST L.SAVE DIR.LST
fi

begin_case "a device as a result file"
list L.LST 5
cp L.LST L.SAVE
if [ -n "$EMULATOR" ]; then
  PF=NUL NF=NUL run L.LST
  expect_rc 0
  [ "$(wc -l <L.LST)" = 4 ] || fail "the line was not taken out"
  expect_missing NUL P.TXT N.TXT
elif mknod FULL c 1 7 2>/dev/null; then
  NF=FULL run L.LST
  expect_rc 101
  expect_msg 'Pickline error: cannot write "FULL": No space left on device'
  expect_same L.LST L.SAVE
  PF=FULL run L.LST
  expect_rc 101
  expect_same L.LST L.SAVE
  # The result files these failed runs created are gone again.
  expect_only L.LST L.SAVE FULL
  PF=/dev/null NF=/dev/null run L.LST
  expect_rc 0
else
  skip_case "mknod is not permitted here"
fi

begin_case "a closed output pipe does not stop the run; /dev/stdout as a result file"
needs_posix "/dev/stdout" && {
list L.LST 5
# The shells give the run a pipe for its standard output: one whose reader
# has gone, and one that a reader drains.
# shellcheck disable=SC2016 # the inner shell expands "$@"
run --under bash -c '"$@" | head -c 0; exit "${PIPESTATUS[0]}"' _ -- L.LST /T2 /I
[ "$RC" = 0 ] || fail "exit $RC with a closed pipe"
expect_result N.TXT F2.MP3
[ "$(wc -l <L.LST)" = 4 ] || fail "the line was not taken out"
# shellcheck disable=SC2016 # the inner shell expands "$@"
PF=/dev/stdout NF=/dev/stdout run --under bash -c '"$@" | cat' _ -- L.LST /T1
[ "$OUT" = "C:\\D1$(eol_shown)"$'\n'"F1.MP3$(eol_shown)" ] || fail "standard output held [$OUT]"
}

begin_case "the rewritten list keeps its permission bits and, for root, its owner and group"
# Rows are mode:owner:group. Without root the list stays the runner's own,
# and only the modes are tried. The set-group-ID bit shows whether the owner
# is given before the mode: a change of owner clears that bit.
needs_posix "a permission bit" && for bits in 600:0:0 644:12345:23456 640:0:54321 604:4242:0 \
    2750:12345:54321; do
  row "$bits"
  IFS=: read -r mode owner group <<<"$bits"
  list L.LST 3
  if [ "$(id -u)" = 0 ]; then
    chown "$owner:$group" L.LST
  else
    owner=$(id -u) group=$(id -g)
  fi
  chmod "$mode" L.LST
  run L.LST /T1
  [ "$RC" = 0 ] || fail "exit $RC"
  [ "$(stat -c %a:%u:%g L.LST)" = "$mode:$owner:$group" ] ||
    fail "the rewritten list has mode, owner and group $(stat -c %a:%u:%g L.LST)"
done

begin_case "a read-only list is refused at once and left as it was"
# A list its owner may not write, root or not; on Windows, the read-only
# attribute.
list L.LST 3
cp L.LST L.SAVE
crlf P.TXT "old path"
cp P.TXT P.SAVE
if [ -n "$EMULATOR" ]; then
  run --program attrib -- +R L.LST
  modes=(attrib)
else
  modes=(444 400 555)
fi
for mode in "${modes[@]}"; do
  row "$mode"
  [ "$mode" = attrib ] || chmod "$mode" L.LST
  run L.LST /T1
  expect_rc 101
  expect_msg 'Pickline error: cannot open "L.LST": it is read-only'
  expect_same L.LST L.SAVE
  expect_same P.TXT P.SAVE
done
row
[ -n "$EMULATOR" ] || chmod 644 L.LST
expect_only L.LST L.SAVE P.TXT P.SAVE

walk_length=300
[ -z "$EMULATOR" ] || walk_length=100
begin_case "walking a list of $walk_length lines hands out every line exactly once"
list L.LST $walk_length
cp L.LST L.SAVE
: >WALK
runs=0
while :; do
  CLOCK=now run L.LST
  [ "$RC" = 0 ] || break
  runs=$((runs + 1))
  printf '%s\r\n' "$(handed_out)" >>WALK
  [ $runs -le 400 ] || break
done
expect_rc 1
[ $runs = $walk_length ] ||
  fail "$runs runs succeeded, expected $walk_length; the last ended with $RC and [$MSG]"
cmp -s <(sort L.SAVE) <(sort WALK) || fail "the lines handed out are not the list"
[ ! -s L.LST ] || fail "the list is not empty"
expect_only L.LST L.SAVE WALK P.TXT N.TXT

finish
