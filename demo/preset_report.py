#!/usr/bin/python3
"""Listening proxies for the factory presets: plays a dry guitar file through the plugin once
per preset (in memory, through its LV2 entry points) and prints, per preset, the numbers that
stand in for an ear:

    loudness   K-weighted, gated loudness of the output (LUFS, after ITU-R BS.1770)
    peak       sample peak of the output (dBFS)
    range      loudness range: spread of the 400 ms loudness between its 10th and 95th
               percentile (LU); compression and drive make it smaller
    centroid   spectral centroid of the output (Hz): brightness
    thd        harmonic distortion of a 220 Hz sine at -18 dBFS RMS, about the level of a
               note played hard on the demo riff (%): clean below 1 %, crunch some, lead a lot

    python3 -m demo.preset_report --bundle build/lv2/grunhald.lv2 out/demo/riff.wav
    python3 -m demo.preset_report --bundle ... riff.wav --try "gain=6 mid=7 level=-6"

--try measures extra settings (controls not named stay at their defaults) next to the presets,
which is how the presets were voiced.
"""

import argparse

import numpy as np

from grunhaldtools.bundle_info import presets
from grunhaldtools.lv2host import Plugin
from grunhaldtools.wavtools import read_wav

# ITU-R BS.1770 K-weighting at 48 kHz: a high shelf (+4 dB above about 1.5 kHz) and a
# high-pass (about 38 Hz), as (b0, b1, b2), (a1, a2).
K_WEIGHTING_48K = [
    ((1.53512485958697, -2.69169618940638, 1.19839281085285),
     (-1.69065929318241, 0.73248077421585)),
    ((1.0, -2.0, 1.0), (-1.99004745483398, 0.99007225036621)),
]
THD_LEVEL_DB = -18.0
THD_FREQ = 220.0


def _k_weighted(x, rate):
    """x through the K-weighting filters, applied as their frequency response on the FFT."""
    if rate != 48000:
        raise ValueError("K-weighting coefficients are for 48 kHz")
    n = 1 << int(np.ceil(np.log2(x.size + rate)))  # zero padding lets the filters ring out
    z = np.exp(-2j * np.pi * np.fft.rfftfreq(n, 1.0 / rate) / rate)
    h = np.ones_like(z)
    for (b0, b1, b2), (a1, a2) in K_WEIGHTING_48K:
        h *= (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z)
    return np.fft.irfft(np.fft.rfft(x, n) * h, n)[:x.size]


def loudness(x, rate=48000):
    """(integrated loudness in LUFS, loudness range in LU) of a mono signal, gated as in
    BS.1770: 400 ms blocks, 75 % overlap, an absolute gate at -70 LUFS and a relative one
    10 LU below the ungated result."""
    z = _k_weighted(np.asarray(x, dtype=np.float64), rate)
    n, hop = int(0.4 * rate), int(0.1 * rate)
    ms = np.array([np.mean(z[i:i + n] ** 2) for i in range(0, max(1, z.size - n + 1), hop)])
    block = -0.691 + 10 * np.log10(ms + 1e-30)
    kept = ms[block > -70.0]
    if kept.size == 0:
        return -np.inf, 0.0
    gate = -0.691 + 10 * np.log10(np.mean(kept)) - 10.0
    gated = block > gate
    integrated = -0.691 + 10 * np.log10(np.mean(ms[gated]))
    spread = np.percentile(block[gated], 95) - np.percentile(block[gated], 10)
    return integrated, spread


def centroid(x, rate=48000):
    power = np.abs(np.fft.rfft(np.asarray(x, dtype=np.float64))) ** 2
    freqs = np.fft.rfftfreq(x.size, 1.0 / rate)
    return float(np.sum(freqs * power) / np.sum(power))


def thd_percent(amp, controls, rate=48000):
    """Harmonic distortion of a steady sine: RMS of harmonics 2..n over the fundamental."""
    t = np.arange(rate) / rate
    x = np.sqrt(2.0) * 10 ** (THD_LEVEL_DB / 20.0) * np.sin(2 * np.pi * THD_FREQ * t)
    y = amp.render(x.astype(np.float32), **controls)[rate // 2:].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(y * np.hanning(y.size))) ** 2
    freqs = np.fft.rfftfreq(y.size, 1.0 / rate)

    def band(f):
        return np.sum(spectrum[np.abs(freqs - f) < 6.0])

    harmonics = sum(band(k * THD_FREQ) for k in range(2, int(20000 / THD_FREQ) + 1))
    return 100.0 * np.sqrt(harmonics / band(THD_FREQ))


def measure(amp, dry, controls, rate=48000):
    y = amp.render(dry, **controls).astype(np.float64)
    lufs, spread = loudness(y, rate)
    peak = 20 * np.log10(max(np.max(np.abs(y)), 1e-30))
    return {"loudness": lufs, "peak": peak, "range": spread, "centroid": centroid(y, rate),
            "thd": thd_percent(amp, controls, rate)}


def parse_try(text):
    values = {}
    for item in text.split():
        sym, value = item.split("=", 1)
        values[sym] = float(value)
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bundle", required=True)
    ap.add_argument("dry", help="dry guitar, mono 32-bit float WAV at 48 kHz")
    ap.add_argument("--try", dest="tries", action="append", default=[],
                    help='extra setting to measure, e.g. "gain=6 mid=7 level=-6"')
    args = ap.parse_args()
    dry, rate = read_wav(args.dry)
    dry = dry[:, 0]
    rows = [(p["label"], p["values"]) for p in presets(args.bundle)]
    rows += [(t, parse_try(t)) for t in args.tries]
    lufs, spread = loudness(dry, rate)
    print(f"{'setting':<24} {'loudness':>11} {'peak':>7} {'range':>6} {'centroid':>9} "
          f"{'thd':>7}")
    print(f"{'(dry input)':<24} {lufs:6.1f} LUFS {20 * np.log10(np.max(np.abs(dry))):7.1f} "
          f"{spread:6.1f} {centroid(dry, rate):6.0f} Hz {'':>7}")
    with Plugin(args.bundle, rate=rate, block=4096) as amp:
        for name, values in rows:
            m = measure(amp, dry, values, rate)
            print(f"{name:<24} {m['loudness']:6.1f} LUFS {m['peak']:7.1f} {m['range']:6.1f} "
                  f"{m['centroid']:6.0f} Hz {m['thd']:6.1f}%")


if __name__ == "__main__":
    main()
