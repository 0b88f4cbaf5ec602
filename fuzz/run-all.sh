#!/usr/bin/env bash
# Runs every fuzz target in BUILD/fuzz for SECONDS each, seeded from fuzz/corpus/<target> (a target without seeds fails the run).
set -u
build=$1; secs=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
# A sanitizer report ends the run with a failure, never a warning in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1}
status=0
for t in "$build"/bin/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  work="$root/fuzz/corpus-work/$name"; mkdir -p "$work"
  seeds="$root/fuzz/corpus/$name"
  if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
    echo "== $name: no seed corpus in fuzz/corpus/$name"; status=1; continue
  fi
  dict="$root/fuzz/dict/$name.dict"; dictopt=""; [ -f "$dict" ] && dictopt="-dict=$dict"
  echo "== $name for ${secs}s"
  "$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 $dictopt -artifact_prefix="$work/" "$work" $seeds \
    > "$work.log" 2>&1 || { echo "   FAILED, see $work.log"; status=1; }
  tail -n 2 "$work.log"
done
exit $status
