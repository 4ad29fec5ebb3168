#!/usr/bin/python3
"""Instructions per sample on three architectures, from scripts/count.sh's files.

  count_table.py CALLGRIND-DIR COUNT-DIR CASES BLOCKS [COLUMNS]

x86_64 from callgrind's files (CALLGRIND-DIR, as bench/callgrind.sh leaves them), the ARM
columns from the qemu counter's (COUNT-DIR/ARCH/NAME.count and the driver's NAME.txt). Then the
counter's own x86_64 figures set against callgrind's, per block. COLUMNS: as scripts/count.sh
names them (default: x86_64 aarch64 armhf armhf-vfp).
"""

import os
import sys

import callgrind_summary


def counted(directory, name):
    """(instructions, samples or calls) of one counter run."""
    with open(os.path.join(directory, name + ".count")) as f:
        instructions = int(f.read().split()[1])
    with open(os.path.join(directory, name + ".txt")) as f:
        samples = int(f.read().split()[1])
    return instructions, samples


def per_sample(directory, name):
    instructions, samples = counted(directory, name)
    return instructions / samples


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    cg, qd, cases, blocks = argv[0], argv[1], argv[2].split(), [int(b) for b in argv[3].split()]
    # armhf-vfp: the armhf build on a processor without NEON.
    arches = (argv[4] if len(argv) == 5 else "x86_64 aarch64 armhf armhf-vfp").split()

    def value(arch, name):
        if arch == "x86_64":
            return callgrind_summary.measured(cg, name)
        return per_sample(os.path.join(qd, arch), name)

    print("Instructions per sample through run(), and plugin / floor on the same architecture:")
    print()
    print("| case | block | " + " | ".join(arches) + " |")
    print("|---|---|" + "---|" * len(arches))
    for case in cases:
        for b in blocks:
            cells = []
            for arch in arches:
                ours = value(arch, f"plugin-{case}-{b}")
                floor = value(arch, f"floor-{case}-{b}")
                cells.append(f"{ours:.1f} ({ours / floor:.2f}x)")
            print(f"| {case} | {b} | " + " | ".join(cells) + " |")
    print()
    print("Floor, instructions per sample:")
    for case in cases:
        row = []
        for arch in arches:
            row.append(f"{arch} " + " ".join(f"{value(arch, f'floor-{case}-{b}'):.1f}" for b in blocks))
        print(f"  {case} (blocks {' '.join(map(str, blocks))}): " + "; ".join(row))

    empties = []
    for arch in arches:
        path = os.path.join(qd, arch)
        if os.path.exists(os.path.join(path, "empty.count")):
            instructions, calls = counted(path, "empty")
            empties.append(f"{arch} {instructions / calls:.1f}")
    if empties:
        print()
        print("run() with zero samples, instructions per call: " + ", ".join(empties))

    if "x86_64" not in arches:
        return 0
    # The counter against callgrind on the same x86_64 driver: whole runs, per block. They can
    # agree only where no subnormal number arises: valgrind ignores MXCSR's flush-to-zero and
    # denormals-are-zero bits (qemu honours them, as the processor does), so where the
    # compressor's or a decaying tail's values go subnormal, callgrind runs other paths.
    print()
    print("qemu counter against callgrind, x86_64 driver (instructions per block, counter - callgrind;")
    print("exact only where nothing goes subnormal: valgrind ignores flush-to-zero):")
    worst = 0.0
    for case in cases:
        for b in blocks:
            for kind in ("plugin", "floor"):
                name = f"{kind}-{case}-{b}"
                mine, _ = counted(os.path.join(qd, "x86_64"), name)
                with open(os.path.join(cg, name + ".txt")) as f:
                    words = f.read().split()
                block_count = int(words[3])
                p = callgrind_summary.Profile(os.path.join(cg, name + ".out"))
                wrapper = sum(p.self_cost[w] for w in p.matching(r"grunhald_bench_measured_.*"))
                theirs = p.total - wrapper
                diff = (mine - theirs) / block_count
                worst = max(worst, abs(diff))
                print(f"  {name:24} counter {mine:12d} callgrind {theirs:12d}  {diff:+.3f} per block")
    print(f"  largest difference: {worst:.3f} instructions per block")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
