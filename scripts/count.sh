#!/usr/bin/env bash
# Instructions per sample of the plugin's run() and of the floor on x86_64, aarch64 and armhf
# (with NEON, and as armhf-vfp without): x86_64 by callgrind (scripts/callgrind.sh), the ARM
# ones by running the bench driver, built with the project's flags and cross toolchain files,
# under qemu-user with a counting TCG plugin (bench/qemu/count_measured.c) that collects what
# callgrind collects: the calls made by the grunhald_bench_measured_* wrappers. Same cases,
# block sizes and floor as callgrind.sh. The counter also counts the x86_64 driver, and its
# figures are set against callgrind's.
# A measurement: nothing here passes or fails on a figure.
#   scripts/count.sh                 everything, all three architectures
#   scripts/count.sh --quick         the default case at block 64 (what CI runs, to keep it working)
# Environment: GRUNHALD_BENCH_BUILD (x86_64 build directory, default build-bench); the ARM
# builds go beside it, as <that>-aarch64 and <that>-armhf. GRUNHALD_COUNT_CASES and
# GRUNHALD_COUNT_BLOCKS narrow the cases and block sizes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GRUNHALD_BENCH_BUILD:-$root/build-bench}
cases=${GRUNHALD_COUNT_CASES:-default compression automated silence}
blocks=${GRUNHALD_COUNT_BLOCKS:-1 16 64 128 256 1024}
quick=0
if [[ "${1:-}" == --quick ]]; then
    quick=1 cases=default blocks=64
fi

"$root/scripts/deps.sh" build bench arm armhf count
out=$build/count
rm -rf "$out"
mkdir -p "$out"

# The counter, against the plugin API header of the installed QEMU.
header=$("$root/bench/qemu/fetch_qemu_plugin_header.sh")
counter=$out/libcount_measured.so
gcc -O2 -Wall -Wextra -Werror -shared -fPIC -I"$(dirname "$header")" \
    "$root/bench/qemu/count_measured.c" -o "$counter"

# The drivers: x86_64 as callgrind.sh builds it, the ARM ones with the same flags.
GRUNHALD_BENCH_BUILD=$build "$root/scripts/bench.sh" --build-only
declare -A driver=([x86_64]=$build/bench/grunhald_bench_driver)
declare -A emulator=([x86_64]="qemu-x86_64")
for arch in aarch64 armhf; do
    case $arch in
    aarch64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
    armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
    esac
    dir=$build-$arch
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DGRUNHALD_BENCH=ON \
        -DGRUNHALD_TESTS=OFF -DGRUNHALD_WERROR=ON "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target grunhald grunhald_bench_driver >/dev/null
    driver[$arch]=$dir/bench/grunhald_bench_driver
    emulator[$arch]="$qemu -L /usr/$triplet -E LD_LIBRARY_PATH=/usr/$triplet/lib"
done
# armhf twice: on qemu's default processor, which has NEON like most boards that run a 32-bit
# system (the plugin then steps its smoothers in NEON lanes), and on a Cortex-R5F, VFPv3-D16
# alone as armhf's baseline, where the plugin finds no NEON.
driver[armhf-vfp]=${driver[armhf]}
emulator[armhf-vfp]="qemu-arm -cpu cortex-r5f -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib"

# count ARCH NAME DRIVER-ARGS...: one driver run under qemu with the counter.
count() {
    local arch=$1 name=$2
    shift 2
    local e
    read -r -a e <<<"${emulator[$arch]}"
    mkdir -p "$out/$arch"
    "${e[@]}" -plugin "$counter,out=$out/$arch/$name.count" "${driver[$arch]}" "$@" \
        >"$out/$arch/$name.txt" 2>"$out/$arch/$name.log" ||
        { cat "$out/$arch/$name.log" >&2; return 1; }
}
export -f count
export out counter
export driver_x86_64=${driver[x86_64]} driver_aarch64=${driver[aarch64]} driver_armhf=${driver[armhf]}
export emulator_x86_64=${emulator[x86_64]} emulator_aarch64=${emulator[aarch64]} emulator_armhf=${emulator[armhf]}
export emulator_armhf_vfp=${emulator[armhf-vfp]}
# Associative arrays do not cross into the workers: rebuild them there.
worker='declare -A driver=([x86_64]=$driver_x86_64 [aarch64]=$driver_aarch64 [armhf]=$driver_armhf
    [armhf-vfp]=$driver_armhf)
declare -A emulator=([x86_64]=$emulator_x86_64 [aarch64]=$emulator_aarch64 [armhf]=$emulator_armhf
    [armhf-vfp]=$emulator_armhf_vfp)
count "$@"'

{
    for arch in x86_64 aarch64 armhf armhf-vfp; do
        for c in $cases; do
            for b in $blocks; do
                echo "$arch plugin-$c-$b $c $b"
                echo "$arch floor-$c-$b floor $c $b"
            done
        done
        [[ $quick == 1 ]] || echo "$arch empty empty"
    done
} | xargs -P "$(nproc)" -L 1 bash -c "$worker" _

# x86_64 by callgrind, the same cases and blocks, for the table and the counter's check.
GRUNHALD_BENCH_BUILD=$build GRUNHALD_COUNT_CASES=$cases GRUNHALD_COUNT_BLOCKS=$blocks \
    "$root/scripts/callgrind.sh" >"$out/callgrind.txt"

echo "x86_64: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(valgrind --version); ARM: $(qemu-aarch64 --version | head -1)"
echo
/usr/bin/python3 "$root/bench/count_table.py" "$build/callgrind" "$out" "$cases" "$blocks"
