#!/usr/bin/env bash
# The manual page renders without a warning from groff or man, and without a
# warning or a style note from mandoc.
# Usage: manual.sh PATH-TO-PICKLINE.1
set -u
page=$1
failed=0
warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff: $warnings"
  failed=1
fi
if command -v man >/dev/null; then
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "man: $warnings"
    failed=1
  fi
fi
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -T lint -W style "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "mandoc: $warnings"
    failed=1
  fi
  echo "$((2 - failed)) passed, $failed failed"
else
  echo "SKIPPED: mandoc is not installed"
  echo "$((1 - failed)) passed, $failed failed, 1 skipped"
fi
[ "$failed" -eq 0 ]
