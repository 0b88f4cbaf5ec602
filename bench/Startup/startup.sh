#!/bin/bash
# Fixed cost of a call of korvane over an empty C++ program: `korvane --version`, then `korvane ls`
# of small and empty images of each kind (ProDOS 140 KB, 800 KB and 32 MB, HFS 800 KB, DOS 3.3 .do,
# a 2IMG and a WOZ disk, made here with `korvane create`), each against the empty program, run N
# times in turns.
# Usage: startup.sh [KORVANE [EMPTY [N]]] (defaults: the programs beside this script, N=400).
# Prints for each the mean wall time per run and the difference from the empty program; with perf
# available, perf's task-clock means, which a busy machine disturbs less; with valgrind, the
# instructions each start executes (loader included), which a busy machine does not change at all.
# Pin it to one core (taskset -c N) for steadier wall times.
set -u
here=$(cd "$(dirname "$0")" && pwd)
korvane=${1:-$here/korvane}
empty=${2:-$here/startup_empty}
n=${3:-400}
for p in "$korvane" "$empty"; do
  if [ ! -x "$p" ]; then echo "startup.sh: $p is not an executable" >&2; exit 1; fi
done

images=$(mktemp -d) || exit 1
trap 'rm -rf "$images"' EXIT
make_image() {
  "$korvane" create "$images/$1" "${@:2}" >/dev/null || { echo "startup.sh: cannot create $1" >&2; exit 1; }
}
make_image prodos140k.po --fs prodos --size 140k
make_image prodos800k.po --fs prodos --size 800k
make_image prodos32m.po --fs prodos --size 32m
make_image hfs800k.hfs --fs hfs --size 800k
make_image dos33.do --fs dos33
make_image prodos800k.2mg --fs prodos --size 800k
make_image dos33.woz --fs dos33

calls=("--version")
for f in prodos140k.po prodos800k.po prodos32m.po hfs800k.hfs dos33.do prodos800k.2mg dos33.woz; do
  calls+=("ls $images/$f")
done
label() { echo "korvane ${1/$images\//}"; }

# Wall time of n runs in microseconds per run; the call and the empty program alternate in blocks
# of 20 so that a change in the machine's load falls on both.
wall() {
  local -a cmd
  read -r -a cmd <<<"$1"
  local k=0 e=0 runs=0 start end
  while [ $runs -lt "$n" ]; do
    start=$(date +%s%N)
    for _ in $(seq 20); do "$korvane" "${cmd[@]}" >/dev/null; done
    end=$(date +%s%N)
    k=$((k + (end - start) / 1000))
    start=$(date +%s%N)
    for _ in $(seq 20); do "$empty" >/dev/null; done
    end=$(date +%s%N)
    e=$((e + (end - start) / 1000))
    runs=$((runs + 20))
  done
  echo $((k / runs)) $((e / runs))
}

have_perf=0
if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then have_perf=1; fi
# In turns of 50 runs, as above; the means of the turns are averaged.
clock() { perf stat -x, -r 50 -e task-clock "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}'; }
task_clock() {
  local -a cmd
  read -r -a cmd <<<"$1"
  local kc=0 ec=0 turns=0
  while [ $((turns * 50)) -lt "$n" ]; do
    kc=$(awk -v a="$kc" -v b="$(clock "$korvane" "${cmd[@]}")" 'BEGIN { print a + b }')
    ec=$(awk -v a="$ec" -v b="$(clock "$empty")" 'BEGIN { print a + b }')
    turns=$((turns + 1))
  done
  awk -v k="$kc" -v e="$ec" -v t="$turns" 'BEGIN { printf "%.3f %.3f", k / t, e / t }'
}

have_valgrind=0
command -v valgrind >/dev/null 2>&1 && have_valgrind=1
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/refs:/ { gsub(",", "", $NF); print $NF }'
}
ei=""
[ $have_valgrind = 1 ] && ei=$(instructions "$empty")

for call in "${calls[@]}"; do
  name=$(label "$call")
  read -r k e <<<"$(wall "$call")"
  printf '%s (%d runs each):\n  wall: %d us, empty program %d us, difference %d us\n' "$name" "$n" "$k" "$e" $((k - e))
  if [ $have_perf = 1 ]; then
    read -r kc ec <<<"$(task_clock "$call")"
    awk -v k="$kc" -v e="$ec" 'BEGIN {
      printf "  task-clock (perf): %.3f ms, empty program %.3f ms, difference %.3f ms\n", k, e, k - e }'
  fi
  if [ -n "$ei" ]; then
    read -r -a cmd <<<"$call"
    ki=$(instructions "$korvane" "${cmd[@]}")
    [ -n "$ki" ] && printf '  instructions (callgrind): %d, empty program %d, difference %d\n' "$ki" "$ei" $((ki - ei))
  fi
done
