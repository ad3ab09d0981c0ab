#!/usr/bin/env bash
# Puts the benchmark's list back before a timed run: LIST from ORIGINAL, and
# a lock file beside it, everything flushed. With --record LINES the lock
# file records LIST as pickline records the list it has just written (its
# identity, size, time of last change and LINES lines, and the run's token),
# and LIST carries the mark pickline gives the file it writes (the token and
# the temporary name it comes out under in the next run's trade), as a list
# stands between the runs of a walk; without, the lock file holds only its
# first line and LIST no mark, as for a list that something else has just
# written.
# Usage: bench/restore.sh [--record LINES]   (in the benchmark's folder)
set -eu
cp ORIGINAL LIST
header='pickline lock file 1: runs on the lists of this folder take turns here'
if [ "${1:-}" = --record ]; then
  read -r device inode size modified < <(stat -c '%d %i %s %.9Y' LIST)
  token=0123456789abcdef
  printf '%s\nlist %s %s %s %s %s\nproof %s\n' "$header" "$device" "$inode" \
    "$size" "${modified/./}" "$2" "$token" >PICKLINE.LCK
  # Where the file system keeps no marks, pickline makes none either.
  setfattr -n user.pickline.temporary -v "pickline $token LIST.TMP" LIST \
    2>/dev/null || true
else
  printf '%s\n' "$header" >PICKLINE.LCK
  setfattr -x user.pickline.temporary LIST 2>/dev/null || true
fi
sync
