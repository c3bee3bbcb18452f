#!/usr/bin/env bash
# Checks the station's systemd template unit: systemd-analyze verifies an instance of it, with the
# program it starts and a configuration in place, the command it runs is the station's, and the
# example configuration beside it puts the records where the unit makes directories for them.
# Usage: check_service.sh UNIT_FILE PROGRAM. Exits 77 (a skip) where systemd-analyze is missing.
set -euo pipefail
unit_file="$1" program="$2"

if ! command -v systemd-analyze >/dev/null; then
    echo "Skipped: systemd-analyze is missing (the package systemd has it)."
    exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The unit names the installed program and configuration; here they are the built ones.
sed -e "s|/usr/bin/vk35r-upgrade|$program|" -e "s|/etc/vk35r/|$work/|" "$unit_file" \
    >"$work/vk35r-station@.service"
cp "$work/vk35r-station@.service" "$work/vk35r-station@line1.service"
cat >"$work/line1.conf" <<CONF
IMAGE=$work/missing.bin
SHA256=$(printf '%064d' 0)
REPORT=$work/flashed.jsonl
LOG_DIR=$work/logs
LIMIT="--port 1-1.4"
CONF

failures=0
if ! report="$(cd "$work" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
    "$work/vk35r-station@line1.service" 2>&1)"; then
    echo "FAIL: systemd-analyze verify rejects the unit:"
    echo "$report"
    failures=1
elif grep -q 'vk35r-station' <<<"$report"; then
    echo "FAIL: systemd-analyze verify warns about the unit:"
    echo "$report"
    failures=1
fi

# The command the unit runs is one the program accepts: with the configuration's values, as
# systemd puts them in (${VAR} as one word, $VAR split at spaces), it is refused only because
# the image is missing, the first thing a station checks after its command line.
set -a
# shellcheck source=/dev/null
. "$work/line1.conf"
set +a
exec_start="$(sed -n 's/^ExecStart=//p' "$work/vk35r-station@.service")"
command=()
eval "command=(${exec_start//%i/line1})"
status=0
output="$("${command[@]}" 2>&1)" || status=$?
if [ "$status" -ne 4 ] || ! grep -q "cannot read $IMAGE" <<<"$output"; then
    echo "FAIL: the unit's command ended with status $status, not 4 for the missing image: $output"
    failures=1
fi

# The example configuration, named for the instance as its first lines say, keeps the report and
# the logs in the directories that the unit makes for the instance, and the image where the
# service sees it (its /tmp and /var/tmp are its own).
example="$(dirname "$unit_file")/station.conf"
state="/var/lib/$(sed -n 's/^StateDirectory=//p' "$unit_file" | sed 's/%i/line1/')"
logs="/var/log/$(sed -n 's/^LogsDirectory=//p' "$unit_file" | sed 's/%i/line1/')"
(
    set -a
    # shellcheck source=/dev/null
    . <(sed 's/NAME/line1/g' "$example")
    set +a
    # shellcheck disable=SC2153 # REPORT, LOG_DIR and IMAGE come from the example
    [ "$(dirname "$REPORT")" = "$state" ] ||
        echo "FAIL: the example's REPORT=$REPORT is not in $state"
    [ "$LOG_DIR" = "$logs" ] || echo "FAIL: the example's LOG_DIR=$LOG_DIR is not $logs"
    case "$IMAGE" in
    /tmp/* | /var/tmp/* | /usr/* | /boot/* | [!/]*)
        echo "FAIL: the example's IMAGE=$IMAGE is not seen by the service"
        ;;
    esac
) >"$work/example.txt"
if [ -s "$work/example.txt" ]; then
    cat "$work/example.txt"
    failures=1
fi

[ "$failures" -eq 0 ] || exit 1
echo "The station's unit passes systemd-analyze verify."
