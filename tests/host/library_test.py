#!/usr/bin/python3
"""The plugin library as the dynamic loader of an older system sees it, read from its ELF
headers with readelf (which reads every architecture): built for the named processor, exporting
lv2_descriptor alone, needing exactly libc.so.6 and libm.so.6 (no loader, no libstdc++, no
libgcc_s), no symbol version newer than GLIBC_2.27 (the aarch64 pedalboard toolchains build
against glibc 2.27), no library search path and no text relocations.

  GRUNHALD_LIBRARY   the grunhald.so to check
  GRUNHALD_MACHINE   readelf's name of its processor (X86-64, AArch64, ARM); default: this one

scripts/release.sh runs it on every library before packing it."""

import os
import platform
import re
import subprocess
import sys
import unittest

NEEDED = {"libc.so.6", "libm.so.6"}
NEWEST_GLIBC = (2, 27)
MACHINES = {"x86_64": "X86-64", "aarch64": "AArch64", "armv7l": "ARM"}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def version_tuple(name):
    return tuple(int(part) for part in name.split("_", 1)[1].split("."))


class Library:
    """What the loader reads from one shared library."""

    def __init__(self, path):
        self.path = path
        self.machine = re.search(r"Machine:\s+(.*)", readelf("-h", path)).group(1).strip()
        self.dynamic = readelf("-d", path)
        self.needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", self.dynamic)
        symbols = readelf("--dyn-syms", path)
        self.exports = []
        self.imports = {}  # symbol -> version it is bound to
        for line in symbols.splitlines():
            fields = line.split()
            if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
                continue
            name = fields[7]
            if fields[6] == "UND":
                if "@" in name:
                    symbol, version = name.split("@", 1)
                    self.imports[symbol] = version
            elif fields[4] in ("GLOBAL", "WEAK") and fields[3] != "SECTION":
                self.exports.append(name.split("@", 1)[0])
        # The versions the library requires, as the loader checks them (.gnu.version_r).
        self.required_versions = re.findall(r"Name: (GLIBC_[0-9.]+)", readelf("-V", path))

    def newest_glibc(self):
        return max(self.required_versions, key=version_tuple, default=None)

    def summary(self):
        return (f"{os.path.basename(self.path)} ({self.machine}): needs "
                f"{', '.join(self.needed)}; newest symbol version {self.newest_glibc()}")


class LibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = Library(os.environ["GRUNHALD_LIBRARY"])
        print("\n" + cls.lib.summary(), file=sys.stderr)

    def test_built_for_the_processor(self):
        machine = os.environ.get("GRUNHALD_MACHINE",
                                 MACHINES.get(platform.machine(), platform.machine()))
        self.assertIn(machine, self.lib.machine)

    def test_exports_lv2_descriptor_alone(self):
        self.assertEqual(self.lib.exports, ["lv2_descriptor"])

    def test_needs_exactly_libc_and_libm(self):
        self.assertEqual(sorted(self.lib.needed), sorted(NEEDED))

    def test_needs_glibc_2_27_at_most(self):
        self.assertTrue(self.lib.required_versions, "no versioned glibc symbol at all")
        too_new = {symbol: version for symbol, version in self.lib.imports.items()
                   if version.startswith("GLIBC_") and version_tuple(version) > NEWEST_GLIBC}
        self.assertEqual(too_new, {})
        self.assertLessEqual(version_tuple(self.lib.newest_glibc()), NEWEST_GLIBC)

    def test_loads_without_search_path_or_text_relocations(self):
        self.assertNotRegex(self.lib.dynamic, r"\((RPATH|RUNPATH|TEXTREL)\)")
        self.assertNotRegex(self.lib.dynamic, r"\(FLAGS\).*TEXTREL")


if __name__ == "__main__":
    unittest.main()
