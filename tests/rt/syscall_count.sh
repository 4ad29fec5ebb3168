#!/usr/bin/env bash
# The plugin's audio path makes no system calls: the driver's whole trace is the same length
# for 10 and for 10000 blocks, and nothing at all is traced between the two markers around the
# block loop (activate, run, connect_port, deactivate).
#   syscall_count.sh DRIVER PLUGIN.so
set -euo pipefail
driver=$1
plugin=$2
command -v strace >/dev/null || { echo "strace is not installed (scripts/deps.sh build)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

declare -A total inside
for blocks in 10 10000; do
    trace=$tmp/trace-$blocks
    strace -f -qq -o "$trace" "$driver" "$plugin" "$blocks"
    total[$blocks]=$(wc -l <"$trace")
    # The lines strictly between the begin and the end marker.
    inside[$blocks]=$(awk '/rt-loop-end/ { on = 0 } on { n++ } /rt-loop-begin/ { on = 1 } END { print n + 0 }' "$trace")
    grep -q rt-loop-begin "$trace" && grep -q rt-loop-end "$trace" || {
        echo "markers missing from the trace of $blocks blocks"; exit 1; }
    echo "$blocks blocks: ${total[$blocks]} system calls in all, ${inside[$blocks]} in the block loop"
done
status=0
for blocks in 10 10000; do
    if ((inside[$blocks] != 0)); then
        echo "FAIL: system calls inside the block loop ($blocks blocks):"
        awk '/rt-loop-end/ { on = 0 } on { print } /rt-loop-begin/ { on = 1 }' "$tmp/trace-$blocks" | head -20
        status=1
    fi
done
if ((total[10] != total[10000])); then
    echo "FAIL: the number of system calls grows with the number of blocks"
    status=1
fi
exit $status
