#!/bin/sh
# The zsh completion parses, and the fish completion answers as the program says: verbs, file systems
# for create, and paths inside an image (from korvane ls). Skipped (77) when neither shell is installed.
bin="$1"; comp="$2"
PATH="$bin:$PATH"; export PATH
have=0
fail() { echo "FAIL: $*"; exit 1; }
if command -v zsh >/dev/null 2>&1; then
    have=1
    zsh -n "$comp/_korvane" || fail "_korvane does not parse"
fi
if command -v fish >/dev/null 2>&1; then
    have=1
    dir=$(mktemp -d) || exit 1
    trap 'rm -rf "$dir"' EXIT
    korvane create "$dir/t.po" --fs prodos --size 140k --name T >/dev/null || fail "cannot make an image"
    echo hi > "$dir/NOTE"
    korvane add "$dir/t.po" "$dir/NOTE" >/dev/null || fail "cannot add to the image"
    ask() { fish -c "source '$comp/korvane.fish'; complete -C '$1'"; }
    verbs=$(korvane --complete verbs)
    [ -n "$verbs" ] || fail "korvane --complete verbs lists nothing"
    for verb in $verbs; do
        ask "korvane " | grep -qx "$verb.*" || fail "fish does not offer the verb $verb"
    done
    ask "korvane create x.po --fs " | grep -qx "prodos.*" || fail "fish does not offer --fs prodos"
    ask "korvane cat $dir/t.po " | grep -q "NOTE" || fail "fish does not offer the image's file NOTE"
fi
[ "$have" = 1 ] || { echo "SKIPPED: neither zsh nor fish is installed"; exit 77; }
echo "ok"
