#!/usr/bin/python3
"""The plugin library as the dynamic loader of an older system sees it, read from its ELF
headers with readelf (which reads every architecture): built for the named processor, exporting
lv2_descriptor alone, needing exactly libc.so.6 and libm.so.6 (no loader, no libstdc++, no
libgcc_s), no symbol version newer than GLIBC_2.27 (the aarch64 pedalboard toolchains build
against glibc 2.27), no library search path and no text relocations.

  GRUNHALD_LIBRARY   the grunhald.so to check
  GRUNHALD_MACHINE   readelf's name of its processor (X86-64, AArch64, ARM); default: this one

The rules and the reading of the headers are grunhaldtools/library.py's, which the release
runs on every library before packing it."""

import os
import sys
import unittest

from grunhaldtools.library import Library, NEEDED, NEWEST_GLIBC, this_machine, version_tuple


class LibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = Library(os.environ["GRUNHALD_LIBRARY"])
        print("\n" + cls.lib.summary(), file=sys.stderr)

    def test_built_for_the_processor(self):
        machine = os.environ.get("GRUNHALD_MACHINE", this_machine())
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
