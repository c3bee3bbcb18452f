#!/usr/bin/env bash
# The seeded fault campaign: RUNS whole upgrade runs, one after another in one process, through
# the tool's controller and the real libusb layer against emulated devices that mix the faults of
# real hardware; every run is checked against the campaign's invariants.
#
#   scripts/soak.sh RUNS [SEED] [FIRST]
#
# Without SEED a random one is drawn and printed. Each run is drawn from the seed and its own
# number alone, so `scripts/soak.sh 1 SEED RUN` replays run RUN of a campaign on its own.
# The figures go to build/soak/latest.json.
#
# The campaign runs in the asan build (AddressSanitizer and UndefinedBehaviorSanitizer): a memory
# error, undefined behaviour or a leak in any of the runs is reported there and ends the process
# with a status of its own, so a campaign passes only when no sanitizer reported anything.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage="usage: scripts/soak.sh RUNS [SEED] [FIRST]"
number='^[0-9]+$'
if [ $# -lt 1 ] || [ $# -gt 3 ] || ! [[ "$1" =~ $number ]] || [ "$1" -lt 1 ] ||
    ! [[ "${2:-0}" =~ $number ]] || ! [[ "${3:-0}" =~ $number ]] || [ "${2:-0}" -gt 4294967295 ]; then
    echo "$usage" >&2
    exit 2
fi
if [ "$(uname -s)" != Linux ]; then
    echo "The campaign needs Linux: its emulated device is built on umockdev." >&2
    exit 1
fi
runs="$1"
seed="${2:-$(( (RANDOM << 15 | RANDOM) ))}"
first="${3:-0}"

scripts/setup.sh asan
campaign=build-asan/tests/emulated/soak_campaign
if [ ! -x "$campaign" ]; then
    echo "$campaign is missing: it is built with the tests where umockdev (libumockdev-dev) is" \
        "installed." >&2
    exit 1
fi

# A sanitizer ends the process with status 3; the campaign itself exits with 1 when a run failed.
sanitizer_status=3
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=$sanitizer_status"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=$sanitizer_status"
echo "Seed $seed: runs $first to $((first + runs - 1))"
status=0
"$campaign" "$runs" "$seed" "$first" --json=build/soak/latest.json || status=$?
case "$status" in
0 | 1) ;;
"$sanitizer_status") echo "FAILED: a sanitizer reported an error (above)." >&2 ;;
*) echo "FAILED: the campaign ended with status $status." >&2 ;;
esac
exit "$status"
