#!/usr/bin/python3
"""Plays and records through PipeWire as one JACK client (pipewire-jack: run it with
LD_LIBRARY_PATH set to PipeWire's libjack folder), in PipeWire's freewheel mode: the graph
then runs each cycle only when every node has finished the one before, so nothing is late and
nothing is lost however busy the machine is.

    pw_take.py IN.npy OUT.npy [--pause-at N]

IN.npy holds the samples to play, one column per output port (test-take:out0, out1, ...);
OUT.npy gets what its two input ports (test-take:in0, in1) receive meanwhile, as many
samples plus two cycles. The caller links the ports, then writes a line to start. With --pause-at N the client stops in the first cycle that would play sample
N or later, says "paused CYCLE_START" on its standard output and waits for a line on its
standard input before it goes on: the graph waits with it."""

import argparse
import sys
import threading

import jack
import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--pause-at", type=int)
    a = ap.parse_args()

    x = np.load(a.src).astype(np.float32)
    x = x.reshape(x.shape[0], -1)
    c = jack.Client("test-take", no_start_server=True)
    outs = [c.outports.register(f"out{i}") for i in range(x.shape[1])]
    ins = [c.inports.register(f"in{i}") for i in range(2)]
    rec = np.zeros((x.shape[0] + 2 * c.blocksize, 2), np.float32)
    state = {"go": False, "p": 0, "paused": False}
    done = threading.Event()
    resume = threading.Event()

    @c.set_process_callback
    def process(frames):
        p = state["p"]
        if not state["go"] or p >= rec.shape[0]:
            for port in outs:
                port.get_array()[:] = 0
            if state["go"]:
                done.set()
            return
        if a.pause_at is not None and not state["paused"] and p + frames > a.pause_at:
            state["paused"] = True
            print(f"paused {p}", flush=True)
            resume.wait()
        n = max(0, min(frames, x.shape[0] - p))
        for i, port in enumerate(outs):
            buf = port.get_array()
            buf[:] = 0
            buf[:n] = x[p:p + n, i]
        m = min(frames, rec.shape[0] - p)
        for i, port in enumerate(ins):
            rec[p:p + m, i] = port.get_array()[:m]
        state["p"] = p + frames

    c.activate()
    c.set_freewheel(True)
    print("ready", flush=True)
    sys.stdin.readline()  # the caller has linked the ports
    state["go"] = True
    if a.pause_at is not None:
        sys.stdin.readline()
        resume.set()
    done.wait()
    c.set_freewheel(False)
    c.deactivate()
    c.close()
    np.save(a.dst, rec)


if __name__ == "__main__":
    main()
