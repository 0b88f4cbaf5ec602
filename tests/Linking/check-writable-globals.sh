#!/bin/sh
# Usage: check-writable-globals.sh OBJDUMP CXXFILT LIBRARY DYNAMIC_LIST
# The library binds its own symbols inside itself except those in DYNAMIC_LIST. Fails when a
# writable global it exports is missing from the list: a program holding a copy of it (a copy
# relocation) and the library would then each use a separate variable.
objdump=$1 cxxfilt=$2 lib=$3 list=$4
[ -f "$lib" ] || { echo "no library $lib"; exit 1; }
names=$(mktemp) || exit 1
trap 'rm -f "$names"' EXIT
"$objdump" -T "$lib" | awk '/ O / || /DO / {
    for (i = 1; i <= NF; i++) if ($i ~ /^\.(data|bss|tdata|tbss)$/) print $NF }' | "$cxxfilt" > "$names"
status=0; found=0
while IFS= read -r name; do
  # The address sanitizer's own markers of each global are not variables a program could copy.
  case $name in __odr_asan*|__asan*) continue ;; esac
  found=$((found + 1))
  grep -qF "\"$name\";" "$list" || { echo "$lib: writable global $name is not in $list"; status=1; }
done < "$names"
echo "$found writable globals checked"
exit $status
