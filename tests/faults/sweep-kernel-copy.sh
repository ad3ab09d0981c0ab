#!/usr/bin/env bash
# Fault injection: the sweep of a list of several blocks on a tmpfs, where
# the kernel copies between the files.
# Usage: bash tests/faults/sweep-kernel-copy.sh PATH-TO-PICKLINE
# It mounts file systems: in a mount namespace of its own (common.sh).
SECTION_MOUNTS=own
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# The sweep of a list of several blocks again, on a tmpfs, where the copy
# pass has the kernel copy the blocks that stand as they are: its
# copy_file_range calls fail and meet signals too.
sweep_kernel_copy() {
  begin_case "the copy pass on a tmpfs has the kernel copy between files"
  needs_own_mounts || return 0
  mount_tmpfs "$ROOT/ram" || return 0
  cd "$ROOT/ram" && mkdir case && cd case || return 0
  CASE_DIR=$PWD
  ARGS=(L.LST /T3500)
  count_calls 7000 ""
  [ "${CALLS[copy_file_range]:-0}" -gt 0 ] ||
    fail "no copy_file_range among the calls: ${!CALLS[*]}"
  local saved=$ROOT
  ROOT=$ROOT/ram
  sweep "list of several blocks, copied by the kernel" 7000 "" "${ARGS[@]}"
  ROOT=$saved
  cd "$ROOT" && umount "$ROOT/ram"
}

sweep_kernel_copy
end_section
