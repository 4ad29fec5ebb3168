#!/usr/bin/python3
"""Reads callgrind output files written with --compress-strings=no --compress-pos=no.

  callgrind_summary.py count FILE WRAPPER
      instructions counted, less the wrapper's own (the cost of the calls it makes)
  callgrind_summary.py calls FILE FUNCTION
      calls of FUNCTION and instructions per call, its callees included
  callgrind_summary.py profile FILE SAMPLES [TOP]
      where the instructions go, per sample: by function, by source file and by source line
  callgrind_summary.py table DIR CASES BLOCKS
      instructions per sample of the plugin and the floor, and their ratio, from the files
      DIR/{plugin,floor}-CASE-BLOCK.out and the driver's output DIR/{plugin,floor}-CASE-BLOCK.txt
"""

import collections
import os
import re
import sys


class Profile:
    def __init__(self, path):
        self.total = 0
        self.self_cost = collections.Counter()  # function -> own instructions
        self.call_cost = collections.Counter()  # callee -> instructions inside its calls
        self.calls = collections.Counter()  # callee -> number of calls
        self.lines = collections.Counter()  # (function, file, line) -> own instructions
        self.objects = {}  # function -> object file
        self._read(path)

    def _read(self, path):
        ob = fl = fi = fn = cfn = None
        positions = ["line"]
        pending_call = None
        with open(path) as f:
            for raw in f:
                line = raw.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    parts = line.split()
                    # the positions ("instr line" or "line"), then one event (Ir)
                    src_line = int(parts[positions.index("line")]) if "line" in positions else 0
                    cost = int(parts[-1])
                    if pending_call is not None:
                        self.call_cost[cfn] += cost
                        self.calls[cfn] += pending_call
                        pending_call = None
                    else:
                        self.self_cost[fn] += cost
                        self.lines[(fn, fi or fl, src_line)] += cost
                    continue
                if line.startswith("positions:"):
                    positions = line.split()[1:]
                    continue
                if line.startswith(("summary:", "totals:")):
                    self.total = int(line.split(":")[1].split()[0])
                    continue
                key, _, value = line.partition("=")
                if key == "ob":
                    ob = value
                elif key == "fl":
                    fl, fi = value, None
                elif key in ("fi", "fe"):
                    fi = value
                elif key == "fn":
                    fn, fi = value, None
                    self.objects.setdefault(fn, ob)
                elif key == "cfn":
                    cfn = value
                elif key == "calls":
                    pending_call = int(value.split()[0])

    def matching(self, pattern):
        names = set(self.self_cost) | set(self.call_cost)
        return [n for n in names if n == pattern or re.fullmatch(pattern, n or "")]


def source_text(path, number):
    try:
        with open(path) as f:
            for i, text in enumerate(f, 1):
                if i == number:
                    return text.strip()
    except OSError:
        pass
    return ""


def short(path):
    for root in ("/work/main/", os.environ.get("GRUNHALD_ROOT", "/nonexistent") + "/"):
        if path and path.startswith(root):
            return path[len(root):]
    return os.path.basename(path or "?")


def measured(directory, name):
    """Instructions per sample of one driver run, the wrapper's own instructions left out."""
    with open(os.path.join(directory, name + ".txt")) as f:
        samples = int(f.read().split()[1])
    p = Profile(os.path.join(directory, name + ".out"))
    wrapper = sum(p.self_cost[w] for w in p.matching(r"grunhald_bench_measured_.*"))
    return (p.total - wrapper) / samples


def table(directory, cases, blocks):
    print(f"{'case':12} {'Ir/sample':16}" + "".join(f"{'block ' + str(b):>12}" for b in blocks))
    for case in cases:
        ours = [measured(directory, f"plugin-{case}-{b}") for b in blocks]
        floor = [measured(directory, f"floor-{case}-{b}") for b in blocks]
        print(f"{case:12} {'plugin':16}" + "".join(f"{v:12.1f}" for v in ours))
        print(f"{case:12} {'floor':16}" + "".join(f"{v:12.1f}" for v in floor))
        print(f"{case:12} {'x floor':16}" + "".join(f"{o / f:11.2f}x" for o, f in zip(ours, floor)))
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    if argv[0] == "table":
        return table(argv[1], argv[2].split(), [int(b) for b in argv[3].split()])
    mode, p = argv[0], Profile(argv[1])
    if mode == "count":
        wrapper = p.matching(argv[2])
        own = sum(p.self_cost[w] for w in wrapper)
        print(p.total - own)
    elif mode == "calls":
        names = p.matching(argv[2])
        n = sum(p.calls[x] for x in names)
        cost = sum(p.call_cost[x] for x in names)
        print(n, cost / n if n else 0.0)
    elif mode == "profile":
        samples = int(argv[2])
        top = int(argv[3]) if len(argv) > 3 else 20
        print(f"  {'Ir/sample':>9}  {'share':>6}  function (own instructions)")
        for name, cost in p.self_cost.most_common(top):
            if cost == 0:
                break
            print(f"  {cost / samples:9.2f}  {100.0 * cost / p.total:5.1f}%  {name}")
        files = collections.Counter()
        for (fn, path, number), cost in p.lines.items():
            files[short(path) if number else f"{fn} (no line info)"] += cost
        print(f"\n  {'Ir/sample':>9}  {'share':>6}  source file (own instructions, inlined code included)")
        for name, cost in files.most_common(top):
            if cost == 0:
                break
            print(f"  {cost / samples:9.2f}  {100.0 * cost / p.total:5.1f}%  {name}")
        print(f"\n  {'Ir/sample':>9}  {'share':>6}  source line (own instructions)")
        for (fn, path, number), cost in p.lines.most_common(top):
            if cost == 0:
                break
            where = f"{short(path)}:{number}" if number else f"{fn} (no line info)"
            text = source_text(path, number) if number else ""
            print(f"  {cost / samples:9.2f}  {100.0 * cost / p.total:5.1f}%  {where:42} {text[:60]}")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
