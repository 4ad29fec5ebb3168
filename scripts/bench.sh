#!/usr/bin/env bash
# The benchmarks: build them in build-bench and print the plugin's cost next to the floor.
#   scripts/bench.sh [--build-only | benchmark flags]
# bench/bench.sh does the work; bench/callgrind.sh and bench/peers.sh are the other measurements.
exec "$(dirname "$0")/../bench/bench.sh" "$@"
