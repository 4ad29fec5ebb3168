#!/usr/bin/env bash
# The release: bundles, Debian packages, source archive and checksums into OUTDIR.
#   scripts/release.sh [OUTDIR]      default OUTDIR: out/release
# packaging/release.sh does the work (its top says what it writes and which variables it
# reads); packaging/reproducible.sh checks that two builds give the same bytes.
exec "$(dirname "$0")/../packaging/release.sh" "$@"
