#!/usr/bin/python3
"""Writes the seed corpus of plugin_fuzzer into tests/fuzz/corpus/ (or the folder given).

Each seed is a short, meaningful call sequence in the harness's input format (see the comment
at the top of plugin_fuzzer.cpp); the fuzzer mutates them from there.
    /usr/bin/python3 tests/fuzz/make_corpus.py [OUT_DIR]
"""
import os
import struct
import sys

INSTANTIATE, CONNECT, SET, ACTIVATE, DEACTIVATE, RUN, CLEANUP, FPMODE, EXTENSION, DESCRIPTOR = range(10)
RATE_INDEX = {8000: 0, 11025: 1, 22050: 2, 44100: 3, 48000: 4, 88200: 5, 96000: 6, 192000: 7, 384000: 8}
# Indices into the harness's kSpecials.
QNAN, NEG_NAN, NAN_PAYLOAD, SNAN, INF, NEG_INF, FMAX = 0, 1, 2, 3, 4, 5, 6
DENORM_MIN, HUGE = 9, 14
BASS, MID, TREBLE, GAIN, LEVEL, THRESHOLD, RATIO, ATTACK, RELEASE, MAKEUP = range(10)


def instantiate(rate):
    return bytes([INSTANTIATE, RATE_INDEX[rate]])


def instantiate_any(rate):
    return bytes([INSTANTIATE, 200]) + struct.pack('<I', round((rate - 8000) / 376000 * 0xffffffff))


def connect(port, mode=1):
    if port < 13:
        return bytes([CONNECT, port, mode])
    return bytes([CONNECT, 0x80]) + struct.pack('<I', port) + bytes([mode])


def connect_all(in_place=False):
    seq = b''.join(connect(p) for p in range(2, 12))
    return seq + connect(0) + connect(1, 2 if in_place else 1)


def set_raw(slot, value):
    return bytes([SET, slot, 0]) + struct.pack('<f', value)


def set_bits(slot, bits):
    return bytes([SET, slot, 0]) + struct.pack('<I', bits)


def set_special(slot, index):
    return bytes([SET, slot, 1, index])


def set_fraction(slot, t):
    """t from 0 to 255 across the control's range."""
    return bytes([SET, slot, 2, t])


def run_sine(n, amp=16, period=40):
    return run_header(n) + bytes([1, amp, period])


def run_sine_specials(n, hits, amp=16, period=40):
    seq = run_header(n) + bytes([3, amp, period, len(hits)])
    for pos, index in hits:
        seq += struct.pack('<H', pos) + bytes([index])
    return seq


def run_raw(values):
    seq = run_header(len(values)) + bytes([2])
    return seq + b''.join(struct.pack('<f', v) for v in values)


def run_subnormal(n):
    return run_header(n) + bytes([4]) + bytes(range(1, n + 1))


def run_header(n):
    if n <= 64:
        return bytes([RUN, n])
    return bytes([RUN, 192]) + struct.pack('<H', n)


SEEDS = {
    # The usual life: defaults, activate, a few blocks of a guitar-level sine.
    'plain-48k': instantiate(48000) + connect_all() + bytes([ACTIVATE]) + run_sine(64) * 3
    + bytes([DEACTIVATE, CLEANUP]),
    # Hard compression, gain and tone moving on every block, at the lowest and highest rates.
    'compress-glide-8k': instantiate(8000) + connect_all() + set_fraction(THRESHOLD, 0)
    + set_fraction(RATIO, 255) + set_fraction(ATTACK, 0) + bytes([ACTIVATE])
    + b''.join(set_fraction(GAIN, g) + set_fraction(BASS, 255 - g) + run_sine(48, 64, 9)
               for g in (0, 128, 255)),
    'compress-glide-384k': instantiate(384000) + connect_all() + set_fraction(THRESHOLD, 0)
    + set_fraction(RATIO, 255) + set_fraction(MAKEUP, 255) + set_fraction(LEVEL, 255)
    + bytes([ACTIVATE]) + set_fraction(TREBLE, 0) + run_sine(4096, 255, 200) + run_sine(64),
    # Non-finite and huge samples in the audio, then finite blocks to recover.
    'nonfinite-audio': instantiate(44100) + connect_all() + bytes([ACTIVATE])
    + run_sine_specials(64, [(10, QNAN), (20, INF), (30, NEG_INF), (40, HUGE)])
    + run_raw([float('nan'), 1e30, -1e30, 3.4e38, 1e-45, -0.0]) + run_sine(64) * 2,
    # Non-finite control values of every kind, in place, with the caller in flush-to-zero mode.
    'nonfinite-controls-inplace': bytes([FPMODE, 3]) + instantiate_any(12345)
    + connect_all(in_place=True) + set_special(GAIN, NAN_PAYLOAD) + set_special(LEVEL, INF)
    + set_special(RATIO, NEG_INF) + set_bits(ATTACK, 0x7fa00001) + set_special(RELEASE, DENORM_MIN)
    + set_special(MAKEUP, FMAX) + set_raw(BASS, -1e9) + bytes([ACTIVATE]) + run_subnormal(32)
    + run_sine(64),
    # Odd connections: audio unbound, a port number far out of range, controls moved, no
    # activate before run, empty blocks, a second activate, cleanup twice.
    'odd-connections': instantiate(96000) + connect(0) + run_sine(16) + connect(1)
    + connect(0xffffffff) + connect(12) + connect(5, 2) + connect(7, 0) + run_sine(0)
    + run_sine(64) + connect(1, 0) + run_sine(8) + bytes([ACTIVATE, ACTIVATE, DEACTIVATE])
    + bytes([EXTENSION, 2, DESCRIPTOR, 1, 0, 0, 0, CLEANUP, CLEANUP]),
    # The longest block.
    'long-block': instantiate(22050) + connect_all() + bytes([ACTIVATE]) + run_sine(8192, 100, 30),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus')
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    print(f'{len(SEEDS)} seeds in {out}')


if __name__ == '__main__':
    main()
