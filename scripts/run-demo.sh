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
  "$korvane" create "$demo" --fs prodos --size 800k --name DEMO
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
