#!/usr/bin/env bash
# The libFuzzer harness of the plugin's entry points (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer): every committed seed once, then a bounded fuzzing run.
#   GRUNHALD_FUZZ_SECONDS=N   length of the fuzzing run (default 120)
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build fuzz

fuzz=$root/build-fuzz
CXX=clang++ cmake -S "$root" -B "$fuzz" -DGRUNHALD_WERROR=ON -DGRUNHALD_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$fuzz" -j"$jobs" --target plugin_fuzzer >/dev/null
(cd "$fuzz" && ctest --output-on-failure -R '^fuzz_corpus$')

# New inputs go to a scratch copy; the committed corpus stays as it is. A crashing input is
# kept in $fuzz/fuzz-artifacts/ and its name printed.
work=$fuzz/fuzz-corpus
artifacts=$fuzz/fuzz-artifacts
rm -rf "$work" && mkdir -p "$work" "$artifacts"
cp "$root"/tests/fuzz/corpus/* "$work"/
"$fuzz/tests/fuzz/plugin_fuzzer" -max_total_time="${GRUNHALD_FUZZ_SECONDS:-120}" \
    -max_len=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
    >"$fuzz/fuzz.log" 2>&1 || { tail -60 "$fuzz/fuzz.log"; exit 1; }
grep -E '^(Done |stat::new_units_added)' "$fuzz/fuzz.log" || true
grep -E '[[:space:]]DONE[[:space:]]' "$fuzz/fuzz.log" | tail -1 || true
