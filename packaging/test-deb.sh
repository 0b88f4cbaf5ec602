#!/bin/sh
# Installs the built packages into a scratch root (no root rights, no container), runs the installed
# programs there, and checks the packages with lintian.
#
#   test-deb.sh PACKAGE_DIR
# Exit status 0 when all is well, 1 on a failure, 77 (skipped) when the packages or the Debian tools
# are not there.
set -eu
dir=$1
skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in dpkg dpkg-deb lintian; do
    command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
done
cli=$(ls "$dir"/korvane_*.deb 2>/dev/null | head -n 1)
gui=$(ls "$dir"/korvane-gui_*.deb 2>/dev/null | head -n 1)
[ -n "$cli" ] && [ -n "$gui" ] || skip "no packages in $dir (make deb builds them)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
# The packages' dependencies live on the host, not in the scratch root; their triggers and scripts
# are the host's business too.
dpkg --force-not-root --force-depends --force-script-chrootless --no-triggers --root="$root" \
    --log="$tmp/dpkg.log" -i "$cli" "$gui" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "dpkg -i into $root"; }

for f in usr/bin/korvane usr/bin/korvane-index usr/share/man/man1/korvane-index.1.gz usr/bin/korvane-gui usr/bin/korvane-preview usr/share/man/man1/korvane.1.gz \
    usr/share/bash-completion/completions/korvane usr/share/zsh/vendor-completions/_korvane \
    usr/share/fish/vendor_completions.d/korvane.fish usr/share/metainfo/org.korvane.Korvane.metainfo.xml \
    usr/share/applications/korvane.desktop usr/share/doc/korvane/copyright; do
    [ -e "$root/$f" ] || fail "not installed: $f"
done
libdir=$(ls -d "$root"/usr/lib/*-linux-gnu* 2>/dev/null | head -n 1)
[ -n "$libdir" ] && ls "$libdir"/libPlatter.so.5 >/dev/null 2>&1 || fail "libPlatter.so.5 not in the multiarch folder"

# The installed programs, with the installed libraries (the scratch root is not the system).
run() {
    LD_LIBRARY_PATH=$libdir "$root/usr/bin/korvane" "$@"
}
version=$(run --version) || fail "korvane --version"
[ "$version" = "korvane 1.0.0" ] || fail "korvane --version printed '$version'"
run create "$tmp/test.po" --fs prodos --size 140k --name PKGTEST >/dev/null || fail "korvane create"
printf 'hello\n' >"$tmp/HELLO"
run add "$tmp/test.po" "$tmp/HELLO" || fail "korvane add"
listing=$(run ls "$tmp/test.po") || fail "korvane ls"
[ "$listing" = "HELLO" ] || fail "korvane ls printed '$listing'"
# index and search run the installed korvane-index, found beside korvane.
mkdir "$tmp/images" && cp "$tmp/test.po" "$tmp/images/"
run index "$tmp/images" --db "$tmp/catalog.db" >/dev/null || fail "korvane index"
found=$(run search --db "$tmp/catalog.db" 'HEL*') || fail "korvane search"
[ "$found" = "$tmp/images/test.po:HELLO" ] || fail "korvane search printed '$found'"

lintian --tag-display-limit 0 "$cli" "$gui" >"$tmp/lintian.log" 2>&1 || true
if grep -q '^E:' "$tmp/lintian.log"; then
    cat "$tmp/lintian.log" >&2
    fail "lintian reports errors"
fi
cat "$tmp/lintian.log"
echo "packages install and run: $(basename "$cli") $(basename "$gui")"
