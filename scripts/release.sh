#!/usr/bin/env bash
# Builds the release bundles for 64-bit ARM and x86_64 and packs each as
#   OUTDIR/grunhald-VERSION-ARCH.tar.gz   holding one folder, grunhald.lv2/
# (library, manifest.ttl and the plugin's Turtle), ready to unpack into ~/.lv2 or
# /usr/lib/lv2. Every library is checked before it is packed: built for its processor, only
# lv2_descriptor exported, and no shared library needed beyond libc, libm and the loader (the
# C++ runtime is linked in).
#   scripts/release.sh [OUTDIR]            default OUTDIR: out/release
# GRUNHALD_RELEASE_BUILD names the folder for the two builds (default: build-release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/out/release}" && cd "${1:-$root/out/release}" && pwd)
builds=${GRUNHALD_RELEASE_BUILD:-$root/build-release}

"$root/scripts/deps.sh" build arm
version=$(sed -n 's/^project(grunhald VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n "$version" ]] || { echo "release.sh: no version in CMakeLists.txt" >&2; exit 1; }

# check_library FILE MACHINE LOADER: the properties every shipped library must have.
check_library() {
    local lib=$1 machine=$2 loader=$3
    readelf -h "$lib" | grep -q "Machine:.*$machine" ||
        { echo "release.sh: $lib is not built for $machine" >&2; return 1; }
    local exports
    exports=$(nm -D --defined-only "$lib" | awk '{print $NF}')
    [[ "$exports" == lv2_descriptor ]] ||
        { echo "release.sh: $lib exports more than lv2_descriptor: $exports" >&2; return 1; }
    local needed extra
    needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    extra=$(grep -vxF -e libc.so.6 -e libm.so.6 -e "$loader" <<<"$needed" || true)
    [[ -z "$extra" ]] || { echo "release.sh: $lib needs $extra" >&2; return 1; }
    if readelf -d "$lib" | grep -qE '\((RPATH|RUNPATH)\)'; then
        echo "release.sh: $lib carries a library search path" >&2
        return 1
    fi
    echo "$(basename "$(dirname "$lib")")/$(basename "$lib") ($machine): exports lv2_descriptor," \
        "needs $(tr '\n' ' ' <<<"$needed")"
}

for arch in x86_64 aarch64; do
    dir=$builds/$arch
    options=(-DCMAKE_BUILD_TYPE=Release -DGRUNHALD_TESTS=OFF -DGRUNHALD_WERROR=ON)
    case $arch in
    x86_64) machine=X86-64 loader=ld-linux-x86-64.so.2 strip=strip ;;
    aarch64)
        machine=AArch64 loader=ld-linux-aarch64.so.1 strip=aarch64-linux-gnu-strip
        options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
        ;;
    esac
    cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
    cmake --build "$dir" -j"$(nproc)" >/dev/null

    # The install rule lays out the bundle, as it would for a user.
    stage=$dir/stage
    rm -rf "$stage"
    cmake --install "$dir" --prefix "$stage" >/dev/null
    bundle=$stage/lib/lv2/grunhald.lv2
    "$strip" --strip-unneeded "$bundle/grunhald.so"
    check_library "$bundle/grunhald.so" "$machine" "$loader"

    archive=$out/grunhald-$version-$arch.tar.gz
    tar -C "$(dirname "$bundle")" --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" -cf - grunhald.lv2 | gzip -n -9 >"$archive"
    echo "$archive"
done
(cd "$out" && sha256sum "grunhald-$version"-*.tar.gz >"SHA256SUMS-$version")
