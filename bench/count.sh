#!/usr/bin/env bash
# Instructions per sample of the plugin's run() and of the floor on x86_64, aarch64 and armhf
# (with NEON, and as armhf-vfp without), and on request other 32-bit ARM builds: x86_64 by callgrind (bench/callgrind.sh), the ARM
# ones by running the bench driver, built with the project's flags and cross toolchain files,
# under qemu-user with a counting TCG plugin (bench/qemu/count_measured.c) that collects what
# callgrind collects: the calls made by the grunhald_bench_measured_* wrappers. Same cases,
# block sizes and floor as callgrind.sh. The counter also counts the x86_64 driver, and its
# figures are set against callgrind's.
# A measurement: nothing here passes or fails on a figure.
#   scripts/count.sh                 everything, all three architectures
#   scripts/count.sh --quick         the default case at block 64 (what CI runs, to keep it working)
# Environment: GRUNHALD_BENCH_BUILD (x86_64 build directory, default build-bench); the ARM
# builds go beside it, as <that>-aarch64, <that>-armhf and so on. GRUNHALD_COUNT_CASES and
# GRUNHALD_COUNT_BLOCKS narrow the cases and block sizes. GRUNHALD_COUNT_ARCHES names the
# columns (default: x86_64 aarch64 armhf armhf-vfp); two more can be asked for:
#   armv6-vfp    built with 32-bit Raspberry Pi OS's compiler defaults (ARMv6, VFP, ARM mode),
#                as a Raspberry Pi 1 or Zero builds it, counted on a Cortex-R5F (VFP, no NEON)
#   armhf-neon   built with NEON in the baseline (-mfpu=neon), counted on qemu's default
#                processor
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GRUNHALD_BENCH_BUILD:-$root/build-bench}
cases=${GRUNHALD_COUNT_CASES:-default compression automated silence}
arches=${GRUNHALD_COUNT_ARCHES:-x86_64 aarch64 armhf armhf-vfp}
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
with_x86_64=0
[[ " $arches " == *" x86_64 "* ]] && with_x86_64=1
((with_x86_64 == 0)) || GRUNHALD_BENCH_BUILD=$build "$root/bench/bench.sh" --build-only
declare -A driver=([x86_64]=$build/bench/grunhald_bench_driver)
declare -A emulator=([x86_64]="qemu-x86_64")
# build_driver ARCH TRIPLET [CXX FLAGS]: the driver for one column, with the toolchain file of
# TRIPLET and, where given, other processor flags than the file's.
build_driver() {
    local arch=$1 triplet=$2 flags=${3:-}
    local dir=$build-$arch
    local -a extra=()
    [[ -n $flags ]] && extra=("-DCMAKE_CXX_FLAGS=$flags")
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DGRUNHALD_BENCH=ON \
        -DGRUNHALD_TESTS=OFF -DGRUNHALD_WERROR=ON "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" "${extra[@]}" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target grunhald grunhald_bench_driver >/dev/null
    driver[$arch]=$dir/bench/grunhald_bench_driver
}
on_arm() { # CPU (or empty for qemu's default): the emulator command line for armhf drivers
    echo "qemu-arm ${1:+-cpu $1 }-L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib"
}
for arch in $arches; do
    case $arch in
    x86_64) ;;
    aarch64)
        build_driver aarch64 aarch64-linux-gnu
        emulator[aarch64]="qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib"
        ;;
    # armhf twice: on qemu's default processor, which has NEON like most boards that run a
    # 32-bit system (the plugin then steps its smoothers in NEON lanes), and on a Cortex-R5F,
    # VFPv3-D16 alone as armhf's baseline, where the plugin finds no NEON.
    armhf)
        [[ -n ${driver[armhf]:-} ]] || build_driver armhf arm-linux-gnueabihf
        emulator[armhf]=$(on_arm)
        ;;
    armhf-vfp)
        [[ -n ${driver[armhf]:-} ]] || build_driver armhf arm-linux-gnueabihf
        driver[armhf-vfp]=${driver[armhf]}
        emulator[armhf-vfp]=$(on_arm cortex-r5f)
        ;;
    armv6-vfp)
        build_driver armv6-vfp arm-linux-gnueabihf \
            "-march=armv6+fp -mfpu=vfp -mfloat-abi=hard -marm -Wno-psabi"
        emulator[armv6-vfp]=$(on_arm cortex-r5f)
        ;;
    armhf-neon)
        build_driver armhf-neon arm-linux-gnueabihf \
            "-march=armv7-a+fp -mfpu=neon -mfloat-abi=hard -Wno-psabi"
        emulator[armhf-neon]=$(on_arm)
        ;;
    *) echo "count.sh: unknown column '$arch'" >&2; exit 2 ;;
    esac
done

# count ARCH EMULATOR DRIVER NAME DRIVER-ARGS...: one driver run under qemu with the counter
# (EMULATOR: its words joined by commas).
count() {
    local arch=$1 emulator=$2 driver=$3 name=$4
    shift 4
    local e
    IFS=, read -r -a e <<<"$emulator"
    mkdir -p "$out/$arch"
    "${e[@]}" -plugin "$counter,out=$out/$arch/$name.count" "$driver" "$@" \
        >"$out/$arch/$name.txt" 2>"$out/$arch/$name.log" ||
        { cat "$out/$arch/$name.log" >&2; return 1; }
}
export -f count
export out counter
# Associative arrays do not cross into the workers: each job line carries its emulator and
# driver.
{
    for arch in $arches; do
        e=${emulator[$arch]// /,}
        for c in $cases; do
            for b in $blocks; do
                echo "$arch $e ${driver[$arch]} plugin-$c-$b $c $b"
                echo "$arch $e ${driver[$arch]} floor-$c-$b floor $c $b"
            done
        done
        [[ $quick == 1 ]] || echo "$arch $e ${driver[$arch]} empty empty"
    done
} | xargs -P "$(nproc)" -L 1 bash -c 'count "$@"' _

# x86_64 by callgrind, the same cases and blocks, for the table and the counter's check.
if ((with_x86_64)); then
    GRUNHALD_BENCH_BUILD=$build GRUNHALD_COUNT_CASES=$cases GRUNHALD_COUNT_BLOCKS=$blocks \
        "$root/bench/callgrind.sh" >"$out/callgrind.txt"
fi

echo "x86_64: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(valgrind --version); ARM: $(qemu-aarch64 --version | head -1)"
echo
/usr/bin/python3 "$root/bench/count_table.py" "$build/callgrind" "$out" "$cases" "$blocks" "$arches"
