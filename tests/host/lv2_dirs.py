"""LV2_PATH folders for lilv tools built for another processor and run under qemu-user.

lilv finds bundles by listing the LV2_PATH folders. A 32-bit program under qemu on a 64-bit
kernel gets the host's 64-bit directory offsets, and on ext4 (hashed offsets) its readdir
fails with EOVERFLOW: lilv then finds no bundle at all. On tmpfs the offsets are small. So a
test that runs such a tool puts a copy of the bundle into a fresh folder below
GRUNHALD_TARGET_LV2_TMPDIR (set for armhf, e.g. /dev/shm), or below the usual temporary folder
when that is not set."""

import contextlib
import os
import shutil
import tempfile


def scratch_root():
    """Where folders that a target tool lists must live (None: the usual temporary folder)."""
    return os.environ.get("GRUNHALD_TARGET_LV2_TMPDIR") or None


@contextlib.contextmanager
def lv2_dir_with(bundle):
    """A folder holding only a copy of `bundle`, for LV2_PATH; removed afterwards."""
    with tempfile.TemporaryDirectory(dir=scratch_root()) as d:
        shutil.copytree(bundle, os.path.join(d, os.path.basename(os.path.normpath(bundle))))
        yield d
