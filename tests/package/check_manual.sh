#!/usr/bin/env bash
# Checks that the examples of the manual page work as a reader pastes them: the page is rendered
# as man shows it, and from that text
#  - every LIMIT= form (and those of the other documents given) is put into a station's
#    configuration and run through the packaged unit's command, which must accept it;
#  - every example of EXAMPLES is run in a scratch directory of its own with firmware.bin, on
#    one emulated unit when the launcher is given: each must succeed, or, where it names a port
#    that the emulated bus lacks, say that no unit is there.
# The page must render without a warning.
# Usage: check_manual.sh MANUAL UNIT_FILE PROGRAM [LAUNCHER] [-- DOCUMENT...]
# Exits 77 (a skip) where neither man nor groff is installed.
set -euo pipefail
manual="$1" unit_file="$2" program="$3"
shift 3
launcher=""
if [ $# -gt 0 ] && [ "$1" != -- ]; then
    launcher="$1"
    shift
fi
[ "${1:-}" = -- ] && shift
documents=("$@")

if command -v man >/dev/null; then
    render() { MANWIDTH=1000 man --no-hyphenation --no-justification -l "$1" 2>&1; }
elif command -v groff >/dev/null; then
    render() { groff -man -Tutf8 -rLL=1000n -P-cbou "$1" 2>&1; }
else
    echo "Skipped: neither man nor groff is installed (the package groff-base has groff)."
    exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if command -v groff >/dev/null; then
    warnings="$(groff -man -ww -z "$manual" 2>&1)"
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
fi
text="$(render "$manual")"
grep -q '^EXAMPLES' <<<"$text" || fail "the rendered page has no EXAMPLES section: $text"

# The unit's command, with a configuration as systemd reads it: ${VAR} as one word, $VAR split at
# spaces (no word when empty). A missing image is the first thing the station refuses once its
# command line is accepted.
limit_status() {
    local limit_line="$1" output status=0 exec_start
    cat >"$work/station.conf" <<CONF
IMAGE=$work/missing.bin
SHA256=$(printf '%064d' 0)
REPORT=$work/flashed.jsonl
LOG_DIR=$work/logs
$limit_line
CONF
    exec_start="$(sed -n 's/^ExecStart=//p' "$unit_file")"
    output="$(
        set -a
        # shellcheck source=/dev/null
        . "$work/station.conf"
        set +a
        eval "command=(${exec_start//%i/line1})"
        command[0]="$program"
        "${command[@]}" 2>&1
    )" || status=$?
    if [ "$status" -ne 4 ] || ! grep -q "cannot read $work/missing.bin" <<<"$output"; then
        fail "with $limit_line the service's command ended with status $status, not 4 for the" \
            "missing image: $output"
    fi
}

limits=0
while IFS= read -r form; do
    limit_status "$form"
    limits=$((limits + 1))
done < <(
    {
        echo "$text"
        for document in "${documents[@]}"; do cat "$document"; done
    } | grep -oE 'LIMIT=("[^"]*"|[^[:space:],;)`]*)' | sort -u
)
[ "$limits" -gt 0 ] || fail "no LIMIT= form was found in the manual page"

# The examples of EXAMPLES: each block of lines indented deeper than its prose, a trailing
# backslash going on in the next line; each block is run on its own, in a directory of its own.
examples=()
block=""
while IFS= read -r line; do
    if [ "$line" = "-- end --" ]; then
        [ -z "$block" ] || examples+=("$block")
        block=""
    else
        block+="$line"$'\n'
    fi
done < <(
    sed -n '/^EXAMPLES/,/^[A-Z]/p' <<<"$text" | awk '
        /^        / {
            sub(/^ +/, "")
            line = line $0
            if (sub(/\\$/, "", line)) next
            print line
            line = ""
            next
        }
        /^ +[^ ]/ { print "-- end --" }
        END { print "-- end --" }'
)
[ "${#examples[@]}" -gt 0 ] || fail "EXAMPLES holds no command"

for example in "${examples[@]}"; do
    scratch="$(mktemp -d -p "$work")"
    head -c 3000 /dev/urandom >"$scratch/firmware.bin"
    status=0
    if [ -n "$launcher" ]; then
        output="$(cd "$scratch" &&
            PATH="$(dirname "$program"):$PATH" "$launcher" -- bash -ec "$example" 2>&1)" ||
            status=$?
    else
        output="$(cd "$scratch" && PATH="$(dirname "$program"):$PATH" bash -ec "$example" 2>&1)" ||
            status=$?
    fi
    port="$(grep -oE -- '--port [^ ]+' <<<"$example" | cut -d' ' -f2 || true)"
    if [ -n "$port" ] && [ "$port" != 1-1 ]; then
        # The emulated unit sits at port 1-1; on a line, the port is the one in the example.
        if [ "$status" -ne 3 ] || ! grep -qF "no device at port $port" <<<"$output"; then
            fail "'$example' ended with status $status, not 3 for no unit at port $port: $output"
        fi
    elif [ -n "$launcher" ]; then
        [ "$status" -eq 0 ] || fail "'$example' ended with status $status: $output"
    else
        # No emulated unit: the command line and the image are accepted, and no unit is found.
        [ "$status" -eq 0 ] || [ "$status" -eq 3 ] ||
            fail "'$example' ended with status $status: $output"
    fi
done

[ "$failures" -eq 0 ] || exit 1
echo "The $limits LIMIT forms and the manual page's ${#examples[@]} examples work as written."
