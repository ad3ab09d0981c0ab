#!/usr/bin/env bash
# Fault injection: a chosen line without a backslash (exit 2): every call
# fails with each error, then meets each signal (`sweep`).
# Usage: bash tests/faults/sweep-invalid.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

sweep "invalid chosen line" 5 invalid L.LST /T6
end_section
