# shellcheck shell=bash
# Sourced by the benchmarks. generate N FILE writes a list of N lines as the
# benchmarks measure them: Windows-style paths, CR LF, 60 bytes a line, the
# same lines for the same N. build_for_bench BUILD-DIR builds the release
# pickline (unless PICKLINE names one to measure instead) and the floor
# program in BUILD-DIR, and sets `tool` and `floor` to their full paths.
# shellcheck disable=SC2034 # tool and floor are for the sourcing script
generate() {
  awk -v n="$1" 'BEGIN {
    srand(1)
    for (i = 1; i <= n; i++)
      printf "C:\\MUSIC\\Artist %04d\\Album %02d\\Track %02d - Title %07d.MP3\r\n",
        int(rand() * 9999), int(rand() * 99), int(rand() * 30), i
  }' >"$2"
}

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

# copy_for_bench FOLDER VARIABLE...: copies the program that each variable
# names into FOLDER and points the variable at the copy. How the file came
# to be written decides how fast it starts: a program the linker has just
# written starts some 30 µs slower here than a copy of it (its pages sit in
# the cache in smaller pieces), more than the differences measured, so every
# program measured is started from a copy made alike.
copy_for_bench() {
  local folder=$1 variable copy
  shift
  for variable; do
    [ -n "${!variable}" ] || continue
    copy="$folder/$variable"
    cp "${!variable}" "$copy"
    printf -v "$variable" '%s' "$copy"
  done
}
