#!/bin/bash
# The bash completion offers the program's verbs, a verb's options, create's file systems and
# containers, and the paths inside the image named before them.
#
#   check-bash-completion.sh BIN_DIR COMPLETION_SCRIPT
set -eu
export PATH=$1:$PATH
source "$2"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korvane
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "FAIL: [$*] offered '$got', expected '$want'" >&2
        status=1
    fi
}

image=$tmp/c.po
korvane create "$image" --fs prodos --size 140k >/dev/null
mkdir -p "$tmp/src/DIR"
echo a >"$tmp/src/DIR/AFILE"
echo b >"$tmp/src/TOP"
korvane add "$image" "$tmp/src/DIR" "$tmp/src/TOP"

expect "$(korvane --complete verbs | tr '\n' ' ')--help --version" korvane ""
expect "extract" korvane extr
expect "prodos dos33 dos32 pascal hfs nufx none" korvane create x.po --fs ""
expect "--help --long --json" korvane ls --
expect "DIR/ DIR/AFILE TOP" korvane extract -C out "$image" ""
expect "DIR/AFILE" korvane cat "$image" DIR/
expect "TOP" korvane rm "$image" DIR/AFILE T
expect "" korvane settype "$image" TOP ""
exit $status
