#!/usr/bin/env bash
# The main job of `make run`: show `korvane info` and `korvane ls -l` of an image.
#
#   run-demo.sh BUILD_DIR [IMAGE]
#
# Without IMAGE the demo image BUILD_DIR/demo/demo.po is used, made first by the tool itself when
# it does not exist yet.
set -euo pipefail

if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: run-demo.sh BUILD_DIR [IMAGE]" >&2
  exit 2
fi
build_dir=$1
image=${2:-}
korvane=$build_dir/bin/korvane

if [ ! -x "$korvane" ]; then
  echo "run-demo.sh: $korvane not found; build first (make)" >&2
  exit 1
fi

# Builds the demo volume: each step is one korvane call on the new image.
make_demo_image() {
  local demo=$1
  "$korvane" create "$demo" --fs prodos --size 800k --name DEMO || return 1

  # Host files to copy in: folders, a text file, a BASIC program and a file with a resource fork.
  local src
  src=$(mktemp -d) || return 1
  mkdir -p "$src/DOCS/LETTERS"
  printf 'Welcome to the Korvane demo volume.\rIts files were copied in with korvane add.\r' > "$src/DOCS/README"
  printf 'Dear reader,\rhello from an Apple II disk.\r' > "$src/DOCS/LETTERS/HELLO"
  # 10 PRINT "HELLO, APPLE II" : 20 END, tokenized for $0801.
  printf '\x18\x08\x0a\x00\xba"HELLO, APPLE II"\x00\x1e\x08\x14\x00\x80\x00\x00\x00' > "$src/HELLO"
  printf 'demo data fork\r' > "$src/ICON"
  local fork='Korvane demo resource fork'
  if command -v setfattr > /dev/null && setfattr -n user.com.apple.ResourceFork -v "$fork" "$src/ICON" 2> /dev/null; then
    :
  else
    # No extended attributes here: an AppleDouble file beside it carries the fork (entry 2 at 38).
    printf '\x00\x05\x16\x07\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x26\x00\x00\x00\x1a%s' \
      "$fork" > "$src/._ICON"
  fi
  local status=0
  "$korvane" add "$demo" "$src/DOCS" "$src/HELLO" "$src/ICON" &&
    "$korvane" settype "$demo" DOCS/README TXT 0000 &&
    "$korvane" settype "$demo" DOCS/LETTERS/HELLO TXT 0000 &&
    "$korvane" settype "$demo" HELLO BAS 0801 || status=1
  rm -rf "$src"
  return $status
}

if [ -z "$image" ]; then
  image=$build_dir/demo/demo.po
  if [ ! -e "$image" ]; then
    mkdir -p "$(dirname "$image")"
    if ! make_demo_image "$image"; then
      rm -f "$image"
      exit 1
    fi
  fi
fi

"$korvane" info "$image"
echo
"$korvane" ls -l "$image"
