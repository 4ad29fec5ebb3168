#!/usr/bin/python3
"""Builds the Debian package grunhald-lv2 of one architecture from a release bundle, with
dpkg-deb from a staged tree: the bundle under /usr/lib/lv2/grunhald.lv2/, and in
/usr/share/doc/grunhald-lv2/ the machine-readable copyright, the change log made from
CHANGELOG.md and the PipeWire examples of live/ (when that folder exists).

    packaging/make_deb.py BUNDLE DEBARCH OUTDIR

The control fields come from what they describe: Maintainer, Homepage and the description
from the bundle's Turtle, Version from CMakeLists.txt, the libc6 floor from the newest glibc
symbol version the library requires. Every timestamp is SOURCE_DATE_EPOCH (by default, as
scripts/release.sh sets it: the time of the last commit, or of CMakeLists.txt in an unpacked
source release), every folder 0755 and every file 0644 (scripts 0755) whatever the umask, owners
root: building twice gives the same bytes. Prints the path of the package.

Needs sordi (Debian: sordi), readelf (binutils) and dpkg-deb (dpkg)."""

import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
from bundle_info import project  # noqa: E402
from library_test import Library  # noqa: E402

PACKAGE = "grunhald-lv2"
DOC = f"usr/share/doc/{PACKAGE}"
BUNDLE_DIR = "usr/lib/lv2/grunhald.lv2"
# What the PipeWire examples run (pw-cli, pw-dump and a Python script), offered, not required.
RECOMMENDS = "pipewire-bin, python3"

# The armhf build is ARMv7 with VFPv3-D16. Raspberry Pi OS's 32-bit edition is "armhf" too but
# runs on ARMv6 (Pi 1, Zero), where a host loading this library would die of an illegal
# instruction: refuse to install there instead.
ARMHF_PREINST = """#!/bin/sh
set -e
case "$(uname -m)" in
armv4* | armv5* | armv6*)
    echo "grunhald-lv2: this processor ($(uname -m)) is older than ARMv7." >&2
    echo "The armhf build of Grunhald needs ARMv7 or newer (Raspberry Pi 2 and later);" >&2
    echo "it cannot run on a Raspberry Pi 1 or Zero. Nothing was installed." >&2
    exit 1
    ;;
esac
exit 0
"""


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(grunhald VERSION ([0-9.]+)", f.read()).group(1)


# The programs it runs, and the Debian packages that have them.
TOOLS = {"sordi": "sordi", "readelf": "binutils", "dpkg-deb": "dpkg"}


def source_date_epoch():
    """SOURCE_DATE_EPOCH, or what scripts/release.sh takes when it is unset."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                            capture_output=True, text=True) if shutil.which("git") else None
    if commit is not None and commit.returncode == 0 and commit.stdout.strip():
        return int(commit.stdout)
    return int(os.stat(os.path.join(ROOT, "CMakeLists.txt")).st_mtime)


def changelog_entries():
    """[(version, date, [item, ...])] from CHANGELOG.md, newest first. An item is one bullet, or
    one paragraph of plain text, joined into one line."""
    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as f:
        text = f.read()
    entries = []
    for m in re.finditer(r"^## (\S+) \((\d{4}-\d\d-\d\d)\)\n(.*?)(?=^## |\Z)", text, re.M | re.S):
        items = []
        for block in re.split(r"\n\s*\n|\n(?=- )", m.group(3).strip()):
            item = " ".join(block.split())
            if item:
                items.append(item[2:] if item.startswith("- ") else item)
        entries.append((m.group(1), m.group(2), items))
    if not entries:
        raise SystemExit("make_deb.py: CHANGELOG.md has no '## VERSION (YYYY-MM-DD)' entry")
    return entries


def debian_changelog(maintainer):
    """CHANGELOG.md in Debian's change log syntax; markup that only Markdown reads is dropped."""
    out = []
    for number, date, items in changelog_entries():
        out.append(f"{PACKAGE} ({number}) unstable; urgency=medium\n")
        for item in items:
            item = item.replace("`", "")
            out.append(textwrap.fill(item, width=78, initial_indent="  * ",
                                     subsequent_indent="    ", break_on_hyphens=False))
        when = subprocess.run(["date", "-u", "-R", "-d", date + " 12:00"], capture_output=True,
                              text=True, check=True).stdout.strip()
        out.append(f"\n -- {maintainer}  {when}\n")
    return "\n".join(out) + "\n"


def copyright_file(info):
    """LICENSE in Debian's machine-readable copyright format."""
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
        lines = f.read().strip().splitlines()
    license_name = lines[0].replace(" License", "").strip()  # "ISC License"
    holder = next(re.sub(r"^Copyright\s*(\(c\))?\s*", "", l) for l in lines
                  if l.startswith("Copyright"))
    body = [l for l in lines[1:] if not l.startswith("Copyright")]
    while body and not body[0].strip():
        body.pop(0)
    license_text = "\n".join(" " + l if l.strip() else " ." for l in body)
    return (f"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            f"Upstream-Name: grunhald\n"
            f"Upstream-Contact: {info['maintainer']}\n"
            f"Source: {info['homepage']}\n\n"
            f"Files: *\n"
            f"Copyright: {holder}\n"
            f"License: {license_name}\n{license_text}\n")


def control_file(info, debarch, depends, installed_kib):
    description = (
        "guitar amplifier plugin (LV2)\n"
        " Grunhald gives a guitar, bass or DI track the voice of an amplifier: from\n"
        " glassy clean through crunch to a saturated lead. It has the controls of a\n"
        " small amp with a compressor pedal in front of it (bass, mid, treble, gain\n"
        " and level, plus threshold, ratio, attack, release and make-up) and six\n"
        " factory presets.\n"
        " .\n"
        " It is an LV2 plugin with one mono input and output and no window of its\n"
        " own: hosts such as Ardour, Carla, jalv or PipeWire's filter-chain show its\n"
        " knobs and presets. It adds no latency and is light enough to play live on\n"
        " a Raspberry Pi.")
    return (f"Package: {PACKAGE}\n"
            f"Version: {version()}\n"
            f"Architecture: {debarch}\n"
            f"Maintainer: {info['maintainer']}\n"
            f"Installed-Size: {installed_kib}\n"
            f"Depends: {depends}\n"
            f"Recommends: {RECOMMENDS}\n"
            f"Provides: lv2-plugin\n"
            f"Section: sound\n"
            f"Priority: optional\n"
            f"Homepage: {info['homepage']}\n"
            f"Description: {description}\n")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    os.chmod(path, mode)


def gzipped(data):
    # No name and no time in the header, as gzip -n writes it.
    return gzip.compress(data.encode("utf-8"), compresslevel=9, mtime=0)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    bundle, debarch, outdir = sys.argv[1:]
    missing = [f"{tool} (Debian package {package})" for tool, package in TOOLS.items()
               if shutil.which(tool) is None]
    if missing:
        sys.exit("make_deb.py: not found: " + ", ".join(missing))
    epoch = source_date_epoch()
    info = project(bundle)
    library = Library(os.path.join(bundle, "grunhald.so"))
    newest = library.newest_glibc()  # e.g. GLIBC_2.27: the oldest libc6 that has them all
    depends = f"libc6 (>= {newest.split('_', 1)[1]})"

    with tempfile.TemporaryDirectory() as tree:
        os.chmod(tree, 0o755)
        for name in sorted(os.listdir(bundle)):
            src = os.path.join(bundle, name)
            if os.path.isfile(src):
                with open(src, "rb") as f:
                    write(os.path.join(tree, BUNDLE_DIR, name), f.read())
        write(os.path.join(tree, DOC, "copyright"), copyright_file(info))
        # A native version (no Debian revision): lintian looks for changelog.gz.
        write(os.path.join(tree, DOC, "changelog.gz"),
              gzipped(debian_changelog(info["maintainer"])))
        live = os.path.join(ROOT, "live")
        if os.path.isdir(live):
            for name in sorted(os.listdir(live)):
                src = os.path.join(live, name)
                if os.path.isfile(src):
                    with open(src, "rb") as f:
                        write(os.path.join(tree, DOC, "examples", name), f.read(),
                              0o755 if os.access(src, os.X_OK) else 0o644)

        files = sorted(os.path.relpath(os.path.join(d, f), tree)
                       for d, _, fs in os.walk(tree) for f in fs)
        # As dpkg-gencontrol counts it: each file rounded up to a KiB, each folder one KiB.
        folders = {os.path.dirname(f) for f in files}
        folders |= {p for f in folders for p in
                    (f.rsplit("/", i)[0] for i in range(f.count("/") + 1))}
        installed = sum((os.path.getsize(os.path.join(tree, f)) + 1023) // 1024
                        for f in files) + len(folders)

        debian = os.path.join(tree, "DEBIAN")
        write(os.path.join(debian, "control"), control_file(info, debarch, depends, installed))
        md5sums = ""
        for f in files:
            with open(os.path.join(tree, f), "rb") as fh:
                md5sums += f"{hashlib.md5(fh.read()).hexdigest()}  {f}\n"
        write(os.path.join(debian, "md5sums"), md5sums)
        if debarch == "armhf":
            write(os.path.join(debian, "preinst"), ARMHF_PREINST, 0o755)

        for d, dirs, fs in os.walk(tree):
            for name in dirs:
                os.chmod(os.path.join(d, name), 0o755)
            for name in dirs + fs + [""]:
                os.utime(os.path.join(d, name), (epoch, epoch))
        os.makedirs(outdir, exist_ok=True)
        deb = os.path.join(outdir, f"{PACKAGE}_{version()}_{debarch}.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, deb],
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    print(deb)


if __name__ == "__main__":
    main()
