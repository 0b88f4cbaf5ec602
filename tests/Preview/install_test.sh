#!/bin/sh
# Installs the gui component (the preview part of it) into a temporary prefix and checks what the desktop gets: the
# program with its page resources, the thumbnailer entry (run as the desktop runs it), the desktop
# entry, and the MIME types (the database refreshed by the install, and read back through GIO).
#
#   install_test.sh BUILD_DIR KORVANE_BIN
set -eu
build=$1
korvane=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
share=$prefix/share
preview=$share/korvane/preview
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" --component gui >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install of the gui component"; }

for f in bin/korvane-preview \
    share/korvane/preview/jquery.js share/korvane/preview/treeTable.js share/korvane/preview/style.css \
    share/korvane/preview/Korvane.png share/korvane/preview/minifloppy.png \
    share/korvane/preview/microfloppy.png share/korvane/preview/harddisk.png \
    share/mime/packages/korvane.xml share/thumbnailers/korvane.thumbnailer share/applications/korvane.desktop \
    share/icons/hicolor/128x128/apps/korvane.png share/icons/hicolor/256x256/apps/korvane.png; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done

thumbnailer=$share/thumbnailers/korvane.thumbnailer
desktop=$share/applications/korvane.desktop
mimexml=$share/mime/packages/korvane.xml
grep -qx 'Exec=korvane-preview --thumbnail %i -o %o -s %s' "$thumbnailer" || fail "thumbnailer Exec line"
grep -qx 'Exec=korvane-gui %F' "$desktop" || fail "desktop Exec line"
grep -qx 'Type=Application' "$desktop" || fail "desktop Type"

# Both entries name the same types, and the package declares each of them.
types=$(sed -n 's/^MimeType=//p' "$thumbnailer")
[ "$types" = "$(sed -n 's/^MimeType=//p' "$desktop")" ] || fail "thumbnailer and desktop entry list different types"
for t in $(echo "$types" | tr ';' ' '); do
    grep -q "<mime-type type=\"$t\">" "$mimexml" || fail "type $t is not declared"
done
for ext in po do dsk d13 2mg 2img nib hdv dc dc42 shk sdk app ddd fdi po.gz do.gz dsk.gz 2mg.gz nib.gz hdv.gz; do
    grep -q "<glob pattern=\"\*\.$ext\"/>" "$mimexml" || fail "no glob for .$ext"
done
if command -v xmllint >/dev/null 2>&1; then
    xmllint --noout "$mimexml" || fail "korvane.xml is not well-formed"
fi

"$korvane" create "$tmp/disk.po" --fs prodos --size 140k --name DISK >/dev/null || fail "korvane create .po"
"$korvane" create "$tmp/disk.2mg" --fs prodos --size 800k --name DISK >/dev/null || fail "korvane create .2mg"

# A straight install refreshes the MIME database; GIO then knows the types.
if command -v update-mime-database >/dev/null 2>&1; then
    [ -f "$share/mime/globs2" ] || fail "the install did not refresh the MIME database"
    grep -q 'application/x-apple2-2img:\*\.2mg' "$share/mime/globs2" || fail "globs2 lacks *.2mg"
    if command -v gio >/dev/null 2>&1; then
        mkdir "$tmp/home"
        for pair in "disk.po application/x-apple2-disk-image" "disk.2mg application/x-apple2-2img"; do
            set -- $pair
            got=$(XDG_DATA_HOME="$tmp/home" XDG_DATA_DIRS="$share:/usr/share" \
                gio info -a standard::content-type "$tmp/$1" 2>/dev/null | sed -n 's/^ *standard::content-type: //p')
            [ "$got" = "$2" ] || fail "GIO calls $1 '$got', not $2"
        done
    fi
fi

# The thumbnailer's command as the desktop runs it, with the installed program on PATH.
command=$(sed -n 's/^Exec=//p' "$thumbnailer" | sed "s|%i|$tmp/disk.2mg|; s|%o|$tmp/thumb.png|; s|%s|128|")
PATH="$prefix/bin:$PATH" LD_LIBRARY_PATH="$build/lib" sh -c "$command" || fail "thumbnailer command: $command"
cmp -s "$tmp/thumb.png" "$preview/microfloppy-128.png" || fail "an 800K image's thumbnail is not the 3.5-inch floppy"

# The installed program takes its page resources from the installation.
echo "// installed copy" >>"$preview/treeTable.js"
LD_LIBRARY_PATH="$build/lib" "$prefix/bin/korvane-preview" "$tmp/disk.po" -o "$tmp/page" ||
    fail "installed korvane-preview"
cmp -s "$tmp/page/treeTable.js" "$preview/treeTable.js" || fail "the page's script is not the installed one"
[ -f "$tmp/page/index.html" ] || fail "no index.html"
echo "preview install: ok"
