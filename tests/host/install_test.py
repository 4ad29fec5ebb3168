#!/usr/bin/python3
"""cmake --install puts grunhald.lv2/ where LV2 hosts look: into PREFIX/lib/lv2 by default,
into a user's ~/.lv2 when GRUNHALD_LV2DIR names it, below DESTDIR when that is set; lilv's
lv2ls then lists the plugin from there. The live command goes into PREFIX/bin with its man page
and the data it reads from PREFIX/share/grunhald-live. Everything happens in a temporary folder: the real
~/.lv2, /usr and /usr/local are never touched (HOME points into the folder for the user case).

  GRUNHALD_CMAKE      the cmake that configured the build
  GRUNHALD_BUILD      the configured build (GRUNHALD_LV2DIR relative, e.g. the default lib/lv2)
  GRUNHALD_LV2DIR     its GRUNHALD_LV2DIR
  GRUNHALD_SOURCE     the source tree, for a second, plugin-only build with a user folder
  GRUNHALD_CXX        the C++ compiler of the build
"""

import filecmp
import os
import subprocess
import tempfile
import unittest

from grunhaldtools.bundle_info import plugin_uri

CMAKE = os.environ["GRUNHALD_CMAKE"]
BUILD = os.environ["GRUNHALD_BUILD"]
LV2DIR = os.environ["GRUNHALD_LV2DIR"]
SOURCE = os.environ["GRUNHALD_SOURCE"]
CXX = os.environ["GRUNHALD_CXX"]
BUILT_BUNDLE = os.path.join(BUILD, "lv2", "grunhald.lv2")
URI = plugin_uri(BUILT_BUNDLE)


def run(cmd, env=None, timeout=600):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout,
                       check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


def install(build, prefix=None, destdir=None):
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = destdir
    run([CMAKE, "--install", build] + (["--prefix", prefix] if prefix else []), env=env)


def lilv(tool, home, lv2_path=None):
    """lv2ls or lv2info as a user whose home is `home`; lilv's default search path
    (~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2) when lv2_path is None."""
    env = {k: v for k, v in os.environ.items() if k != "LV2_PATH"}
    env["HOME"] = home
    if lv2_path is not None:
        env["LV2_PATH"] = lv2_path
    return run(tool, env=env)


def files(folder):
    return sorted(os.listdir(folder))


class InstallTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = os.path.realpath(tmp.name)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)

    def assertInstalledBundle(self, folder):
        self.assertEqual(files(folder), files(BUILT_BUNDLE))
        match, mismatch, errors = filecmp.cmpfiles(BUILT_BUNDLE, folder, files(BUILT_BUNDLE),
                                                   shallow=False)
        self.assertEqual((mismatch, errors), ([], []))

    def assertLilvFindsItIn(self, bundle, lv2_path=None):
        self.assertIn(URI, lilv(["lv2ls"], self.home, lv2_path).split())
        info = lilv(["lv2info", URI], self.home, lv2_path)
        self.assertIn(f"file://{bundle}/grunhald.so", info)

    def test_installs_under_a_prefix(self):
        self.assertFalse(os.path.isabs(LV2DIR), "configure with a relative GRUNHALD_LV2DIR")
        prefix = os.path.join(self.tmp, "prefix")
        install(BUILD, prefix=prefix)
        lv2 = os.path.join(prefix, LV2DIR)
        self.assertEqual(files(lv2), ["grunhald.lv2"])
        self.assertInstalledBundle(os.path.join(lv2, "grunhald.lv2"))
        self.assertLilvFindsItIn(os.path.join(lv2, "grunhald.lv2"), lv2 + ":/usr/lib/lv2")
        data = os.path.join(prefix, "share", "grunhald-live")
        self.assertEqual(files(data), ["grunhald-amp-source.conf", "grunhald-amp.conf",
                                       "grunhald@.service", "wireplumber"])
        self.assertEqual(files(os.path.join(data, "wireplumber")),
                         ["90-grunhald-amp.lua", "grunhald-amp.lua"])
        page = os.path.join(prefix, "share", "man", "man1", "grunhald-live.1")
        with open(page, encoding="utf-8") as f:
            self.assertNotIn("@", f.read().split("\n", 1)[0])  # version and date filled in
        # It runs from there and reads the presets of the installed bundle.
        listed = run([os.path.join(prefix, "bin", "grunhald-live"), "--list"],
                     env=dict(os.environ, LV2_PATH=lv2))
        self.assertIn("crunch", listed)

    def test_destdir_stages_a_prefix_install(self):
        stage = os.path.join(self.tmp, "stage")
        target = os.path.join("/usr/local", LV2DIR, "grunhald.lv2")
        existed = os.path.exists(target)
        install(BUILD, prefix="/usr/local", destdir=stage)
        self.assertInstalledBundle(stage + target)
        self.assertEqual(os.path.exists(target), existed)

    def test_installs_into_the_lv2_folder_of_a_user(self):
        # A plugin-only build configured the way a user installs for themselves.
        user_lv2 = os.path.join(self.home, ".lv2")
        build = os.path.join(self.tmp, "build")
        run([CMAKE, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
             f"-DCMAKE_CXX_COMPILER={CXX}", "-DGRUNHALD_TESTS=OFF",
             # The plugin alone: the command would go into the real /usr/local/bin.
             "-DGRUNHALD_INSTALL_LIVE=OFF", f"-DGRUNHALD_LV2DIR={user_lv2}"])
        run([CMAKE, "--build", build, "--target", "grunhald", "-j", str(os.cpu_count() or 1)])

        package = os.path.join(self.tmp, "package")
        install(build, destdir=package)
        self.assertEqual(files(package + user_lv2), ["grunhald.lv2"])
        self.assertFalse(os.path.exists(user_lv2))

        install(build)
        self.assertEqual(files(user_lv2), ["grunhald.lv2"])
        self.assertEqual(files(os.path.join(user_lv2, "grunhald.lv2")), files(BUILT_BUNDLE))
        # Found through lilv's default path, as any host of that user finds it.
        self.assertLilvFindsItIn(os.path.join(user_lv2, "grunhald.lv2"))


if __name__ == "__main__":
    unittest.main()
