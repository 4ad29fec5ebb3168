#!/usr/bin/python3
"""The factory presets as hosts and players meet them: every preset sets all ten controls to
values within their ranges, "Default" is the port defaults as lilv reads them, jalv lists
every preset and applies each one, and the voiced presets sound like their names (measured
through the plugin's LV2 entry points)."""

import os
import re
import signal
import subprocess
import time
import unittest

import numpy as np

from demo.preset_report import thd_percent
from grunhaldtools.bundle_info import plugin_uri, presets
from grunhaldtools.lv2host import Plugin

BUNDLE = os.environ["GRUNHALD_BUNDLE"]
PLUGIN_URI = plugin_uri(BUNDLE)
ENV = dict(os.environ, LV2_PATH=os.path.dirname(BUNDLE) + ":/usr/lib/lv2")
PRESET_BASE = PLUGIN_URI + "/presets#"

# The factory set a player is promised: URI fragment and label, in the manifest's order.
FACTORY = [
    ("default", "Default"),
    ("clean", "Clean"),
    ("crunch", "Crunch"),
    ("lead", "Lead"),
    ("squeeze", "Funk and Country Squeeze"),
    ("high-gain", "Scooped High Gain"),
]


def lv2info_ports():
    """{symbol: (minimum, maximum, default)} of the control ports, as lilv reads them."""
    r = subprocess.run(["lv2info", PLUGIN_URI], env=ENV, capture_output=True, text=True,
                       check=True)
    ports = {}
    for block in re.split(r"\n\tPort ", r.stdout)[1:]:
        if "ControlPort" not in block:
            continue
        fields = dict(re.findall(r"\n\t\t(\w+):\s+(\S+)", block))
        ports[fields["Symbol"]] = (float(fields["Minimum"]), float(fields["Maximum"]),
                                   float(fields["Default"]))
    return ports


class PresetDataTest(unittest.TestCase):
    """The Turtle, read with sord (sordi), against lilv's view of the ports."""

    @classmethod
    def setUpClass(cls):
        cls.ports = lv2info_ports()
        cls.presets = presets(BUNDLE)

    def test_manifest_lists_the_factory_presets_in_order(self):
        self.assertEqual([(p["uri"], p["label"]) for p in self.presets],
                         [(PRESET_BASE + slug, label) for slug, label in FACTORY])
        for p in self.presets:
            self.assertTrue(p["comment"] and "\n" not in p["comment"], p["label"])

    def test_every_preset_sets_all_ten_controls_within_range(self):
        for p in self.presets:
            self.assertEqual(sorted(p["values"]), sorted(self.ports), p["label"])
            for sym, value in p["values"].items():
                lo, hi, _ = self.ports[sym]
                self.assertTrue(lo <= value <= hi, f"{p['label']}: {sym} {value}")

    def test_default_preset_is_the_port_defaults(self):
        default = next(p for p in self.presets if p["label"] == "Default")
        self.assertEqual(default["values"], {s: d for s, (_, _, d) in self.ports.items()})

    def test_lv2info_names_every_preset(self):
        r = subprocess.run(["lv2info", PLUGIN_URI], env=ENV, capture_output=True, text=True,
                           check=True)
        listed = re.search(r"\tPresets:\s*\n((?:\t\s+\S.*\n)+)", r.stdout)
        self.assertIsNotNone(listed, r.stdout[:2000])
        self.assertEqual(sorted(line.strip() for line in listed.group(1).splitlines()),
                         sorted(label for _, label in FACTORY))


class JalvPresetTest(unittest.TestCase):
    """jalv, a real JACK host, on a private dummy JACK server of this test's own."""

    @classmethod
    def setUpClass(cls):
        cls.server = f"grunhald-presets-{os.getpid()}"
        # Clients must find this server, never start one of their own.
        cls.env = dict(ENV, JACK_DEFAULT_SERVER=cls.server, JACK_NO_AUDIO_RESERVATION="1",
                       JACK_NO_START_SERVER="1")
        cls.jackd = subprocess.Popen(
            ["jackd", "-n", cls.server, "--no-realtime", "-d", "dummy", "-r", "48000", "-p",
             "256"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15.0
        while time.monotonic() < deadline:
            if cls.jackd.poll() is not None:
                raise RuntimeError(f"jackd exited with {cls.jackd.returncode}")
            if subprocess.run(["jack_lsp"], env=cls.env, capture_output=True,
                              timeout=10).returncode == 0:
                return
            time.sleep(0.2)
        cls.tearDownClass()
        raise RuntimeError("jackd did not come up within 15 s")

    @classmethod
    def tearDownClass(cls):
        if cls.jackd.poll() is None:
            cls.jackd.send_signal(signal.SIGTERM)
            try:
                cls.jackd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.jackd.kill()
                cls.jackd.wait(timeout=10)

    def jalv(self, commands):
        """Runs jalv with these console commands on its standard input; jalv quits at its end.
        Returns what it printed, split at its '> ' prompts: one chunk per command answered."""
        r = subprocess.run(["jalv", "-n", "grunhald", PLUGIN_URI], input="\n".join(commands)
                           + "\n", env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split("> ")

    @staticmethod
    def controls(chunk):
        return {s: float(v) for s, v in re.findall(r"^(\w+) = (\S+)$", chunk, re.M)}

    def test_presets_command_lists_every_preset(self):
        chunks = self.jalv(["presets"])
        listed = re.findall(r"^(\S+) \((.*)\)$", chunks[1], re.M)
        self.assertEqual(sorted(listed),
                         sorted((PRESET_BASE + slug, label) for slug, label in FACTORY))

    def test_preset_command_applies_every_value(self):
        wanted = presets(BUNDLE)
        # jalv loads preset data with its 'presets' command; each 'preset' then prints the
        # controls it has set. Applying them one after another shows that each preset sets
        # every control, not only those in which it differs from the defaults.
        chunks = self.jalv(["presets"] + [f"preset {p['uri']}" for p in wanted])
        self.assertEqual(len(chunks), len(wanted) + 3, chunks)  # banner, list, ..., final
        for p, chunk in zip(wanted, chunks[2:]):
            shown = self.controls(chunk)
            self.assertEqual(sorted(shown), sorted(p["values"]), p["label"])
            for sym, value in p["values"].items():
                # jalv prints the single-precision port value with six decimals.
                self.assertAlmostEqual(shown[sym], float(np.float32(value)), delta=5e-7,
                                       msg=f"{p['label']}: {sym}")


class PresetCharacterTest(unittest.TestCase):
    """Each voiced preset measured like a player would judge it."""

    @classmethod
    def setUpClass(cls):
        cls.amp = Plugin(BUNDLE, block=4096)
        cls.presets = {p["label"]: p["values"] for p in presets(BUNDLE)}

    @classmethod
    def tearDownClass(cls):
        cls.amp.close()

    def test_distortion_rises_from_clean_to_lead(self):
        # Harmonic distortion of a 220 Hz sine at about a hard-played note's level. Below 1 % is
        # clean to the ear; a crunch is audibly broken up; a lead or high-gain sound is
        # saturated (an arctangent driven this hard is not far from a square wave's 48 %).
        thd = {name: thd_percent(self.amp, values) for name, values in self.presets.items()}
        self.assertLess(thd["Clean"], 1.0)
        self.assertLess(thd["Funk and Country Squeeze"], 1.0)
        self.assertTrue(3.0 < thd["Crunch"] < 15.0, thd)
        self.assertGreater(thd["Lead"], 15.0)
        self.assertGreater(thd["Scooped High Gain"], 15.0)
        self.assertLess(thd["Clean"], thd["Default"])
        self.assertLess(thd["Default"], thd["Crunch"])
        self.assertLess(thd["Crunch"], thd["Lead"])

    def test_squeeze_evens_out_loud_and_soft_notes(self):
        # A note 30 dB louder than a soft one comes out much less than 30 dB louder.
        t = np.arange(48000) / 48000.0
        rise = {}
        for name in ("Clean", "Funk and Country Squeeze"):
            levels = []
            for rms_db in (-45.0, -15.0):
                x = np.sqrt(2) * 10 ** (rms_db / 20) * np.sin(2 * np.pi * 330.0 * t)
                y = self.amp.render(x.astype(np.float32), **self.presets[name])[24000:]
                levels.append(10 * np.log10(np.mean(y.astype(np.float64) ** 2)))
            rise[name] = levels[1] - levels[0]
        # Clean passes the 30 dB nearly whole (its slight drive shaves a little off).
        self.assertGreater(rise["Clean"], 28.0, rise)
        self.assertLess(rise["Funk and Country Squeeze"], 20.0, rise)


if __name__ == "__main__":
    unittest.main()
