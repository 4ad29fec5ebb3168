#!/usr/bin/env bash
# The main job: build the bundle, play a guitar riff through every factory preset in a real LV2
# host (lv2apply), print each take's levels, draw the plugin's measured curves, and make a
# listening page of it all. The work is demo/'s (render_riff.sh, plots.py, page.py).
#   scripts/demo.sh        WAVs (32-bit float, 48 kHz, mono) and the page index.html in
#                          out/demo/; the PNGs into docs/ and the takes as MP3 into docs/audio/,
#                          where the README shows and links them (commit them when they change)
# For tests: scripts/demo.sh --short --bundle BUILD/lv2/grunhald.lv2 --out DIR
#   --bundle  use this built bundle: no package install, no build
#   --out     write DIR/demo/, DIR/plots/ and DIR/audio/ instead of out/demo/, docs/ and
#             docs/audio/
#   --short   a short excerpt of the riff (about 5 s instead of 11 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The demo's Python runs as modules of the repository (demo/, grunhaldtools/).
export PYTHONPATH=$root
py=/usr/bin/python3
demo=$root/out/demo
plots=$root/docs
clips=$root/docs/audio
bundle=
short=()
while (($#)); do
    case $1 in
    --bundle) bundle=$(cd "$2" && pwd); shift 2 ;;
    --out) demo=$2/demo plots=$2/plots clips=$2/audio; shift 2 ;;
    --short) short=(--short); shift ;;
    *) echo "demo.sh: unknown option '$1' (see the top of $0)" >&2; exit 2 ;;
    esac
done

if [[ -z "$bundle" ]]; then
    "$root/scripts/deps.sh" build hosts demo plots page
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build" --target grunhald -j"$(nproc)" >/dev/null
    bundle=$root/build/lv2/grunhald.lv2
fi
LV2_PATH=$(dirname "$bundle"):/usr/lib/lv2
export LV2_PATH
uri=$("$py" -m grunhaldtools.bundle_info "$bundle" uri)
lv2info "$uri" >/dev/null # lv2apply crashes on a bundle that does not load; fail clearly first

mkdir -p "$demo"
"$root/demo/render_riff.sh" "$demo/riff.wav" "${short[@]}"

# One take per factory preset, its controls given to lv2apply as read from the bundle's Turtle
# (lv2apply has no preset option). As many at once as there are cores.
mapfile -t presets < <("$py" -m grunhaldtools.bundle_info "$bundle" presets)
((${#presets[@]})) || { echo "demo.sh: the bundle lists no presets" >&2; exit 1; }
pids=()
for line in "${presets[@]}"; do
    IFS=$'\t' read -r slug _ controls <<<"$line"
    read -r -a controls <<<"$controls"
    lv2apply -i "$demo/riff.wav" -o "$demo/$slug.wav" "${controls[@]}" "$uri" &
    pids+=($!)
    if ((${#pids[@]} >= $(nproc))); then
        wait "${pids[0]}"
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid"
done

printf '%-26s %s\n' "dry" "$("$py" -m grunhaldtools.wavtools "$demo/riff.wav")"
takes=()
for line in "${presets[@]}"; do
    IFS=$'\t' read -r slug label _ <<<"$line"
    takes+=("$demo/$slug.wav")
    printf '%-26s %s\n' "$label" "$("$py" -m grunhaldtools.wavtools "$demo/$slug.wav")"
done

"$py" -m demo.plots --bundle "$bundle" --out "$plots" --wav "$demo/riff.wav" \
    "${takes[@]}"
"$py" -m demo.page --bundle "$bundle" --demo "$demo" --plots "$plots" --clips "$clips"
echo "$demo/index.html"
