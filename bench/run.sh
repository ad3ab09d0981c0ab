#!/usr/bin/env bash
# Measures a pickline run against what it cannot avoid, side by side in one
# run of hyperfine per list size, and prints medians and ratios:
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
# and the peak resident memory of a run (GNU time). Lists are generated with
# Windows-style paths and CR LF line ends.
#
# Usage: bench/run.sh [BUILD-DIR]   (BENCH_SIZES="1000 100000" to choose)
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake ninja-build g++ hyperfine time bc
build=${1:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPICKLINE_TESTS=OFF >/dev/null
cmake --build "$build" --target pickline disk_floor >/dev/null
tool=$(readlink -f "$build/pickline")
floor=$(readlink -f "$build/disk_floor")
sizes=${BENCH_SIZES:-"1000 100000 1000000 10000000"}

work=$(mktemp -d "${BENCH_DIR:-$PWD}/bench-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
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

# median COMMAND-INDEX CSV: the median in milliseconds.
median() {
  awk -F, -v row=$(($1 + 2)) 'NR == row { printf "%.3f", $4 * 1000 }' "$2"
}

peak_kib() {
  /usr/bin/time -f %M "$tool" "$1" 2>&1 >/dev/null | tail -n 1
}

printf '%-10s %-12s %10s %12s %10s %12s\n' lines "list size" pickline baseline ratio "peak memory"
for n in $sizes; do
  generate "$n" LIST
  bytes=$(stat -c %s LIST)
  if [ "$n" -ge 100000 ]; then
    runs=$((n >= 10000000 ? 5 : 10))
    hyperfine -N --warmup 2 --runs $runs --export-csv run.csv \
      "$tool LIST" \
      "sh -c 'cat LIST LIST >/dev/null; cat LIST >T; sync T; mv T LIST'" >/dev/null 2>&1
    mine=$(median 0 run.csv)
    disk=$(median 1 run.csv)
    peak=$(peak_kib LIST)
    printf '%-10s %-12s %8s ms %9s ms %9.2fx %9s KiB   (baseline: disk work)\n' \
      "$n" "$((bytes / 1000)) kB" "$mine" "$disk" "$(echo "$mine / $disk" | bc -l)" "$peak"
  else
    cp LIST SHELL-LIST
    hyperfine -N --warmup 20 --runs 300 --export-csv run.csv \
      "$tool LIST" "cat LIST" "$floor LIST" >/dev/null 2>&1
    mine=$(median 0 run.csv)
    cat_time=$(median 1 run.csv)
    floor_time=$(median 2 run.csv)
    hyperfine -N --warmup 5 --runs 100 --export-csv shell.csv \
      "$tool LIST" "bash shell-pick.sh SHELL-LIST" >/dev/null 2>&1
    mine_again=$(median 0 shell.csv)
    shell=$(median 1 shell.csv)
    peak=$(peak_kib LIST)
    printf '%-10s %-12s %8s ms %9s ms %9.2fx %9s KiB   (baseline: cat)\n' \
      "$n" "$((bytes / 1000)) kB" "$mine" "$cat_time" "$(echo "$mine / $cat_time" | bc -l)" "$peak"
    printf '%-10s %-12s %8s ms %9s ms %9.2fx %13s (baseline: shell; ratio is how many times faster pickline is)\n' \
      "" "" "$mine_again" "$shell" "$(echo "$shell / $mine_again" | bc -l)" ""
    printf '%-10s %-12s %8s ms %9s ms %9.2fx %13s (disk floor against cat: what fsync and rename alone cost)\n' \
      "" "" "$floor_time" "$cat_time" "$(echo "$floor_time / $cat_time" | bc -l)" ""
  fi
done
