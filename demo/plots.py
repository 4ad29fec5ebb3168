#!/usr/bin/python3
"""Measures the built plugin through its LV2 entry points (grunhaldtools/lv2host.py) and draws what
it does as PNG files:

    tone_stack.png   the bass, mid and treble knobs, each swept 0-10 with the others at 5
    voicing.png      the whole amp at a small, clean level: its fixed voicing
    drive.png        the drive: output against input level, and a sine's shape, by gain
    compressor.png   the compressor's static curve by ratio, and its attack and release
    preset_bands.png (with --wav) the average spectrum of rendered files, e.g. the demo's;
                     a file named after a preset (clean.wav) is labelled with its name

    python3 -m demo.plots --bundle build/lv2/grunhald.lv2 --out docs [--wav a.wav ...]

(scripts/demo.sh runs it with the demo's takes and writes the README's pictures into docs/.)

Everything is measured end to end, the way a player hears it: a signal goes in at the input
port and comes out at the output port, with nothing inside the plugin read directly.
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from grunhaldtools.bundle_info import presets
from grunhaldtools.lv2host import Plugin
from grunhaldtools.wavtools import read_wav

RATE = 48000
# Small enough that the drive stage stays linear to about one part in a million (its curve
# bends with the cube of the level), large enough to stay far above float rounding.
SMALL = 1e-3
KNOBS = [0, 2, 4, 5, 6, 8, 10]


def db(x):
    return 20.0 * np.log10(np.maximum(np.abs(x), 1e-12))


def impulse_response(amp, n=1 << 15, **controls):
    """Complex frequency response (and its frequencies) from a small impulse."""
    x = np.zeros(n, dtype=np.float32)
    x[0] = SMALL
    y = amp.render(x, **controls).astype(np.float64) / SMALL
    return np.fft.rfftfreq(n, 1.0 / RATE), np.fft.rfft(y)


def freq_axis(ax, ylabel="dB"):
    ax.set_xscale("log")
    ax.set_xlim(20, 20000)
    ax.set_xticks([20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000])
    ax.set_xticklabels(["20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"])
    ax.set_xlabel("frequency (Hz)")
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)


def plot_tone_stack(amp, path):
    f, ref = impulse_response(amp, gain=0)
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.8), sharey=True)
    colors = plt.cm.viridis(np.linspace(0.0, 0.9, len(KNOBS)))
    for ax, knob in zip(axes, ["bass", "mid", "treble"]):
        for value, color in zip(KNOBS, colors):
            _, h = impulse_response(amp, gain=0, **{knob: value})
            ax.plot(f[1:], db(h[1:] / ref[1:]), color=color, label=f"{knob} {value}",
                    lw=2.2 if value == 5 else 1.3)
        freq_axis(ax, "change against all knobs at 5 (dB)" if knob == "bass" else "")
        ax.set_title(f"{knob.capitalize()} swept 0-10 (others at 5)")
        ax.set_ylim(-15, 15)
        ax.legend(fontsize=8, loc="lower left" if knob != "bass" else "lower right")
    fig.suptitle("Tone stack: how each knob changes the sound. Measured through the whole amp "
                 "at gain 0 and a small level, divided by the response with all knobs at 5")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_voicing(amp, path):
    f, h = impulse_response(amp, gain=0)
    fig, ax = plt.subplots(figsize=(9, 4.8))
    ax.plot(f[1:], db(h[1:]), lw=2)
    for value, style in [(0, ":"), (10, "--")]:
        _, hv = impulse_response(amp, gain=0, bass=value, mid=value, treble=value)
        ax.plot(f[1:], db(hv[1:]), style, lw=1.2, label=f"bass, mid, treble at {value}")
    ax.lines[0].set_label("bass, mid, treble at 5")
    freq_axis(ax, "gain, output over input (dB)")
    ax.set_ylim(-60, 15)
    ax.legend(loc="lower right")
    ax.set_title("Whole amp at a small level and gain 0: the fixed voicing filters\n"
                 "(high-pass below 100 Hz, presence bump at 2.5-4 kHz, roll-off above 5 kHz)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def sine(freq, rms_db, seconds):
    t = np.arange(int(seconds * RATE)) / RATE
    return (np.sqrt(2.0) * 10 ** (rms_db / 20.0) * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def rms_db(y):
    return db(np.sqrt(np.mean(np.asarray(y, dtype=np.float64) ** 2)))


def plot_drive(amp, path):
    gains = [0, 3, 6, 10]
    levels = np.arange(-60, 1, 2.0)
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(14, 5))
    for g in gains:
        out = []
        for level in levels:
            y = amp.render(sine(440.0, level, 0.25), gain=g)
            out.append(rms_db(y[RATE // 10:]))
        ax1.plot(levels, out, marker=".", label=f"gain {g}")
    ax1.set_xlabel("input level, 440 Hz sine (dBFS RMS)")
    ax1.set_ylabel("output level (dBFS RMS)")
    ax1.set_title("Drive: output against input level\n(tone knobs at 5, no compression)")
    ax1.grid(True, alpha=0.3)
    ax1.legend()
    period = RATE // 220
    for g in gains:
        y = amp.render(sine(220.0, -12.0, 0.3), gain=g)
        seg = y[RATE // 5:RATE // 5 + 2 * period]
        ax2.plot(np.arange(seg.size) / RATE * 1000.0, seg / np.max(np.abs(seg)),
                 label=f"gain {g}")
    ax2.set_xlabel("time (ms)")
    ax2.set_ylabel("output, scaled to its peak")
    ax2.set_title("Output of a 220 Hz sine at -12 dBFS RMS, scaled to its peak: with more\n"
                  "gain the drive squares the wave off; the voicing turns the corners to ripples")
    ax2.grid(True, alpha=0.3)
    ax2.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def compressor_static(amp, levels, ratio, threshold):
    out = []
    for level in levels:
        y = amp.render(sine(1000.0, level, 0.4), gain=0, threshold=threshold, ratio=ratio)
        out.append(rms_db(y[3 * RATE // 10:]))
    return np.array(out)


def envelope_db(y, window):
    y = np.asarray(y, dtype=np.float64)
    frames = y[:y.size // window * window].reshape(-1, window)
    return db(np.sqrt(np.mean(frames ** 2, axis=1)))


def plot_compressor(amp, path):
    threshold = -30.0
    levels = np.arange(-60, 1, 2.0)
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(14, 5))
    # The amp after the compressor is measured at ratio 1 (compressor off); its output level is
    # a rising function of the compressor's output level, so inverting it recovers that level.
    through = compressor_static(amp, levels, 1, threshold)
    for ratio in [1, 2, 4, 8, amp.ranges["ratio"][1]]:
        measured = through if ratio == 1 else compressor_static(amp, levels, ratio, threshold)
        ax1.plot(levels, np.interp(measured, through, levels), marker=".",
                 label=f"ratio {ratio:g}:1")
    ax1.axvline(threshold, color="grey", ls=":", lw=1)
    ax1.set_xlabel("input level, steady 1 kHz sine (dBFS RMS)")
    ax1.set_ylabel("level after the compressor (dBFS RMS)")
    ax1.set_title(f"Compressor static curve, threshold {threshold:g} dB, 6 dB soft knee\n"
                  "(measured at the output and mapped back through the amp at ratio 1)")
    ax1.grid(True, alpha=0.3)
    ax1.legend()

    # A level step up by 30 dB and back down, through the compressor at ratio 8.
    quiet, loud = -40.0, -10.0
    seg = [(quiet, 0.3), (loud, 0.6), (quiet, 1.2)]
    x = np.concatenate([sine(1000.0, level, s) for level, s in seg])
    window = RATE // 1000
    t = np.arange(x.size // window) * window / RATE * 1000.0
    plain = amp.render(x, gain=0)
    ax2.plot(t, envelope_db(x, window) - loud, color="grey", lw=1, label="input (0 dB = loud part)")
    # Fastest, default and slowest, as the bundle declares the controls.
    (fast_attack, slow_attack), (fast_release, slow_release) = (amp.ranges["attack"],
                                                                amp.ranges["release"])
    for attack, release in [(fast_attack, fast_release),
                            (amp.defaults["attack"], amp.defaults["release"]),
                            (slow_attack, slow_release)]:
        y = amp.render(x, gain=0, threshold=threshold, ratio=8, attack=attack, release=release)
        ax2.plot(t, envelope_db(y, window) - envelope_db(plain, window),
                 label=f"gain change, attack {attack:g} ms, release {release:g} ms")
    ax2.set_xlabel("time (ms)")
    ax2.set_ylabel("dB")
    ax2.set_title(f"Compressor attack and release: 1 kHz sine, {quiet:g} to {loud:g} dBFS and "
                  f"back\n(threshold {threshold:g} dB, 8:1; gain change = output over the "
                  "output at ratio 1)")
    ax2.grid(True, alpha=0.3)
    ax2.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def band_levels(x, n=16384, bands_per_octave=3):
    """Average level in fractional-octave bands (dBFS RMS), from half-overlapping Hann frames.

    Each frame's power spectrum is scaled so that its bins add up to the frame's mean square
    (Parseval, corrected for the window's power), so a band holding one sine of amplitude A
    reads 20 log10(A / sqrt(2)) dB.
    """
    x = np.asarray(x, dtype=np.float64)
    if x.size < n:
        x = np.pad(x, (0, n - x.size))
    w = np.hanning(n)
    hops = range(0, x.size - n + 1, n // 2)
    power = np.mean([np.abs(np.fft.rfft(w * x[i:i + n])) ** 2 for i in hops], axis=0)
    power *= 2.0 / (n * np.sum(w ** 2))
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    octaves = np.arange(-6 * bands_per_octave, 5 * bands_per_octave + 1) / bands_per_octave
    centres = 1000.0 * 2.0 ** octaves  # about 16 Hz to 32 kHz
    centres = centres[(centres > 30) & (centres < 20000)]
    half = 2.0 ** (0.5 / bands_per_octave)
    levels = [10 * np.log10(np.sum(power[(freqs >= c / half) & (freqs < c * half)]) + 1e-20)
              for c in centres]
    return centres, np.array(levels)


def plot_spectrum(paths, path, labels):
    fig, ax = plt.subplots(figsize=(10, 5))
    top = -200.0
    for p in paths:
        x, rate = read_wav(p)
        if rate != RATE:
            raise ValueError(f"{p}: {rate} Hz, expected {RATE}")
        f, level = band_levels(x[:, 0])
        top = max(top, float(np.max(level)))
        name = os.path.splitext(os.path.basename(p))[0]
        dry = name not in labels
        ax.plot(f, level, lw=2.0 if dry else 1.4, ls="--" if dry else "-",
                label=f"{name} (dry)" if dry else labels[name])
    freq_axis(ax, "third-octave band level (dBFS RMS)")
    ax.set_ylim(top - 60, top + 5)
    ax.legend(fontsize=9)
    ax.set_title("Average spectrum of the demo riff, dry (dashed) and through the factory presets")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bundle", required=True, help="the built grunhald.lv2 folder")
    ap.add_argument("--out", required=True, help="folder for the PNG files")
    ap.add_argument("--wav", nargs="*", default=[], help="rendered files for preset_bands.png")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with Plugin(args.bundle, rate=RATE, block=4096) as amp:
        plot_tone_stack(amp, os.path.join(args.out, "tone_stack.png"))
        plot_voicing(amp, os.path.join(args.out, "voicing.png"))
        plot_drive(amp, os.path.join(args.out, "drive.png"))
        plot_compressor(amp, os.path.join(args.out, "compressor.png"))
    if args.wav:
        labels = {p["slug"]: p["label"] for p in presets(args.bundle)}
        plot_spectrum(args.wav, os.path.join(args.out, "preset_bands.png"), labels)
    for name in sorted(os.listdir(args.out)):
        if name.endswith(".png"):
            print(os.path.join(args.out, name))


if __name__ == "__main__":
    main()
