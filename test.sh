#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   ./test.sh           the default build
#   ./test.sh asan      under AddressSanitizer and UndefinedBehaviorSanitizer
#   ./test.sh tsan      under ThreadSanitizer
#   ./test.sh clang     built with clang, as on macOS
#   ./test.sh fuzz      each fuzz target for a few seconds (docs/fuzzing.md)
#   ./test.sh system    the default build on the Linux kernel's USB stack, in QEMU guests
#                       (docs/system-tests.md); the other modes leave these tests out
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

preset="${1:-default}"
scripts/setup.sh "$preset"
jobs="$( (nproc || sysctl -n hw.ncpu) 2>/dev/null)"
ctest --preset "$preset" -j "$jobs"
