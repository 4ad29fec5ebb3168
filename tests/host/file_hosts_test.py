#!/usr/bin/python3
"""The plugin in the file-based LV2 hosts: lv2apply, lv2file and ecasound, on one input.

The hosts make different calls, and the test holds each to what its calls imply:
  - lv2apply connects the controls, activates, then runs one frame at a time: the plugin
    starts at the set values.
  - ecasound sets the controls before it activates, like lv2apply, and runs in its own blocks,
    but clips what it writes to +-1: below full scale it gives lv2apply's samples exactly.
  - lv2file runs in blocks of any size without activating after the controls are set, so the
    plugin starts from its defaults (set in instantiate) and its smoothers glide into the set
    values: at the defaults it equals lv2apply exactly; with other controls it differs while
    the smoothers move (one-pole, 20 ms; they land after about 200 ms) and afterwards only by
    rounding. That rounding difference does not die away: once the two runs' filter states
    differ in a last bit, the fixed high-pass sections at 104.6 Hz and 38 Hz (poles a hair from
    z = 1) keep them apart by their rounding noise, about 90 dB below the signal here.
  - The processing does not depend on the block size: lv2file gives the same samples at every
    block size.
"""

import os
import tempfile
import unittest

import numpy as np

from hostkit import PLAYED, RATE, ecasound, guitar, lv2apply, lv2file, write_wav

BLOCKS = [1, 15, 64, 512, 4096]
# lv2file against lv2apply with PLAYED once every smoother has landed (from 300 ms on):
# measured here 7.9e-5 max |difference| (output peak 3.6) and an error energy 90.4 dB below the
# signal; the bounds allow twice that amplitude (6 dB).
SETTLED_MS = 300
SETTLED_MAX_ABS = 1.6e-4
SETTLED_ERROR_DB = -84.4


def ms(t):
    return int(t * RATE / 1000)


def energy_db(err, ref):
    return 10 * np.log10(np.sum(np.square(err, dtype=np.float64)) /
                         np.sum(np.square(ref, dtype=np.float64)))


class FileHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        src = os.path.join(cls.tmp.name, "in.wav")
        out = os.path.join(cls.tmp.name, "out.wav")
        write_wav(src, guitar(), RATE)
        cls.lv2apply = {name: lv2apply(src, out, c)
                        for name, c in (("defaults", {}), ("played", PLAYED))}
        cls.lv2file = {(name, b): lv2file(src, out, c, b)
                       for name, c in (("defaults", {}), ("played", PLAYED)) for b in BLOCKS}
        cls.ecasound = {name: ecasound(src, out, c)
                        for name, c in (("defaults", {}), ("played", PLAYED))}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_lv2file_gives_the_same_samples_at_every_block_size(self):
        for name in ("defaults", "played"):
            first = self.lv2file[name, BLOCKS[0]]
            self.assertGreater(np.max(np.abs(first)), 0.1)
            for block in BLOCKS[1:]:
                with self.subTest(controls=name, block=block):
                    np.testing.assert_array_equal(self.lv2file[name, block], first)

    def test_lv2file_equals_lv2apply_at_the_default_controls(self):
        np.testing.assert_array_equal(self.lv2file["defaults", 512], self.lv2apply["defaults"])

    def test_lv2file_glides_from_the_defaults_into_set_controls(self):
        glide = self.lv2file["played", 512].astype(np.float64)
        direct = self.lv2apply["played"].astype(np.float64)
        defaults = self.lv2apply["defaults"].astype(np.float64)
        # At the start lv2file still plays the defaults.
        start = slice(0, ms(2))
        self.assertLess(energy_db(glide[start] - defaults[start], glide[start]),
                        energy_db(glide[start] - direct[start], glide[start]) - 10)
        # Then it closes on lv2apply window by window while the smoothers move.
        windows = [energy_db(glide[ms(t):ms(t + 50)] - direct[ms(t):ms(t + 50)],
                             direct[ms(t):ms(t + 50)]) for t in range(0, 250, 50)]
        self.assertGreater(windows[0], -20)
        self.assertEqual(windows, sorted(windows, reverse=True))
        # Once they have landed only rounding is left.
        settled = slice(ms(SETTLED_MS), None)
        diff = glide[settled] - direct[settled]
        self.assertLessEqual(np.max(np.abs(diff)), SETTLED_MAX_ABS)
        self.assertLessEqual(energy_db(diff, direct[settled]), SETTLED_ERROR_DB)

    def test_ecasound_matches_lv2apply_below_full_scale(self):
        for name in ("defaults", "played"):
            with self.subTest(controls=name):
                eca, ref = self.ecasound[name], self.lv2apply[name]
                self.assertEqual(eca.size, ref.size)
                loud = np.abs(ref) >= 1.0
                # Both settings drive the output past full scale, so the clipping is exercised.
                self.assertGreater(np.count_nonzero(loud), 100)
                np.testing.assert_array_equal(eca[~loud], ref[~loud])
                np.testing.assert_array_equal(eca[loud], np.sign(ref[loud]))


if __name__ == "__main__":
    unittest.main()
