#!/usr/bin/python3
"""The demo's clips and its listening page.

    python3 -m demo.page --bundle BUNDLE --demo DIR --plots DIR --clips DIR

reads the demo's takes (DIR/riff.wav and DIR/<preset>.wav, 32-bit float), encodes each into
CLIPS/<take>.mp3 and writes DIR/index.html: one self-contained file with the clips, the
pictures of PLOTS, and the script and style of this folder inlined, so that it plays opened
straight from disk (a browser refuses to fetch a file's neighbours there).

The clips are MP3, which every current browser decodes, Safari on the iPhone included: mono,
48 kHz, constant 128 kbit/s. That is the bit budget of a channel at 256 kbit/s stereo, more
than LAME's best variable-rate setting spends on most music, for a signal that is mono and,
through the amp's speaker voicing, quiet above 5 kHz; a constant rate keeps the set's size a
known 16 kB a second. They are the takes as the plugin played them (only rounded to 16 bits
for the encoder); the page evens out their loudness when it plays them.

A clip is the same file, byte for byte, on every run: LAME writes no date or serial into its
Info tag, and the ID3 tag holds only the take's name.
"""

import argparse
import base64
import json
import os
import subprocess
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

from demo.preset_report import loudness
from grunhaldtools.bundle_info import controls, graph, presets
from grunhaldtools.wavtools import db, read_wav, summary

RATE = 48000
BITRATE = 128  # kbit/s, mono
# The loudness the factory presets were voiced to; the page plays every take at it.
TARGET_LUFS = -25.0
# Length of the crossfade when the take changes while playing: long enough not to click, short
# enough that the new take is there at once.
FADE_MS = 30
DRY = {"slug": "riff", "label": "Dry riff",
       "comment": "The guitar as it goes into the amp: a clean electric guitar, DI."}
PICTURES = [
    ("tone_stack", "Tone stack", "What each tone knob does, swept 0 to 10 with the others at 5."),
    ("voicing", "Voicing", "The whole amp at a small level: its fixed filters."),
    ("drive", "Drive", "Output against input level, and a sine's shape, by gain."),
    ("compressor", "Compressor", "The static curve by ratio; attack and release."),
    ("preset_bands", "Spectrum", "The average spectrum of the riff, dry and through each preset."),
]
UNITS = "http://lv2plug.in/ns/extensions/units#"
LV2 = "http://lv2plug.in/ns/lv2core#"


def control_units(bundle):
    """{symbol: printf-style format} from the ports' units in the bundle's Turtle."""
    g = graph(os.path.join(bundle, "grunhald.ttl"))
    out = {}
    for props in g.values():
        if LV2 + "symbol" not in props or UNITS + "unit" not in props:
            continue
        unit = props[UNITS + "unit"][0]
        render = g.get(unit, {}).get(UNITS + "render")
        if render:
            out[props[LV2 + "symbol"][0]] = render[0].replace("%.1f", "%g")
        elif unit.startswith(UNITS):
            out[props[LV2 + "symbol"][0]] = "%g " + {"db": "dB"}.get(unit[len(UNITS):],
                                                                      unit[len(UNITS):])
    return out


def write_pcm16(path, x):
    """The take rounded to 16-bit PCM, the input LAME reads reliably (it misreads float WAVs)."""
    q = np.clip(np.round(np.asarray(x, dtype=np.float64) * 32768.0), -32768, 32767)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(q.astype("<i2").tobytes())


def encode(takes, clips):
    """Encodes every take into CLIPS/<slug>.mp3, two at a time."""
    os.makedirs(clips, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="grunhald-clips-") as tmp:
        jobs = []
        for t in takes:
            pcm = os.path.join(tmp, t["slug"] + ".wav")
            write_pcm16(pcm, t["samples"])
            cmd = ["lame", "--silent", "--nohist", "-m", "m", "-b", str(BITRATE), "--cbr",
                   "--id3v2-only", "--tt", t["label"], "--ta", "Grunhald", "--tl",
                   "Grunhald demo riff", pcm, os.path.join(clips, t["slug"] + ".mp3")]
            jobs.append(subprocess.Popen(cmd))
            if len(jobs) >= 2:
                if jobs.pop(0).wait() != 0:
                    raise RuntimeError("lame failed")
        for j in jobs:
            if j.wait() != 0:
                raise RuntimeError("lame failed")


def read_takes(bundle, demo):
    rows = [dict(DRY, values=None)] + presets(bundle)
    takes = []
    for key, p in enumerate(rows):
        path = os.path.join(demo, p["slug"] + ".wav")
        x, rate = read_wav(path)
        if rate != RATE or x.shape[1] != 1:
            raise ValueError(f"{path}: {rate} Hz, {x.shape[1]} channels; expected mono {RATE}")
        peak, rms, high = summary(path)
        lufs, _ = loudness(x[:, 0], rate)
        takes.append({"key": str(key), "slug": p["slug"], "label": p["label"],
                      "comment": p["comment"], "values": p["values"], "samples": x[:, 0],
                      "frames": int(x.shape[0]), "peak": round(db(peak), 2),
                      "rms": round(db(rms), 2), "high": round(high, 2),
                      "lufs": round(float(lufs), 1),
                      "gain": round(TARGET_LUFS - float(lufs), 1)})
    return takes


def data_uri(path, mime):
    with open(path, "rb") as f:
        return f"data:{mime};base64," + base64.b64encode(f.read()).decode("ascii")


def page(bundle, takes, clips, plots):
    units = control_units(bundle)
    order = [c[1] for c in controls(bundle)]
    data = {"rate": RATE, "target": TARGET_LUFS, "fade": FADE_MS / 1000.0,
            "bitrate": BITRATE, "takes": []}
    for t in takes:
        settings = None
        if t["values"] is not None:
            settings = [[s, units.get(s, "%g").replace("%g", f"{t['values'][s]:g}")]
                        for s in order if s in t["values"]]
        data["takes"].append({k: t[k] for k in ("key", "slug", "label", "comment", "frames",
                                                "peak", "rms", "high", "lufs", "gain")})
        data["takes"][-1]["settings"] = settings
        data["takes"][-1]["src"] = data_uri(os.path.join(clips, t["slug"] + ".mp3"),
                                            "audio/mpeg")
    pictures = []
    for name, title, caption in PICTURES:
        path = os.path.join(plots, name + ".png")
        if os.path.exists(path):
            pictures.append({"title": title, "caption": caption,
                             "src": data_uri(path, "image/png")})
    data["pictures"] = pictures

    def inline(name):
        with open(os.path.join(HERE, name), encoding="utf-8") as f:
            return f.read()

    # Nothing inside a <script> element may close it early.
    blob = json.dumps(data, ensure_ascii=False, separators=(",", ":")).replace("</", "<\\/")
    return (inline("page.html").replace("/*STYLE*/", inline("page.css"))
            .replace("/*DATA*/", blob).replace("/*SCRIPT*/", inline("page.js")))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bundle", required=True, help="the built grunhald.lv2 folder")
    ap.add_argument("--demo", required=True, help="the demo's takes; index.html goes here")
    ap.add_argument("--plots", required=True, help="the demo's pictures")
    ap.add_argument("--clips", required=True, help="folder for the MP3 clips")
    args = ap.parse_args()
    takes = read_takes(args.bundle, args.demo)
    encode(takes, args.clips)
    out = os.path.join(args.demo, "index.html")
    with open(out, "w", encoding="utf-8") as f:
        f.write(page(args.bundle, takes, args.clips, args.plots))


if __name__ == "__main__":
    main()
