"""Shared by the host tests: the plugin's URI and controls (read from the bundle under test), a
guitar-like input, and runners for the file-based LV2 hosts (lv2apply, lv2file, ecasound) on
that bundle."""

import os
import subprocess

import numpy as np

from grunhaldtools.bundle_info import controls as bundle_controls, plugin_uri
from grunhaldtools.guitar_signal import note_hz, pluck
from grunhaldtools.wavtools import read_wav, write_wav

BUNDLE = os.environ["GRUNHALD_BUNDLE"]
URI = plugin_uri(BUNDLE)
ENV = dict(os.environ, LV2_PATH=os.path.dirname(BUNDLE) + ":/usr/lib/lv2")
RATE = 48000

# Port order (indices 2 to 11) and the defaults of the bundle's description.
SYMBOLS = [symbol for _, symbol, _, _, _ in bundle_controls(BUNDLE)]
DEFAULTS = {symbol: default for _, symbol, _, _, default in bundle_controls(BUNDLE)}
# Every kind of control away from its default: knobs, dB gains, the compressor engaged. The
# output peaks well above full scale.
PLAYED = {"bass": 2, "mid": 6, "treble": 7, "gain": 8, "level": 3, "threshold": -30, "ratio": 6,
          "attack": 10, "release": 200, "makeup": 6}


def guitar(seconds=1.5):
    """A strummed E major chord starting at once, peak 0.7; the same on every run."""
    rng = np.random.default_rng(20261216)
    x = np.zeros(int(seconds * RATE))
    for i, (note, level) in enumerate([("E2", 0.5), ("B2", 0.4), ("E3", 0.35), ("G#3", 0.3)]):
        tone = level * pluck(note_hz(note), seconds, RATE, rng)
        start = int(i * 0.01 * RATE)
        x[start:] += tone[:x.size - start]
    return (0.7 * x / np.max(np.abs(x))).astype(np.float32)


def run(cmd, timeout=120):
    r = subprocess.run(cmd, env=ENV, capture_output=True, text=True, timeout=timeout,
                       check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}: {r.stderr}")
    return r


def lv2apply(src, dst, controls):
    run(["lv2apply", "-i", src, "-o", dst]
        + [a for k, v in controls.items() for a in ("-c", k, str(v))] + [URI])
    return read_wav(dst)[0][:, 0]


def lv2file(src, dst, controls, block):
    run(["lv2file", "-i", src, "-o", dst, "-b", str(block), "--ignore-clipping"]
        + [a for k, v in controls.items() for a in ("-p", f"{k}:{v}")] + [URI])
    return read_wav(dst)[0][:, 0]


def ecasound(src, dst, controls):
    values = ",".join(str({**DEFAULTS, **controls}[s]) for s in SYMBOLS)
    run(["ecasound", "-q", f"-f:f32_le,1,{RATE}", "-i", src, "-o", dst,
         f"-elv2:{URI},{values}"])
    return read_wav(dst)[0][:, 0]


__all__ = ["URI", "BUNDLE", "ENV", "RATE", "SYMBOLS", "DEFAULTS", "PLAYED", "guitar", "run",
           "lv2apply", "lv2file", "ecasound", "read_wav", "write_wav"]
