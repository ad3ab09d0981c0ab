#!/usr/bin/env bash
# How random a tight loop of runs looks. Walks a list of 1,000 lines to its
# end as fast as a batch file can call the tool, notes where in the original
# list each handed-out line stood, and prints how often the next hand-out
# lies further down the list than the one before (a shuffle gives about
# 50%) and the longest run of hand-outs that keep climbing the list, next to
# the same figures for shuf's shuffle of the same list.
#
# Usage: bench/draws.sh [BUILD-DIR]   (DRAW_LINES=N for another list length;
# PICKLINE=BINARY to measure a binary built elsewhere)
set -eu
cd "$(dirname "$0")/.."
if [ -n "${PICKLINE:-}" ]; then
  tool=$(readlink -f "$PICKLINE")
else
  . scripts/packages.sh
  ensure_packages cmake ninja-build g++
  build=${1:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPICKLINE_TESTS=OFF >/dev/null
  cmake --build "$build" --target pickline >/dev/null
  tool=$(readlink -f "$build/pickline")
fi
lines=${DRAW_LINES:-1000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export PATHFILE=P.TXT NAMEFILE=N.TXT
for ((i = 1; i <= lines; i++)); do printf 'C:\\MUSIC\\%d.MP3\r\n' $i; done >L.LST
: >ORDER
while "$tool" L.LST >/dev/null; do
  tr -d '\r\n' <N.TXT | sed 's/\.MP3$//' >>ORDER
  echo >>ORDER
done
seq "$lines" | shuf >SHUFFLED

# figures FILE: the share of steps down the list and the longest climb.
figures() {
  awk '
    NR > 1 { steps++; if ($1 > last) { down++; climb++ } else climb = 1 }
    NR == 1 { climb = 1 }
    { if (climb > longest) longest = climb; last = $1 }
    END { printf "%16.1f%%  %13d\n", 100 * down / steps, longest }' "$1"
}
[ "$(wc -l <ORDER)" = "$lines" ] || { echo "the walk handed out $(wc -l <ORDER) of $lines lines" >&2; exit 1; }
printf '%-22s  %s  %s\n' "walk of $lines lines" "next further down" "longest climb"
printf '%-22s %s\n' "pickline, tight loop" "$(figures ORDER)"
printf '%-22s %s\n' "shuf" "$(figures SHUFFLED)"
