#!/usr/bin/env bash
# The main job: build the bundle and play a guitar-like signal through it in a real LV2 host
# (lv2apply), writing 32-bit float WAVs to out/demo/ and printing their levels.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/out/demo
uri=https://codeberg.org/tovelkin/pelmarok-kestrel-dsp/plugins/grunhald

"$root/scripts/deps.sh" build hosts
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target grunhald -j"$(nproc)" >/dev/null
export LV2_PATH=$root/build/lv2:/usr/lib/lv2
lv2info "$uri" >/dev/null # lv2apply crashes on a bundle that does not load; fail clearly first

mkdir -p "$out"
/usr/bin/python3 "$root/scripts/guitar_signal.py" "$out/guitar.wav"
lv2apply -i "$out/guitar.wav" -o "$out/guitar-amp.wav" "$uri"
/usr/bin/python3 "$root/scripts/wavtools.py" "$out/guitar.wav" "$out/guitar-amp.wav"
