#!/usr/bin/env bash
# 32-bit ARM, hard-float (armhf: ARMv7, VFPv3-D16, no NEON in the baseline): cross-build the
# bundle and the whole unit suite and run it under qemu-arm, compare the armhf plugin with the
# x86_64 one (tests/cross), then pack and check the armhf release archive. Then the source
# builds of 32-bit Raspberry Pi OS (ARMv6 defaults, each name uname -m gives there) and a build
# with NEON in its baseline (tests/cross/pi_os_build.sh).
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts armhf
cross_stage armhf "$root/build-armhf"
"$root/tests/cross/pi_os_build.sh" "$root/build-pi"
