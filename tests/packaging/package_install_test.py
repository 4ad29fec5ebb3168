#!/usr/bin/python3
"""The amd64 package as a user installs it: dpkg -i puts the bundle into /usr/lib/lv2, where
lilv finds it with no LV2_PATH set; lv2apply renders through the installed copy exactly what
it renders through the build tree; the live command's package puts grunhald-live on the PATH
with its man page; dpkg --purge takes every file away again.

  GRUNHALD_DEB        the grunhald-lv2_VERSION_amd64.deb to install
  GRUNHALD_LIVE_DEB   the grunhald-live_VERSION_all.deb installed beside it
  GRUNHALD_BUNDLE     the build tree's bundle (the reference render)

Needs root. A copy of the plugin that is already installed is somebody's own: the test leaves
it alone and fails, saying how to remove it. Whatever happens, a package this test installed is
purged before it exits (also on SIGINT/SIGTERM), and the reference is rendered before the
install, so that no lilv tool ever sees two copies of the plugin."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

from grunhaldtools.bundle_info import plugin_uri
from grunhaldtools.wavtools import read_wav, write_wav

PACKAGE = "grunhald-lv2"
LIVE_PACKAGE = "grunhald-live"
SYSTEM_BUNDLE = "/usr/lib/lv2/grunhald.lv2"
# Where lilv looks when LV2_PATH is not set; a copy in any of them would be a second one.
DEFAULT_LV2_DIRS = [os.path.expanduser("~/.lv2"), "/usr/local/lib/lv2", "/usr/lib/lv2"]
CONTROLS = ["-c", "gain", "8", "-c", "mid", "7", "-c", "threshold", "-30", "-c", "ratio", "4",
            "-c", "makeup", "6", "-c", "level", "-15"]


def package_state(package=PACKAGE):
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", package],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "not-installed"


def host_env():
    """The environment a user's host has: no LV2_PATH, so lilv looks in its default folders."""
    env = dict(os.environ)
    env.pop("LV2_PATH", None)
    return env


class PackageInstallTest(unittest.TestCase):
    installed_here = False

    @classmethod
    def setUpClass(cls):
        copies = [d for d in DEFAULT_LV2_DIRS if os.path.exists(os.path.join(d, "grunhald.lv2"))]
        state = package_state()
        if package_state(LIVE_PACKAGE) != "not-installed":
            raise RuntimeError(f"{LIVE_PACKAGE} is installed already: dpkg --purge {LIVE_PACKAGE}")
        if state != "not-installed" or copies:
            raise RuntimeError(
                f"a copy of the plugin is here already (package {PACKAGE}: {state}; bundles: "
                f"{', '.join(copies) or 'none'}). This test installs and purges the package and "
                f"leaves other copies alone: remove them first (dpkg --purge {PACKAGE}; "
                f"rm -rf ~/.lv2/grunhald.lv2 /usr/local/lib/lv2/grunhald.lv2).")
        if os.geteuid() != 0:
            raise RuntimeError("dpkg -i needs root")
        cls.tmp = tempfile.TemporaryDirectory(prefix="grunhald-package-")
        cls.uri = plugin_uri(os.environ["GRUNHALD_BUNDLE"])
        rate = 48000
        t = np.arange(rate // 2) / rate
        signal_in = (0.5 * np.sin(2 * np.pi * 110 * t) * np.exp(-3 * t)
                     + 0.1 * np.sin(2 * np.pi * 1870 * t)).astype(np.float32)
        cls.input = os.path.join(cls.tmp.name, "in.wav")
        write_wav(cls.input, signal_in, rate)
        # The build tree's render, before anything is installed.
        cls.reference = cls.render(dict(os.environ, LV2_PATH=os.path.dirname(
            os.path.abspath(os.environ["GRUNHALD_BUNDLE"])) + ":/usr/lib/lv2"), "reference.wav")

        # Purge on the way out, however the test ends.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda *_: sys.exit(1))
        cls.installed_here = True
        r = subprocess.run(["dpkg", "-i", os.environ["GRUNHALD_DEB"],
                            os.environ["GRUNHALD_LIVE_DEB"]], capture_output=True,
                           text=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if r.returncode != 0:
            cls.purge()
            raise RuntimeError(f"dpkg -i failed:\n{r.stdout}{r.stderr}")
        cls.files = subprocess.run(["dpkg-query", "-L", PACKAGE, LIVE_PACKAGE],
                                   capture_output=True, text=True, check=True).stdout.split()

    @classmethod
    def tearDownClass(cls):
        cls.purge()
        cls.tmp.cleanup()

    @classmethod
    def purge(cls):
        if cls.installed_here:
            subprocess.run(["dpkg", "--purge", LIVE_PACKAGE, PACKAGE], capture_output=True,
                           check=False)
            cls.installed_here = False

    @classmethod
    def render(cls, env, name):
        out = os.path.join(cls.tmp.name, name)
        subprocess.run(["lv2apply", "-i", cls.input, "-o", out, *CONTROLS, cls.uri], env=env,
                       capture_output=True, check=True, timeout=120)
        return read_wav(out)[0][:, 0]

    def test_1_installed_where_hosts_look(self):
        self.assertEqual(package_state(), "installed")
        bundle_files = sorted(f for f in self.files if f.startswith(SYSTEM_BUNDLE + "/"))
        self.assertEqual([os.path.basename(f) for f in bundle_files],
                         ["grunhald.so", "grunhald.ttl", "manifest.ttl", "presets.ttl"])
        self.assertIn(self.uri, subprocess.run(["lv2ls"], env=host_env(), capture_output=True,
                                               text=True, check=True).stdout.split())
        info = subprocess.run(["lv2info", self.uri], env=host_env(), capture_output=True,
                              text=True, check=True).stdout
        self.assertIn(f"file://{SYSTEM_BUNDLE}/grunhald.so", info)

    def test_2_installed_copy_renders_the_build_trees_bits(self):
        installed = self.render(host_env(), "installed.wav")
        self.assertGreater(np.max(np.abs(installed)), 0.05)
        np.testing.assert_array_equal(installed, self.reference)

    def test_3_live_command_and_its_man_page(self):
        self.assertEqual(package_state(LIVE_PACKAGE), "installed")
        r = subprocess.run(["grunhald-live", "--help"], capture_output=True, text=True,
                           check=True, timeout=30, env=dict(host_env(), PATH="/usr/bin:/bin"))
        self.assertIn("usage: grunhald-live", r.stdout)
        self.assertIn("grunhald-live on --input DEVICE", r.stdout)
        page = " ".join(subprocess.run(["man", "grunhald-live"], capture_output=True, text=True,
                                       check=True, timeout=30,
                                       env=dict(host_env(), MANPAGER="cat")).stdout.split())
        self.assertIn("grunhald-live - the Grunhald guitar amp live through PipeWire", page)
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(grunhald VERSION ([0-9.]+)", f.read()).group(1)
        self.assertIn(f"grunhald {version}", page)

    def test_4_purge_leaves_nothing(self):
        self.purge()
        self.assertEqual(package_state(), "not-installed")
        self.assertEqual(package_state(LIVE_PACKAGE), "not-installed")
        left = [f for f in self.files if os.path.exists(f) and not os.path.isdir(f)]
        self.assertEqual(left, [])
        for folder in (SYSTEM_BUNDLE, f"/usr/share/doc/{PACKAGE}",
                       f"/usr/share/doc/{LIVE_PACKAGE}", f"/usr/share/{LIVE_PACKAGE}"):
            self.assertFalse(os.path.exists(folder), folder)
        self.assertNotIn(self.uri, subprocess.run(["lv2ls"], env=host_env(),
                                                  capture_output=True, text=True).stdout.split())


if __name__ == "__main__":
    unittest.main()
