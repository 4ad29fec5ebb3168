"""The Python that several folders share: float WAV files (wavtools), the built bundle's Turtle
(bundle_info), a ctypes LV2 host (lv2host), the test guitar signal (guitar_signal) and the
plugin library's ELF checks (library). Imported as grunhaldtools.NAME with the repository's
root on PYTHONPATH; the modules with a command line run as python3 -m grunhaldtools.NAME."""
