#!/usr/bin/python3
"""Plays and records through PipeWire as one JACK client (run it under pw-jack), in the same
process cycles: what it plays goes out in the cycle it is written for, and what its two input
ports receive in that cycle is recorded beside it.

    pw_take.py IN.npy OUT.npy [--signal-at N]

IN.npy holds the samples to play, one column per output port (test-take:out0, out1, ...);
OUT.npy gets what its input ports (test-take:in0, in1) receive meanwhile, as many samples
plus two cycles. It says "ready" on its standard output once its ports exist; the caller links
them and writes a line to start. With --signal-at N it says "at N" once the cycle that plays
sample N has run. At the end it says "lost K": the cycles of the graph it was not called for
(a late client on a busy machine), in which the recording and what was played part ways."""

import argparse
import gc
import sys
import threading

import jack
import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--signal-at", type=int)
    a = ap.parse_args()

    x = np.load(a.src).astype(np.float32)
    x = x.reshape(x.shape[0], -1)
    c = jack.Client("test-take", no_start_server=True)
    outs = [c.outports.register(f"out{i}") for i in range(x.shape[1])]
    ins = [c.inports.register(f"in{i}") for i in range(2)]
    rec = np.zeros((x.shape[0] + 2 * c.blocksize, 2), np.float32)
    state = {"go": False, "p": 0, "clock": None, "lost": 0}
    done = threading.Event()
    reached = threading.Event()

    @c.set_process_callback
    def process(frames):
        p = state["p"]
        for port in outs:
            port.get_array()[:] = 0
        if not state["go"] or p >= rec.shape[0]:
            if state["go"]:
                done.set()
            return
        # The graph's clock: a cycle that this client missed shows as a jump.
        clock = c.last_frame_time
        if state["clock"] is not None and clock - state["clock"] != frames:
            state["lost"] += 1
        state["clock"] = clock
        n = max(0, min(frames, x.shape[0] - p))
        for i, port in enumerate(outs):
            port.get_array()[:n] = x[p:p + n, i]
        m = min(frames, rec.shape[0] - p)
        for i, port in enumerate(ins):
            rec[p:p + m, i] = port.get_array()[:m]
        state["p"] = p + frames
        if a.signal_at is not None and p <= a.signal_at < p + frames:
            reached.set()

    @c.set_xrun_callback
    def xrun(delay):
        if state["go"]:
            state["lost"] += 1

    # A collection in the middle of a cycle would make the client late.
    gc.disable()
    c.activate()
    print("ready", flush=True)
    sys.stdin.readline()  # the caller has linked the ports
    state["go"] = True
    if a.signal_at is not None:
        reached.wait()
        print(f"at {a.signal_at}", flush=True)
    done.wait()
    c.deactivate()
    c.close()
    np.save(a.dst, rec)
    print(f"lost {state['lost']}", flush=True)


if __name__ == "__main__":
    main()
