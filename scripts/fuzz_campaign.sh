#!/usr/bin/env bash
# The long fuzzing campaign: each fuzz target of the fuzz build for RUNS inputs (10 million unless
# given), JOBS targets at a time (4 unless given), from its seeds. Each target's corpus, log and
# any crash go to build-fuzz/campaign/; the last lines are the figures of each target: inputs
# tried, seconds, crashes and corpus size. Usage: scripts/fuzz_campaign.sh [RUNS] [JOBS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs="${1:-10000000}"
jobs="${2:-4}"
scripts/setup.sh fuzz
# The slowest first, so that the others fill in beside them.
targets=(fuzz_device_text fuzz_unit_log_file fuzz_run_report fuzz_command_line fuzz_sha256
         fuzz_unit_events fuzz_firmware_image)
out="build-fuzz/campaign"
mkdir -p "$out/bin"
# Copies, so that a rebuild while the campaign runs changes nothing under it.
for target in "${targets[@]}"; do
    cp "build-fuzz/tests/fuzz/$target" "$out/bin/"
    mkdir -p "$out/$target" "$out/$target.crashes"
done

run_one() {
    local target="$1" out="$2" runs="$3"
    local started ended max_len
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
    "$out/bin/$target" -runs="$runs" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 \
        -artifact_prefix="$out/$target.crashes/" "$out/$target" "tests/fuzz/seeds/$target" \
        >"$out/$target.log" 2>&1 || true
    ended=$(date +%s)
    echo "$((ended - started))" >"$out/$target.seconds"
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$out" "$runs"

printf '%-22s %12s %8s %8s %12s\n' target inputs seconds crashes corpus
for target in "${targets[@]}"; do
    inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log" | tail -n 1)
    crashes=$(find "$out/$target.crashes" -type f | wc -l)
    corpus=$(find "$out/$target" -type f | wc -l)
    printf '%-22s %12s %8s %8s %12s\n' "$target" "${inputs:-?}" "$(cat "$out/$target.seconds")" \
        "$crashes" "$corpus"
done
