"""The plugin library as the dynamic loader of an older system sees it, read from its ELF
headers with readelf (which reads every architecture): the processor it is built for, what it
exports, the libraries and the glibc symbol versions it needs. check() lists what keeps it from
loading on the systems the release is for: another processor, an export besides lv2_descriptor,
a library besides libc.so.6 and libm.so.6, a symbol version newer than GLIBC_2.27 (the aarch64
pedalboard toolchains build against glibc 2.27), a library search path or text relocations.

    python3 -m grunhaldtools.library LIBRARY [MACHINE]

prints the library's summary and every problem, and fails if there is one; MACHINE is
readelf's name of its processor (X86-64, AArch64, ARM), by default this one's. The release
(packaging/release.sh) runs it on every library before packing it, the package builder reads
the library's needs with it, and tests/host/library_test.py holds the same rules as tests."""

import os
import platform
import re
import subprocess
import sys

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

    def check(self, machine=None):
        """What keeps the library from loading where the release goes: [] when nothing."""
        machine = machine or this_machine()
        problems = []
        if machine not in self.machine:
            problems.append(f"built for {self.machine}, not {machine}")
        if self.exports != ["lv2_descriptor"]:
            problems.append(f"exports {', '.join(self.exports) or 'nothing'}, "
                            "not lv2_descriptor alone")
        if sorted(self.needed) != sorted(NEEDED):
            problems.append(f"needs {', '.join(self.needed)}, not exactly "
                            f"{', '.join(sorted(NEEDED))}")
        newest = self.newest_glibc()
        too_new = sorted(f"{symbol}@{version}" for symbol, version in self.imports.items()
                         if version.startswith("GLIBC_") and version_tuple(version) > NEWEST_GLIBC)
        if newest is None:
            problems.append("no versioned glibc symbol at all")
        elif too_new or version_tuple(newest) > NEWEST_GLIBC:
            problems.append(f"needs {newest}, newer than GLIBC_2.27: {', '.join(too_new)}")
        if re.search(r"\((RPATH|RUNPATH|TEXTREL)\)", self.dynamic) \
                or re.search(r"\(FLAGS\).*TEXTREL", self.dynamic):
            problems.append("has a library search path or text relocations")
        return problems


def this_machine():
    """readelf's name of the processor this runs on."""
    return MACHINES.get(platform.machine(), platform.machine())


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    library = Library(sys.argv[1])
    print(library.summary())
    problems = library.check(sys.argv[2] if len(sys.argv) == 3 else None)
    for problem in problems:
        print(f"{os.path.basename(library.path)}: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
