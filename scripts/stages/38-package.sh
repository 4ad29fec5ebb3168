#!/usr/bin/env bash
# The release as packagers and users get it: the four Debian packages (the plugin's three and
# grunhald-live) pass lintian without an error or a warning; the amd64 package and
# grunhald-live install, play, show their command and man page, and purge cleanly
# (tests/packaging/package_install_test.py, as root); the x86_64 release builds twice to the
# same bytes (packaging/reproducible.sh; `packaging/reproducible.sh` alone checks all three
# architectures); the source archive builds and passes the fast suites outside the repository.
# The packages' contents and their renders under qemu are checked in the arm and armhf stages
# (tests/cross/release_test.py).
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts arm armhf package lint pipewire

# The native build tree: the reference render of the install test.
cmake -S "$root" -B "$root/build" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$jobs" --target grunhald >/dev/null

release=$root/out/package-check
rm -rf "$release"
GRUNHALD_RELEASE_BUILD=$root/build-package "$root/scripts/release.sh" "$release" >/dev/null
version=$(sed -n 's/^project(grunhald VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

for deb in "$release"/grunhald-{lv2,live}_"$version"_*.deb; do
    # Every tag, informational and pedantic ones included, is printed; errors and warnings fail.
    rc=0
    lintian --fail-on error,warning --info --display-experimental --pedantic "$deb" \
        >"$release/lintian.log" 2>&1 || rc=$?
    tags=$(grep -v '^running with root privileges' "$release/lintian.log" || true)
    echo "lintian $(basename "$deb"): ${tags:-no tags}"
    ((rc == 0)) || { echo "lintian fails $(basename "$deb")" >&2; exit 1; }
done

GRUNHALD_DEB=$release/grunhald-lv2_${version}_amd64.deb \
    GRUNHALD_LIVE_DEB=$release/grunhald-live_${version}_all.deb \
    GRUNHALD_BUNDLE=$root/build/lv2/grunhald.lv2 \
    /usr/bin/python3 "$root/tests/packaging/package_install_test.py" -v

"$root/packaging/reproducible.sh" x86_64

"$root/tests/packaging/source_release_test.sh" "$release/grunhald-$version.tar.gz"
