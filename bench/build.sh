# shellcheck shell=bash
# Sourced by the benchmarks: build_for_bench BUILD-DIR builds the release
# pickline (unless PICKLINE names one to measure instead) and the floor
# program in BUILD-DIR, and sets `tool` and `floor` to their full paths.
# shellcheck disable=SC2034 # tool and floor are for the sourcing script
build_for_bench() {
  local build=$1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPICKLINE_TESTS=OFF >/dev/null
  if [ -n "${PICKLINE:-}" ]; then
    tool=$(readlink -f "$PICKLINE")
    cmake --build "$build" --target disk_floor >/dev/null
  else
    cmake --build "$build" --target pickline disk_floor >/dev/null
    tool=$(readlink -f "$build/pickline")
  fi
  floor=$(readlink -f "$build/disk_floor")
}
