#!/usr/bin/env bash
# Source builds as 32-bit Raspberry Pi OS makes them, with Debian's armhf cross compiler and no
# toolchain file of ours:
#   - the compiler defaults of Raspberry Pi OS (ARMv6 with VFP, hard float, ARM mode), with
#     CMAKE_SYSTEM_PROCESSOR as `uname -m` says it there: armv6l (Pi 1, Zero), armv7l (Pi 2, 3
#     on a 32-bit kernel) and aarch64 (Pi 3 and later on a 64-bit kernel, the default on Pi 4
#     and 5): each configures, builds and links the library. ARMv6 code cannot run on this
#     machine (Debian's armhf C library itself is ARMv7), so the build is read instead: no NEON
#     or d16-d31 instruction outside stepSmoothersNeon, which runs only where the processor has
#     NEON; that function does use NEON (so the scan can find it); every object says
#     Tag_CPU_arch: v6, and only dsp/smoother_lanes_neon.cpp's asks for NEON; that object
#     defines nothing but stepSmoothersNeon (an inline function emitted there, with NEON, could
#     be the copy the linker keeps for every caller).
#   - NEON in the baseline (-mfpu=neon, as some ARMv7 distributions build): the smoother test,
#     which says which path ran, and the golden renders, bit for bit, under qemu-arm with NEON
#     and on a Cortex-R5F without.
#   tests/cross/pi_os_build.sh [BUILD-ROOT]     (default build-pi)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-pi}
jobs=$(nproc)
cxx=arm-linux-gnueabihf-g++
objdump=arm-linux-gnueabihf-objdump
readelf=arm-linux-gnueabihf-readelf
nm=arm-linux-gnueabihf-nm
pi_flags="-march=armv6+fp -mfpu=vfp -mfloat-abi=hard -marm"
neon_fn='_ZN8grunhald17stepSmoothersNeon'
fail() {
    echo "pi_os_build: $*" >&2
    exit 1
}

# NEON on 32-bit ARM, as objdump spells it: a quad register, a double register above d15 (VFPv3-
# D16 and VFPv2 have 16), or a mnemonic that only Advanced SIMD has.
neon_lines() {
    grep -E $'\t''(v(ld|st)[1-4]|vdup|vbsl|vbit|vbif|vtrn|vzip|vuzp|vext|vtb[lx]|vrev|vswp|vp(add|max|min)|vorr|vorn|vand|vbic|veor|vmvn|vtst|vc(eq|ge|gt|le|lt)|vac(ge|gt|le|lt)|vmax|vmin|vab[ad]|vq[a-z]+|vr?sh[lr]|vsra|vsli|vsri|vmovl|vmovn|vmull|vmlal|vmlsl|vrecp|vrsqrt|vcnt|vclz|vcls)\b|'$'\t''v[a-z]+\.(i|s|u|p)(8|16)\b|'$'\t''v[a-z]+\.i(32|64)\b|\bq([0-9]|1[0-5])\b|\bd(1[6-9]|2[0-9]|3[01])\b' || true
}

check_build() {
    local dir=$1 lib=$1/lv2/grunhald.lv2/grunhald.so
    [[ -f $lib ]] || fail "$dir: no library"
    # Every function's instructions, labelled with the function; no addresses (branch targets,
    # comments), which could pass for a register name.
    local listing=$dir/grunhald.dis
    "$objdump" -d --no-show-raw-insn "$lib" |
        awk -F '\t' '/^[0-9a-f]+ <.*>:$/ { split($0, w, " "); fn = w[2] }
            /^ +[0-9a-f]+:\t/ { ops = $3; sub(/ *[<@;].*$/, "", ops); if ($2 ~ /^b/) ops = ""
                print fn "\t" $2 "\t" ops }' >"$listing"
    local outside inside
    outside=$(grep -v "^<$neon_fn" "$listing" | neon_lines)
    inside=$(grep "^<$neon_fn" "$listing" | neon_lines | wc -l)
    [[ -z $outside ]] || fail "$dir: NEON or d16-d31 outside stepSmoothersNeon:"$'\n'"$outside"
    ((inside > 0)) || fail "$dir: no NEON found in stepSmoothersNeon: the scan sees nothing"
    local o objects=0
    while read -r o; do
        objects=$((objects + 1))
        "$readelf" -A "$o" | grep -q 'Tag_CPU_arch: v6$' || fail "$o: not Tag_CPU_arch: v6"
        if [[ $o == */smoother_lanes_neon.cpp.o ]]; then
            local defined
            defined=$("$nm" "$o" | awk '$2 ~ /^[A-Z]$/ && $2 != "U" { print $3 }')
            [[ $defined == "${neon_fn}"* && $(wc -l <<<"$defined") == 1 ]] ||
                fail "$o defines more than stepSmoothersNeon:"$'\n'"$defined"
        elif "$readelf" -A "$o" | grep -q Tag_Advanced_SIMD_arch; then
            fail "$o asks for NEON"
        fi
    done < <(find "$dir/CMakeFiles" -name '*.o' -path '*grunhald_*')
    ((objects >= 9)) || fail "$dir: only $objects objects found"
    echo "$dir: links; $inside NEON instructions, all in stepSmoothersNeon; $objects objects v6"
}

for processor in armv6l armv7l aarch64; do
    dir=$out/$processor
    cmake -S "$root" -B "$dir" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$processor \
        -DCMAKE_CXX_COMPILER=$cxx "-DCMAKE_CXX_FLAGS=$pi_flags" -DCMAKE_BUILD_TYPE=Release \
        -DGRUNHALD_TESTS=OFF -DGRUNHALD_WERROR=ON >/dev/null
    cmake --build "$dir" -j"$jobs" --target grunhald >/dev/null
    check_build "$dir"
done

# NEON in the baseline: the tests that tell the smoother paths apart and the renders.
dir=$out/neon-baseline
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" \
    "-DCMAKE_CXX_FLAGS=-march=armv7-a+fp -mfpu=neon -mfloat-abi=hard -Wno-psabi" \
    -DCMAKE_BUILD_TYPE=Release -DGRUNHALD_WERROR=ON >/dev/null
grep -q -- '-mfpu=neon' "$dir/CMakeCache.txt" || fail "the NEON flags did not reach the build"
cmake --build "$dir" -j"$jobs" --target dsp_smoother_lanes dsp_golden >/dev/null
(cd "$dir" && ctest --output-on-failure --timeout 300 -R '^dsp_(smoother_lanes(_a9)?|golden)$')
