"""A small LV2 host in Python (ctypes): loads the built grunhald.so, and drives it only through
its LV2 entry points: lv2_descriptor, instantiate, connect_port, activate, run and cleanup.
The measuring scripts use it to play test signals through the plugin in memory.

    with Plugin(bundle_dir, rate=48000) as amp:
        amp.set(gain=6, bass=7)
        amp.activate()                 # controls take effect at once, all state from rest
        y = amp.process(x)             # numpy float32 in, float32 out, run in host-sized blocks
"""

import ctypes
import os

import numpy as np

from grunhaldtools.bundle_info import controls, plugin_uri

_Handle = ctypes.c_void_p


class _Descriptor(ctypes.Structure):
    pass


_Descriptor._fields_ = [
    ("URI", ctypes.c_char_p),
    ("instantiate", ctypes.CFUNCTYPE(_Handle, ctypes.POINTER(_Descriptor), ctypes.c_double,
                                     ctypes.c_char_p, ctypes.c_void_p)),
    ("connect_port", ctypes.CFUNCTYPE(None, _Handle, ctypes.c_uint32, ctypes.c_void_p)),
    ("activate", ctypes.CFUNCTYPE(None, _Handle)),
    ("run", ctypes.CFUNCTYPE(None, _Handle, ctypes.c_uint32)),
    ("deactivate", ctypes.CFUNCTYPE(None, _Handle)),
    ("cleanup", ctypes.CFUNCTYPE(None, _Handle)),
    ("extension_data", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p)),
]


class Plugin:
    """One instance of the plugin at one sample rate; controls start at the port defaults."""

    def __init__(self, bundle, rate=48000, block=256):
        self.rate = rate
        self.block = block
        self._lib = ctypes.CDLL(os.path.join(bundle, "grunhald.so"))
        entry = self._lib.lv2_descriptor
        entry.restype = ctypes.POINTER(_Descriptor)
        entry.argtypes = [ctypes.c_uint32]
        uri = plugin_uri(bundle)
        self._desc = None
        for i in range(16):
            d = entry(i)
            if not d:
                break
            if d.contents.URI.decode() == uri:
                self._desc = d
                break
        if self._desc is None:
            raise RuntimeError(f"{bundle}: no descriptor for {uri}")
        features = (ctypes.c_void_p * 1)(None)  # an empty, null-terminated feature list
        bundle_path = (os.path.abspath(bundle) + "/").encode()
        self._handle = self._desc.contents.instantiate(self._desc, float(rate), bundle_path,
                                                       ctypes.cast(features, ctypes.c_void_p))
        if not self._handle:
            raise RuntimeError("instantiate returned null")
        rows = controls(bundle)
        self.defaults = {sym: default for _, sym, _, _, default in rows}
        self.ranges = {sym: (lo, hi) for _, sym, lo, hi, _ in rows}
        self._values = {}
        for index, sym, _, _, default in rows:
            cell = ctypes.c_float(default)
            self._values[sym] = cell
            self._desc.contents.connect_port(self._handle, index, ctypes.byref(cell))
        self._in = np.zeros(block, dtype=np.float32)
        self._out = np.zeros(block, dtype=np.float32)
        self._desc.contents.connect_port(self._handle, 0, self._in.ctypes.data)
        self._desc.contents.connect_port(self._handle, 1, self._out.ctypes.data)

    def set(self, **values):
        """Writes control values; a host's next run (or activate) picks them up."""
        for sym, value in values.items():
            if sym not in self._values:
                raise KeyError(f"no control '{sym}'")
            self._values[sym].value = float(value)

    def set_defaults(self):
        self.set(**self.defaults)

    def activate(self):
        self._desc.contents.activate(self._handle)

    def process(self, x):
        """Runs a mono signal through the plugin block by block; returns the output."""
        x = np.asarray(x, dtype=np.float32)
        y = np.empty_like(x)
        run = self._desc.contents.run
        for start in range(0, x.size, self.block):
            n = min(self.block, x.size - start)
            self._in[:n] = x[start:start + n]
            run(self._handle, n)
            y[start:start + n] = self._out[:n]
        return y

    def render(self, x, **values):
        """From rest with these controls (the others at their defaults): set, activate, run."""
        self.set_defaults()
        self.set(**values)
        self.activate()
        return self.process(x)

    def close(self):
        if self._handle:
            self._desc.contents.deactivate(self._handle)
            self._desc.contents.cleanup(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
