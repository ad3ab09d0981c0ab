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

# readme_blocks LANGUAGE: the README's fenced blocks of that language into
# the array BLOCKS, one block an element.
readme_blocks() {
  local line block="" inside=""
  BLOCKS=()
  while IFS= read -r line; do
    if [ -z "$inside" ]; then
      [ "$line" != "\`\`\`$1" ] || { inside=1; block=""; }
    elif [ "$line" = "\`\`\`" ]; then
      BLOCKS+=("$block")
      inside=""
    else
      block+="$line"$'\n'
    fi
  done <"$README"
}

# make_music: a folder of songs with awkward names, and songs.lst made from
# it by the README's own find command.
FIND_COMMAND=$(grep -o "find \"\$PWD\" -name '\*.mp3' > songs.lst" "$README" | head -n 1)
make_music() {
  mkdir -p "music/Rock & Roll" "music/it's" "music/Ωmega" music/-dash
  touch "music/Rock & Roll/Song.mp3" "music/it's/a \"quote\".mp3" "music/Ωmega/café.mp3" \
    "music/-dash/-n.mp3" "music/100% ! bang.mp3" "music/ spaced .mp3"
  run --stderr --program sh -c "$FIND_COMMAND"
  [ "$RC" = 0 ] || fail "[$FIND_COMMAND] ended with $RC"
  sort songs.lst >want
}

# run_loop SHELL CODE [NAME=VALUE...]: runs CODE in SHELL with pickline on
# the PATH $LIST naming songs.lst and TMPDIR the case, both output streams in LOG, and a
# player, play, that notes each
# song it has played to its end in PLAYED. The player fails on the song
# that holds $FAIL_ON, and on the one that holds $HOLD_ON notes HOLDING and
# waits to be interrupted.
# shellcheck disable=SC2016 # for the shell that runs the loop
PLAYER='play() {
  case $1 in *"${FAIL_ON:-/nothing/}"*) return 1 ;; esac
  case $1 in *"${HOLD_ON:-/nothing/}"*) : >HOLDING; sleep 60 ;; esac
  printf "%s\n" "$1" >>PLAYED
}
'
run_loop() {
  local shell=$1 code=$2
  shift 2
  : >PLAYED
  rm -f LOG
  run --log LOG --under env PATH="$ROOT/bin:$PATH" TMPDIR="$CASE_DIR" LIST=songs.lst "$@" timeout 20 -- \
    --program "$shell" -c "$PLAYER$code"
}

begin_case "the README's batch file is the one the Windows suite runs"
readme_blocks bat
printf '%s' "${BLOCKS[@]}" >shown.bat
tr -d '\r' <"$TESTS/walk.bat" >walk.bat
cmp -s shown.bat walk.bat || fail "the README's batch file differs: $(diff shown.bat walk.bat | head -n 5 | tr '\n' '|')"

begin_case "the README's find command lists the songs with their folders"
make_music
[ "$(wc -l <songs.lst)" = 6 ] || fail "songs.lst holds [$(tr '\n' '|' <songs.lst)]"
while IFS= read -r song; do [ -f "$song" ] || fail "[$song] is no file"; done <songs.lst

begin_case "the README's shell examples hand out each song once, in bash and dash"
# Every block that works on the list: what it hands out and what is left in
# the list are the songs, each once.
readme_blocks sh
found=0
for block in "${BLOCKS[@]}"; do
  # shellcheck disable=SC2016 # the block's own text
  [[ $block == *songs.lst* || $block == *'$LIST'* ]] || continue
  found=1
  for shell in bash dash; do
    row "$shell: ${block:0:40}"
    make_music
    run_loop "$shell" "$block"
    # A loop that reads the result files stops at the empty list's 1.
    [ "$RC" = 0 ] || [ "$RC" = 1 ] || fail "exit $RC: [$(cat LOG)]"
    sed 's/^next: //' LOG | grep -Fx -f want >got
    [ -s got ] || fail "handed out nothing: [$(head -n 3 LOG | tr '\n' '|')]"
    sort got songs.lst | cmp -s - want ||
      fail "handed out [$(tr '\n' '|' <got)], left [$(tr '\n' '|' <songs.lst)]"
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

begin_case "the manual page's loop: every song played once; one that fails, or that Ctrl-C stops, goes back"
loop=$(manual_example "$PAGE" "trap ")
[ -n "$loop" ] || fail "the manual page has no shell loop"
for shell in bash dash; do
  row "$shell, played to the end"
  make_music
  run_loop "$shell" "$loop"
  expect_rc 0
  sort PLAYED | cmp -s - want || fail "played [$(tr '\n' '|' <PLAYED)]"
  [ ! -s songs.lst ] || fail "the list is not empty"
  rm -rf music songs.lst

  row "$shell, a song that cannot be played"
  make_music
  run_loop "$shell" "$loop" FAIL_ON=Ωmega
  expect_rc 1
  [[ $(tail -n 1 songs.lst) == *Ωmega/café.mp3 ]] || fail "the list ends with [$(tail -n 1 songs.lst)]"
  sort PLAYED songs.lst | cmp -s - want || fail "played [$(tr '\n' '|' <PLAYED)], left [$(tr '\n' '|' <songs.lst)]"
  rm -rf music songs.lst

  row "$shell, Ctrl-C while a song plays"
  make_music
  : >PLAYED
  rm -f HOLDING
  run --background --log OUT --under env PATH="$ROOT/bin:$PATH" HOLD_ON="it's" \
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
  sort PLAYED songs.lst | cmp -s - want ||
    fail "played [$(tr '\n' '|' <PLAYED)], left [$(tr '\n' '|' <songs.lst)]: $(cat OUT)"
  [[ $(tail -n 1 songs.lst) == *"it's"* ]] || fail "the list ends with [$(tail -n 1 songs.lst)]"
  rm -rf music songs.lst OUT HOLDING
done
row

finish
