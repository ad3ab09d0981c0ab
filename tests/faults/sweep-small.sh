#!/usr/bin/env bash
# Fault injection: a small list handed out with the info display: every call
# of a run on its files fails with each error, then meets each signal
# (`sweep`).
# Usage: bash tests/faults/sweep-small.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

sweep "small list, info display" 3 "" L.LST /T2 /I
end_section
