#!/usr/bin/env bash
# The benchmarks build and run (briefly), so that they cannot rot. Their figures are printed,
# never judged: timings on a shared machine decide nothing.
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build bench count
GRUNHALD_BENCH_BUILD=$root/build-bench "$root/bench/bench.sh" --build-only
"$root/build-bench/bench/grunhald_bench" --benchmark_filter='amp/(default|automated)/64/' \
    --benchmark_min_time=0.05 >/dev/null
# The instruction counts on x86_64, aarch64 and armhf (the qemu counter and its check against
# callgrind), on one case and block: that it still runs, not what it says.
"$root/bench/count.sh" --quick >/dev/null
