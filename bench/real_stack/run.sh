# The real-stack figures, run in the small guest (bench/real-stack.sh packs it with the cases'
# lib.sh): a 1 MiB upgrade by the tool against the bare libusb loop on the same unit, then
# --all with one unit against --all with three. Prints "BENCH NAME VALUE" lines.
. ./lib.sh
MIB=1048576
ROUNDS=5
case_dir=/tmp/bench
mkdir -p "$case_dir"
cd "$case_dir" || exit 1
image image.bin $MIB
report() {
    echo "BENCH $1 $2"
}
# The mean of the numbers on standard input, to one decimal.
mean() {
    awk '{ sum += $1; n++ } END { if (n) printf "%.1f", sum / n }'
}

unit u0 0 $MIB --serial=BENCH-0
wait_device BENCH-0 10 || echo "BENCH-ERROR the unit did not come"
: >tool_wall
: >bare_wall
: >bare_loop
for round in $(seq $ROUNDS); do
    started=$(now_ms)
    vk35r-upgrade --upgrade image.bin --report tool.jsonl >/dev/null 2>&1 || echo "BENCH-ERROR tool run $round failed"
    echo $(($(now_ms) - started)) >>tool_wall
    started=$(now_ms)
    vk35r-bare-loop image.bin >>bare_loop || echo "BENCH-ERROR bare loop $round failed"
    echo $(($(now_ms) - started)) >>bare_wall
done
report tool_1mib_run_ms "$(grep -o '"duration_ms":[0-9]*' tool.jsonl | cut -d: -f2 | mean)"
report tool_1mib_process_ms "$(mean <tool_wall)"
report bare_loop_1mib_transfer_ms "$(mean <bare_loop)"
report bare_loop_1mib_process_ms "$(mean <bare_wall)"

: >all_one
for round in $(seq $ROUNDS); do
    started=$(now_ms)
    vk35r-upgrade --upgrade image.bin --all >/dev/null 2>&1 || echo "BENCH-ERROR --all with one unit failed"
    echo $(($(now_ms) - started)) >>all_one
done
unit u1 1 $MIB --serial=BENCH-1
unit u2 2 $MIB --serial=BENCH-2
wait_device BENCH-1 10 && wait_device BENCH-2 10 || echo "BENCH-ERROR the units did not come"
: >all_three
for round in $(seq $ROUNDS); do
    started=$(now_ms)
    vk35r-upgrade --upgrade image.bin --all --report all.jsonl >/dev/null 2>&1 || echo "BENCH-ERROR --all with three units failed"
    echo $(($(now_ms) - started)) >>all_three
done
report all_one_unit_ms "$(mean <all_one)"
report all_three_units_ms "$(mean <all_three)"
report all_three_over_one "$(echo "$(mean <all_three) $(mean <all_one)" | awk '{ printf "%.2f", $1 / $2 }')"
report all_three_unit_run_ms "$(grep -o '"duration_ms":[0-9]*' all.jsonl | cut -d: -f2 | mean)"
report guest_cpus "$(nproc)"
end_units
