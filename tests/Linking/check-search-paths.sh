#!/bin/sh
# Usage: check-search-paths.sh READELF DIR...
# Fails when an ELF file in one of the folders has an RPATH or RUNPATH entry that is empty or relative
# (both resolve against the current folder), and when none of the files was checked.
readelf=$1; shift
status=0; checked=0
list=$(mktemp) || exit 1
trap 'rm -f "$list"' EXIT
for dir in "$@"; do
  for f in "$dir"/*; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    "$readelf" -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' > "$list"
    while IFS= read -r p; do
      case ":$p:" in
        *::*) echo "$f: library search path \"$p\" has an empty entry (the current folder)"; status=1 ;;
      esac
      old=$IFS; IFS=:
      for e in $p; do
        case "$e" in
          ''|/*|'$ORIGIN'|'$ORIGIN/'*) ;;
          *) echo "$f: library search path \"$p\" has the relative entry \"$e\""; status=1 ;;
        esac
      done
      IFS=$old
    done < "$list"
  done
done
if [ "$checked" = 0 ]; then echo "no ELF files in $*"; exit 1; fi
echo "$checked files checked"
exit $status
