#!/usr/bin/env bash
# Installs the Debian 12 packages for the named jobs (root, non-interactive; CI has no stdin).
#   scripts/deps.sh build hosts ardour arm armhf fuzz demo plots page browser package lint bench
#                   count pipewire debian13
# When every package is installed already it does nothing at all: no root, no network.
set -euo pipefail

declare -A groups=(
    [build]="cmake g++ make pkg-config lv2-dev googletest clang-format strace"
    [hosts]="lilv-utils lv2file jalv jackd2 ecasound lv2proc sordi sox python3 python3-numpy python3-jack-client"
    [ardour]="ardour"
    [arm]="g++-aarch64-linux-gnu qemu-user liblilv-0-0:arm64 libsndfile1:arm64"
    [armhf]="g++-arm-linux-gnueabihf qemu-user liblilv-0-0:armhf libsndfile1:armhf"
    [fuzz]="clang libclang-rt-14-dev strace"
    [demo]="fluidsynth timgm6mb-soundfont sox python3 python3-numpy"
    [plots]="python3-matplotlib python3-numpy"
    [page]="lame"
    [browser]="chromium chromium-driver python3-selenium"
    [package]="sordi python3 binutils man-db"
    [lint]="lintian"
    [bench]="libbenchmark-dev valgrind x42-plugins lilv-utils liblilv-dev"
    [pipewire]="pipewire pipewire-bin wireplumber dbus-bin dbus-daemon python3 python3-numpy"
    [count]="gcc qemu-user xz-utils"
    [debian13]="mmdebstrap"
)

packages=()
for job in "$@"; do
    [[ -n "${groups[$job]+x}" ]] || { echo "deps.sh: unknown job '$job'" >&2; exit 2; }
    read -r -a list <<<"${groups[$job]}"
    packages+=("${list[@]}")
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

# Packages of another architecture (name:arch) need that architecture added to dpkg first.
for p in "${missing[@]}"; do
    arch=${p#*:}
    if [[ "$arch" != "$p" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
    fi
done
# Something must be installed: refresh the package lists once, as a new machine's may be
# stale or empty.
# Another apt run (a second job on the same machine) holds dpkg's lock for a while: wait for it
# rather than fail.
export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=900)
# update takes the package lists' lock, which DPkg::Lock::Timeout does not cover: try again.
for try in $(seq 30); do
    apt-get "${lock[@]}" update -q >/dev/null 2>&1 && break
    ((try < 30)) || { apt-get update -q; exit 1; }
    sleep 10
done
apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null
