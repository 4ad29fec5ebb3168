#!/usr/bin/python3
"""The built bundle as real LV2 tools see it: lilv's lv2info finds the plugin with the
right ports, sord_validate accepts the Turtle against the LV2 vocabularies, and lv2apply
processes a file through it. (The library's ELF headers: library_test.py.)

Runs on a bundle built for another processor too: GRUNHALD_LV2APPLY names the command that
runs an lv2apply for it (e.g. under qemu)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
from lv2_dirs import lv2_dir_with  # noqa: E402
from wavtools import read_wav, write_wav  # noqa: E402

URI = "https://codeberg.org/tovelkin/pelmarok-kestrel-dsp/plugins/grunhald"
BUNDLE = os.environ["GRUNHALD_BUNDLE"]
ENV = dict(os.environ, LV2_PATH=os.path.dirname(BUNDLE) + ":/usr/lib/lv2")
LV2APPLY = os.environ.get("GRUNHALD_LV2APPLY", "lv2apply").split()

# (index, symbol, minimum, maximum, default) as a player meets them.
CONTROLS = [
    (2, "bass", 0, 10, 5),
    (3, "mid", 0, 10, 5),
    (4, "treble", 0, 10, 5),
    (5, "gain", 0, 10, 3),
    (6, "level", -30, 12, 0),
    (7, "threshold", -60, 0, 0),
    (8, "ratio", 1, 20, 1),
    (9, "attack", 5, 100, 20),
    (10, "release", 50, 1000, 100),
    (11, "makeup", 0, 24, 0),
]


def run(*cmd, **kw):
    return subprocess.run(cmd, env=ENV, capture_output=True, text=True, check=False, **kw)


class BundleTest(unittest.TestCase):
    def test_lv2info_lists_the_ports(self):
        r = run("lv2info", URI)
        self.assertEqual(r.returncode, 0, r.stderr)
        ports = {}
        for block in re.split(r"\n\tPort ", r.stdout)[1:]:
            index = int(block.split(":", 1)[0])
            fields = dict(re.findall(r"\n\t\t(\w+):\s+(\S+)", block))
            ports[index] = (block, fields)
        self.assertEqual(sorted(ports), list(range(12)))
        self.assertIn("lv2core#AudioPort", ports[0][0])
        self.assertIn("lv2core#InputPort", ports[0][0])
        self.assertIn("lv2core#AudioPort", ports[1][0])
        self.assertIn("lv2core#OutputPort", ports[1][0])
        for index, symbol, lo, hi, default in CONTROLS:
            block, fields = ports[index]
            self.assertIn("lv2core#ControlPort", block)
            self.assertIn("lv2core#InputPort", block)
            self.assertEqual(fields["Symbol"], symbol)
            self.assertEqual(float(fields["Minimum"]), lo, symbol)
            self.assertEqual(float(fields["Maximum"]), hi, symbol)
            self.assertEqual(float(fields["Default"]), default, symbol)

    def test_turtle_validates_against_the_lv2_vocabularies(self):
        vocab = subprocess.run(["dpkg", "-L", "lv2-dev"], capture_output=True, text=True,
                               check=True).stdout.split()
        vocab = [p for p in vocab if p.endswith(".ttl")]
        ttl = sorted(os.path.join(BUNDLE, f) for f in os.listdir(BUNDLE) if f.endswith(".ttl"))
        r = run("sord_validate", *vocab, *ttl)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Found 0 errors", r.stdout + r.stderr)

    def test_lv2apply_processes_a_file(self):
        rate = 48000
        t = np.arange(rate // 2) / rate
        signal = (0.3 * np.sin(2 * np.pi * 220 * t) * np.exp(-3 * t)).astype(np.float32)
        with tempfile.TemporaryDirectory() as d, lv2_dir_with(BUNDLE) as lv2:
            src, dst = os.path.join(d, "in.wav"), os.path.join(d, "out.wav")
            write_wav(src, signal, rate)
            r = subprocess.run([*LV2APPLY, "-i", src, "-o", dst, "-c", "gain", "5", URI],
                               env=dict(ENV, LV2_PATH=lv2 + ":/usr/lib/lv2"),
                               capture_output=True, text=True, check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            out, out_rate = read_wav(dst)
        self.assertEqual(out_rate, rate)
        self.assertEqual(out.shape, (signal.size, 1))
        self.assertTrue(np.all(np.isfinite(out)))
        # The amp is audible: a clearly non-trivial signal that is not the input.
        self.assertGreater(np.sqrt(np.mean(out[rate // 10:, 0] ** 2)), 0.01)
        self.assertFalse(np.array_equal(out[:, 0], signal))


if __name__ == "__main__":
    unittest.main()
