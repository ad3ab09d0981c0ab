#!/usr/bin/env bash
# Measures pickline against the floor of its work, per list size and per
# file system (the disk this script lies on, and a RAM file system), and
# prints one table:
#
#   floor              bench/disk_floor.cc: the least a durable run must do
#                      (one pass that streams the list less one line into a
#                      temporary file, the two result files written, cut and
#                      flushed, the temporary file flushed and renamed over
#                      the list, the directory flushed); the baseline
#   pickline           the tool as a user runs it (a clock-seeded draw), on
#                      a list that it wrote itself the run before, as in a
#                      walk: the lock file records the list and its count
#   floor, counting    the floor with a first pass that counts the lines, as
#                      a draw needs the count (disk_floor --count): the floor
#                      of a tool that reads the list twice
#   shell, durable     the shell idiom made as durable: sed to a temporary
#                      file, sync it, mv, sync the directory
#                      (bench/shell_pick_durable.sh)
#   shell, as written  the idiom as users write it: wc -l, sed -n Np,
#                      sed -i Nd, nothing flushed (bench/shell_pick.sh)
#   pickline, new list the tool on a list that something else has just
#                      written, which it must count first
#
# and, last, a whole walk of a list of 2,000 lines by each of them
# (bench/walk.sh), on both file systems.
#
# The commands of a size run side by side: each round is one hyperfine run
# of all of them, a few runs each, in an order that turns by one every
# round, so that a slow spell of the disk does not land on one command only.
# Before every run, warm-up or timed, the list is restored from a copy, the
# lock file is put beside it and everything is flushed (bench/restore.sh),
# so that every run does the same work from the same state and no run pays
# for another's writes. The
# rows give the median of all runs of a command, that median over the
# floor's in the same rounds (the figure the targets are set for), and the
# spread of the per-round ratios (each round's median over the floor's
# median of that round): their median, quartiles and range. Peak resident
# memory comes from GNU time, one run of each command. Lists are generated
# with Windows-style paths and CR LF line ends, 60 bytes a line; the floor
# takes the middle line (in a walk, the first: finding it is a few
# microseconds of a run).
#
# Usage: bench/run.sh [BUILD-DIR]
#   PICKLINE=BINARY      measure that binary instead of the tree's Release
#                        build (the floor is built from the tree all the same)
#   BENCH_BESIDE=BINARY  measure that binary too, as "beside", in the same
#                        rounds as pickline (an older build, say)
#   BENCH_SIZES="1000 100000"   the list sizes (default 10^3, 10^5, 10^6, 10^7)
#   BENCH_ROUNDS=N       N rounds for every size, for a quick try
#   BENCH_WALK_LINES=N   the walked list's length (default 2000)
#   BENCH_DIR, BENCH_RAM_DIR   where the lists go (default: here, /dev/shm)
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake ninja-build g++ hyperfine time jq attr
build=${1:-build-bench}
. bench/build.sh
build_for_bench "$build"
bench=$(readlink -f bench)
sizes=${BENCH_SIZES:-"1000 100000 1000000 10000000"}
walk_lines=${BENCH_WALK_LINES:-2000}

disk_work=$(mktemp -d "${BENCH_DIR:-$PWD}/bench-work.XXXXXX")
ram_work=
trap 'rm -rf "$disk_work" ${ram_work:+"$ram_work"}' EXIT
ram=${BENCH_RAM_DIR:-/dev/shm}
if [ "$(stat -f -c %T "$ram" 2>/dev/null)" = tmpfs ]; then
  ram_work=$(mktemp -d "$ram/bench-work.XXXXXX")
else
  echo "note: $ram is no RAM file system; only the disk is measured" >&2
fi

beside=
[ -z "${BENCH_BESIDE:-}" ] || beside=$(readlink -f "$BENCH_BESIDE")
all_names=(floor pickline "floor, counting" "shell, durable" "shell, as written")

# commands N: the four commands on a list of N lines, as hyperfine reads
# them, into cmds[].
commands() {
  cmds=("$(printf '%q LIST %d' "$floor" $((($1 + 1) / 2)))"
    "$(printf '%q LIST' "$tool")"
    "$(printf '%q --count LIST %d' "$floor" $((($1 + 1) / 2)))"
    "$(printf 'bash %q LIST' "$bench/shell_pick_durable.sh")"
    "$(printf 'bash %q LIST' "$bench/shell_pick.sh")"
    "$(printf '%q LIST' "$tool")")
  # What each command finds before each run; a walk starts from a list that
  # is new to pickline.
  prepares=()
  local i
  for ((i = 0; i < ${#cmds[@]}; i++)); do prepares+=("$restore"); done
  prepares[1]="$restore --record $1"
  names=("${all_names[@]}" "pickline, new list")
  # Another build, on a list it wrote itself as pickline is.
  if [ -n "$beside" ]; then
    cmds+=("$(printf '%q LIST' "$beside")")
    prepares+=("$restore --record $1")
    names+=(beside)
  fi
}

# walk_commands: the four commands, each walking LIST to its end.
walk_commands() {
  local walk
  walk=$(printf 'bash %q LIST' "$bench/walk.sh")
  cmds=("$walk $(printf %q "$floor")"
    "$walk $(printf %q "$tool")"
    "$walk $(printf %q "$floor") --count"
    "$walk bash $(printf %q "$bench/shell_pick_durable.sh")"
    "$walk bash $(printf %q "$bench/shell_pick.sh")")
  names=("${all_names[@]}")
  if [ -n "$beside" ]; then
    cmds+=("$walk $(printf %q "$beside")")
    names+=(beside)
  fi
  prepares=()
  local i
  for ((i = 0; i < ${#cmds[@]}; i++)); do prepares+=("$restore"); done
}

restore=$(printf 'bash %q' "$bench/restore.sh")

# check LINES: every command, run once on the whole list, must leave LINES
# lines and a file-name part behind; hyperfine would only see exit codes.
check() {
  local i
  for ((i = 0; i < ${#cmds[@]}; i++)); do
    cp ORIGINAL LIST
    rm -f PATH.TXT NAME.TXT
    eval "${cmds[i]}" >/dev/null
    if [ "$(wc -l <LIST)" != "$1" ] || ! grep -q 'MP3' NAME.TXT; then
      echo "${names[i]} did not hand out a line as it should: ${cmds[i]}" >&2
      return 1
    fi
  done
}

# measure ROUNDS RUNS WARMUP [SHELL-ROUNDS]: times cmds[] side by side in
# ROUNDS rounds of RUNS runs each, the shell commands in the first
# SHELL-ROUNDS rounds only (all, unless told), and leaves every timed run in
# times.tsv as round, command, seconds.
measure() {
  local rounds=$1 runs=$2 warmup=$3 shell_rounds=${4:-$1} round k i count=${#cmds[@]}
  local order
  : >times.tsv
  for ((round = 0; round < rounds; round++)); do
    order=()
    for ((k = 0; k < count; k++)); do
      i=$(((k + round) % count))
      if ((i < 3 || i > 4 || round < shell_rounds)); then
        order+=(--prepare "${prepares[i]}" -n "$i" "${cmds[i]}")
      fi
    done
    hyperfine -N --warmup "$warmup" --runs "$runs" \
      --export-json run.json "${order[@]}" >/dev/null 2>hyperfine.err ||
      { cat hyperfine.err >&2; return 1; }
    jq -r --arg round "$round" '.results[] | .command as $c | .times[] |
      "\($round)\t\($c)\t\(.)"' run.json >>times.tsv
  done
}

# figures: for each command of times.tsv, one line: the median of all its
# runs in milliseconds, that over the floor's median in the same rounds, and
# the median, first and third quartiles, least and greatest of its per-round
# ratios.
figures() {
  awk -F'\t' '
    function sorted(a, n,   i, j, t) {
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    # The p-quantile of a sorted, interpolated between neighbours.
    function quantile(a, n, p,   h, l) {
      h = (n - 1) * p + 1; l = int(h)
      return l >= n ? a[n] : a[l] + (h - l) * (a[l + 1] - a[l])
    }
    function median_of(list,   a, n) {
      n = split(list, a, " "); sorted(a, n); return quantile(a, n, 0.5)
    }
    { per[$2, $1] = per[$2, $1] " " $3
      if ($1 + 1 > rounds) rounds = $1 + 1; if ($2 + 1 > count) count = $2 + 1 }
    END {
      for (c = 0; c < count; c++) {
        n = 0; mine = ""; floor = ""
        for (r = 0; r < rounds; r++)
          if ((c, r) in per) {
            ratio[++n] = median_of(per[c, r]) / median_of(per[0, r])
            mine = mine per[c, r]; floor = floor per[0, r]
          }
        sorted(ratio, n)
        m = median_of(mine)
        printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", m * 1000, m / median_of(floor),
          quantile(ratio, n, 0.5), quantile(ratio, n, 0.25),
          quantile(ratio, n, 0.75), ratio[1], ratio[n]
      }
    }' times.tsv
}

# peaks: the peak resident memory of one run of each command, in KiB, into
# peak[].
peaks() {
  local i
  peak=()
  for ((i = 0; i < ${#cmds[@]}; i++)); do
    eval "${prepares[i]}"
    eval "/usr/bin/time -f %M -o peak.txt ${cmds[i]}" >/dev/null
    peak+=("$(tail -n 1 peak.txt)")
  done
}

# target LINES FILE-SYSTEM: the ratio to the floor that pickline must stay
# within there, if any.
target() {
  case $1:$2 in
    1000:* | 1000000:* | walk:*) echo 1.05 ;;
  esac
}

# The table's columns, for its header and each row.
line_format='%-11s %-4s %-7s %-18s %11s %7s  %-38s %8s  %s\n'
header() {
  # shellcheck disable=SC2059
  printf "$line_format" lines on list command median ratio "per round" \
    "peak KiB" "pickline's target"
}

# duration MILLISECONDS: in ms, or in s from 10 s on.
duration() {
  awk -v t="$1" 'BEGIN { if (t >= 10000) printf "%.2f s", t / 1000; else printf "%.3f ms", t }'
}

# rows LINES-LABEL FILE-SYSTEM LIST-LABEL TARGET: the table's rows for the
# figures and peak[] just taken.
rows() {
  local i=0 median ratio r_median r_low r_high r_least r_most verdict spread
  local lines=$1 fs=$2 size=$3 goal=$4 figure
  local -a all
  mapfile -t all < <(figures)
  for figure in "${all[@]}"; do
    read -r median ratio r_median r_low r_high r_least r_most <<<"$figure"
    verdict='' spread=''
    if [ "$i" != 0 ]; then
      spread="$r_median [$r_low-$r_high] ($r_least-$r_most)"
    fi
    if [ "$i" = 1 ] && [ -n "$goal" ]; then
      if awk -v r="$ratio" -v t="$goal" 'BEGIN { exit !(r <= t) }'; then
        verdict="<= $goal met"
      else
        verdict="<= $goal MISSED"
      fi
    fi
    # Against the counting floor too: what a tool that reads twice costs.
    if [ "$i" = 1 ]; then
      verdict+=$(awk -v p="$ratio" -v c="$(cut -d' ' -f2 <<<"${all[2]}")" \
        'BEGIN { printf "%s%.3f of the counting floor", "'"${verdict:+; }"'", p / c }')
    fi
    # shellcheck disable=SC2059
    printf "$line_format" "$lines" "$fs" "$size" "${names[i]}" "$(duration "$median")" \
      "$ratio" "$spread" "${peak[i]}" "$verdict"
    lines='' fs='' size=''
    i=$((i + 1))
  done
}

# rounds_for LINES: rounds, runs a round and warm-up runs for that size;
# with the walks, about twenty minutes on the development machine.
rounds_for() {
  local rounds runs warmup
  case $1 in
    1000) read -r rounds runs warmup <<<"30 5 1" ;;
    100000) read -r rounds runs warmup <<<"10 3 1" ;;
    1000000) read -r rounds runs warmup <<<"8 2 0" ;;
    *) read -r rounds runs warmup <<<"5 1 0" ;;
  esac
  echo "${BENCH_ROUNDS:-$rounds} $runs $warmup"
}

# in_each_file_system KIND LINES-LABEL LIST-LABEL TARGET-KEY ROUNDS RUNS
# WARMUP [SHELL-ROUNDS]: measures cmds[] on ORIGINAL in the disk work
# directory and in the RAM one, and prints their rows. A KIND of size
# checks the commands first and takes their peak memory; a walk checks
# itself.
in_each_file_system() {
  local kind=$1 label=$2 size=$3 key=$4 fs dir
  shift 4
  for fs in disk RAM; do
    dir=$disk_work
    if [ "$fs" = RAM ]; then
      [ -n "$ram_work" ] || continue
      dir=$ram_work
      cp "$disk_work/ORIGINAL" "$dir/ORIGINAL"
    fi
    (
      cd "$dir"
      export PATHFILE="$dir/PATH.TXT" NAMEFILE="$dir/NAME.TXT"
      peak=("" "" "" "" "" "" "")
      [ "$kind" = walk ] || check $(($(wc -l <ORIGINAL) - 1))
      measure "$@"
      if [ "$kind" != walk ]; then
        peaks
        echo "$key $fs ${peak[1]}" >>"$disk_work/peaks.txt"
      fi
      rows "$label" "$fs" "$size" "$(target "$key" "$fs")"
    )
    [ "$fs" = disk ] || rm -f "$dir/ORIGINAL" "$dir/LIST"
  done
}

# With thousands separators, which the C locale's printf leaves out.
grouped() { sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta' <<<"$1"; }

size_label() {
  if (($1 >= 1000000)); then
    echo "$(($1 / 1000000)) MB"
  elif (($1 >= 1000)); then
    echo "$(($1 / 1000)) kB"
  else
    echo "$1 B"
  fi
}

echo "bench/run.sh, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, Linux $(uname -r)"
echo "pickline: $tool ($(file -b "$tool" | grep -o -E '(static|dynamic)ally linked'))"
[ -z "$beside" ] || echo "beside:   $beside ($(file -b "$beside" | grep -o -E '(static|dynamic)ally linked'))"
echo "(each started from a copy in the work folder)"
mkdir "$disk_work/programs"
copy_for_bench "$disk_work/programs" tool floor beside
echo "disk: $(findmnt -n -o FSTYPE,OPTIONS --target "$disk_work")"
[ -z "$ram_work" ] || echo "RAM:  $(stat -f -c %T "$ram_work") ($ram)"
echo "ratio: a median over the floor's median in the same rounds; per round: the"
echo "median [quartiles] (range) of each round's median over the floor's in it"
echo
: >"$disk_work/peaks.txt"
header
for n in $sizes; do
  generate "$n" "$disk_work/ORIGINAL"
  commands "$n"
  read -r rounds runs warmup < <(rounds_for "$n")
  in_each_file_system size "$(grouped "$n")" "$(size_label "$(stat -c %s "$disk_work/ORIGINAL")")" \
    "$n" "$rounds" "$runs" "$warmup"
done

# A walk takes seconds on the disk, the shell's the most: they walk in the
# first two rounds only. Twelve rounds: with six, pickline's walk on the
# disk came out at 0.99 of the floor in one run and at 1.06 in the next,
# on one build.
generate "$walk_lines" "$disk_work/ORIGINAL"
walk_commands
rounds=${BENCH_ROUNDS:-12}
in_each_file_system walk "walk $(grouped "$walk_lines")" \
  "$(size_label "$(stat -c %s "$disk_work/ORIGINAL")")" walk "$rounds" 1 0 $((rounds < 2 ? rounds : 2))

echo
# Memory must not grow with the list.
for fs in disk RAM; do
  awk -v fs="$fs" '$2 == fs { kib[$1] = $3 }
    END {
      if (!(1000 in kib) || !(10000000 in kib)) exit
      d = kib[10000000] - kib[1000]
      printf "pickline peak memory on %s, 10,000,000 lines against 1,000: %+d KiB (%d against %d); <= 1024 KiB %s\n",
        fs, d, kib[10000000], kib[1000], d <= 1024 ? "met" : "MISSED"
    }' "$disk_work/peaks.txt"
done
