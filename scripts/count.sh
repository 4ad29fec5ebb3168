#!/usr/bin/env bash
# Instructions per sample on x86_64, aarch64 and armhf, as a table.
#   scripts/count.sh [--quick]
# bench/count.sh does the work (its top says which variables narrow the cases).
exec "$(dirname "$0")/../bench/count.sh" "$@"
