#!/usr/bin/env bash
# One case's verdict from the small guest's results (see lib.sh): exits 0 for PASS, 1 for FAIL
# or a case that did not run, 77 when the guest could not run here (SKIP, with the reason).
# Usage: check-case.sh RESULTS NAME
set -uo pipefail
results="$1"
name="$2"

if [ ! -f "$results" ]; then
    echo "No results: the guest did not run (see the test system_initramfs_guest)." >&2
    exit 1
fi
if head -n 1 "$results" | grep -q '^SKIP '; then
    echo "Skipped: $(head -n 1 "$results" | cut -c 6-)"
    exit 77
fi
verdict="$(grep -m 1 "^CASE $name " "$results")"
if [ -z "$verdict" ]; then
    echo "The case $name did not run in the guest; its output:" >&2
    tail -n 30 "$results" >&2
    exit 1
fi
set -- $verdict
echo "$name: $3 in $4 ms in the guest"
if [ "$3" = PASS ]; then
    exit 0
fi
# The detail lines that follow the verdict, up to the next case.
awk -v name="$name" '$1 == "CASE" { inside = ($2 == name); next } inside' "$results" >&2
exit 1
