#!/usr/bin/env bash
# Builds the release bundles for 64-bit ARM, 32-bit ARM (armhf) and x86_64 and packs each as
#   OUTDIR/grunhald-VERSION-ARCH.tar.gz        holding one folder, grunhald.lv2/ (library,
#                                              manifest.ttl and the plugin's Turtle), ready to
#                                              unpack into ~/.lv2
#   OUTDIR/grunhald-lv2_VERSION_DEBARCH.deb    the Debian package of the same bundle
#                                              (packaging/make_deb.py; amd64, arm64, armhf)
#   OUTDIR/grunhald-live_VERSION_all.deb       the live command's package (any processor)
# and, from a git checkout, OUTDIR/grunhald-VERSION.tar.gz, the source of the commit (HEAD:
# commit what you release). OUTDIR/SHA256SUMS-VERSION covers every file of that version in
# OUTDIR. Every library is checked before it is packed (grunhaldtools/library.py): built for
# its processor, only lv2_descriptor exported, needing exactly libc and libm at glibc 2.27 or
# older.
# Reproducible: every timestamp in an archive is SOURCE_DATE_EPOCH (default: the time of the
# last commit, or of CMakeLists.txt in an unpacked source release), members are sorted, owned
# by root, folders 0755 and files 0644 whatever the umask; building again, in another folder,
# at another time, gives the same bytes (packaging/reproducible.sh checks).
#   scripts/release.sh [OUTDIR]            default OUTDIR: out/release (this file does the work)
# GRUNHALD_RELEASE_ARCHES picks architectures (default: "x86_64 aarch64 armhf");
# GRUNHALD_RELEASE_BUILD names the folder for the builds (default: build-release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The library checks and the package builder import the shared package (grunhaldtools/).
export PYTHONPATH=$root
out=$(mkdir -p "${1:-$root/out/release}" && cd "${1:-$root/out/release}" && pwd)
builds=${GRUNHALD_RELEASE_BUILD:-$root/build-release}
read -r -a arches <<<"${GRUNHALD_RELEASE_ARCHES:-x86_64 aarch64 armhf}"

jobs=(build)
for arch in "${arches[@]}"; do
    case $arch in
    x86_64) ;;
    aarch64) jobs+=(arm) ;;
    armhf) jobs+=(armhf) ;;
    *) echo "release.sh: unknown architecture '$arch' (x86_64, aarch64, armhf)" >&2; exit 2 ;;
    esac
done
"$root/scripts/deps.sh" "${jobs[@]}" package
version=$(sed -n 's/^project(grunhald VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n "$version" ]] || { echo "release.sh: no version in CMakeLists.txt" >&2; exit 1; }
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
    else
        SOURCE_DATE_EPOCH=$(stat -c %Y "$root/CMakeLists.txt")
    fi
fi
export SOURCE_DATE_EPOCH

for arch in "${arches[@]}"; do
    dir=$builds/$arch
    options=(-DCMAKE_BUILD_TYPE=Release -DGRUNHALD_TESTS=OFF -DGRUNHALD_WERROR=ON)
    case $arch in
    x86_64) machine=X86-64 strip=strip debarch=amd64 ;;
    aarch64)
        machine=AArch64 strip=aarch64-linux-gnu-strip debarch=arm64
        options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
        ;;
    armhf)
        machine=ARM strip=arm-linux-gnueabihf-strip debarch=armhf
        options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake")
        ;;
    esac
    cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
    cmake --build "$dir" -j"$(nproc)" >/dev/null

    # The install rule lays out the bundle, as it would for a user.
    stage=$dir/stage
    rm -rf "$stage"
    cmake --install "$dir" --prefix "$stage" >/dev/null
    bundle=$stage/lib/lv2/grunhald.lv2
    "$strip" --strip-unneeded --remove-section=.comment "$bundle/grunhald.so"
    find "$stage" -type d -exec chmod 0755 {} +
    find "$stage" -type f -exec chmod 0644 {} +
    if ! check=$(/usr/bin/python3 -m grunhaldtools.library "$bundle/grunhald.so" "$machine" 2>&1); then
        echo "$check" >&2
        echo "release.sh: $arch: the library fails its checks" >&2
        exit 1
    fi
    grep '^grunhald.so' <<<"$check" | sed "s|^|$arch: |"

    archive=$out/grunhald-$version-$arch.tar.gz
    tar -C "$(dirname "$bundle")" --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$SOURCE_DATE_EPOCH" -cf - grunhald.lv2 | gzip -n -9 >"$archive"
    echo "$archive"
    /usr/bin/python3 "$root/packaging/make_deb.py" "$bundle" "$debarch" "$out"
done
# The live command is the same on every processor: one package, from the last bundle's
# project data.
/usr/bin/python3 "$root/packaging/make_deb.py" --live "$bundle" "$out"

if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    # git archive stamps every member with the commit's time and sorts them itself.
    source=$out/grunhald-$version.tar.gz
    git -C "$root" archive --format=tar --prefix="grunhald-$version/" HEAD | gzip -n -9 >"$source"
    echo "$source"
fi
(cd "$out" && sha256sum $(ls "grunhald-$version"*.tar.gz "grunhald-"*"_${version}"_*.deb \
    2>/dev/null) >"SHA256SUMS-$version")
