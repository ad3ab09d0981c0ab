#!/usr/bin/env bash
# The bash completion: what it offers for list names, options and switches,
# sourced directly and, where it lies in an installed layout
# (.../share/bash-completion/completions/pickline), loaded by
# bash-completion itself from there, as a shell that knows nothing of it
# finds it.
# Usage: completion.sh COMPLETION-FILE

set -u
completion=$(readlink -f "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/pickline-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir music "my lists"
touch songs.lst SONGS.M3U "my lists/rock & roll.lst" music/a.mp3
passed=0
failed=0

# offers LOAD WORDS... -- EXPECTED...: completing the last of WORDS (the
# command line up to the cursor) offers EXPECTED, in any order. LOAD is
# "source" or "loader".
offers() {
  local load=$1 words=() expected=()
  shift
  while [ "$1" != -- ]; do words+=("$1"); shift; done
  shift
  expected=("$@")
  local got
  # compopt works only inside a completion that readline started; here it
  # is a no-op.
  # shellcheck disable=SC2016 # for the inner shell
  got=$(env -i PATH="$PATH" HOME="$work" XDG_DATA_DIRS="$share" bash --norc --noprofile -c '
    load=$1 completion=$2
    shift 2
    compopt() { :; }
    if [ "$load" = source ]; then
      . "$completion"
    else
      . /usr/share/bash-completion/bash_completion
      _completion_loader pickline
    fi
    registered=$(complete -p pickline 2>/dev/null) || { echo "no completion for pickline"; exit 0; }
    function=${registered#*-F }
    function=${function%% *}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" pickline "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort
  ' _ "$load" "$completion" "${words[@]}")
  local want
  want=$(printf '%s\n' "${expected[@]}" | sort)
  [ ${#expected[@]} -gt 0 ] || want=""
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "FAILED: [$load] pickline ${words[*]:1}<TAB> offered [${got//$'\n'/|}], expected [${want//$'\n'/|}]"
    failed=$((failed + 1))
  fi
}

share=""
loads=(source)
case $completion in
  */share/bash-completion/completions/pickline)
    share=${completion%/bash-completion/completions/pickline}
    if [ -f /usr/share/bash-completion/bash_completion ]; then
      loads+=(loader)
    elif [ "${CI:-}" = true ]; then
      echo "FAILED: bash-completion is not installed"
      failed=$((failed + 1))
    else
      echo "SKIPPED: bash-completion is not installed"
    fi ;;
esac

# A word that starts with a slash and is no start of an option offers the
# absolute paths of the system.
mapfile -t root_pr < <(compgen -f -- /pr)
mapfile -t root_x < <(compgen -f -- /x)
for load in "${loads[@]}"; do
  offers "$load" pickline "" -- "my lists" music songs.lst SONGS.M3U
  offers "$load" pickline s -- songs.lst
  offers "$load" pickline "my" -- "my lists"
  offers "$load" pickline "my lists/" -- "my lists/rock & roll.lst"
  # The options, with their slash, in the case they are typed in.
  offers "$load" pickline songs.lst / -- /T /I /P
  offers "$load" pickline songs.lst /T -- /T
  offers "$load" pickline songs.lst /t -- /t
  offers "$load" pickline songs.lst /P -- /P
  offers "$load" pickline songs.lst /p -- /p
  offers "$load" pickline /i -- /i
  offers "$load" pickline songs.lst /pr -- "${root_pr[@]}"
  offers "$load" pickline songs.lst /x -- "${root_x[@]}"
  offers "$load" pickline songs.lst "$work/s" -- "$work/songs.lst"
  offers "$load" pickline --h -- --help
  offers "$load" pickline - -- --help --version
  # Beside another word --help and --version name a list, which is a file.
  offers "$load" pickline songs.lst --h --
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
