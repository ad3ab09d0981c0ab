#!/usr/bin/env bash
# Puts the benchmark's list back before a timed run: LIST from ORIGINAL, and
# a lock file beside it, everything flushed. With --record LINES the lock
# file records LIST as pickline records the list it has just written (its
# identity, size, time of last change and LINES lines), as a list stands
# between the runs of a walk; without, it holds only its first line, as for
# a list that something else has just written.
# Usage: bench/restore.sh [--record LINES]   (in the benchmark's folder)
set -eu
cp ORIGINAL LIST
header='pickline lock file 1: runs on the lists of this folder take turns here'
if [ "${1:-}" = --record ]; then
  read -r device inode size modified < <(stat -c '%d %i %s %.9Y' LIST)
  printf '%s\nlist %s %s %s %s %s\n' "$header" "$device" "$inode" "$size" \
    "${modified/./}" "$2" >PICKLINE.LCK
else
  printf '%s\n' "$header" >PICKLINE.LCK
fi
sync
