#!/usr/bin/env bash
# Builds the benchmarks in build-bench (Release, the plugin's own flags) and runs them: the
# plugin's run() per sample on four cases at five block sizes, each next to the floor (the
# arithmetic any implementation must do) with the ratio between them, plus the per-block costs
# and the tone-stack redesign. Timings only inform; nothing here passes or fails on a figure.
#   scripts/bench.sh                    build, run, print the table
#   scripts/bench.sh --build-only       build only (bench/callgrind.sh uses this)
#   scripts/bench.sh [benchmark flags]  e.g. --benchmark_filter=amp/default --benchmark_repetitions=9
# Environment: GRUNHALD_BENCH_BUILD (build directory, default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GRUNHALD_BENCH_BUILD:-$root/build-bench}

if [[ ! -e /usr/include/benchmark/benchmark.h ]] || ! command -v valgrind >/dev/null ||
    ! command -v lv2bench >/dev/null || [[ ! -e /usr/lib/lv2/darc.lv2 ]] ||
    [[ ! -e /usr/include/lilv-0/lilv/lilv.h ]]; then
    "$root/scripts/deps.sh" build bench
fi

# -g only adds debug information (the machine code is the same, which was checked against a
# build without it); callgrind needs it to charge instructions to source lines.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRUNHALD_BENCH=ON -DGRUNHALD_TESTS=OFF \
    -DGRUNHALD_WERROR=ON "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" >/dev/null
cmake --build "$build" -j"$(nproc)" --target grunhald grunhald_bench grunhald_bench_driver grunhald_peer_host >/dev/null
if [[ "${1:-}" == --build-only ]]; then
    exit 0
fi

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
# Thread CPU time, median of 5 repetitions; the raw figures go to bench.json.
exec "$build/bench/grunhald_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@"
