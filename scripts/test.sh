#!/usr/bin/env bash
# The whole test suite, set-up included: scripts/test.sh [stage...]
# Stages (default: all, in this order):
#   native  release build, unit tests, host tests (lv2info, lv2apply, sord_validate, ...)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

configure_and_test() { # build-dir [cmake options...]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DGRUNHALD_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

stage_native() {
    "$root/scripts/deps.sh" build hosts
    configure_and_test "$root/build" -DCMAKE_BUILD_TYPE=Release
}

stages=("$@")
((${#stages[@]})) || stages=(native)
for s in "${stages[@]}"; do
    declare -F "stage_$s" >/dev/null || { echo "test.sh: unknown stage '$s'" >&2; exit 2; }
    echo "== $s"
    start=$SECONDS
    "stage_$s"
    echo "== $s passed in $((SECONDS - start)) s"
done
