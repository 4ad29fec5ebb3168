"""Reading and summarising 32-bit float WAV files (the format every script here writes)."""

import struct
import sys

import numpy as np

WAVE_FORMAT_IEEE_FLOAT = 3
WAVE_FORMAT_EXTENSIBLE = 0xFFFE


def read_wav(path):
    """Returns (samples as float32 [frames, channels], rate). Only 32-bit float data."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack_from("<HHI", body)
            bits = struct.unpack_from("<H", body, 14)[0]
            if tag == WAVE_FORMAT_EXTENSIBLE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    tag, channels, rate, bits = fmt
    if tag != WAVE_FORMAT_IEEE_FLOAT or bits != 32:
        raise ValueError(f"{path}: not 32-bit float (format {tag}, {bits} bits)")
    frames = np.frombuffer(samples, dtype="<f4")
    return frames.reshape(-1, channels), rate


def write_wav(path, samples, rate):
    """Writes mono or [frames, channels] float32 samples as a 32-bit float WAV."""
    x = np.asarray(samples, dtype="<f4")
    if x.ndim == 1:
        x = x[:, None]
    channels = x.shape[1]
    payload = x.tobytes()
    fmt = struct.pack("<HHIIHH", WAVE_FORMAT_IEEE_FLOAT, channels, rate, rate * 4 * channels,
                      4 * channels, 32)
    fact = struct.pack("<I", x.shape[0])
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(fact) + 8 + len(payload)))
        f.write(b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"fact" + struct.pack("<I", len(fact)) + fact)
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)


def db(x):
    return 20.0 * np.log10(max(float(x), 1e-30))


def summary(path):
    """Peak and RMS in dBFS, and the share of the energy above 5 kHz in percent."""
    x, rate = read_wav(path)
    x = x[:, 0].astype(np.float64)
    peak = np.max(np.abs(x)) if x.size else 0.0
    rms = np.sqrt(np.mean(x * x)) if x.size else 0.0
    spectrum = np.abs(np.fft.rfft(x)) ** 2
    freqs = np.fft.rfftfreq(x.size, 1.0 / rate)
    total = spectrum.sum()
    high = 100.0 * spectrum[freqs > 5000.0].sum() / total if total > 0 else 0.0
    return peak, rms, high


if __name__ == "__main__":
    for p in sys.argv[1:]:
        peak, rms, high = summary(p)
        print(f"{p}: peak {db(peak):6.2f} dBFS, RMS {db(rms):6.2f} dBFS, above 5 kHz {high:5.2f} %")
