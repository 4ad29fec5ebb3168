#!/usr/bin/python3
"""Builds the Debian packages from a release bundle, with dpkg-deb from a staged tree:

    packaging/make_deb.py BUNDLE DEBARCH OUTDIR   grunhald-lv2 of one architecture: the bundle
                                                  under /usr/lib/lv2/grunhald.lv2/
    packaging/make_deb.py --live BUNDLE OUTDIR    grunhald-live (all architectures): the
                                                  command of live/ in /usr/bin with its man
                                                  page, its configs, user unit and
                                                  WirePlumber rule

Each has in /usr/share/doc/PACKAGE/ the machine-readable copyright and the change log made from
CHANGELOG.md. The control fields come from what they describe: Maintainer, Homepage and the
description from the bundle's Turtle, Version from CMakeLists.txt, the libc6 floor from the
newest glibc symbol version the library requires. Every timestamp is SOURCE_DATE_EPOCH (by
default, as scripts/release.sh sets it: the time of the last commit, or of CMakeLists.txt in an
unpacked source release), every folder 0755 and every file 0644 (programs 0755) whatever the
umask, owners root: building twice gives the same bytes. Prints the path of the package.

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
import time

from grunhaldtools.bundle_info import project
from grunhaldtools.library import Library

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

PACKAGE = "grunhald-lv2"
LIVE_PACKAGE = "grunhald-live"
BUNDLE_DIR = "usr/lib/lv2/grunhald.lv2"
LIVE = os.path.join(ROOT, "live")
# What grunhald-live runs: python3, PipeWire (pipewire, pw-dump, pw-cli, pw-link, pw-metadata)
# and WirePlumber, which links the amp. A package of its own, so that the plugin alone keeps
# needing nothing but the C library.
LIVE_DEPENDS = "python3, pipewire-bin, wireplumber"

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


def debian_changelog(package, maintainer):
    """CHANGELOG.md in Debian's change log syntax; markup that only Markdown reads is dropped."""
    out = []
    for number, date, items in changelog_entries():
        out.append(f"{package} ({number}) unstable; urgency=medium\n")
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


PLUGIN_DESCRIPTION = """guitar amplifier plugin (LV2)
 Grunhald gives a guitar, bass or DI track the voice of an amplifier: from
 glassy clean through crunch to a saturated lead. It has the controls of a
 small amp with a compressor pedal in front of it (bass, mid, treble, gain
 and level, plus threshold, ratio, attack, release and make-up) and six
 factory presets.
 .
 It is an LV2 plugin with one mono input and output and no window of its
 own: hosts such as Ardour, Carla or jalv show its knobs and presets. It adds
 no latency and is light enough to play live on a Raspberry Pi; to play it
 without a DAW, through PipeWire, install grunhald-live."""

LIVE_DESCRIPTION = """play a guitar through the Grunhald amp live with PipeWire
 grunhald-live runs the Grunhald amp plugin without a DAW: PipeWire's
 filter-chain hosts it as a node of its own beside the desktop's sound,
 from one input of an audio interface to the speakers or headphones, or
 into a source that recording applications pick. The amp shows no knobs:
 the command sets them, loads the factory presets and keeps them.
 .
 The amp's input is linked to the one channel of the one device chosen,
 never to the default input or to the speakers' monitor, so it does not
 howl; it waits while the device is unplugged and takes it back when it
 returns. The command lists the inputs, switches the amp on and off (a
 systemd user unit), and says what is wrong and how to fix it."""


def control_file(info, package, arch, installed_kib, fields, description):
    return (f"Package: {package}\n"
            f"Version: {version()}\n"
            f"Architecture: {arch}\n"
            f"Maintainer: {info['maintainer']}\n"
            f"Installed-Size: {installed_kib}\n"
            + "".join(f"{k}: {v}\n" for k, v in fields)
            + f"Section: sound\n"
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


def man_page(epoch):
    """live/grunhald-live.1.in with the version and the date of SOURCE_DATE_EPOCH."""
    date = time.strftime("%Y-%m-%d", time.gmtime(epoch))
    with open(os.path.join(LIVE, "grunhald-live.1.in"), encoding="utf-8") as f:
        return f.read().replace("@VERSION@", version()).replace("@DATE@", date)


def build(package, arch, info, files, fields, description, outdir, epoch, scripts=()):
    """Stages {path: (data, mode)} with the doc files, builds PACKAGE_VERSION_ARCH.deb."""
    doc = f"usr/share/doc/{package}"
    files = dict(files)
    files[f"{doc}/copyright"] = (copyright_file(info), 0o644)
    # A native version (no Debian revision): lintian looks for changelog.gz.
    files[f"{doc}/changelog.gz"] = (gzipped(debian_changelog(package, info["maintainer"])),
                                    0o644)
    with tempfile.TemporaryDirectory() as tree:
        os.chmod(tree, 0o755)
        for path, (data, mode) in files.items():
            write(os.path.join(tree, path), data, mode)
        names = sorted(files)
        # As dpkg-gencontrol counts it: each file rounded up to a KiB, each folder one KiB.
        folders = {os.path.dirname(f) for f in names}
        folders |= {p for f in folders for p in
                    (f.rsplit("/", i)[0] for i in range(f.count("/") + 1))}
        installed = sum((os.path.getsize(os.path.join(tree, f)) + 1023) // 1024
                        for f in names) + len(folders)

        debian = os.path.join(tree, "DEBIAN")
        write(os.path.join(debian, "control"),
              control_file(info, package, arch, installed, fields, description))
        md5sums = ""
        for f in names:
            with open(os.path.join(tree, f), "rb") as fh:
                md5sums += f"{hashlib.md5(fh.read()).hexdigest()}  {f}\n"
        write(os.path.join(debian, "md5sums"), md5sums)
        for name, text in scripts:
            write(os.path.join(debian, name), text, 0o755)

        for d, dirs, fs in os.walk(tree):
            for name in dirs:
                os.chmod(os.path.join(d, name), 0o755)
            for name in dirs + fs + [""]:
                os.utime(os.path.join(d, name), (epoch, epoch))
        os.makedirs(outdir, exist_ok=True)
        deb = os.path.join(outdir, f"{package}_{version()}_{arch}.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, deb],
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    return deb


def plugin_package(bundle, debarch, outdir, epoch):
    info = project(bundle)
    library = Library(os.path.join(bundle, "grunhald.so"))
    newest = library.newest_glibc()  # e.g. GLIBC_2.27: the oldest libc6 that has them all
    files = {}
    for name in sorted(os.listdir(bundle)):
        src = os.path.join(bundle, name)
        if os.path.isfile(src):
            with open(src, "rb") as f:
                files[f"{BUNDLE_DIR}/{name}"] = (f.read(), 0o644)
    fields = [("Depends", f"libc6 (>= {newest.split('_', 1)[1]})"),
              ("Suggests", LIVE_PACKAGE), ("Provides", "lv2-plugin")]
    scripts = [("preinst", ARMHF_PREINST)] if debarch == "armhf" else []
    return build(PACKAGE, debarch, info, files, fields, PLUGIN_DESCRIPTION, outdir, epoch,
                 scripts)


def live_package(bundle, outdir, epoch):
    """The command, its man page, the amps' configs (its data), the user unit where systemd
    looks for it, and the WirePlumber 0.4 rule where WirePlumber 0.4 loads it (0.5 reads
    neither folder)."""
    def source(*parts):
        with open(os.path.join(LIVE, *parts), "rb") as f:
            return f.read()
    files = {
        "usr/bin/grunhald-live": (source("grunhald-live"), 0o755),
        "usr/share/man/man1/grunhald-live.1.gz": (gzipped(man_page(epoch)), 0o644),
        "usr/lib/systemd/user/grunhald@.service": (source("grunhald@.service"), 0o644),
        "usr/share/wireplumber/scripts/grunhald-amp.lua":
            (source("wireplumber", "grunhald-amp.lua"), 0o644),
        "usr/share/wireplumber/policy.lua.d/90-grunhald-amp.lua":
            (source("wireplumber", "90-grunhald-amp.lua"), 0o644),
    }
    for name in ("grunhald-amp.conf", "grunhald-amp-source.conf"):
        files[f"usr/share/{LIVE_PACKAGE}/{name}"] = (source(name), 0o644)
    fields = [("Depends", f"{LIVE_DEPENDS}, {PACKAGE} (>= {version()})")]
    return build(LIVE_PACKAGE, "all", project(bundle), files, fields, LIVE_DESCRIPTION, outdir,
                 epoch)


def main():
    args = sys.argv[1:]
    if len(args) != 3:
        sys.exit(__doc__)
    missing = [f"{tool} (Debian package {package})" for tool, package in TOOLS.items()
               if shutil.which(tool) is None]
    if missing:
        sys.exit("make_deb.py: not found: " + ", ".join(missing))
    if args[0] == "--live":
        print(live_package(args[1], args[2], source_date_epoch()))
    else:
        print(plugin_package(args[0], args[1], args[2], source_date_epoch()))

if __name__ == "__main__":
    main()
