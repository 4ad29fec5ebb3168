#!/usr/bin/env bash
# Instructions per sample of the plugin's run() and of the floor, counted by valgrind's callgrind:
# exact and repeatable on a busy machine, unlike timings. Four cases at six block sizes, the
# per-block overheads, and a profile of where the instructions go in the default and compression
# cases. Results and the raw callgrind files stay in <build>/callgrind/ (kcachegrind opens them).
#   bench/callgrind.sh              everything
#   bench/callgrind.sh --quick      block 64 only, and the profiles
# Environment: GRUNHALD_BENCH_BUILD (build directory, default build-bench); GRUNHALD_COUNT_CASES
# and GRUNHALD_COUNT_BLOCKS narrow the cases and block sizes (scripts/count.sh --quick).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GRUNHALD_BENCH_BUILD:-$root/build-bench}
out=$build/callgrind
cases=${GRUNHALD_COUNT_CASES:-default compression automated silence}
blocks=${GRUNHALD_COUNT_BLOCKS:-1 16 64 128 256 1024}
[[ "${1:-}" == --quick ]] && blocks=64

GRUNHALD_BENCH_BUILD=$build "$root/bench/bench.sh" --build-only
driver=$build/bench/grunhald_bench_driver
summary=(/usr/bin/python3 "$root/bench/callgrind_summary.py")
rm -rf "$out"
mkdir -p "$out"

# count NAME DRIVER-ARGS...: one driver run under callgrind, counting only the measured calls.
count() {
    local name=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" \
        --toggle-collect='grunhald_bench_measured_*' --compress-strings=no --compress-pos=no \
        --dump-instr=yes "$driver" "$@" >"$out/$name.txt" 2>"$out/$name.log" ||
        { cat "$out/$name.log" >&2; return 1; }
}
export -f count
export out driver

# Two at a time: each run is single-threaded.
{
    for c in $cases; do
        for b in $blocks; do
            echo "plugin-$c-$b $c $b"
            echo "floor-$c-$b floor $c $b"
        done
    done
    echo "empty empty"
    echo "check check"
} | xargs -P "$(nproc)" -L 1 bash -c 'count "$@"' _

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1); $(valgrind --version)"
echo
echo "Instructions per sample through run() (floor: the same input through the floor chain):"
"${summary[@]}" table "$out" "$cases" "$blocks"
echo
per_call() { # NAME: instructions per call of the measured function
    local calls total
    calls=$(awk '{print $2}' "$out/$1.txt")
    total=$("${summary[@]}" count "$out/$1.out" 'grunhald_bench_measured_.*')
    awk -v t="$total" -v n="$calls" 'BEGIN { printf "%.1f", t / n }'
}
echo "Per block: run() with zero samples (flush-to-zero switch, control ports): $(per_call empty) instructions"
echo "Per block: the end-of-block finiteness check alone: $(per_call check) instructions"

for c in default compression; do
    b=64
    [[ -e "$out/plugin-$c-$b.out" ]] || continue
    samples=$(awk '{print $2}' "$out/plugin-$c-$b.txt")
    echo
    echo "Profile, case $c, block $b (instructions per sample):"
    "${summary[@]}" profile "$out/plugin-$c-$b.out" "$samples" 25
done
