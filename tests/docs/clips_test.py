#!/usr/bin/python3
"""The committed clips (docs/audio/*.mp3) are what scripts/demo.sh makes now, byte for byte:
the test runs the full-length demo into a temporary folder and compares. A difference means
that the sound changed and the clips were not redrawn (run scripts/demo.sh and commit
docs/audio/), or that something in the files depends on the run: a date, a host, a serial.
The committed files were made on x86_64 Debian 12 (glibc's libm, fluidsynth and LAME decide
the last bits), the machine CI runs on.

It also reads the files as the MP3 standard lays them out (ISO/IEC 11172-3): every frame
MPEG-1 Layer III, 48 kHz, mono, 128 kbit/s, as many frames as the riff needs; the ID3v2 tag
holds names only; the set stays under 1.5 MB.

Needs the demo's tools (scripts/deps.sh demo plots page). It runs where GRUNHALD_REQUIRE_DOCS=1
says that they are installed (the docs stage, scripts/test.sh docs) and reports a skip to CTest
elsewhere.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

from grunhaldtools.bundle_info import presets
from grunhaldtools.wavtools import read_wav

BUNDLE = os.environ.get("GRUNHALD_BUNDLE", "")
CLIPS = os.path.join(ROOT, "docs", "audio")
SKIP = 77
RATE = 48000
# MPEG-1 Layer III: 1152 samples a frame, 144 * bitrate / rate bytes (no padding at 48 kHz).
FRAME_SAMPLES = 1152
FRAME_BYTES = 144 * 128000 // RATE


def missing_tools():
    missing = [t for t in ("fluidsynth", "sox", "lv2apply", "lame") if shutil.which(t) is None]
    if not os.path.exists("/usr/share/sounds/sf2/TimGM6mb.sf2"):
        missing.append("timgm6mb-soundfont")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        missing.append("matplotlib")
    return missing


def id3v2(data):
    """(size of the ID3v2.3/2.4 tag at the start, [frame ids]); (0, []) without one."""
    if data[:3] != b"ID3":
        return 0, []
    size = 10 + sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(data[6:10]))
    pos, ids = 10, []
    while pos + 10 <= size and data[pos:pos + 4].strip(b"\0"):
        n = int.from_bytes(data[pos + 4:pos + 8], "big")
        if data[3] == 4:  # 2.4 writes frame sizes syncsafe
            n = sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(data[pos + 4:pos + 8]))
        ids.append(data[pos:pos + 4].decode("latin-1"))
        pos += 10 + n
    return size, ids


def frame_headers(data, start):
    """The 4-byte header of each frame from `start` on, walking frame by frame."""
    out = []
    pos = start
    while pos + 4 <= len(data):
        out.append(data[pos:pos + 4])
        pos += FRAME_BYTES
    return out, pos


class ClipsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise RuntimeError("missing: " + ", ".join(missing)
                               + " (scripts/deps.sh demo plots page)")
        cls.tmp = tempfile.mkdtemp(prefix="grunhald-clips-")
        r = subprocess.run([os.path.join(ROOT, "scripts", "demo.sh"), "--bundle", BUNDLE,
                            "--out", cls.tmp], capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise RuntimeError(f"demo.sh failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
        cls.made = os.path.join(cls.tmp, "audio")
        cls.names = ["riff.mp3"] + [p["slug"] + ".mp3" for p in presets(BUNDLE)]
        dry, _ = read_wav(os.path.join(cls.tmp, "demo", "riff.wav"))
        cls.frames = dry.shape[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read(self, folder, name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    def test_the_demo_redraws_the_committed_clips_bit_for_bit(self):
        self.assertEqual(sorted(os.listdir(self.made)), sorted(self.names))
        self.assertEqual(sorted(os.listdir(CLIPS)), sorted(self.names))
        for name in self.names:
            with self.subTest(clip=name):
                self.assertTrue(self.read(self.made, name) == self.read(CLIPS, name),
                                f"{name} differs from docs/audio/{name}: run scripts/demo.sh "
                                "and commit docs/audio/")

    def test_clips_are_mono_48khz_128kbits_mp3_of_the_whole_riff(self):
        for name in self.names:
            with self.subTest(clip=name):
                data = self.read(CLIPS, name)
                tag, ids = id3v2(data)
                self.assertLessEqual(set(ids), {"TIT2", "TPE1", "TALB", "TSSE", "TLEN"}, ids)
                headers, end = frame_headers(data, tag)
                self.assertEqual(end, len(data), "not whole 384-byte frames")
                for h in set(headers):
                    self.assertEqual(h[0], 0xFF)
                    self.assertEqual(h[1] & 0xFE, 0xFA)  # sync, MPEG-1, Layer III
                    self.assertEqual(h[2] >> 4, 0b1001)  # 128 kbit/s
                    self.assertEqual((h[2] >> 2) & 3, 0b01)  # 48 kHz
                    self.assertEqual(h[2] & 2, 0)  # no padding byte
                    self.assertEqual(h[3] >> 6, 0b11)  # single channel
                # The first frame is LAME's Info tag; the others hold the riff, plus the
                # encoder's delay (576 samples) and padding up to a whole frame.
                audio = (len(headers) - 1) * FRAME_SAMPLES
                self.assertGreaterEqual(audio, self.frames + 576)
                self.assertLess(audio, self.frames + 576 + 2 * FRAME_SAMPLES)

    def test_the_set_stays_under_1_5_mb(self):
        total = sum(os.path.getsize(os.path.join(CLIPS, n)) for n in self.names)
        self.assertLess(total, 1.5e6)


if __name__ == "__main__":
    # A minute of CI each: only the docs stage runs it (scripts/test.sh docs), not every
    # plain ctest of a build whose machine happens to have the tools.
    if os.environ.get("GRUNHALD_REQUIRE_DOCS") != "1":
        print("skipped: run by scripts/test.sh docs, or with GRUNHALD_REQUIRE_DOCS=1")
        sys.exit(SKIP)
    unittest.main()
