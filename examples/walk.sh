#!/bin/sh
# Walks a list to its end with pickline, printing each entry where a real
# script would play it: the loop of the README, with the list named as the
# argument.
# Usage: walk.sh LIST
LIST=${1:?usage: walk.sh LIST}
while :; do
  song=$(pickline /P "$LIST")
  case $? in
    0) echo "next: $song" ;;           # play "$song" here
    1) echo "list is empty"; break ;;
    2) continue ;;                     # an unusable line was dropped
    *) echo "pickline failed" >&2; exit 1 ;;
  esac
done
