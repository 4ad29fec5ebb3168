#!/usr/bin/env bash
# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer (with gcc's
# floating-point checks: division by zero, and float-to-integer conversions out of range), and
# eight plugin instances on four threads under ThreadSanitizer.
# The host tests (tests/host) and the live amp (tests/live) are left out here: real LV2 hosts
# and PipeWire cannot load a plugin built with a sanitizer runtime that their process does not
# carry. The dlopen checks of tests/rt are
# not built with a sanitizer either (see tests/rt/CMakeLists.txt).
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build

export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

asan=$root/build-asan
cmake -S "$root" -B "$asan" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGRUNHALD_SANITIZE=address,undefined,float-divide-by-zero,float-cast-overflow >/dev/null
cmake --build "$asan" -j"$jobs" >/dev/null
(cd "$asan" && ctest --output-on-failure -j"$jobs" -E '^(host|live)_')

tsan=$root/build-tsan
cmake -S "$root" -B "$tsan" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGRUNHALD_SANITIZE=thread >/dev/null
cmake --build "$tsan" -j"$jobs" --target rt_concurrency >/dev/null
(cd "$tsan" && ctest --output-on-failure -R '^rt_concurrency$')
