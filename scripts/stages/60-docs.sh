#!/usr/bin/env bash
# The README's generators: the demo (the riff through every factory preset in lv2apply) and
# the plots, run short into a temporary folder against the Release build of 10-native; the
# listening page in a headless browser; the committed clips against a full-length demo run.
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts demo plots page browser
cmake -S "$root" -B "$root/build" -DGRUNHALD_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$jobs" >/dev/null
# Here the demo's packages are installed, so a missing one is a failure, not a skip.
(cd "$root/build" && GRUNHALD_REQUIRE_DOCS=1 ctest --output-on-failure -R '^docs_')
