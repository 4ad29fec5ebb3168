"""The demo: the dry riff (make_riff, render_riff.sh), its takes through every preset, the
README's pictures (plots), the presets' loudness and distortion (preset_report) and the
listening page (page). scripts/demo.sh runs it all; the Python parts run as python3 -m demo.NAME
from the repository's root."""
