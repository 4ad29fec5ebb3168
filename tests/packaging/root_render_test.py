#!/usr/bin/python3
"""The installed package in another system's root renders what the build tree renders here,
within the golden tolerance: another C library rounds some last bits of atanf, tanf and log10f
differently, which the voicing chain's high-pass turns into differences near 1e-4 (see
docs/testing.md, 'Golden files'). Prints the largest difference of each setting.

  GRUNHALD_BUNDLE       the build tree's bundle, rendered by this machine's lv2apply
  GRUNHALD_OTHER_ROOT   a root (proc, dev and a writable /tmp mounted) where the package is
                        installed; its own lv2apply renders there, finding the plugin as a
                        user's host does (no LV2_PATH)

Needs root (chroot)."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from hostkit import PLAYED, RATE, URI, guitar, lv2apply, read_wav, write_wav  # noqa: E402

OTHER = os.environ["GRUNHALD_OTHER_ROOT"]
# The largest difference that still counts as the same sound (kTolerance of
# tests/dsp/golden_test.cpp).
TOLERANCE = 6e-4
SETTINGS = {
    "defaults": {},
    "clean": {"gain": 1, "bass": 7, "treble": 3, "level": -6},
    "high gain, compressing": PLAYED,
}


def other_lv2apply(src, dst, controls):
    """lv2apply of the other root on files of its /tmp (paths inside the root)."""
    cmd = (["chroot", OTHER, "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=/root",
            "lv2apply", "-i", src, "-o", dst]
           + [a for k, v in controls.items() for a in ("-c", k, str(v))] + [URI])
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}: {r.stderr}")
    return read_wav(OTHER + dst)[0][:, 0]


class RootRenderTest(unittest.TestCase):
    def test_installed_copy_in_the_root_renders_the_build_trees_sound(self):
        with tempfile.TemporaryDirectory(prefix="grunhald-render-", dir=OTHER + "/tmp") as tmp:
            inside = tmp[len(OTHER):]
            write_wav(os.path.join(tmp, "in.wav"), guitar(2.0), RATE)
            for name, controls in SETTINGS.items():
                with self.subTest(setting=name):
                    here = lv2apply(os.path.join(tmp, "in.wav"),
                                    os.path.join(tmp, "here.wav"), controls)
                    there = other_lv2apply(inside + "/in.wav", inside + "/there.wav", controls)
                    self.assertEqual(here.size, there.size)
                    self.assertGreater(np.max(np.abs(there)), 0.05)
                    diff = np.abs(here.astype(np.float64) - there)
                    print(f"{name}: largest difference {np.max(diff):.3g} "
                          f"({20 * np.log10(max(np.max(diff), 1e-30)):.1f} dB), "
                          f"{np.count_nonzero(diff)} of {diff.size} samples differ",
                          file=sys.stderr)
                    self.assertLessEqual(np.max(diff), TOLERANCE)


if __name__ == "__main__":
    unittest.main()
