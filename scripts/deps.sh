#!/usr/bin/env bash
# Installs the Debian 12 packages for the named jobs (root, non-interactive; CI has no stdin).
#   scripts/deps.sh build hosts ardour arm fuzz demo plots bench
set -euo pipefail

declare -A groups=(
    [build]="cmake g++ make pkg-config lv2-dev googletest clang-format strace"
    [hosts]="lilv-utils lv2file jalv jackd2 ecasound lv2proc sordi sox python3 python3-numpy python3-jack-client"
    [ardour]="ardour"
    [arm]="g++-aarch64-linux-gnu qemu-user liblilv-0-0:arm64 libsndfile1:arm64"
    [fuzz]="clang libclang-rt-14-dev strace"
    [demo]="fluidsynth timgm6mb-soundfont sox python3 python3-numpy"
    [plots]="python3-matplotlib python3-numpy"
    [bench]="libbenchmark-dev valgrind x42-plugins lilv-utils liblilv-dev"
)

packages=()
need_arm64=0
for job in "$@"; do
    [[ -n "${groups[$job]+x}" ]] || { echo "deps.sh: unknown job '$job'" >&2; exit 2; }
    read -r -a list <<<"${groups[$job]}"
    packages+=("${list[@]}")
    [[ "$job" == arm ]] && need_arm64=1
done
((${#packages[@]})) || exit 0

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Always refresh the package lists once, as a new machine's may be stale or empty.
if ((need_arm64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
if ((${#missing[@]})); then
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
