#!/usr/bin/python3
"""The release archives of scripts/release.sh, as a user unpacks them: one grunhald.lv2/
folder with the library and the Turtle files, a library for the named processor that exports
lv2_descriptor alone and needs nothing beyond libc, libm and the loader, a bundle lilv finds,
and a plugin that renders in lv2apply exactly what the tested build of the same processor
renders.

  GRUNHALD_RELEASE_DIR      folder with grunhald-VERSION-{x86_64,aarch64}.tar.gz
  GRUNHALD_TESTED_X86_64    the x86_64 bundle the test suite ran on
  GRUNHALD_TESTED_AARCH64   the aarch64 bundle the test suite ran on
  GRUNHALD_EMULATOR         command prefix that runs aarch64 programs (qemu-aarch64 -L ...)
  GRUNHALD_TARGET_LV2APPLY  lv2apply built for aarch64
"""

import glob
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from wavtools import read_wav, write_wav  # noqa: E402

URI = "https://codeberg.org/tovelkin/pelmarok-kestrel-dsp/plugins/grunhald"
RELEASE_DIR = os.environ["GRUNHALD_RELEASE_DIR"]
EMULATOR = os.environ["GRUNHALD_EMULATOR"].split()
ARCHES = {
    # arch: (readelf machine, loader, lv2apply command, tested bundle)
    "x86_64": ("X86-64", "ld-linux-x86-64.so.2", ["lv2apply"],
               os.environ["GRUNHALD_TESTED_X86_64"]),
    "aarch64": ("AArch64", "ld-linux-aarch64.so.1",
                EMULATOR + [os.environ["GRUNHALD_TARGET_LV2APPLY"]],
                os.environ["GRUNHALD_TESTED_AARCH64"]),
}


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(grunhald VERSION ([0-9.]+)", f.read()).group(1)


def lv2apply(command, lv2_dir, src, dst):
    env = dict(os.environ, LV2_PATH=lv2_dir + ":/usr/lib/lv2")
    r = subprocess.run(command + ["-i", src, "-o", dst, "-c", "gain", "7", "-c", "ratio", "4",
                                  "-c", "threshold", "-24", URI],
                       env=env, capture_output=True, text=True, timeout=120, check=False)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: {r.stderr}")
    return read_wav(dst)[0][:, 0]


class ReleaseArchiveTest(unittest.TestCase):
    def test_archives_unpack_to_a_working_bundle(self):
        expected = {"grunhald.lv2", "grunhald.lv2/grunhald.so", "grunhald.lv2/manifest.ttl"}
        expected |= {"grunhald.lv2/" + os.path.basename(p)
                     for p in glob.glob(os.path.join(ROOT, "bundle", "*.ttl"))}
        rate = 48000
        t = np.arange(rate // 4) / rate
        signal = (0.4 * np.sin(2 * np.pi * 110 * t) * np.exp(-6 * t)).astype(np.float32)
        for arch, (machine, loader, command, tested) in ARCHES.items():
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as d:
                archive = os.path.join(RELEASE_DIR, f"grunhald-{version()}-{arch}.tar.gz")
                with tarfile.open(archive) as tar:
                    members = tar.getmembers()
                    self.assertEqual({m.name for m in members}, expected)
                    self.assertTrue(all(m.isfile() or m.isdir() for m in members))
                    tar.extractall(d)  # only the names checked above
                lib = os.path.join(d, "grunhald.lv2", "grunhald.so")

                header = subprocess.run(["readelf", "-h", lib], capture_output=True, text=True,
                                        check=True).stdout
                self.assertRegex(header, r"Machine:.*" + machine)
                dynamic = subprocess.run(["readelf", "-d", lib], capture_output=True,
                                         text=True, check=True).stdout
                needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
                self.assertLessEqual(needed, {"libc.so.6", "libm.so.6", loader})
                exports = subprocess.run(["nm", "-D", "--defined-only", lib],
                                         capture_output=True, text=True, check=True).stdout
                self.assertEqual([line.split()[-1] for line in exports.splitlines()],
                                 ["lv2_descriptor"])

                listed = subprocess.run(["lv2ls"], env=dict(os.environ, LV2_PATH=d),
                                        capture_output=True, text=True, check=True).stdout
                self.assertEqual(listed.split(), [URI])

                src, dst = os.path.join(d, "in.wav"), os.path.join(d, "out.wav")
                write_wav(src, signal, rate)
                shipped = lv2apply(command, d, src, dst)
                reference = lv2apply(command, os.path.dirname(os.path.abspath(tested)), src, dst)
                self.assertGreater(np.max(np.abs(shipped)), 0.05)
                np.testing.assert_array_equal(shipped, reference)


if __name__ == "__main__":
    unittest.main()
