#!/usr/bin/python3
"""The built bundle as real LV2 tools see it: lilv's lv2info finds the plugin with the ports of
the code's control table, sord_validate accepts the Turtle against the LV2 vocabularies, the
description carries what hosts show and linters ask for, and lv2apply processes a file through
it. (The library's ELF headers: library_test.py.)

  GRUNHALD_BUNDLE         the built grunhald.lv2 folder
  GRUNHALD_CONTROL_TABLE  a program that prints the code's control table (control_table_dump.cpp);
                          without it, as for a bundle built for another processor, the ports
                          are held to the bundle's own Turtle as sord reads it
  GRUNHALD_LV2APPLY       the command that runs lv2apply, e.g. one for another processor under
                          qemu (default: lv2apply)"""

import os
import re
import subprocess
import tempfile
import unittest

import numpy as np

from grunhaldtools.bundle_info import LV2, RDF_TYPE, controls, graph, plugin_uri
from grunhaldtools.wavtools import read_wav, write_wav
from lv2_dirs import lv2_dir_with

BUNDLE = os.environ["GRUNHALD_BUNDLE"]
URI = plugin_uri(BUNDLE)
ENV = dict(os.environ, LV2_PATH=os.path.dirname(BUNDLE) + ":/usr/lib/lv2")
LV2APPLY = os.environ.get("GRUNHALD_LV2APPLY", "lv2apply").split()
DOAP = "http://usefulinc.com/ns/doap#"
PPROP = "http://lv2plug.in/ns/ext/port-props#"
UNITS = "http://lv2plug.in/ns/extensions/units#"


def code_controls():
    """[(index, symbol, minimum, maximum, default)] of the code's control table (single
    precision), or of the bundle's Turtle where no program prints the table."""
    program = os.environ.get("GRUNHALD_CONTROL_TABLE")
    if not program:
        return [(i, s, np.float32(lo), np.float32(hi), np.float32(d))
                for i, s, lo, hi, d in controls(BUNDLE)]
    out = subprocess.run([program], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        index, symbol, lo, hi, default = line.split()
        rows.append((int(index), symbol, np.float32(lo), np.float32(hi), np.float32(default)))
    return rows


def run(*cmd, **kw):
    return subprocess.run(cmd, env=ENV, capture_output=True, text=True, check=False, **kw)


def lv2info_ports():
    """{index: (lv2info's text for the port, {field: first value})}."""
    r = run("lv2info", URI)
    if r.returncode != 0:
        raise AssertionError(f"lv2info failed: {r.stderr}")
    ports = {}
    for block in re.split(r"\n\tPort ", r.stdout)[1:]:
        index = int(block.split(":", 1)[0])
        fields = dict(re.findall(r"\n\t\t(\w+):\s+(\S+)", block))
        ports[index] = (block, fields)
    return r.stdout, ports


class BundleTest(unittest.TestCase):
    def test_lv2info_lists_the_ports_of_the_control_table(self):
        _, ports = lv2info_ports()
        self.assertEqual(sorted(ports), list(range(12)))
        self.assertIn("lv2core#AudioPort", ports[0][0])
        self.assertIn("lv2core#InputPort", ports[0][0])
        self.assertIn("lv2core#AudioPort", ports[1][0])
        self.assertIn("lv2core#OutputPort", ports[1][0])
        table = code_controls()
        self.assertEqual([row[0] for row in table], list(range(2, 12)))
        for index, symbol, lo, hi, default in table:
            block, fields = ports[index]
            self.assertIn("lv2core#ControlPort", block)
            self.assertIn("lv2core#InputPort", block)
            self.assertEqual(fields["Symbol"], symbol)
            # Compared as the plugin holds them, in single precision.
            self.assertEqual(np.float32(fields["Minimum"]), lo, symbol)
            self.assertEqual(np.float32(fields["Maximum"]), hi, symbol)
            self.assertEqual(np.float32(fields["Default"]), default, symbol)

    def test_description_carries_what_hosts_show_and_linters_ask_for(self):
        text, ports = lv2info_ports()
        # The maintainer's e-mail and a short description (lv2lint asks for both).
        self.assertRegex(text, r"\n\tAuthor Email:\s+mailto:\S+@\S+")
        g = graph(os.path.join(BUNDLE, "grunhald.ttl"))
        shortdesc = g[URI].get(DOAP + "shortdesc", [])
        self.assertEqual(len(shortdesc), 1)
        self.assertTrue(0 < len(shortdesc[0]) <= 60 and "\n" not in shortdesc[0], shortdesc)
        # Ratio, attack and release sweep their useful values over the knob's travel: a
        # logarithmic law (only where the range is positive, where a logarithm exists).
        logarithmic = {fields["Symbol"] for block, fields in ports.values()
                       if PPROP + "logarithmic" in block}
        self.assertEqual(logarithmic, {"ratio", "attack", "release"})
        for block, fields in ports.values():
            if PPROP + "logarithmic" in block:
                self.assertGreater(float(fields["Minimum"]), 0, fields["Symbol"])
        # Every control with a unit shows its value with that unit: the ratio as "4.0:1".
        units = {}
        for props in g.values():
            if LV2 + "ControlPort" in props.get(RDF_TYPE, []):
                units[props[LV2 + "symbol"][0]] = props.get(UNITS + "unit", [None])[0]
        self.assertIsNotNone(units["ratio"])
        ratio_unit = g[units["ratio"]]
        self.assertIn(UNITS + "Unit", ratio_unit.get(RDF_TYPE, []))
        self.assertEqual(ratio_unit[UNITS + "render"][0] % 4.0, "4.0:1")
        self.assertEqual({s for s, u in units.items() if u == UNITS + "ms"}, {"attack", "release"})
        self.assertEqual({s for s, u in units.items() if u == UNITS + "db"},
                         {"level", "threshold", "makeup"})

    def test_turtle_validates_against_the_lv2_vocabularies(self):
        vocab = subprocess.run(["dpkg", "-L", "lv2-dev"], capture_output=True, text=True,
                               check=True).stdout.split()
        vocab = [p for p in vocab if p.endswith(".ttl")]
        ttl = sorted(os.path.join(BUNDLE, f) for f in os.listdir(BUNDLE) if f.endswith(".ttl"))
        r = run("sord_validate", *vocab, *ttl)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Found 0 errors", r.stdout + r.stderr)

    def test_lv2apply_processes_a_file(self):
        rate = 48000
        t = np.arange(rate // 2) / rate
        signal = (0.3 * np.sin(2 * np.pi * 220 * t) * np.exp(-3 * t)).astype(np.float32)
        with tempfile.TemporaryDirectory() as d, lv2_dir_with(BUNDLE) as lv2:
            src, dst = os.path.join(d, "in.wav"), os.path.join(d, "out.wav")
            write_wav(src, signal, rate)
            r = subprocess.run([*LV2APPLY, "-i", src, "-o", dst, "-c", "gain", "5", URI],
                               env=dict(ENV, LV2_PATH=lv2 + ":/usr/lib/lv2"),
                               capture_output=True, text=True, check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            out, out_rate = read_wav(dst)
        self.assertEqual(out_rate, rate)
        self.assertEqual(out.shape, (signal.size, 1))
        self.assertTrue(np.all(np.isfinite(out)))
        # The amp is audible: a clearly non-trivial signal that is not the input.
        self.assertGreater(np.sqrt(np.mean(out[rate // 10:, 0] ** 2)), 0.01)
        self.assertFalse(np.array_equal(out[:, 0], signal))


if __name__ == "__main__":
    unittest.main()
