#!/usr/bin/env bash
# Release build for this machine: unit tests and the host tests (Ardour among them) against the
# built bundle.
source "$(dirname "$0")/lib.sh"
"$root/scripts/deps.sh" build hosts ardour pipewire
configure_build_test "$root/build" -DCMAKE_BUILD_TYPE=Release
