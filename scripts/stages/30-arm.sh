#!/usr/bin/env bash
# 64-bit ARM: cross-build the bundle and the whole unit suite for aarch64 and run it under qemu,
# compare the aarch64 plugin with the x86_64 one (tests/cross), then pack and check the x86_64
# and aarch64 release archives.
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts arm
RELEASE_ARCHES="x86_64 aarch64" cross_stage aarch64 "$root/build-arm"
