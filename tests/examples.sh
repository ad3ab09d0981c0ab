#!/usr/bin/env bash
# The examples of the README and the manual page, run as a reader would
# copy them: the README's batch file is tests/walk.bat, which the Windows
# suite runs; its find command makes a list of awkward names, which its
# shell loops and the manual page's loop walk in bash and in dash, the
# manual page's loop also with a player that fails and one that Ctrl-C
# stops.
# Usage: examples.sh PATH-TO-PICKLINE README.md PAGE.1

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/harness.sh"
README=$(readlink -f "$2")
PAGE=$(readlink -f "$3")
TESTS=$(cd "$(dirname "$0")" && pwd)
# The loops call pickline by name, as installed.
mkdir "$ROOT/bin"
ln -s "$BIN" "$ROOT/bin/pickline"
CLOCK=now

# make_music: a folder of songs with awkward names, and songs.lst made from
# it by the README's own find command, with a blank line and a bare name
# added, which a loop must walk past; want: the songs, sorted.
FIND_COMMAND=$(grep -o "find \"\$PWD\" -name '\*.mp3' > songs.lst" "$README" | head -n 1)
make_music() {
  mkdir -p "music/Rock & Roll" "music/it's" "music/Ωmega" music/-dash
  touch "music/Rock & Roll/Song.mp3" "music/it's/a \"quote\".mp3" "music/Ωmega/café.mp3" \
    "music/-dash/-n.mp3" "music/100% ! bang.mp3" "music/ spaced .mp3"
  run --stderr --program sh -c "$FIND_COMMAND"
  [ "$RC" = 0 ] || fail "[$FIND_COMMAND] ended with $RC"
  sort songs.lst >want
  printf '\nbare.mp3\n' >>songs.lst
}

# each_song_once FILE...: every song of want stands exactly once in the
# files together, and no other line twice (a blank line aside).
each_song_once() {
  local twice
  cat "$@" | grep -Fx -f want | sort | cmp -s - want ||
    fail "played or left [$(cat "$@" | tr '\n' '|' | head -c 600)]"
  twice=$(cat "$@" | grep -v '^$' | sort | uniq -d | tr '\n' '|')
  [ -z "$twice" ] || fail "twice: [$twice]"
}

# run_loop SHELL CODE [NAME=VALUE...]: runs CODE in SHELL with pickline on
# the PATH, $LIST naming songs.lst and TMPDIR the case, both output streams
# in LOG, and a player, play, that notes each song it has played to its end
# in PLAYED. The player fails on the song that holds $FAIL_ON. On the song
# that holds $HOLD_ON a Ctrl-C lands where $SIGNAL_AT says:
#   playing          the player notes HOLDING and plays on until the test
#                    signals the whole process group, as Ctrl-C does
#   player-fails     the shell gets it as the player starts, which then fails
#   player-ends      the shell gets it as the player ends, played
#   player-exits     a player process sends it and exits, failing, while the
#                    shell waits for it
#   before-put-back  the shell gets it just before the song is written back
#                    to the list (the player fails), after-put-back just
#                    after
#   pickline-ends    (any song) the shell gets it as the first run ends, the
#                    list replaced and the line printed: the pickline of
#                    bin-signal sends it to $LOOP_SHELL
# shellcheck disable=SC2016 # for the shell that runs the loop
PLAYER='LOOP_SHELL=$$; export LOOP_SHELL
play() {
  case $1 in *"${FAIL_ON:-/nothing/}"*) return 1 ;; esac
  case $1 in *"${HOLD_ON:-/nothing/}"*)
    case ${SIGNAL_AT:-} in
      playing) : >HOLDING; sleep 60 || return ;;
      player-fails) kill -INT $$; return 1 ;;
      player-ends) command printf "%s\n" "$1" >>PLAYED; kill -INT $$; return 0 ;;
      player-exits) sh -c "kill -INT $$; exit 1"; return ;;
      *-put-back) return 1 ;;
    esac ;;
  esac
  command printf "%s\n" "$1" >>PLAYED
}
printf() {
  case ${SIGNAL_AT:-}:$* in
    before-put-back:*"${HOLD_ON:-/nothing/}"*) [ -e SIGNALLED ] || { : >SIGNALLED; kill -INT $$; } ;;
  esac
  command printf "$@"
  case ${SIGNAL_AT:-}:$* in
    after-put-back:*"${HOLD_ON:-/nothing/}"*) [ -e SIGNALLED ] || { : >SIGNALLED; kill -INT $$; } ;;
  esac
}
'
mkdir "$ROOT/bin-signal"
{
  echo '#!/bin/sh'
  printf '"%s" "$@"\n' "$BIN"
  # shellcheck disable=SC2016 # for the wrapper
  printf '%s\n' 'status=$?' \
    '[ -e SIGNALLED ] || { : >SIGNALLED; kill -INT "$LOOP_SHELL"; }' 'exit $status'
} >"$ROOT/bin-signal/pickline"
chmod 755 "$ROOT/bin-signal/pickline"
run_loop() {
  local shell=$1 code=$2 bin=$ROOT/bin
  shift 2
  : >PLAYED
  rm -f LOG SIGNALLED
  [[ " $* " != *" SIGNAL_AT=pickline-ends "* ]] || bin=$ROOT/bin-signal
  run --log LOG --under env PATH="$bin:$PATH" TMPDIR="$CASE_DIR" LIST=songs.lst "$@" timeout 20 -- \
    --program "$shell" -c "$PLAYER$code"
}

begin_case "the README's batch file is the one the Windows suite runs"
readme_blocks "$README" bat
printf '%s' "${BLOCKS[@]}" >shown.bat
tr -d '\r' <"$TESTS/walk.bat" >walk.bat
cmp -s shown.bat walk.bat || fail "the README's batch file differs: $(diff shown.bat walk.bat | head -n 5 | tr '\n' '|')"

begin_case "examples/walk.sh, which the packages install, is the README's loop, and walks the list"
readme_blocks "$README" sh
loop=""
for block in "${BLOCKS[@]}"; do [[ $block != "LIST=songs.lst"$'\n'* ]] || { loop=$block; break; }; done
[ -n "$loop" ] || fail "the README has no loop that starts with LIST=songs.lst"
tail -n +7 "$TESTS/../examples/walk.sh" >shown.sh
printf '%s' "${loop#*$'\n'}" | cmp -s - shown.sh ||
  fail "examples/walk.sh differs: $(printf '%s' "${loop#*$'\n'}" | diff - shown.sh | head -n 5 | tr '\n' '|')"
for shell in bash dash; do
  row "$shell"
  make_music
  run_loop "$shell" "exec $shell '$TESTS/../examples/walk.sh' songs.lst"
  expect_rc 0
  sed -n 's/^next: //p' LOG >got
  each_song_once got
  rm -rf music songs.lst want got
done
row

begin_case "the README's find command lists the songs with their folders"
make_music
[ "$(wc -l <want)" = 6 ] || fail "songs.lst holds [$(tr '\n' '|' <want)]"
while IFS= read -r song; do [ -f "$song" ] || fail "[$song] is no file"; done <want

begin_case "the README's shell examples walk past blank and bare lines and hand out each song once, in bash and dash"
# Every block that works on the list: what it hands out and what is left in
# the list are the songs, each once.
readme_blocks "$README" sh
found=0
for block in "${BLOCKS[@]}"; do
  # shellcheck disable=SC2016 # the block's own text
  [[ $block == *songs.lst* || $block == *'$LIST'* ]] || continue
  found=1
  for shell in bash dash; do
    row "$shell: ${block:0:40}"
    make_music
    run_loop "$shell" "$block"
    sed -n 's/^next: //p' LOG >got
    each_song_once got
    if grep -q '^Pickline error: cannot use "songs.lst": its lines are file names without a folder' LOG; then
      # Split into result files, a bare name is unusable beside the songs
      # and ends the walk with 101 once it is all that is left.
      expect_rc 1
      [ "$(grep -v '^$' songs.lst)" = bare.mp3 ] || fail "left [$(tr '\n' '|' <songs.lst)]"
    else
      expect_rc 0
      grep -q '^list is empty$' LOG || fail "did not end on 1: [$(tail -n 3 LOG | tr '\n' '|')]"
      [ ! -s songs.lst ] || fail "left [$(tr '\n' '|' <songs.lst)]"
    fi

    # A Ctrl-C as the first run ends hands out no song twice; without a
    # trap the loop may lose that one.
    row "$shell, Ctrl-C as a run ends: ${block:0:40}"
    make_music
    run_loop "$shell" "$block" SIGNAL_AT=pickline-ends
    sed -n 's/^next: //p' LOG >got
    twice=$(cat got songs.lst | grep -v '^$' | sort | uniq -d | tr '\n' '|')
    [ -z "$twice" ] || fail "twice: [$twice]"
    [ "$(cat got songs.lst | grep -Fx -c -f want)" -ge 5 ] || fail "lost more than one song"
    rm -rf music songs.lst want got

    # Unquoted, an empty $LIST would give pickline no word, the usage
    # screen and 0, and the loop would replay the song of the result files
    # until the timeout (124).
    # shellcheck disable=SC2016 # the block's own text
    [[ $block == *'$LIST'* ]] || continue
    row "$shell, LIST empty: ${block:0:40}"
    printf '/music\n' >pick-dir.txt
    printf 'last.mp3\n' >pick-name.txt
    run_loop "$shell" "${block/LIST=songs.lst$'\n'/}" LIST=
    [ "$RC" != 124 ] || fail "the loop did not end"
    ! grep -q '^next: ' LOG || fail "handed out [$(grep '^next: ' LOG | head -n 3 | tr '\n' '|')]"
    grep -q 'Pickline error: no list was named' LOG || fail "printed [$(head -n 3 LOG | tr '\n' '|')]"
  done
done
row
[ $found = 1 ] || fail "the README shows no shell example on songs.lst"

begin_case "the manual page's loop: every song played once, past blank and bare lines; one that fails goes back"
loop=$(manual_example "$PAGE" "trap ")
[ -n "$loop" ] || fail "the manual page has no shell loop"
for shell in bash dash; do
  row "$shell, played to the end"
  make_music
  run_loop "$shell" "$loop"
  expect_rc 0
  each_song_once PLAYED
  [ ! -s songs.lst ] || fail "the list is not empty"
  rm -rf music songs.lst

  row "$shell, a song that cannot be played"
  make_music
  run_loop "$shell" "$loop" FAIL_ON=Ωmega
  expect_rc 1
  [[ $(tail -n 1 songs.lst) == *Ωmega/café.mp3 ]] || fail "the list ends with [$(tail -n 1 songs.lst)]"
  each_song_once PLAYED songs.lst
  rm -rf music songs.lst

  row "$shell, the list is a folder"
  mkdir songs.lst
  run_loop "$shell" "$loop"
  expect_rc 1
  grep -q '^Pickline error: ' LOG || fail "said [$(head -n 3 LOG | tr '\n' '|')]"
  rmdir songs.lst
done
row

begin_case "the manual page's loop: a Ctrl-C puts the song back once, wherever it lands, in bash and dash"
loop=$(manual_example "$PAGE" "trap ")
for shell in bash dash; do
  for moment in player-fails player-ends player-exits before-put-back after-put-back pickline-ends; do
    row "$shell, $moment"
    make_music
    run_loop "$shell" "$loop" HOLD_ON="it's" SIGNAL_AT=$moment
    expect_rc 130
    each_song_once PLAYED songs.lst
    case $moment in
      player-ends) grep -q "it's" PLAYED || fail "the song played to its end is not noted as played" ;;
      pickline-ends) [ ! -s PLAYED ] || fail "played [$(tr '\n' '|' <PLAYED)] after the Ctrl-C" ;;
      *) [[ $(tail -n 1 songs.lst) == *"it's"* ]] || fail "the list ends with [$(tail -n 1 songs.lst)]" ;;
    esac
    rm -rf music songs.lst
  done

  row "$shell, Ctrl-C to the whole group while a song plays"
  make_music
  : >PLAYED
  rm -f HOLDING
  run --background --log OUT --under env PATH="$ROOT/bin:$PATH" HOLD_ON="it's" SIGNAL_AT=playing \
    setsid timeout 60 -- --program "$shell" -c "$PLAYER$loop"
  for ((tries = 0; tries < 3000; tries++)); do [ -e HOLDING ] && break; sleep 0.01; done
  [ -e HOLDING ] || fail "the song to interrupt was never played"
  # Ctrl-C signals the terminal's whole process group: the shell and the
  # player.
  group=$(ps -o pgid= -p "$RUN_PID" | tr -d ' ')
  [ -z "$group" ] || kill -INT -- "-$group"
  wait "$RUN_PID"
  RC=$?
  expect_rc 130
  each_song_once PLAYED songs.lst
  [[ $(tail -n 1 songs.lst) == *"it's"* ]] || fail "the list ends with [$(tail -n 1 songs.lst)]"
  rm -rf music songs.lst OUT HOLDING
done
row

finish
