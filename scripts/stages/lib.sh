# Shared by the stages: sourced, not run.
set -euo pipefail
root=${GRUNHALD_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=$(nproc)

# configure_build_test BUILD_DIR [cmake options...]: configure, build everything, run CTest.
configure_build_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DGRUNHALD_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
    # A hung test must fail the stage, not stall it.
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

# cross_stage ARCH BUILD_DIR: for another processor (aarch64 or armhf), cross-build the bundle
# and the whole unit suite and run it under qemu (CTest runs every test binary through the
# toolchain file's emulator), compare the plugin with the x86_64 one (tests/cross), then pack
# the release archives of RELEASE_ARCHES (default: ARCH) and check them as a user unpacks them.
cross_stage() {
    local arch=$1 dir=$2 debarch triplet qemu
    case $arch in
    aarch64) debarch=arm64 triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
    armhf) debarch=armhf triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
    *) echo "cross_stage: unknown architecture '$arch'" >&2; return 2 ;;
    esac
    local sysroot=/usr/$triplet
    local emulator="$qemu -L $sysroot -E LD_LIBRARY_PATH=$sysroot/lib"

    # lv2apply for the target, from Debian's lilv-utils of that architecture (its libraries
    # come from deps.sh). Downloaded and unpacked once, into out/ rather than the build folder,
    # so that a clean build needs no network.
    local tools=$root/out/target-tools/$debarch
    if [[ ! -x $tools/usr/bin/lv2apply ]]; then
        local debs=$tools.debs
        rm -rf "$debs" "$tools" && mkdir -p "$debs"
        (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "lilv-utils:$debarch" >/dev/null)
        dpkg-deb -x "$debs"/lilv-utils_*_"$debarch".deb "$tools"
        rm -rf "$debs"
    fi

    cmake -S "$root" -B "$dir" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" \
        -DGRUNHALD_TARGET_LV2APPLY="$tools/usr/bin/lv2apply" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
    # Emulation is slow but not that slow: a test that runs for minutes hangs.
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)

    local arches=${RELEASE_ARCHES:-$arch}
    GRUNHALD_RELEASE_BUILD=$dir/release GRUNHALD_RELEASE_ARCHES=$arches \
        "$root/scripts/release.sh" "$root/out/release"
    # The 32-bit lilv tools under qemu list only folders on tmpfs (tests/host/lv2_dirs.py).
    local lv2_tmpdir=
    [[ $arch == armhf ]] && lv2_tmpdir=/dev/shm
    local -a env=(GRUNHALD_RELEASE_DIR="$root/out/release" GRUNHALD_RELEASE_ARCHES="$arches"
        GRUNHALD_TARGET_LV2_TMPDIR="$lv2_tmpdir"
        GRUNHALD_TESTED_X86_64="$dir/native/lv2/grunhald.lv2"
        "GRUNHALD_TESTED_${arch^^}=$dir/lv2/grunhald.lv2"
        "GRUNHALD_LV2APPLY_${arch^^}=$emulator $tools/usr/bin/lv2apply")
    env "${env[@]}" /usr/bin/python3 "$root/tests/cross/release_test.py"
}
