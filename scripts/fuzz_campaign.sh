#!/usr/bin/env bash
# The long fuzzing campaign: each fuzz target of the fuzz build for RUNS inputs in all (10 million
# unless given), from its seeds, in sessions of SESSION inputs (1 million) run JOBS at a time (4):
# a process that fuzzes for long runs ever slower as its memory grows, and sessions of one target
# share its corpus, so that each starts from all that the others found. Sessions already logged
# in build-fuzz/campaign/ count, so that a campaign stopped part-way goes on where it was. The
# last lines are the figures of each target: inputs tried, sessions, seconds of fuzzing (summed
# over its sessions), crashes and the corpus's size.
# Usage: scripts/fuzz_campaign.sh [RUNS] [JOBS] [SESSION]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs="${1:-10000000}"
jobs="${2:-4}"
session="${3:-1000000}"
scripts/setup.sh fuzz
# The slowest first, so that the others fill in beside them.
targets=(fuzz_device_text fuzz_unit_log_file fuzz_run_report fuzz_command_line fuzz_sha256
         fuzz_unit_events fuzz_firmware_image)
out="build-fuzz/campaign"
mkdir -p "$out/bin"
# Copies, so that a rebuild while the campaign runs changes nothing under it.
for target in "${targets[@]}"; do
    [ -x "$out/bin/$target" ] || cp "build-fuzz/tests/fuzz/$target" "$out/bin/"
    mkdir -p "$out/$target" "$out/$target.crashes"
done

# The sessions of a target logged so far.
sessions() {
    find "$1" -maxdepth 1 -name "$2.session-*.log" | wc -l
}

# Inputs tried in the sessions of a target logged so far.
tried() {
    { cat "$1/$2".session-*.log 2>/dev/null || true; } |
        sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ sum += $1 } END { print sum + 0 }'
}

run_session() {
    local target="$1" out="$2" inputs="$3" number="$4"
    local started max_len
    # Inputs no longer than what they stand for needs: a device's strings hold at most 255
    # bytes, a command line or a unit's events a few hundred. Longer ones only run slower.
    case "$target" in
    fuzz_device_text | fuzz_unit_log_file | fuzz_sha256) max_len=512 ;;
    fuzz_firmware_image) max_len=4096 ;;
    *) max_len=1024 ;;
    esac
    started=$(date +%s)
    # A shorter record of each allocation's stack: faster, and a report still names its place.
    ASAN_OPTIONS="malloc_context_size=5:quarantine_size_mb=64" \
        "$out/bin/$target" -runs="$inputs" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/$target.crashes/" "$out/$target" \
        "tests/fuzz/seeds/$target" >"$out/$target.session-$number.log" 2>&1 || true
    echo "$(($(date +%s) - started))" >"$out/$target.session-$number.seconds"
}
export -f run_session

# The sessions still to run, the slowest targets' first and in turns, so that the fast ones fill
# in at the end.
queue=()
declare -A left next
for target in "${targets[@]}"; do
    left[$target]=$((runs - $(tried "$out" "$target")))
    next[$target]=$(($(sessions "$out" "$target") + 1))
done
while :; do
    added=0
    for target in "${targets[@]}"; do
        [ "${left[$target]}" -gt 0 ] || continue
        inputs=$((left[$target] < session ? left[$target] : session))
        queue+=("$target $inputs ${next[$target]}")
        left[$target]=$((left[$target] - inputs))
        next[$target]=$((next[$target] + 1))
        added=1
    done
    [ "$added" -eq 1 ] || break
done
printf '%s\n' "${queue[@]}" |
    xargs -P "$jobs" -L 1 bash -c 'run_session "$1" "$0" "$2" "$3"' "$out"

printf '%-22s %12s %9s %9s %8s %8s\n' target inputs sessions seconds crashes corpus
for target in "${targets[@]}"; do
    seconds=$({ cat "$out/$target".session-*.seconds 2>/dev/null || true; } |
        awk '{ sum += $1 } END { print sum + 0 }')
    printf '%-22s %12s %9s %9s %8s %8s\n' "$target" "$(tried "$out" "$target")" \
        "$(sessions "$out" "$target")" "$seconds" \
        "$(find "$out/$target.crashes" -type f | wc -l)" "$(find "$out/$target" -type f | wc -l)"
done
