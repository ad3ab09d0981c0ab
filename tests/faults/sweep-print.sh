#!/usr/bin/env bash
# Fault injection: print mode with the info display: every call fails with
# each error, then meets each signal (`sweep`).
# Usage: bash tests/faults/sweep-print.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

sweep "print mode, info display" 3 "" L.LST /T2 /P /I
end_section
