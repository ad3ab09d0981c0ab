#!/usr/bin/env bash
# The shell a user writes instead of pickline: count the lines, draw one,
# print it, delete it in place. Nothing is flushed, and sed -i replaces the
# list by a rename without flushing it first.
# Usage: bench/shell_pick.sh LIST   (PATHFILE and NAMEFILE name the results)
set -u
n=$(wc -l <"$1")
[ "$n" -gt 0 ] || exit 1
k=$((RANDOM % n + 1))
line=$(sed -n "${k}p" "$1")
line=${line%$'\r'}
sed -i "${k}d" "$1"
printf '%s\r\n' "${line%\\*}" >"$PATHFILE"
printf '%s\r\n' "${line##*\\}" >"$NAMEFILE"
