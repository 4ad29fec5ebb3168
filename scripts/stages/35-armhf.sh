#!/usr/bin/env bash
# 32-bit ARM, hard-float (armhf: ARMv7, VFPv3-D16, no NEON): cross-build the bundle and the whole
# unit suite and run it under qemu-arm, compare the armhf plugin with the x86_64 one
# (tests/cross), then pack and check the armhf release archive.
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts armhf
cross_stage armhf "$root/build-armhf"
