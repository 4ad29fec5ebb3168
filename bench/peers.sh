#!/usr/bin/env bash
# This plugin next to two light x42 peers (Debian x42-plugins), each run by lilv's lv2bench in
# the same script: darc#mono (a compressor) and fil4#mono (a parametric equaliser), whose sum is
# the yardstick. lv2bench feeds silence at default controls (it has no option for other input).
# It reports wall time, which a busy machine inflates at random; so besides its figure this takes
# the CPU time of the lv2bench process, for a long run less a one-block run (which cancels lilv's
# loading of every installed bundle), and interleaves the three plugins in rounds. Then the three
# again on the guitar signal and on silence, in one process (bench/peer_host.cpp, a lilv host).
#   bench/peers.sh      7 rounds of 9600000 frames (200 s of audio) in 512-frame blocks
# Environment: ROUNDS, FRAMES, BLOCK; GRUNHALD_BENCH_BUILD (build directory, default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GRUNHALD_BENCH_BUILD:-$root/build-bench}

GRUNHALD_BENCH_BUILD=$build "$root/bench/bench.sh" --build-only
export LV2_PATH=$build/lv2:/usr/lib/lv2
uri=$(PYTHONPATH=$root /usr/bin/python3 -m grunhaldtools.bundle_info "$build/lv2/grunhald.lv2" uri)
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
/usr/bin/python3 - "$uri" "${ROUNDS:-7}" "${FRAMES:-9600000}" "${BLOCK:-512}" <<'PY'
import resource
import statistics
import subprocess
import sys

rounds, frames, block = (int(v) for v in sys.argv[2:5])
plugins = [
    ("grunhald", sys.argv[1]),
    ("darc#mono", "http://gareus.org/oss/lv2/darc#mono"),
    ("fil4#mono", "http://gareus.org/oss/lv2/fil4#mono"),
]


def lv2bench(uri, n):
    """(CPU seconds of the process, wall seconds lv2bench reports) for n frames."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    # fil4 warns on stderr that lv2bench gives its UI link no buffer; its DSP runs regardless.
    out = subprocess.run(["lv2bench", "-f", "-b", str(block), "-n", str(n), uri],
                         capture_output=True, text=True, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    wall = [float(l.split()[2]) for l in out.splitlines() if l.split()[-1:] == [uri]]
    if not wall:
        sys.exit(f"peers.sh: lv2bench did not run {uri}:\n{out}")
    return cpu, wall[0]


cpu = {name: [] for name, _ in plugins}
wall = {name: [] for name, _ in plugins}
for _ in range(rounds):
    for name, uri in plugins:
        long_cpu, long_wall = lv2bench(uri, frames)
        short_cpu, _ = lv2bench(uri, block)
        cpu[name].append((long_cpu - short_cpu) * 1e9 / (frames - block))
        wall[name].append(long_wall * 1e9 / frames)

print(f"lv2bench: silence, default controls, block {block}, {frames} frames, {rounds} rounds, "
      "ns/sample (median of rounds)")
print(f"{'':10} {'CPU time':>9} {'wall (lv2bench)':>16}")
for name, _ in plugins:
    print(f"{name:10} {statistics.median(cpu[name]):9.2f} {statistics.median(wall[name]):16.2f}")


def ratio(table):
    per_round = [a / (b + c) for a, b, c in zip(*(table[n] for n, _ in plugins))]
    return statistics.median(per_round), per_round


for label, table in (("CPU time", cpu), ("wall", wall)):
    med, per_round = ratio(table)
    print(f"ours / (darc + fil4), {label:8}: {med:.2f}   (rounds: {' '.join(f'{r:.2f}' for r in per_round)})")
PY
echo
"$build/bench/grunhald_peer_host" --rounds "${ROUNDS:-7}" "$uri" \
    'http://gareus.org/oss/lv2/darc#mono' 'http://gareus.org/oss/lv2/fil4#mono'
