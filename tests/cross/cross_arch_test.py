#!/usr/bin/python3
"""A build for ARM (aarch64 or armhf), run under qemu, against the x86_64 build of the same
sources: the same input through both, through the LV2 entry points (the small renderer
grunhald_render, and Debian's lv2apply built for each processor), at several sample rates and
control settings. All builds do the same single-precision arithmetic (no fused multiply-add).

aarch64: the C libraries' atanf and tanf round a last bit differently for some arguments
(atanf for about one in a thousand between 1.8e-3 and 0.5, fewer above, and none below
1.8e-3: checked for every float; expf and log10f agreed wherever sampled). Where the drive
stage meets such an argument the two renders part by one unit in the last place, and the
fixed high-pass sections at 104.6 Hz and 38 Hz carry it on: their poles lie so close to z = 1
that the rounding of their state is amplified about 75 dB at low frequencies at 48 kHz, so
from then on the two renders carry different rounding noise of that size (measured: 82 dB
below the signal at 48 kHz, about 10 dB more per doubling of the rate).

armhf: its single-precision functions give x86_64's bits (atanf, tanf, expf, log10f and
sincosf agreed on 11 million sampled arguments: the same generic code, fused on neither side);
double exp and tan differ in a last bit for some arguments, which only the tone-stack design
uses and which must survive the rounding of a coefficient to single precision to matter.
Measured: every render bit-identical. So none may differ.

The test therefore checks:
  - bit identity through a quiet lead-in, at a level (peaks of 1e-7) that keeps the drive's
    arguments below 1.8e-3 even at full drive (10^4, after the passive tone stack and the
    +5.1 dB trim): any other difference in arithmetic (a fused multiply-add, a constant, a
    coefficient design) shows at once;
  - over the whole render, the difference within bounds measured on this machine with a
    margin (aarch64), or none (armhf);
  - no subnormal sample on either side: the flush-to-zero mode is on in run() on both.
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from grunhaldtools.bundle_info import controls, plugin_uri
from grunhaldtools.wavtools import read_wav, write_wav

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "host"))
from lv2_dirs import lv2_dir_with  # noqa: E402

EMULATOR = os.environ["GRUNHALD_EMULATOR"].split()
NATIVE_BUNDLE = os.environ["GRUNHALD_NATIVE_BUNDLE"]
NATIVE_RENDER = os.environ["GRUNHALD_NATIVE_RENDER"]
TARGET_BUNDLE = os.environ["GRUNHALD_TARGET_BUNDLE"]
TARGET_RENDER = os.environ["GRUNHALD_TARGET_RENDER"]
TARGET_LV2APPLY = os.environ["GRUNHALD_TARGET_LV2APPLY"]
TARGET_ARCH = os.environ["GRUNHALD_TARGET_ARCH"]  # aarch64 or armhf
URI = plugin_uri(TARGET_BUNDLE)

PORTS = {symbol: index for index, symbol, _, _, _ in controls(TARGET_BUNDLE)}
CASES = [
    ("defaults", {}),
    ("high gain, compressed", {"gain": 8, "threshold": -30, "ratio": 8, "attack": 5,
                               "makeup": 12}),
    ("bass 0 mid 10 treble 10", {"bass": 0, "mid": 10, "treble": 10}),
    ("bass 10 mid 0", {"bass": 10, "mid": 0}),
    ("full gain", {"gain": 10, "level": -6}),
]
RATES = [22050, 44100, 48000, 96000]
BLOCK = 256
LEAD_IN_SECONDS = 0.1
TAIL_SECONDS = 0.7

# Per target and rate, the largest difference measured over the cases above on Debian 12
# (glibc 2.36, qemu 7.2): max |a - b| / max |b|, and the error energy below the signal in dB over
# the whole band and above 2 kHz (where the high-passes' rounding noise is small, so a change in
# level or tone shows sooner). The bounds allow twice the amplitude (6 dB) of the worst case
# measured.
MEASURED = {
    "aarch64": {
        22050: (2.4e-5, -92.1, -111.6),
        44100: (8.2e-5, -82.9, -100.9),
        48000: (1.0e-4, -82.2, -99.5),
        96000: (3.8e-4, -72.0, -87.0),
    },
    "armhf": None,  # every render measured bit-identical to x86_64's
}[TARGET_ARCH]
MARGIN_DB = 6.0


def test_input(rate):
    """Plucked strings and a noise burst, after a lead-in of a string at peaks of 1e-7 and
    followed by silence. The same on every run."""
    rng = np.random.default_rng(20261216)

    def pluck(freq, seconds, level):
        t = np.arange(int(seconds * rate)) / rate
        partials = [(0.6 ** k) * np.sin(2 * np.pi * freq * (k + 1) * t + k)
                    for k in range(8) if freq * (k + 1) < rate / 2.2]
        return level * np.sum(partials, axis=0) * np.exp(-4 * t)

    lead = pluck(196.0, LEAD_IN_SECONDS, 1.0)
    lead *= 1e-7 / np.max(np.abs(lead))
    body = np.zeros(int(0.6 * rate))
    for i, (freq, level) in enumerate([(82.4, 0.5), (123.5, 0.3), (164.8, 0.3), (207.7, 0.25)]):
        tone = pluck(freq, 0.6, level)
        start = int(i * 0.012 * rate)
        body[start:] += tone[:body.size - start]
    burst = 0.2 * rng.standard_normal(int(0.05 * rate))
    body[int(0.3 * rate):int(0.3 * rate) + burst.size] += burst
    tail = np.zeros(int(TAIL_SECONDS * rate))
    return np.concatenate([lead, body, tail]).astype(np.float32), lead.size


def render(renderer, bundle, rate, controls, src, dst, emulated):
    args = [f"{PORTS[k]}={v}" for k, v in controls.items()]
    cmd = (EMULATOR if emulated else []) + [renderer, os.path.join(bundle, "grunhald.so"),
                                            str(rate), str(BLOCK), src, dst] + args
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed: {r.stderr}")
    return np.fromfile(dst, dtype=np.float32)


def lv2apply(command, bundle, controls, src, dst):
    args = [a for k, v in controls.items() for a in ("-c", k, str(v))]
    cmd = command + ["-i", src, "-o", dst] + args + [URI]
    with lv2_dir_with(bundle) as lv2:
        env = dict(os.environ, LV2_PATH=lv2 + ":/usr/lib/lv2")
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300,
                           check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed: {r.stderr}")
    return read_wav(dst)[0][:, 0]


def above(x, rate, hz):
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(x.size, 1.0 / rate) < hz] = 0
    return np.fft.irfft(spectrum, x.size)


def difference(a, b, rate):
    """(max |a - b| / max |b|, error energy below the signal in dB, the same above 2 kHz)."""
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    d = a - b

    def below(err, ref):
        return 10 * np.log10(max(np.sum(err ** 2), 1e-300) / np.sum(ref ** 2))

    return (np.max(np.abs(d)) / np.max(np.abs(b)), below(d, b),
            below(above(d, rate, 2000), above(b, rate, 2000)))


def subnormals(x):
    return int(np.count_nonzero((x != 0) & (np.abs(x) < np.finfo(np.float32).tiny)))


class CrossArchitectureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.inputs = {}
        cls.renders = {}  # (rate, case) -> (x86_64, target)
        for rate in RATES:
            x, lead = test_input(rate)
            src = os.path.join(cls.tmp.name, f"in-{rate}.f32")
            x.tofile(src)
            cls.inputs[rate] = (x, lead, src)
            for name, controls in CASES:
                dst = os.path.join(cls.tmp.name, "out.f32")
                native = render(NATIVE_RENDER, NATIVE_BUNDLE, rate, controls, src, dst, False)
                target = render(TARGET_RENDER, TARGET_BUNDLE, rate, controls, src, dst, True)
                cls.renders[rate, name] = (native, target)
        print("\n  rate case                      max |a-b|  peak  max rel  error dB  above 2 kHz"
              "  first diff", file=sys.stderr)
        for (rate, name), (native, target) in cls.renders.items():
            rel, err, hf = difference(target, native, rate)
            peak = np.max(np.abs(native))
            first = np.flatnonzero(target != native)
            first = f"{first[0] / rate * 1000:.1f} ms" if first.size else "none"
            print(f"{rate:6d} {name:25s} {rel * peak:8.2e} {peak:5.2f} {rel:8.2e} {err:9.1f}"
                  f" {hf:12.1f}  {first}", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_renders_are_bit_identical_through_the_quiet_lead_in(self):
        for (rate, name), (native, target) in self.renders.items():
            with self.subTest(rate=rate, case=name):
                lead = self.inputs[rate][1]
                self.assertEqual(native.size, self.inputs[rate][0].size)
                self.assertEqual(target.size, native.size)
                # The lead-in is not silence: the whole chain is at work.
                self.assertGreater(np.max(np.abs(native[:lead])), 1e-9)
                first = np.flatnonzero(target[:lead] != native[:lead])
                self.assertEqual(first.size, 0,
                                 f"first difference at sample {first[:1]} of the lead-in")

    def assertWithinMeasured(self, target, native, rate):
        if MEASURED is None:
            np.testing.assert_array_equal(target, native)
            return
        rel, err, hf = difference(target, native, rate)
        max_rel, max_err, max_hf = MEASURED[rate]
        self.assertLessEqual(rel, max_rel * 10 ** (MARGIN_DB / 20))
        self.assertLessEqual(err, max_err + MARGIN_DB)
        self.assertLessEqual(hf, max_hf + MARGIN_DB)

    def test_renders_differ_within_the_measured_bounds(self):
        for (rate, name), (native, target) in self.renders.items():
            with self.subTest(rate=rate, case=name):
                self.assertTrue(np.all(np.isfinite(target)))
                self.assertWithinMeasured(target, native, rate)

    def test_no_output_sample_is_subnormal(self):
        # Most tails decay through the subnormal range within the silence that ends the input
        # (with the flush-to-zero switch taken out of the aarch64 build, 12 of these 20 renders
        # hold subnormal samples); with it on in run(), no product that lands there survives.
        for (rate, name), (native, target) in self.renders.items():
            with self.subTest(rate=rate, case=name):
                self.assertEqual(subnormals(native), 0)
                self.assertEqual(subnormals(target), 0)

    def test_lv2apply_on_the_target_agrees_with_lv2apply_on_x86_64(self):
        self.assertTrue(os.path.exists(TARGET_LV2APPLY),
                        f"{TARGET_LV2APPLY} missing: unpack lilv-utils of the target's "
                        "architecture there (apt-get download lilv-utils:ARCH; dpkg-deb -x)")
        # Every case at 48 kHz, the defaults at the other rates.
        chosen = [(48000, name, c) for name, c in CASES]
        chosen += [(rate, "defaults", {}) for rate in RATES if rate != 48000]
        for rate, name, controls in chosen:
            with self.subTest(rate=rate, case=name):
                x = self.inputs[rate][0]
                src = os.path.join(self.tmp.name, "in.wav")
                write_wav(src, x, rate)
                dst = os.path.join(self.tmp.name, "out.wav")
                native = lv2apply(["lv2apply"], NATIVE_BUNDLE, controls, src, dst)
                target = lv2apply(EMULATOR + [TARGET_LV2APPLY], TARGET_BUNDLE, controls, src,
                                  dst)
                # lv2apply makes the renderer's calls (controls, activate, run), one frame at
                # a time: on each processor it gives the renderer's samples exactly.
                np.testing.assert_array_equal(native, self.renders[rate, name][0])
                np.testing.assert_array_equal(target, self.renders[rate, name][1])
                self.assertWithinMeasured(target, native, rate)


if __name__ == "__main__":
    unittest.main()
