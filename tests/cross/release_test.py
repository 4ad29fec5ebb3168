#!/usr/bin/python3
"""The release archives of scripts/release.sh, as a user unpacks them: one grunhald.lv2/
folder with the library and the Turtle files, a library for the named processor that passes
the ELF checks of tests/host/library_test.py (lv2_descriptor alone exported, exactly libc and
libm needed, glibc 2.27 at most), a bundle lilv finds, and a plugin that renders in lv2apply
exactly what the tested build of the same processor renders. The Debian package of each
processor holds the same bundle under /usr/lib/lv2, its change log and copyright and nothing
else, declares what Debian's LV2 plugin packages declare, and renders the same; the armhf one
refuses an ARMv6 machine.

  GRUNHALD_RELEASE_DIR      folder with grunhald-VERSION-ARCH.tar.gz
  GRUNHALD_RELEASE_ARCHES   the architectures to check, e.g. "x86_64 aarch64" or "armhf"
  GRUNHALD_TESTED_<ARCH>    for each, the bundle the test suite ran on (ARCH in capitals)
  GRUNHALD_LV2APPLY_<ARCH>  for each but x86_64, the command that runs lv2apply built for it
                            (e.g. qemu-aarch64 -L ... .../lv2apply)
"""

import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

from grunhaldtools.bundle_info import plugin_uri, project
from grunhaldtools.library import Library, NEEDED, NEWEST_GLIBC, version_tuple
from grunhaldtools.wavtools import read_wav, write_wav

sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
from lv2_dirs import lv2_dir_with  # noqa: E402

RELEASE_DIR = os.environ["GRUNHALD_RELEASE_DIR"]
MACHINES = {"x86_64": "X86-64", "aarch64": "AArch64", "armhf": "ARM"}
DEBIAN_ARCHES = {"x86_64": "amd64", "aarch64": "arm64", "armhf": "armhf"}
DOC = "usr/share/doc/grunhald-lv2/"
ARCHES = {
    # arch: (readelf machine, lv2apply command, tested bundle)
    arch: (MACHINES[arch],
           os.environ.get(f"GRUNHALD_LV2APPLY_{arch.upper()}", "lv2apply").split(),
           os.environ[f"GRUNHALD_TESTED_{arch.upper()}"])
    for arch in os.environ["GRUNHALD_RELEASE_ARCHES"].split()
}


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(grunhald VERSION ([0-9.]+)", f.read()).group(1)


def lv2apply(command, bundle, src, dst):
    with lv2_dir_with(bundle) as lv2:
        env = dict(os.environ, LV2_PATH=lv2 + ":/usr/lib/lv2")
        r = subprocess.run(command + ["-i", src, "-o", dst, "-c", "gain", "7", "-c", "ratio",
                                      "4", "-c", "threshold", "-24", plugin_uri(bundle)],
                           env=env, capture_output=True, text=True, timeout=120, check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: {r.stderr}")
    return read_wav(dst)[0][:, 0]


class ReleaseArchiveTest(unittest.TestCase):
    def test_archives_unpack_to_a_working_bundle(self):
        rate = 48000
        t = np.arange(rate // 4) / rate
        signal = (0.4 * np.sin(2 * np.pi * 110 * t) * np.exp(-6 * t)).astype(np.float32)
        for arch, (machine, command, tested) in ARCHES.items():
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as d:
                # The files of the tested bundle, as the install rule laid them out.
                expected = {"grunhald.lv2"} | {"grunhald.lv2/" + f for f in os.listdir(tested)}
                archive = os.path.join(RELEASE_DIR, f"grunhald-{version()}-{arch}.tar.gz")
                with tarfile.open(archive) as tar:
                    members = tar.getmembers()
                    self.assertEqual({m.name for m in members}, expected)
                    self.assertTrue(all(m.isfile() or m.isdir() for m in members))
                    tar.extractall(d)  # only the names checked above
                lib = os.path.join(d, "grunhald.lv2", "grunhald.so")

                library = Library(lib)
                self.assertIn(machine, library.machine)
                self.assertEqual(library.exports, ["lv2_descriptor"])
                self.assertEqual(sorted(library.needed), sorted(NEEDED))
                self.assertLessEqual(version_tuple(library.newest_glibc()), NEWEST_GLIBC)
                print(f"\n{arch}: {library.summary()}", file=sys.stderr)

                listed = subprocess.run(["lv2ls"], env=dict(os.environ, LV2_PATH=d),
                                        capture_output=True, text=True, check=True).stdout
                self.assertEqual(listed.split(), [plugin_uri(tested)])

                src, dst = os.path.join(d, "in.wav"), os.path.join(d, "out.wav")
                write_wav(src, signal, rate)
                shipped = lv2apply(command, os.path.join(d, "grunhald.lv2"), src, dst)
                reference = lv2apply(command, tested, src, dst)
                self.assertGreater(np.max(np.abs(shipped)), 0.05)
                np.testing.assert_array_equal(shipped, reference)


    def test_packages_install_the_same_bundle(self):
        rate = 48000
        t = np.arange(rate // 4) / rate
        signal = (0.3 * np.sin(2 * np.pi * 82.4 * t) * np.exp(-4 * t)).astype(np.float32)
        for arch, (_, command, tested) in ARCHES.items():
            debarch = DEBIAN_ARCHES[arch]
            deb = os.path.join(RELEASE_DIR, f"grunhald-lv2_{version()}_{debarch}.deb")
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as d:
                fields = control(deb)
                info = project(tested)
                self.assertEqual(fields["Package"], "grunhald-lv2")
                self.assertEqual(fields["Version"], version())
                self.assertEqual(fields["Architecture"], debarch)
                self.assertEqual(fields["Depends"], "libc6 (>= 2.27)")
                self.assertEqual(fields["Provides"], "lv2-plugin")
                # The live command, with what it runs, is a package of its own.
                self.assertEqual(fields["Suggests"], "grunhald-live")
                self.assertEqual(fields["Section"], "sound")
                self.assertEqual(fields["Maintainer"], info["maintainer"])
                self.assertEqual(fields["Homepage"], info["homepage"])

                # dpkg-deb -c: "mode owner size date time ./path", folders end in "/".
                entries = [line.split()[-1][2:] for line in subprocess.run(
                    ["dpkg-deb", "-c", deb], capture_output=True, text=True,
                    check=True).stdout.splitlines()]
                files = {e for e in entries if e and not e.endswith("/")}
                bundle = "usr/lib/lv2/grunhald.lv2/"
                self.assertEqual(files, {bundle + f for f in os.listdir(tested)} |
                                 {DOC + "copyright", DOC + "changelog.gz"})
                # Nothing outside the bundle and the package's doc folder but the folders on
                # the way there.
                for e in entries:
                    self.assertTrue(e.startswith((bundle, DOC)) or bundle.startswith(e) or
                                    DOC.startswith(e), e)

                subprocess.run(["dpkg-deb", "-x", deb, d], check=True)
                unpacked = os.path.join(d, "usr", "lib", "lv2", "grunhald.lv2")
                with tarfile.open(os.path.join(
                        RELEASE_DIR, f"grunhald-{version()}-{arch}.tar.gz")) as tar:
                    for name in os.listdir(unpacked):
                        with open(os.path.join(unpacked, name), "rb") as f:
                            self.assertEqual(f.read(),
                                             tar.extractfile("grunhald.lv2/" + name).read(), name)

                src, dst = os.path.join(d, "in.wav"), os.path.join(d, "out.wav")
                write_wav(src, signal, rate)
                shipped = lv2apply(command, unpacked, src, dst)
                reference = lv2apply(command, tested, src, dst)
                self.assertGreater(np.max(np.abs(shipped)), 0.05)
                np.testing.assert_array_equal(shipped, reference)

    def test_armhf_package_refuses_armv6(self):
        if "armhf" not in ARCHES:
            self.skipTest("armhf is not among the architectures checked")
        deb = os.path.join(RELEASE_DIR, f"grunhald-lv2_{version()}_armhf.deb")
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["dpkg-deb", "-e", deb, os.path.join(d, "DEBIAN")], check=True)
            preinst = os.path.join(d, "DEBIAN", "preinst")
            # uname -m as each board's kernel answers it; a 64-bit kernel runs the 32-bit OS
            # of a Raspberry Pi 3 and later.
            for machine, installs in [("armv6l", False), ("armv5tel", False), ("armv7l", True),
                                      ("armv8l", True), ("aarch64", True)]:
                with self.subTest(machine=machine):
                    bin_dir = os.path.join(d, machine)
                    os.makedirs(bin_dir)
                    with open(os.path.join(bin_dir, "uname"), "w") as f:
                        f.write(f"#!/bin/sh\necho {machine}\n")
                    os.chmod(os.path.join(bin_dir, "uname"), 0o755)
                    r = subprocess.run(["sh", preinst, "install"], capture_output=True, text=True,
                                       env=dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin"))
                    self.assertEqual(r.returncode == 0, installs, r.stderr)
                    if not installs:
                        self.assertIn("Raspberry Pi 1 or Zero", r.stderr)


def control(deb):
    """The fields of a package's control file."""
    text = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True,
                          check=True).stdout
    return dict(re.findall(r"^(\S+): (.*)$", text, re.M))


if __name__ == "__main__":
    unittest.main()
