# Shared by the stages: sourced, not run.
set -euo pipefail
root=${GRUNHALD_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=$(nproc)

# configure_build_test BUILD_DIR [cmake options...]: configure, build everything, run CTest.
configure_build_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DGRUNHALD_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
    # A hung test must fail the stage, not stall it.
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}
