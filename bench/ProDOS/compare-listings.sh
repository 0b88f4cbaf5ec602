#!/bin/bash
# compare-listings.sh: writes `ls`, `ls -l` and `ls --json` of every image under a folder (and of any
# further images named) in several time zones into one folder per run, so that two builds can be
# compared with `diff -r`. Used to check that speed work leaves every listing byte-identical.
#
#   compare-listings.sh KORVANE OUTDIR [FIXTURES] [IMAGE...]
#   diff -r -I "blocks used, " OUTDIR-before OUTDIR-after   (a folder of host files shows the host's free space)
#
# FIXTURES defaults to ../shared/fixtures beside the worktree. The time zones include ones with
# half-hour daylight saving and dates near their changes.
set -u
korvane=$1
out=$2
fixtures=${3:-$(dirname "$0")/../../../shared/fixtures}
shift $(($# < 3 ? $# : 3))
zones=(UTC America/New_York Australia/Lord_Howe Europe/London America/Sao_Paulo)

mkdir -p "$out"
images=()
while IFS= read -r -d '' f; do
    case "$f" in
        *.txt | *.tsv | *.sha256 | *.md) ;;
        *) images+=("$f") ;;
    esac
done < <(find "$fixtures" -type f -print0 | sort -z)
images+=("$@")

for img in "${images[@]}"; do
    tag=$(echo "$img" | sed 's#^.*/fixtures/##; s#[/ ]#_#g')
    for tz in "${zones[@]}"; do
        z=${tz//\//_}
        for mode in plain long json; do
            case $mode in
                plain) args=(ls) ;;
                long) args=(ls -l) ;;
                json) args=(ls --json) ;;
            esac
            TZ=$tz "$korvane" "${args[@]}" "$img" >"$out/$tag.$z.$mode" 2>&1
            echo "exit $?" >>"$out/$tag.$z.$mode"
        done
    done
done
echo "${#images[@]} images, ${#zones[@]} time zones written to $out"
