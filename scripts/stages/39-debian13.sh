#!/usr/bin/env bash
# The amd64 package on Debian 13 ("trixie", the current stable release, with glibc 2.41,
# PipeWire 1.4 and WirePlumber 0.5), in a root made with mmdebstrap: lintian of Debian 13 finds
# nothing; the package installs, is found, renders as the build tree does and purges cleanly
# (tests/packaging/package_install_test.py, run inside the root); the installed plugin's render
# there is within the golden tolerance of the build tree's render here (the C libraries' last
# bits differ; tests/packaging/root_render_test.py prints the largest difference); and the live
# tests (live_tests below, or GRUNHALD_LIVE_TESTS) run inside the root against the installed
# bundle, on its own PipeWire and WirePlumber, with its own python3 and lv2apply.
#
# Needs root (mounts, chroot, dpkg inside the root) and, the first time, the network: the root
# is built from the mirror of this machine's own apt sources and cached in
# $GRUNHALD_DEBIAN13_CACHE (default /var/cache/grunhald) under a name made from its recipe, so
# that a changed package list builds a new one. Each run works on an overlay of the cached root
# (what dpkg does inside lands in a tmpfs and is gone afterwards), in a mount and PID namespace
# of its own: whatever happens, every mount is undone and every process started inside is
# ended when the run ends.
#
# It tests the package the package stage built (out/package-check); run alone on a fresh
# checkout it builds that release for x86_64 first.
source "$(dirname "$0")/lib.sh"

# The live tests, run in this order inside the root: each a test file (a path in the
# repository), optionally followed by unittest's arguments (e.g. "-k wireplumber").
# GRUNHALD_LIVE_TESTS replaces the list, its entries separated by ';'.
live_tests=("tests/live/live_test.py")
[[ -z ${GRUNHALD_LIVE_TESTS:-} ]] || IFS=';' read -r -a live_tests <<<"$GRUNHALD_LIVE_TESTS"

suite=trixie
# What the tests use inside the root: PipeWire and WirePlumber with their tools, a session bus,
# the lilv tools and sordi, Python with numpy, lintian (which brings man-db, for the live
# command's man page), and setpriv (util-linux).
packages=(pipewire pipewire-bin wireplumber dbus-daemon dbus-bin lilv-utils sordi python3
    python3-numpy lintian util-linux)
cache=${GRUNHALD_DEBIAN13_CACHE:-/var/cache/grunhald}
self=$(realpath "${BASH_SOURCE[0]}")

# make_root DIR MIRROR: the root, without recommended packages (the same set every time); apt
# tries a failed download again, as on a flaky network. dpkg runs under eatmydata (no fsync)
# and man-db builds no index: a root that is thrown away after a failed build needs neither,
# and both cost minutes on a busy machine. In a mount namespace of its own, so that what
# mmdebstrap mounts in DIR goes with it, however it ends.
make_root() {
    local IFS=,
    unshare --mount --propagation private \
        mmdebstrap --quiet --mode=root --variant=apt --architectures=amd64 \
        --aptopt='APT::Install-Recommends "false"' --aptopt='Acquire::Retries "3"' \
        --hook-directory=/usr/share/mmdebstrap/hooks/eatmydata \
        --essential-hook='echo "man-db man-db/auto-update boolean false" |
            chroot "$1" debconf-set-selections' \
        --include="${packages[*]}" \
        "$suite" "$1" "deb $2 $suite main"
}

# The Debian mirror of this machine's apt sources: the first enabled entry for a release
# (a suite without a -security or -updates suffix).
debian_mirror() {
    /usr/bin/python3 - <<'EOF'
import glob, re
entries = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    with open(path, encoding="utf-8") as f:
        for stanza in re.split(r"\n\s*\n", f.read()):
            fields, key = {}, None
            for line in stanza.splitlines():
                if line.startswith("#") or not line.strip():
                    continue
                if line[0].isspace() and key:
                    fields[key] += " " + line.strip()
                elif ":" in line:
                    key, value = line.split(":", 1)
                    key = key.strip().lower()
                    fields[key] = value.strip()
            if "deb" in fields.get("types", "").split() and \
                    fields.get("enabled", "yes").lower() != "no":
                entries += [(uri, suite) for uri in fields.get("uris", "").split()
                            for suite in fields.get("suites", "").split()]
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(words) >= 3 and words[0] == "deb":
                    entries.append((words[1], words[2]))
    except OSError:
        pass
for uri, suite in entries:
    if re.fullmatch(r"[a-z]+", suite) and uri.startswith(("http://", "https://")):
        print(uri)
        break
EOF
}

# inside LOWER RUN DEB [LIVE_DEB]: runs as PID 1 of a new PID namespace, in a private mount
# namespace; mounts the run's root on RUN and runs every check there. LIVE_DEB is the live
# command's package, where the release has one.
inside() {
    local lower=$1 deb=$3 live_deb=${4:-}
    # Global: the EXIT trap runs after the function's locals are gone.
    run=$2
    local r=$run/root
    # Only as the first process of a PID namespace of its own (kill -1 below ends the
    # namespace's processes, and only those).
    (($$ == 1)) || { echo "debian13: --inside runs only as unshare starts it" >&2; exit 2; }
    # Every process of the namespace ended and every mount undone, however this ends (the
    # kernel would do both once this process is gone; doing it here keeps the order).
    cleanup() {
        local rc=$?
        trap - EXIT INT TERM HUP
        kill -KILL -1 2>/dev/null || true
        umount -R "$run" 2>/dev/null || umount -R -l "$run" 2>/dev/null || true
        exit "$rc"
    }
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP

    mount -t tmpfs -o mode=0700 grunhald-debian13 "$run"
    mkdir "$run/upper" "$run/work" "$r"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$run/upper,workdir=$run/work" "$r"
    mount -t proc proc "$r/proc"
    mount --bind /dev "$r/dev"
    mount --bind /dev/pts "$r/dev/pts"
    mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
    mount -t tmpfs -o mode=1777 tmp "$r/tmp"
    mount -t tmpfs -o mode=0755 run "$r/run"
    # The repository (the tests, the build tree, the package) at the same path, read-only.
    mkdir -p "$r$root"
    mount --bind "$root" "$r$root"
    mount -o remount,bind,ro "$r$root"

    # in_root CMD...: CMD inside the root, from the repository's folder, in a clean environment.
    in_root() {
        chroot "$r" /usr/bin/env -i -C "$root" HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            LANG=C.UTF-8 TMPDIR=/tmp PYTHONDONTWRITEBYTECODE=1 "$@"
    }
    in_root dpkg-query -W -f '${Package} ${Version}\n' libc6 pipewire wireplumber lilv-utils \
        lintian python3 | sed 's/^/debian13: /'

    # lintian of Debian 13, as the package stage runs it: every tag printed, errors and warnings
    # fail.
    local rc log tags package
    for package in "$deb" $live_deb; do
        rc=0
        log=$(in_root lintian --fail-on error,warning --info --display-experimental \
            --pedantic "$package" 2>&1) || rc=$?
        tags=$(grep -v '^running with root privileges' <<<"$log" || true)
        echo "debian13: lintian $(basename "$package"): ${tags:-no tags}"
        ((rc == 0)) || { echo "debian13: lintian fails $(basename "$package")" >&2; exit 1; }
    done

    # Installed, found under /usr/lib/lv2, the build tree's bits through lilv there, purged.
    in_root GRUNHALD_DEB="$deb" GRUNHALD_LIVE_DEB="$live_deb" \
        GRUNHALD_BUNDLE="$root/build/lv2/grunhald.lv2" PYTHONPATH="$root" \
        python3 tests/packaging/package_install_test.py -v 2>&1 | sed 's/^/debian13: /'

    # Installed again for the render against this machine's and for the live tests.
    in_root dpkg -i "$deb" >/dev/null
    GRUNHALD_BUNDLE="$root/build/lv2/grunhald.lv2" GRUNHALD_OTHER_ROOT=$r \
        /usr/bin/python3 "$root/tests/packaging/root_render_test.py" -v 2>&1 |
        sed 's/^/debian13: /'

    local entry words
    for entry in "${live_tests[@]}"; do
        read -r -a words <<<"$entry"
        ((${#words[@]})) || continue
        echo "debian13: ${words[*]}"
        # A hung test fails the stage rather than stalling it. The repository's root and the
        # helpers of tests/host on the path, as CTest sets it.
        in_root GRUNHALD_BUNDLE=/usr/lib/lv2/grunhald.lv2 \
            PYTHONPATH="$root:$root/tests/host" \
            timeout --foreground --kill-after=10 900 python3 "${words[0]}" -v "${words[@]:1}" 2>&1 |
            sed 's/^/debian13: /'
    done
    in_root dpkg --purge grunhald-lv2 >/dev/null

    # Nothing the tests started may still run: this process is the namespace's PID 1, and with
    # no child of its own running, any other process here is one they left behind.
    local p left=()
    for p in /proc/[0-9]*; do
        [[ ${p#/proc/} == 1 ]] || left+=("${p#/proc/}")
    done
    if ((${#left[@]})); then
        for p in "${left[@]}"; do
            echo "debian13: left running: $p $(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null)" >&2
        done
        exit 1
    fi
}

if [[ ${1:-} == --inside ]]; then
    shift
    inside "$@"
    exit 0
fi

"$root/scripts/deps.sh" build hosts debian13
((EUID == 0)) || { echo "debian13: needs root (mounts, chroot, dpkg in the root)" >&2; exit 1; }
started=$SECONDS

# The build tree's bundle renders the reference here and inside the root.
cmake -S "$root" -B "$root/build" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$jobs" --target grunhald >/dev/null
version=$(sed -n 's/^project(grunhald VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb=$root/out/package-check/grunhald-lv2_${version}_amd64.deb
if [[ ! -f $deb ]]; then
    GRUNHALD_RELEASE_BUILD=$root/build-package GRUNHALD_RELEASE_ARCHES=x86_64 \
        "$root/scripts/release.sh" "$root/out/package-check" >/dev/null
fi
live_deb=$root/out/package-check/grunhald-live_${version}_all.deb
[[ -f $live_deb ]] || live_deb=

# The cached root, named after its recipe. Runs using a root hold the lock shared; building
# one (and removing roots of older recipes, and what an interrupted build left) holds it alone.
key=$( (declare -p suite packages; declare -f make_root) | sha256sum | cut -c1-16)
lower=$cache/debian13-$key
mkdir -p "$cache"
exec {lock}>"$cache/debian13.lock"
flock -s -w 3600 "$lock"
if [[ ! -d $lower ]]; then
    flock -x -w 3600 "$lock"
    if [[ ! -d $lower ]]; then
        find "$cache" -mindepth 1 -maxdepth 1 -name 'debian13-*' \
            -exec rm -rf --one-file-system {} +
        mirror=$(debian_mirror)
        [[ -n $mirror ]] || { echo "debian13: no Debian mirror in /etc/apt's sources" >&2; exit 1; }
        partial=$lower.partial
        built=$SECONDS
        # Built beside its final name and renamed when whole: an interrupted build is never
        # taken for a cached root (the next build removes it).
        make_root "$partial" "$mirror"
        mv "$partial" "$lower"
        echo "debian13: root built in $((SECONDS - built)) s ($(du -sh "$lower" | cut -f1))"
    fi
    flock -s "$lock"
fi

# The run: a tmpfs on an empty folder; however the stage ends, the namespaces' first process is
# ended and the folder removed.
run=$(mktemp -d /tmp/grunhald-debian13.XXXXXX)
ns=
finish() {
    local rc=$?
    trap - EXIT INT TERM HUP
    if [[ -n $ns ]] && kill -0 "$ns" 2>/dev/null; then
        # TERM to the process group of the namespace's first process (unshare's child, which
        # leads a session of its own): the running test cleans up, then that process does, and
        # unshare exits. KILL ends unshare, and with it (--kill-child) the namespace and
        # everything in it.
        local stat line fields
        for stat in /proc/[0-9]*/stat; do
            read -r line 2>/dev/null <"$stat" || continue
            read -r -a fields <<<"${line##*) }"
            [[ ${fields[1]} != "$ns" ]] || kill -TERM -- "-${stat//[^0-9]/}" 2>/dev/null || true
        done
        for _ in $(seq 100); do kill -0 "$ns" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$ns" 2>/dev/null || true
        wait "$ns" 2>/dev/null || true
    fi
    if grep -q " $run[/ ]" /proc/self/mountinfo; then
        echo "debian13: mounts left under $run" >&2
        rc=1
    else
        # Empty: everything of the run was on the tmpfs mounted inside the namespace.
        rmdir "$run"
    fi
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "debian13: root $lower ready after $((SECONDS - started)) s"
unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    setsid bash "$self" --inside "$lower" "$run" "$deb" $live_deb {lock}>&- &
ns=$!
wait "$ns"
