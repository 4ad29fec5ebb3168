#!/usr/bin/env bash
# Prints the path of include/qemu/qemu-plugin.h of the installed qemu-user's source version,
# fetched once from Debian's own qemu source package (the machine's own apt sources, as deb-src,
# in a private apt state that leaves the system's alone) and cached per machine.
# Environment: GRUNHALD_QEMU_CACHE (cache folder, default ~/.cache/grunhald-qemu).
set -euo pipefail
cache=${GRUNHALD_QEMU_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/grunhald-qemu}
# The binary package's version less a binary-rebuild suffix (+bN) is the source version.
binary=$(dpkg-query -W -f='${Version}' qemu-user)
version=$(sed -E 's/\+b[0-9]+$//' <<<"$binary")
header=$cache/${version//[:~]/_}/qemu-plugin.h
if [[ -s $header ]]; then
    echo "$header"
    exit 0
fi

work=$cache/apt
rm -rf "$work" && mkdir -p "$work/lists/partial" "$work/parts" "$work/download"
# deb-src twins of every deb entry this machine uses, one-line and deb822 files alike.
shopt -s nullglob
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] && sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$work/parts/src.list"
for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb-src/' "$f"
    echo
done >"$work/parts/src.sources"
apt=(-q -o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null
    -o Dir::Etc::SourceParts="$work/parts" -o Dir::State::Lists="$work/lists"
    -o Dir::Cache="$work/cache" -o DPkg::Lock::Timeout=900)
mkdir -p "$work/cache/archives/partial"
apt-get "${apt[@]}" update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
(cd "$work/download" && apt-get "${apt[@]}" source --download-only "qemu=$version" \
    >"$work/source.log" 2>&1) || { cat "$work/source.log" >&2; exit 1; }

# The one header, from the upstream archive, then Debian's patches to it if any touch it.
orig=$(ls "$work"/download/qemu_*.orig.tar.*)
mkdir -p "$work/x"
tar -xf "$orig" -C "$work/x" --wildcards '*/include/qemu/qemu-plugin.h'
found=$(find "$work/x" -path '*/include/qemu/qemu-plugin.h' | head -1)
[[ -s $found ]] || { echo "no qemu-plugin.h in $orig" >&2; exit 1; }
if tar -tf "$work"/download/qemu_*.debian.tar.* | grep -q '^debian/patches/'; then
    tar -xf "$work"/download/qemu_*.debian.tar.* -C "$work/x" debian/patches
    if grep -l 'include/qemu/qemu-plugin.h' "$work"/x/debian/patches/* 2>/dev/null | grep -q .; then
        echo "Debian patches qemu-plugin.h in $version: apply them here" >&2
        exit 1
    fi
fi
mkdir -p "$(dirname "$header")"
cp "$found" "$header"
rm -rf "$work"
echo "$header"
