#!/bin/bash
# Start-up cost of `korvane --version` over an empty C++ program, both run N times in turns.
# Usage: startup.sh [KORVANE [EMPTY [N]]] (defaults: the programs beside this script, N=400).
# Prints the mean wall time per run of each and the difference; with perf available it also
# prints perf's task-clock means, which are less disturbed by a busy machine; with valgrind, the
# instructions each start executes (loader included), which a busy machine does not change at all.
set -u
here=$(cd "$(dirname "$0")" && pwd)
korvane=${1:-$here/korvane}
empty=${2:-$here/startup_empty}
n=${3:-400}
for p in "$korvane" "$empty"; do
  if [ ! -x "$p" ]; then echo "startup.sh: $p is not an executable" >&2; exit 1; fi
done

# Wall time of n runs, in microseconds per run; the two programs alternate in blocks of 20 so
# that a change in the machine's load falls on both.
declare -A total=([korvane]=0 [empty]=0)
runs=0
while [ $runs -lt "$n" ]; do
  for which in korvane empty; do
    if [ $which = korvane ]; then cmd=("$korvane" --version); else cmd=("$empty"); fi
    start=$(date +%s%N)
    for _ in $(seq 20); do "${cmd[@]}" >/dev/null; done
    end=$(date +%s%N)
    total[$which]=$(( total[$which] + (end - start) / 1000 ))
  done
  runs=$((runs + 20))
done
k=$(( total[korvane] / runs )); e=$(( total[empty] / runs ))
printf 'wall, %d runs each:  korvane --version %d us   empty program %d us   difference %d us\n' \
  "$runs" "$k" "$e" $((k - e))

if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
  # In turns of 50 runs, as above; the means of the turns are averaged.
  clock() { perf stat -x, -r 50 -e task-clock "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}'; }
  kc=0; ec=0; turns=0
  while [ $((turns * 50)) -lt "$n" ]; do
    kc=$(awk -v a="$kc" -v b="$(clock "$korvane" --version)" 'BEGIN { print a + b }')
    ec=$(awk -v a="$ec" -v b="$(clock "$empty")" 'BEGIN { print a + b }')
    turns=$((turns + 1))
  done
  awk -v k="$kc" -v e="$ec" -v t="$turns" 'BEGIN { k /= t; e /= t
    printf "task-clock (perf, ms): korvane --version %.3f   empty program %.3f   difference %.3f\n", k, e, k - e }'
fi

if command -v valgrind >/dev/null 2>&1; then
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/refs:/ { gsub(",", "", $NF); print $NF }'
  }
  ki=$(instructions "$korvane" --version); ei=$(instructions "$empty")
  if [ -n "$ki" ] && [ -n "$ei" ]; then
    printf 'instructions (callgrind): korvane --version %d   empty program %d   difference %d\n' "$ki" "$ei" $((ki - ei))
  fi
fi
