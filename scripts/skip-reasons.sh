#!/usr/bin/env bash
# Prints why each skipped test was skipped, from the log of the last ctest run (GoogleTest's
# "Skipped" message, or a script's "SKIPPED:" line), so that `make test` shows it.
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); test = $0; next }
    /: Skipped$/ { getline reason; printf "skipped %s: %s\n", test, reason; next }
    /^SKIPPED: / { sub(/^SKIPPED: /, ""); printf "skipped %s: %s\n", test, $0; next }
' "$log" | sort -u
