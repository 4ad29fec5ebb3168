#!/usr/bin/python3
"""The plugin live in jalv under a headless JACK server (dummy backend, 48 kHz, 256-frame
periods), fed and recorded by a JACK client of this test in the same process cycle.

jalv sets the -c control values before it activates the plugin, like lv2apply, and then runs it
once per period: up to a control change the recording is lv2apply's render, sample for sample
(after the one period the loop back to this client takes). A level change typed on jalv's
standard input mid-stream is heard: from the period it arrives in, the output glides to the
new level and then stays exactly that many dB below lv2apply's render, since the level is the
last factor of the chain.

The test starts a JACK server under a name of its own, its own client, then jalv, and ends each
by its process id (they also receive SIGTERM should the test process die first).

Nothing depends on timing. JACK2 applies a new connection from the first cycle after it is
made whose predecessor has finished, which on a busy machine can be several periods later: the
test starts playing only in a cycle whose graph has both connections. And it connects jalv's
ports only once jalv's client is active: JACK2 refuses connections to an inactive client, and
announces a client's ports to other clients only when it activates."""

import os
import subprocess
import tempfile
import threading
import time
import unittest

import jack
import numpy as np

from hostkit import ENV, PLAYED, RATE, URI, guitar, lv2apply, write_wav

PERIOD = 256
STEP_DB = -12.0
DEADLINE = 30.0  # seconds for each stage of the run; the whole test takes about 5 s


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def wait_for(condition, what, proc=None):
    end = time.monotonic() + DEADLINE
    while not condition():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what}: {proc.args[0]} exited with {proc.returncode}")
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class JalvTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.server = f"grunhald-test-{os.getpid()}"
        self.env = dict(ENV, JACK_NO_AUDIO_RESERVATION="1", JACK_NO_START_SERVER="1",
                        JACK_DEFAULT_SERVER=self.server)

    def start(self, cmd, log, **kw):
        out = open(os.path.join(self.tmp, log), "w", encoding="utf-8")
        self.addCleanup(out.close)
        # setpriv sets the parent-death signal and execs: no Python code runs between fork and
        # exec, which would be unsafe once this process has JACK's threads.
        proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--"] + cmd, env=self.env,
                                stdout=out, stderr=subprocess.STDOUT, **kw)
        self.addCleanup(stop, proc)
        return proc

    @staticmethod
    def finish(jalv):
        jalv.stdin.close()
        try:
            jalv.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            pass

    def wait_for_server(self, jackd):
        jack.set_error_function(lambda message: None)  # "server not running" while it starts
        self.addCleanup(jack.set_error_function)

        def attempt():
            try:
                jack.Client("grunhald-probe", servername=self.server,
                            no_start_server=True).close()
                return True
            except jack.JackOpenError:
                return False
        wait_for(attempt, "the JACK server", jackd)

    def test_jalv_plays_lv2apply_s_samples_and_a_live_level_change(self):
        x = guitar()
        src = os.path.join(self.tmp, "in.wav")
        write_wav(src, x, RATE)
        ref = lv2apply(src, os.path.join(self.tmp, "ref.wav"), PLAYED).astype(np.float64)

        # -S: the server waits for every client in each cycle, so a busy machine delays
        # periods instead of dropping them.
        jackd = self.start(["jackd", "-n", self.server, "--no-realtime", "-S", "-d", "dummy",
                            "-r", str(RATE), "-p", str(PERIOD)], "jackd.log",
                           stdin=subprocess.DEVNULL)
        self.wait_for_server(jackd)
        name = f"amp{os.getpid()}"

        c = jack.Client("grunhald-test", servername=self.server, no_start_server=True)
        self.addCleanup(c.close)
        send = c.outports.register("out")
        receive = c.inports.register("in")
        recording = np.zeros(x.size + RATE // 2, dtype=np.float32)
        state = {"go": False, "playing": False, "played": 0, "recorded": 0}

        @c.set_process_callback
        def process(frames):
            out = send.get_array()
            out[:] = 0
            if not state["go"]:
                return
            # The connections as this cycle's graph has them, not as the server was asked.
            if not state["playing"]:
                if send.number_of_connections == 0 or receive.number_of_connections == 0:
                    return
                state["playing"] = True
            p = state["played"]
            n = min(frames, max(0, x.size - p))
            out[:n] = x[p:p + n]
            state["played"] = p + frames
            r = state["recorded"]
            m = min(frames, recording.size - r)
            recording[r:r + m] = receive.get_array()[:m]
            state["recorded"] = r + m

        # JACK2 announces a client's ports when the client activates.
        announced = set()
        jalv_active = threading.Event()

        @c.set_port_registration_callback
        def registered(port, register):
            if register and port.name.startswith(name + ":") and port.is_audio:
                announced.add(port.name)
                if len(announced) == 2:
                    jalv_active.set()

        c.activate()
        self.addCleanup(c.deactivate)
        jalv = self.start(["jalv", "-n", name, "-x"]
                          + [a for k, v in PLAYED.items() for a in ("-c", f"{k}={v}")] + [URI],
                          "jalv.log", stdin=subprocess.PIPE)
        # jalv closes its client and exits at the end of its input; killed in the middle of a
        # cycle instead, it would leave the server waiting for it, and this client with it.
        self.addCleanup(self.finish, jalv)
        wait_for(jalv_active.is_set, "jalv's client to activate", jalv)
        c.connect(send, c.get_ports(name + ":", is_audio=True, is_input=True)[0])
        c.connect(c.get_ports(name + ":", is_audio=True, is_output=True)[0], receive)
        state["go"] = True
        wait_for(lambda: state["played"] >= x.size // 2, "half the input", jalv)
        level = PLAYED["level"] + STEP_DB
        jalv.stdin.write(f"level = {level}\n".encode())
        jalv.stdin.flush()
        wait_for(lambda: state["recorded"] >= recording.size, "the recording", jalv)
        state["go"] = False

        rec = recording.astype(np.float64)
        # Where the plugin's output starts in the recording: lv2apply's first 100 ms exactly.
        head = RATE // 10
        offsets = [k for k in range(0, 8 * PERIOD)
                   if np.array_equal(rec[k:k + head], ref[:head])]
        self.assertEqual(len(offsets), 1, "lv2apply's start not found in jalv's recording")
        rec = rec[offsets[0]:offsets[0] + ref.size]

        # Bit for bit up to the change, which comes after half the input, at the start of a
        # period (the recording starts at one).
        differ = np.flatnonzero(rec != ref)
        self.assertGreater(differ.size, 0, "the level change is not heard")
        change = differ[0]
        self.assertGreater(change, x.size // 2)
        self.assertEqual((change + offsets[0]) % PERIOD, 0)

        # Then the glide down, and the new level: out = (chain * trim) * level exactly, so the
        # ratio to lv2apply's render is 10^(-12/20) to the rounding of the two level gains
        # (single-precision expf) and of the products: 2.0e-7 at most, measured.
        ratio_target = 10 ** (STEP_DB / 20)
        audible = np.abs(ref) > 1e-3
        after = np.zeros(ref.size, dtype=bool)
        after[change + RATE * 3 // 10:] = True
        ratio = rec[after & audible] / ref[after & audible]
        self.assertGreater(ratio.size, RATE // 4)
        np.testing.assert_allclose(ratio, ratio_target, rtol=4e-7)
        glide = np.zeros(ref.size, dtype=bool)
        glide[change:change + RATE * 3 // 10] = True
        ratio = rec[glide & audible] / ref[glide & audible]
        self.assertTrue(np.all((ratio <= 1 + 4e-7) & (ratio >= ratio_target * (1 - 4e-7))))
        self.assertTrue(np.all(np.diff(ratio) <= 4e-7), "the level glide is not monotonic")


if __name__ == "__main__":
    unittest.main()
