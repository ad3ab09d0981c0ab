#!/usr/bin/env bash
# Walks a list to its end the way a batch file loops over the tool: runs
# COMMAND... LIST until it fails, which it does once the list is empty.
# Fails itself when the list is not empty then, so that a run that stopped
# early is not taken for a fast walk.
# Usage: bench/walk.sh LIST COMMAND...
set -u
list=$1
shift
while "$@" "$list"; do :; done
[ ! -s "$list" ]
