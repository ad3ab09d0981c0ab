#!/usr/bin/env bash
# Fault injection: a list of several read blocks: every call of a run on its
# files fails with each error, then meets each signal (`sweep`).
# Usage: bash tests/faults/sweep-blocks.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

sweep "list of several blocks" 7000 "" L.LST /T3500
end_section
