#!/usr/bin/python3
"""Writes a guitar-like test signal: Karplus-Strong plucks of single notes, then a strummed
E major chord, as a mono 32-bit float WAV. Deterministic: the same file on every run."""

import argparse

import numpy as np

from grunhaldtools.wavtools import write_wav

A4 = 440.0


def note_hz(name):
    names = {"C": -9, "D": -7, "E": -5, "F": -4, "G": -2, "A": 0, "B": 2}
    semis = names[name[0]] + (1 if "#" in name else 0)
    octave = int(name[-1])
    return A4 * 2.0 ** ((semis + 12 * (octave - 4)) / 12.0)


def pluck(freq, seconds, rate, rng, brightness=0.5, decay=0.996):
    """Karplus-Strong string: a noise burst circulating through a damped averaging loop."""
    period = max(2, int(round(rate / freq)))
    total = int(seconds * rate)
    burst = rng.uniform(-1.0, 1.0, period)
    burst = np.convolve(burst, [brightness, 1.0 - brightness], mode="same")
    out = np.empty(total + period + 1)
    out[:period] = burst
    out[period] = burst[-1]
    n = period + 1
    while n < out.size:
        m = min(period, out.size - n)
        out[n:n + m] = decay * 0.5 * (out[n - period:n - period + m] + out[n - period - 1:n - period - 1 + m])
        n += m
    return out[:total]


def render(rate):
    rng = np.random.default_rng(20261216)
    events = []  # (start seconds, note, length, level)
    t = 0.0
    for name in ["E2", "A2", "D3", "G3", "B3", "E4"]:
        events.append((t, name, 0.8, 0.5))
        t += 0.35
    t += 0.3
    for i, name in enumerate(["E2", "B2", "E3", "G#3", "B3", "E4"]):  # a strummed chord
        events.append((t + 0.012 * i, name, 2.0, 0.35))
    length = int((t + 2.2) * rate)
    signal = np.zeros(length)
    for start, name, seconds, level in events:
        tone = level * pluck(note_hz(name), seconds, rate, rng)
        i = int(start * rate)
        signal[i:i + tone.size] += tone[: max(0, min(tone.size, length - i))]
    return (0.7 / np.max(np.abs(signal))) * signal  # peak at -3 dBFS, like a hot pickup


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("output")
    ap.add_argument("--rate", type=int, default=48000)
    args = ap.parse_args()
    write_wav(args.output, render(args.rate).astype(np.float32), args.rate)


if __name__ == "__main__":
    main()
