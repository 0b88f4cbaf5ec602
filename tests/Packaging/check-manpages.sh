#!/bin/sh
# Every verb and option the programs accept, as their own --help lists them, appears in their manual
# page, and the shell completions offer the same verbs and options.
#
#   check-manpages.sh BIN_DIR PAGE_DIR MAN_SOURCE_DIR
set -eu
bin=$1
pages=$2
mansrc=$3
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

# The verbs: the lines under "Subcommands:" in the program's help.
verbs() {
    "$bin/korvane" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }'
}
# Option names and positional names in a help text: "-l,--long TEXT" gives -l and --long.
options() {
    awk '/^Positionals:/ { pos = 1; next } /^Options:/ { pos = 0; opt = 1; next } /^[^ ]/ { pos = 0; opt = 0 }
         pos && /^  [^ ]/ { print $1 }
         opt && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}
# A name as the page writes it: hyphens escaped for roff.
in_page() {
    escaped=$(printf '%s' "$1" | sed 's/-/\\\\-/g')
    grep -q -- "$escaped" "$2"
}

page=$pages/korvane.1
[ -s "$page" ] || { echo "FAIL: no generated page $page" >&2; exit 1; }
list=$(verbs)
[ -n "$list" ] || fail "no verbs found in korvane --help"
for name in $("$bin/korvane" --help | options); do
    in_page "$name" "$page" || fail "korvane.1 lacks the program option $name"
done
for verb in $list; do
    grep -qx ".SS $(printf '%s' "$verb" | sed 's/-/\\\\-/g')" "$page" || fail "korvane.1 lacks the verb $verb"
    for name in $("$bin/korvane" "$verb" --help | options); do
        in_page "$name" "$page" || fail "korvane.1 lacks $verb's $name"
        case $name in
            -*) "$bin/korvane" --complete options "$verb" | grep -qx -- "$name" ||
                fail "the completion lacks $verb's $name" ;;
        esac
    done
done
[ "$("$bin/korvane" --complete verbs | tr '\n' ' ')" = "$(printf '%s\n' $list | tr '\n' ' ')" ] ||
    fail "the completion's verbs differ from the help's"

for prog in korvane-preview korvane-metadata; do
    [ -x "$bin/$prog" ] || continue
    for name in $("$bin/$prog" --help | options); do
        in_page "$name" "$mansrc/$prog.1" || fail "$prog.1 lacks $name"
    done
done
exit $status
