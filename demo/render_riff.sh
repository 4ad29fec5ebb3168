#!/usr/bin/env bash
# The demo's dry take: writes the riff as MIDI (demo/make_riff.py) and plays it with a clean
# electric guitar from the TimGM6mb General MIDI soundfont in fluidsynth, without reverb or
# chorus, summed to mono and set to peaks at -6 dBFS, like a guitar recorded through a DI box.
#   demo/render_riff.sh OUT.wav [--short]       writes OUT.wav (32-bit float, 48 kHz, mono)
#                                               and OUT.mid beside it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
(($# >= 1)) || { echo "usage: $0 OUT.wav [--short]" >&2; exit 2; }
wav=$1
shift
midi=${wav%.wav}.mid
stereo=$(mktemp --suffix=.wav)
trap 'rm -f "$stereo"' EXIT

PYTHONPATH=$root /usr/bin/python3 -m demo.make_riff "$@" "$midi"
fluidsynth -q -ni -R 0 -C 0 -g 0.5 -r 48000 -T wav -O float -F "$stereo" "$soundfont" "$midi" \
    >/dev/null
# fluidsynth renders seconds of digital silence after the last note: cut it below -80 dBFS and
# leave a quarter of a second for the amp's filters to ring out.
sox -V1 "$stereo" -e floating-point -b 32 "$wav" remix 1-2 norm -6 \
    reverse silence 1 0.01 -80d reverse pad 0 0.25
