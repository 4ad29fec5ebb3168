#!/usr/bin/env bash
# Checks that the release is reproducible: builds it twice from the last commit, in two clones
# at different paths, with different build folders, umask and time zone, one after the other,
# and requires every file (libraries, tarballs, packages, source archive, checksums) to be the
# same bytes. Prints each file's SHA-256 from both builds.
#   packaging/reproducible.sh [ARCH...]   default: x86_64 aarch64 armhf
# It builds what is committed (HEAD), not uncommitted changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arches=${*:-x86_64 aarch64 armhf}
work=$(mktemp -d "${TMPDIR:-/tmp}/grunhald-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build NAME UMASK TZ: a clone of HEAD at $work/NAME/<path>, released into $work/NAME/out.
build() {
    local name=$1 mask=$2 zone=$3 src=$work/$1/src/grunhald-$1
    mkdir -p "$(dirname "$src")"
    git clone -q --no-hardlinks "$root" "$src"
    (
        umask "$mask"
        export TZ=$zone
        unset SOURCE_DATE_EPOCH
        GRUNHALD_RELEASE_BUILD=$work/$name/build-$name GRUNHALD_RELEASE_ARCHES=$arches \
            "$src/scripts/release.sh" "$work/$name/out" >"$work/$name.log" 2>&1
    ) || { cat "$work/$name.log" >&2; echo "reproducible.sh: build $name failed" >&2; exit 1; }
    # The stripped libraries as packed, for a direct comparison.
    for arch in $arches; do
        cp "$work/$name/build-$name/$arch/stage/lib/lv2/grunhald.lv2/grunhald.so" \
            "$work/$name/out/grunhald-$arch.so"
    done
}

build first 022 UTC
sleep 2 # a later second, whatever the clock's resolution
build second 077 Pacific/Kiritimati

status=0
for file in $(cd "$work/first/out" && ls); do
    a=$(sha256sum <"$work/first/out/$file" | cut -d' ' -f1)
    b=$( [[ -f "$work/second/out/$file" ]] && sha256sum <"$work/second/out/$file" | cut -d' ' -f1)
    if [[ "$a" == "$b" ]]; then
        echo "same      $a  $file"
    else
        echo "DIFFERENT $a ${b:-(missing)}  $file"
        status=1
    fi
done
[[ "$(cd "$work/first/out" && ls)" == "$(cd "$work/second/out" && ls)" ]] || {
    echo "reproducible.sh: the two builds wrote different files" >&2
    status=1
}
((status == 0)) && echo "reproducible: two builds of $(git -C "$root" rev-parse --short HEAD) are identical" ||
    echo "reproducible.sh: the builds differ (diffoscope explains how)" >&2
exit $status
