#!/usr/bin/env bash
# 64-bit ARM: cross-build the bundle and the whole unit suite for aarch64 and run it under qemu
# (CTest runs every test binary through the toolchain file's emulator), compare the aarch64
# plugin with the x86_64 one (tests/cross), then pack and check the release archives.
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts arm
dir=$root/build-arm
sysroot=/usr/aarch64-linux-gnu

# lv2apply for aarch64, from Debian's arm64 package; its libraries come from deps.sh arm.
tools=$dir/target-tools
if [[ ! -x $tools/usr/bin/lv2apply ]]; then
    debs=$dir/debs
    rm -rf "$debs" && mkdir -p "$debs"
    (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root lilv-utils:arm64 >/dev/null)
    dpkg-deb -x "$debs"/lilv-utils_*_arm64.deb "$tools"
fi

cmake -S "$root" -B "$dir" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DGRUNHALD_TARGET_LV2APPLY="$tools/usr/bin/lv2apply" >/dev/null
cmake --build "$dir" -j"$jobs" >/dev/null
# Emulation is slow but not that slow: a test that runs for minutes hangs.
(cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)

GRUNHALD_RELEASE_BUILD=$dir/release "$root/scripts/release.sh" "$root/out/release"
GRUNHALD_RELEASE_DIR=$root/out/release \
    GRUNHALD_TESTED_X86_64=$dir/native/lv2/grunhald.lv2 \
    GRUNHALD_TESTED_AARCH64=$dir/lv2/grunhald.lv2 \
    GRUNHALD_EMULATOR="qemu-aarch64 -L $sysroot -E LD_LIBRARY_PATH=$sysroot/lib" \
    GRUNHALD_TARGET_LV2APPLY=$tools/usr/bin/lv2apply \
    /usr/bin/python3 "$root/tests/cross/release_test.py"
