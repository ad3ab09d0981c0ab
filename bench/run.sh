#!/usr/bin/env bash
# Measures a pickline run against what it cannot avoid, side by side in
# alternating rounds of hyperfine per list size, and prints medians and ratios:
#
#   disk work   read the list twice, write a copy, flush it to the disk and
#               rename it over the list (cat L L >/dev/null; cat L >T;
#               sync T; mv T L)
#   cat         a trivial program that opens and reads the list
#   disk floor  a minimal program that does only the safe rewrite: read,
#               write a copy, fsync it, rename it, fsync the directory
#   shell       the shell a user would write instead: wc -l, sed -n Np,
#               sed -i Nd
#
# On small lists the same commands are timed once more on a RAM file system
# (/dev/shm, or BENCH_RAM_DIR), where flushes cost nothing, to show the
# tool's own cost apart from the disk's.
#
# and the peak resident memory of a run (GNU time). Lists are generated with
# Windows-style paths and CR LF line ends.
#
# Usage: bench/run.sh [BUILD-DIR]   (BENCH_SIZES="1000 100000" to choose)
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake ninja-build g++ hyperfine time bc jq
build=${1:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPICKLINE_TESTS=OFF >/dev/null
cmake --build "$build" --target pickline disk_floor >/dev/null
tool=$(readlink -f "$build/pickline")
floor=$(readlink -f "$build/disk_floor")
sizes=${BENCH_SIZES:-"1000 100000 1000000 10000000"}

work=$(mktemp -d "${BENCH_DIR:-$PWD}/bench-work.XXXXXX")
ram_work=
trap 'rm -rf "$work" ${ram_work:+"$ram_work"}' EXIT
cd "$work"
export PATHFILE="$work/PATH.TXT" NAMEFILE="$work/NAME.TXT"

generate() {
  awk -v n="$1" 'BEGIN {
    srand(1)
    for (i = 1; i <= n; i++)
      printf "C:\\MUSIC\\Artist %04d\\Album %02d\\Track %02d - Title %07d.MP3\r\n",
        int(rand() * 9999), int(rand() * 99), int(rand() * 30), i
  }' >"$2"
}

cat >shell-pick.sh <<'EOF'
n=$(wc -l <"$1")
k=$((RANDOM % n + 1))
line=$(sed -n "${k}p" "$1")
sed -i "${k}d" "$1"
printf '%s\r\n' "${line%\\*}" >"$PATHFILE"
printf '%s\r\n' "${line##*\\}" >"$NAMEFILE"
EOF

# measure ROUNDS RUNS COMMAND...: runs the commands side by side in ROUNDS
# rounds of hyperfine, RUNS runs each, the order reversed every other round
# so that a slow spell of the disk does not land on one command only, and
# prints the median of all runs of each command in milliseconds, one a line.
# $BEFORE_ROUND, when set, is run (untimed) before each round.
measure() {
  local rounds=$1 runs=$2 round i
  shift 2
  local commands=("$@") order
  : >times.txt
  for ((round = 0; round < rounds; round++)); do
    order=()
    for ((i = 0; i < ${#commands[@]}; i++)); do
      if ((round % 2 == 0)); then order+=("${commands[i]}"); else order=("${commands[i]}" "${order[@]}"); fi
    done
    [ -z "${BEFORE_ROUND:-}" ] || eval "$BEFORE_ROUND"
    hyperfine -N --warmup 2 --runs "$runs" --export-json run.json \
      "${order[@]}" >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; return 1; }
    jq -r '.results[] | .command as $c | .times[] | "\($c)\t\(.)"' run.json >>times.txt
  done
  for ((i = 0; i < ${#commands[@]}; i++)); do
    awk -F'\t' -v c="${commands[i]}" '$1 == c { print $2 * 1000 }' times.txt | sort -g |
      awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f\n", m }'
  done
}

# small_list_times: times pickline, cat and the disk floor on LIST, and the
# shell alternative on a copy of it, in the current directory; leaves their
# medians in result[0] to result[3].
# Each round starts from the whole list again, flushed before it starts, so
# that the lists stay within a few lines of their size. The shell alternative
# leaves its writes unflushed, and the next flush of any other command would
# have to write them out too, so it is timed in rounds of its own.
small_list_times() {
  BEFORE_ROUND="cp ORIGINAL LIST; sync" \
    measure 10 30 "$tool LIST" "cat LIST" "$floor LIST" >medians.txt
  mapfile -t result <medians.txt
  BEFORE_ROUND="cp ORIGINAL SHELL-LIST; sync" \
    measure 4 20 "bash shell-pick.sh SHELL-LIST" >medians.txt
  mapfile -t -O 3 result <medians.txt
}

# The same small-list commands on a RAM file system, where a flush costs
# nothing: what the tool itself costs, apart from the disk. Skipped where
# there is no such file system.
ram_rows() {
  local ram=${BENCH_RAM_DIR:-/dev/shm}
  [ "$(stat -f -c %T "$ram" 2>/dev/null)" = tmpfs ] || return 0
  ram_work=$(mktemp -d "$ram/bench-work.XXXXXX")
  cp ORIGINAL shell-pick.sh "$ram_work"
  (
    cd "$ram_work"
    export PATHFILE="$ram_work/PATH.TXT" NAMEFILE="$ram_work/NAME.TXT"
    small_list_times
    further_row "${result[0]}" "${result[1]}" "$(ratio "${result[0]}" "${result[1]}")" \
      "(in RAM, baseline: cat)"
    further_row "${result[0]}" "${result[3]}" "$(ratio "${result[3]}" "${result[0]}")" \
      "(in RAM, baseline: shell; how many times faster)"
  )
  rm -rf "$ram_work"
}

# further_row TIME BASELINE RATIO NOTE: a row under a list size's first one.
further_row() {
  printf '%-10s %-12s %8s ms %9s ms %9.2fx %13s %s\n' "" "" "$1" "$2" "$3" "" "$4"
}

peak_kib() {
  /usr/bin/time -f %M "$tool" "$1" 2>&1 >/dev/null | tail -n 1
}

ratio() { echo "$1 / $2" | bc -l; }

printf '%-10s %-12s %10s %12s %10s %12s\n' lines "list size" pickline baseline ratio "peak memory"
for n in $sizes; do
  generate "$n" ORIGINAL
  cp ORIGINAL LIST
  sync
  bytes=$(stat -c %s LIST)
  if [ "$n" -ge 100000 ]; then
    rounds=$((n >= 10000000 ? 3 : 5))
    measure "$rounds" 2 "$tool LIST" \
      "sh -c 'cat LIST LIST >/dev/null; cat LIST >T; sync T; mv T LIST'" >medians.txt
    mapfile -t result <medians.txt
    peak=$(peak_kib LIST)
    printf '%-10s %-12s %8s ms %9s ms %9.2fx %9s KiB   (baseline: disk work)\n' \
      "$n" "$((bytes / 1000)) kB" "${result[0]}" "${result[1]}" \
      "$(ratio "${result[0]}" "${result[1]}")" "$peak"
  else
    small_list_times
    peak=$(peak_kib LIST)
    printf '%-10s %-12s %8s ms %9s ms %9.2fx %9s KiB   (baseline: cat)\n' \
      "$n" "$((bytes / 1000)) kB" "${result[0]}" "${result[1]}" \
      "$(ratio "${result[0]}" "${result[1]}")" "$peak"
    further_row "${result[0]}" "${result[3]}" "$(ratio "${result[3]}" "${result[0]}")" \
      "(baseline: shell; ratio is how many times faster pickline is)"
    further_row "${result[2]}" "${result[1]}" "$(ratio "${result[2]}" "${result[1]}")" \
      "(disk floor against cat: what fsync and rename alone cost)"
    further_row "${result[0]}" "${result[2]}" "$(ratio "${result[0]}" "${result[2]}")" \
      "(pickline against the disk floor)"
    ram_rows
  fi
done
