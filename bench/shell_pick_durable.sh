#!/usr/bin/env bash
# The shell idiom made as durable as pickline: the results are flushed
# before the list changes, and the list is rewritten through a flushed
# temporary file, renamed over it, and its directory flushed.
# Usage: bench/shell_pick_durable.sh LIST   (PATHFILE and NAMEFILE as above)
set -u
n=$(wc -l <"$1")
[ "$n" -gt 0 ] || exit 1
k=$((RANDOM % n + 1))
line=$(sed -n "${k}{p;q}" "$1")
line=${line%$'\r'}
printf '%s\r\n' "${line%\\*}" >"$PATHFILE"
printf '%s\r\n' "${line##*\\}" >"$NAMEFILE"
sync "$PATHFILE" "$NAMEFILE" || exit
sed "${k}d" "$1" >"$1.TMP" && sync "$1.TMP" && mv "$1.TMP" "$1" &&
  sync "$(dirname "$1")"
