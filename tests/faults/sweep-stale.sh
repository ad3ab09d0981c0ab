#!/usr/bin/env bash
# Fault injection: a drawn line, a stale temporary file beside the list and
# the system's time zone: every call fails with each error, then meets each
# signal (`sweep`).
# Usage: bash tests/faults/sweep-stale.sh PATH-TO-PICKLINE
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

SWEEP_ZONE=1 sweep "drawn line, stale temporary file, system's time zone" 50 stale L.LST
end_section
