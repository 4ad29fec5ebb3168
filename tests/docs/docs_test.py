#!/usr/bin/python3
"""The commands that make the README's sounds and pictures still work: the MIDI writer writes
what the standard says, scripts/demo.sh renders the riff through every factory preset in
lv2apply with a finite summary per take, demo/plots.py draws every picture, and the voiced
presets play at the loudness the README promises. The pictures the README shows are committed
files (scripts/demo.sh writes them into docs/).

The generators need fluidsynth, the TimGM6mb soundfont, sox and matplotlib (scripts/deps.sh
demo plots). Run alone (docs_test.py GeneratorsTest) without them, they report a skip to
CTest, unless GRUNHALD_REQUIRE_DOCS=1 says the tools must be there."""

import importlib.util
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

from demo.make_riff import riff, smf, variable_length
from grunhaldtools.bundle_info import presets
from grunhaldtools.wavtools import read_wav

BUNDLE = os.environ["GRUNHALD_BUNDLE"]
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
SKIP = 77  # CTest's SKIP_RETURN_CODE for this test


def missing_tools():
    missing = [t for t in ("fluidsynth", "sox", "lv2apply") if shutil.which(t) is None]
    if not os.path.exists(SOUNDFONT):
        missing.append(SOUNDFONT)
    if importlib.util.find_spec("matplotlib") is None:
        missing.append("matplotlib")
    return missing


def read_midi(data):
    """Parses a format-0 standard MIDI file into (division, [(tick, status, data bytes)])."""
    assert data[:4] == b"MThd"
    length, fmt, tracks, division = struct.unpack(">IHHH", data[4:14])
    assert (length, fmt, tracks) == (6, 0, 1)
    assert data[14:18] == b"MTrk"
    size = struct.unpack(">I", data[18:22])[0]
    track = data[22:22 + size]
    assert len(track) == size and 22 + size == len(data)
    pos, tick, events = 0, 0, []
    while pos < len(track):
        delta = 0
        while True:
            byte = track[pos]
            pos += 1
            delta = (delta << 7) | (byte & 0x7F)
            if byte < 0x80:
                break
        tick += delta
        status = track[pos]
        if status == 0xFF:
            kind, n = track[pos + 1], track[pos + 2]
            events.append((tick, status, bytes([kind]) + track[pos + 3:pos + 3 + n]))
            pos += 3 + n
        else:
            n = 1 if status >> 4 in (0xC, 0xD) else 2
            events.append((tick, status, track[pos + 1:pos + 1 + n]))
            pos += 1 + n
    return division, events


class MidiWriterTest(unittest.TestCase):
    def test_variable_length_quantities_match_the_standard(self):
        # The examples table of the Standard MIDI File format (variable-length quantities).
        table = [(0x00, "00"), (0x40, "40"), (0x7F, "7F"), (0x80, "81 00"),
                 (0x2000, "C0 00"), (0x3FFF, "FF 7F"), (0x4000, "81 80 00"),
                 (0x100000, "C0 80 00"), (0x1FFFFF, "FF FF 7F"), (0x200000, "81 80 80 00"),
                 (0x8000000, "C0 80 80 00"), (0xFFFFFFF, "FF FF FF 7F")]
        for value, expected in table:
            self.assertEqual(variable_length(value), bytes.fromhex(expected), hex(value))

    def test_riff_has_single_notes_a_chord_and_palm_mutes(self):
        division, events = read_midi(smf(riff()))
        self.assertEqual(events[-1][1:], (0xFF, b"\x2f"))  # ends with end-of-track
        self.assertIn((0, 0xC0, bytes([27])), events)  # clean electric guitar, channel 1
        ons, notes = {}, []
        for tick, status, data in events:
            if status == 0x90 and data[1] > 0:
                ons[data[0]] = (tick, data[1])
            elif status == 0x80 or (status == 0x90 and data[1] == 0):
                start, velocity = ons.pop(data[0])
                notes.append((start, tick - start, data[0], velocity))
        self.assertEqual(ons, {})  # every note is released
        starts = sorted(n[0] for n in notes)
        near = division // 8  # a thirty-second note: strummed strings count as one chord
        chords = [s for s in starts if sum(abs(s - t) <= near for t in starts) >= 6]
        muted = [n for n in notes if n[1] <= division // 4 and n[3] < 64]
        single = [n for n in notes if sum(abs(n[0] - t) <= near for t in starts) == 1
                  and n[3] >= 64]
        self.assertTrue(chords, "no six-string chord")
        self.assertGreaterEqual(len(muted), 8, "no palm-muted figure")
        self.assertGreaterEqual(len(single), 8, "no single-note line")


class ReadmePicturesTest(unittest.TestCase):
    def test_every_picture_is_a_committed_file(self):
        # Pictures under build/ or out/ are generated and not in the repository: on the code
        # host's page they would be broken images.
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            paths = re.findall(r"!\[[^\]]*\]\(([^)\s]+)\)", f.read())
        self.assertTrue(paths, "the README shows no picture")
        in_git = os.path.exists(os.path.join(ROOT, ".git"))  # not so in a source tarball
        tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "--", *paths],
                                 capture_output=True, text=True,
                                 check=True).stdout.split() if in_git else paths
        for path in paths:
            with self.subTest(path=path):
                self.assertFalse(os.path.isabs(path) or "://" in path, path)
                self.assertNotIn(path.split("/")[0], ("build", "out"), path)
                self.assertIn(path, tracked)
                with open(os.path.join(ROOT, path), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


def heading_anchors(text):
    """The anchors a code host gives the headings of a Markdown page: lower case, spaces to
    hyphens, punctuation dropped."""
    anchors = set()
    for title in re.findall(r"^#+ (.+)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        anchors.add(slug)
    return anchors


class DocumentLinksTest(unittest.TestCase):
    def test_every_relative_link_reaches_a_file_and_heading(self):
        # The README links the chapters under docs/ and they link back: a moved or renamed file
        # or heading must not leave a dead link behind.
        pages = ["README.md", "CHANGELOG.md"] + sorted(
            "docs/" + f for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))
        for page in pages:
            with open(os.path.join(ROOT, page), encoding="utf-8") as f:
                text = f.read()
            code_free = re.sub(r"```.*?```", "", text, flags=re.S)
            for target in re.findall(r"\]\(([^)\s]+)\)", code_free):
                if "://" in target or target.startswith("mailto:"):
                    continue
                with self.subTest(page=page, link=target):
                    path, _, anchor = target.partition("#")
                    file = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), path)) \
                        if path else os.path.join(ROOT, page)
                    self.assertTrue(os.path.exists(file), f"{page}: no file {path}")
                    if anchor:
                        with open(file, encoding="utf-8") as f:
                            self.assertIn(anchor, heading_anchors(f.read()),
                                          f"{page}: no heading #{anchor} in {path or page}")


class ReadmeClipsTest(unittest.TestCase):
    def test_every_clip_is_linked_from_the_readme_and_committed(self):
        # The presets table links the demo's MP3s, so that they play on the code host's page.
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            links = set(re.findall(r"\]\((docs/audio/[^)\s]+)\)", f.read()))
        clips = {"docs/audio/" + n for n in os.listdir(os.path.join(ROOT, "docs", "audio"))}
        self.assertTrue(clips, "no clips in docs/audio")
        self.assertEqual(links, clips)
        if os.path.exists(os.path.join(ROOT, ".git")):
            tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "--", *sorted(clips)],
                                     capture_output=True, text=True, check=True).stdout.split()
            self.assertEqual(set(tracked), clips)


class GeneratorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise RuntimeError("missing: " + ", ".join(missing) + " (scripts/deps.sh demo plots)")
        cls.tmp = tempfile.mkdtemp(prefix="grunhald-docs-")
        r = subprocess.run([os.path.join(ROOT, "scripts", "demo.sh"), "--short", "--bundle",
                            BUNDLE, "--out", cls.tmp], capture_output=True, text=True,
                           timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"demo.sh failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
        cls.stdout = r.stdout
        cls.presets = presets(BUNDLE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_demo_renders_every_preset(self):
        demo = os.path.join(self.tmp, "demo")
        dry, rate = read_wav(os.path.join(demo, "riff.wav"))
        self.assertEqual((rate, dry.shape[1]), (48000, 1))
        self.assertGreater(dry.shape[0], 3 * rate)  # the short riff plays for several seconds
        self.assertAlmostEqual(float(np.max(np.abs(dry))), 10 ** (-6 / 20), places=4)
        self.assertTrue(self.presets)
        for p in self.presets:
            y, rate = read_wav(os.path.join(demo, p["slug"] + ".wav"))
            self.assertEqual((rate, y.shape), (48000, dry.shape), p["label"])
            self.assertTrue(np.all(np.isfinite(y)), p["label"])
            self.assertGreater(np.sqrt(np.mean(y.astype(np.float64) ** 2)), 1e-3, p["label"])

    def test_demo_prints_a_finite_summary_per_take(self):
        pattern = re.compile(r"^(.+?)\s+\S+\.wav: peak\s+(\S+) dBFS, RMS\s+(\S+) dBFS, "
                             r"above 5 kHz\s+(\S+) %$", re.M)
        lines = {m.group(1): [float(v) for v in m.groups()[1:]]
                 for m in pattern.finditer(self.stdout)}
        self.assertEqual(sorted(lines), sorted(["dry"] + [p["label"] for p in self.presets]),
                         self.stdout)
        for label, (peak, rms, high) in lines.items():
            self.assertTrue(math.isfinite(peak) and math.isfinite(rms), label)
            self.assertLess(rms, peak, label)
            self.assertTrue(0.0 <= high <= 100.0, label)

    def test_plots_are_pictures(self):
        for name in ["tone_stack", "voicing", "drive", "compressor", "preset_bands"]:
            path = os.path.join(self.tmp, "plots", name + ".png")
            with open(path, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", name)
            self.assertEqual(head[12:16], b"IHDR", name)
            width, height = struct.unpack(">II", head[16:24])
            self.assertTrue(width >= 600 and height >= 300, (name, width, height))
            self.assertIn(path, self.stdout)

    def test_voiced_presets_play_at_the_same_loudness(self):
        # On the whole riff the voiced presets were set to -25 LUFS; a tenth of a dB of level
        # resolution and the rounding of the soundfont's playback leave them within 0.5 LU.
        from grunhaldtools.lv2host import Plugin
        from demo.preset_report import loudness
        wav = os.path.join(self.tmp, "full-riff.wav")
        subprocess.run([os.path.join(ROOT, "demo", "render_riff.sh"), wav], check=True,
                       timeout=120)
        dry, _ = read_wav(wav)
        with Plugin(BUNDLE, block=4096) as amp:
            for p in self.presets:
                if p["label"] == "Default":
                    continue
                lufs, _ = loudness(amp.render(dry[:, 0], **p["values"]))
                self.assertAlmostEqual(lufs, -25.0, delta=0.5, msg=p["label"])


if __name__ == "__main__":
    # CTest runs the two classes as two tests; only the generators need the demo tools.
    if "GeneratorsTest" in sys.argv and os.environ.get("GRUNHALD_REQUIRE_DOCS") != "1":
        if missing_tools():
            print("skipped, missing: " + ", ".join(missing_tools()))
            sys.exit(SKIP)
    unittest.main()
