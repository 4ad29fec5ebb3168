#!/usr/bin/env bash
# The source release as a packager meets it: grunhald-VERSION.tar.gz unpacked into a fresh
# folder outside the repository (no .git there) configures, builds the plugin and the fast unit
# suites, and passes them, the bundle's own checks and the documentation's links.
#   tests/packaging/source_release_test.sh SOURCE_TARBALL
set -euo pipefail
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/grunhald-source.XXXXXX")
trap 'rm -rf "$work"' EXIT

tar -xzf "$tarball" -C "$work"
src=$(echo "$work"/grunhald-*)
[[ -d "$src" && ! -e "$src/.git" ]] || { echo "source_release_test: no grunhald-VERSION/ folder" >&2; exit 1; }
[[ "$(ls "$work")" == "$(basename "$src")" ]] || { echo "source_release_test: more than one top folder" >&2; exit 1; }

cmake -S "$src" -B "$work/build" -DGRUNHALD_WERROR=ON >/dev/null
fast=(filters_biquad filters_biquad_designer filters_biquad_response filters_voicing_chain
    tonestack_circuit tonestack_design tonestack_glide)
cmake --build "$work/build" -j"$(nproc)" --target grunhald grunhald_control_table "${fast[@]}" >/dev/null
cd "$work/build"
ctest --output-on-failure -j"$(nproc)" --timeout 300 \
    -R "^($(IFS='|'; echo "${fast[*]}")|host_bundle|host_library|docs_links|docs_readme_pictures)\$"
