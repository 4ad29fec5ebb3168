#!/usr/bin/python3
"""The shipped live amp (live/): the amp as a process of its own, started as its user unit
starts it, in a private desktop-like PipeWire with WirePlumber (see pwsession.py).

What a player must be able to count on, each scenario in a fresh session:
- the chosen device present, beside a laptop-like microphone that is the default input: the
  amp's input is linked to the chosen channel of that device alone, and the amp's output is
  lv2apply's render of the guitar, sample for sample (a stereo, a mono and a Pro Audio
  stand-in; every other channel carries a signal of its own, so a wrong channel shows);
- the chosen device absent at start, unplugged and plugged back: no link into the amp while it
  is missing (not to the microphone, not to a monitor), linked again by itself when it comes;
- no input device at all, the amp and the record amp running: nothing links into either, and
  a burst played to the speakers dies away (no howl);
- the plugin missing: the amp exits, the user's daemon runs on, and another stream plays.

On WirePlumber 0.5 the amp's own stream properties (target.object, node.dont-fallback,
node.linger) keep it to its device; on 0.4, which ignores them, the unit leaves the amp's
input to the shipped rule (live/wireplumber/). The links each scenario expects are the same on
both."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

from grunhaldtools.bundle_info import presets as bundle_presets
from hostkit import BUNDLE, PLAYED, RATE, guitar, lv2apply, write_wav
from pwsession import (COMMAND, PLAYER, SETTLE, SPEAKERS, TAP, Session, microphone,
                       unit_command)

AMP_IN, AMP_OUT = "grunhald-amp.input", "grunhald-amp"
RECORD_IN = "grunhald-amp-source.input"
INTERFACE = "test-interface"
LEAD_IN = RATE // 4  # silence before the guitar
STEP_DB = -12.0
# A laptop's built-in microphone, in front of the speakers: the default input, ranked above
# the interface.
MICROPHONE = microphone("test-mic", priority=3000)


class Interrupted(Exception):
    pass


def _interrupt(signum, frame):
    raise Interrupted(f"signal {signum}")


class LiveTest(unittest.TestCase):
    @staticmethod
    def take(seconds):
        """The guitar after a short silence; no exact zero in it, so that where it starts in a
        recording is plain."""
        played = np.concatenate([np.zeros(LEAD_IN, np.float32), guitar(seconds)])
        assert np.all(played[LEAD_IN:] != 0)
        return played

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="grunhald-live-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def session(self, objects=(), bundle=BUNDLE, inputs=(), quantum=1024):
        s = Session(tempfile.mkdtemp(dir=self.tmp), bundle, objects, inputs, quantum)
        self.addCleanup(s.close)
        return s

    def render(self, samples, controls):
        src = os.path.join(self.tmp, "what-went-in.wav")
        write_wav(src, samples, RATE)
        return lv2apply(src, os.path.join(self.tmp, "lv2apply.wav"), controls)

    def settle(self, s, output=AMP_OUT):
        """Wait until WirePlumber has linked the amp's output (so it has handled the amp),
        then long enough for a link it should not make."""
        s.wait_for(lambda: any(p.startswith(output + ":") for p, _ in s.links()),
                   "WirePlumber to link the amp's output")
        time.sleep(SETTLE)

    def assert_linked_to(self, s, amp_in, links):
        self.assertEqual(s.links_into(amp_in), links)

    def wait_linked_to(self, s, amp_in, links):
        s.wait_for(lambda: links <= s.links_into(amp_in), f"{amp_in} to be linked")
        time.sleep(SETTLE)
        self.assert_linked_to(s, amp_in, links)

    # --- the chosen device present --------------------------------------------------------

    def play_through(self, s, played, channels, chosen, on_guitar=None):
        """Plays into the interface, every channel a signal of its own and the guitar on
        `chosen`; the tap records that channel, which the amp reads. Checks that what reached
        the amp is the guitar and that the amp plays the same on both speakers. Returns what
        reached the amp and the amp's output (the left side), both from the guitar's first
        sample on, and where that is in the speakers' recording. With `on_guitar`, the guitar
        is played in two halves, and on_guitar() runs between them and returns what to
        keep."""
        rng = np.random.default_rng(24)
        feeds = np.zeros((played.size, len(channels)), np.float32)
        for i, ch in enumerate(channels):
            if ch == chosen:
                feeds[:, i] = played
            else:
                feeds[LEAD_IN:, i] = (0.2 + 0.1 * i) * rng.standard_normal(
                    played.size - LEAD_IN)
        s.link(f"{INTERFACE}:capture_{chosen}", f"{TAP}:playback_MONO")
        tap_mark, out_mark = s.tap.mark(), s.speakers.mark()
        kept = None
        if on_guitar is None:
            s.play(INTERFACE, feeds).join()
        else:
            half = LEAD_IN + (played.size - LEAD_IN) // 2
            s.play(INTERFACE, feeds[:half]).join()
            s.wait_for(lambda: np.count_nonzero(s.tap.since(tap_mark)), "the guitar")
            kept = on_guitar()
            s.play(INTERFACE, feeds[half:]).join()
        # The sources have played it all once the tap has recorded a while past its end.
        s.wait_for(lambda: s.tap.since(tap_mark).shape[0] > (np.flatnonzero(
            s.tap.since(tap_mark))[-1:] + RATE // 5).sum(), "the tap")
        tapped = s.tap.since(tap_mark)[:, 0]
        sounding = np.flatnonzero(tapped)
        self.assertGreater(sounding.size, RATE // 4, "the guitar did not reach the amp")
        heard = tapped[sounding[0]:sounding[-1] + 1]
        # It is the guitar, not another channel: its first cycle is in the guitar, sample for
        # sample (the guitar has no exact zero, and a source may skip or pause, not change).
        guitar = played[LEAD_IN:]
        first = heard[:s.quantum // 4]
        at = np.flatnonzero(guitar == first[0])
        self.assertTrue(any(np.array_equal(guitar[i:i + first.size], first) for i in at),
                        "what reached the amp is not the chosen channel's guitar")
        rec = s.record(heard.size, out_mark)
        np.testing.assert_array_equal(rec[:, 0], rec[:, 1], "not the same on both speakers")
        begins = np.flatnonzero(rec[:, 0])
        self.assertGreater(begins.size, 0, "nothing came out of the amp")
        # The amp at rest gives silence for silence: its output from its first sound on is
        # lv2apply's render of its input from the guitar's first sample on.
        return heard, rec[begins[0]:begins[0] + heard.size, 0], out_mark + begins[0], kept

    def check_render(self, heard, out, controls):
        ref = self.render(heard, controls)
        differ = np.flatnonzero(out != ref)
        if differ.size:
            i = differ[0]
            slips = [k for k in range(-4, 5) if k and i + k * 256 >= 0 and np.array_equal(
                out[i + k * 256:i + k * 256 + 64], ref[i:i + 64])]
            self.fail(f"the amp's output is not lv2apply's render of its input from sample {i} "
                      f"of {out.size} ({differ.size} differ; output {out[i]!r}, render "
                      f"{ref[i]!r}; the render turns up again {slips} cycles later)")

    def test_chosen_channel_of_chosen_device_alone(self):
        # (device channels, the channel the guitar is in)
        for channels, chosen in ((["FL", "FR"], "FR"), (["MONO"], "MONO"),
                                 (["AUX0", "AUX1", "AUX2", "AUX3"], "AUX2")):
            with self.subTest(channels=channels, chosen=chosen):
                s = self.session([MICROPHONE], inputs=[(INTERFACE, channels, "Audio/Source",
                                                        1000)])
                s.start_amp(target=INTERFACE, channel=chosen)
                self.wait_linked_to(s, AMP_IN, {(f"{INTERFACE}:capture_{chosen}",
                                                 f"{AMP_IN}:input_{chosen}")})
                self.assertEqual(s.default_source(), "test-mic")
                self.assertTrue({(f"{AMP_OUT}:output_FL", f"{SPEAKERS}:playback_FL"),
                                 (f"{AMP_OUT}:output_FR", f"{SPEAKERS}:playback_FR")}
                                <= s.links(), "the amp does not play to both speakers")
                s.set_param(AMP_IN, PLAYED)
                heard, out, _, _ = self.play_through(s, self.take(1.0), channels, chosen)
                self.check_render(heard, out, PLAYED)
                s.close()
        print(f"WirePlumber {s.version}: the chosen channel alone, lv2apply's render sample "
              "for sample", file=sys.stderr)

    def test_on_presets_and_a_knob_while_it_plays(self):
        """grunhald-live on takes the device and channel asked for; its presets and settings
        reach the running amp (one out of range, clamped); a knob turned mid-stream lands on a
        cycle edge and the output glides to it."""
        s = self.session([MICROPHONE], inputs=[(INTERFACE, ["FL", "FR"], "Audio/Source", 1000)])
        r = s.live("on", "--input", INTERFACE, "--channel", "2")
        self.assertIn(f"{AMP_IN} <- {INTERFACE}:capture_FR", r.stdout)
        self.wait_linked_to(s, AMP_IN, {(f"{INTERFACE}:capture_FR", f"{AMP_IN}:input_FR")})
        lead = {p["slug"]: p["values"] for p in bundle_presets(BUNDLE)}["lead"]
        chosen = dict(lead, bass=2.0, treble=7.0, attack=10.0, level=99.0)
        expected = dict(chosen, level=12.0)
        r = s.live("preset", "lead", *[f"{k}={v:g}" for k, v in chosen.items()
                                       if lead.get(k) != v])
        self.assertIn("level=99 is outside -30 to 12: set to 12", r.stdout)
        got = s.controls(AMP_IN)
        for k, v in expected.items():
            self.assertEqual(np.float32(got[k]), np.float32(v), k)

        def turn():
            earliest = s.speakers.mark()
            s.live("set", f"level={expected['level'] + STEP_DB:g}")
            return earliest
        heard, out, shift, earliest = self.play_through(s, self.take(2.0), ["FL", "FR"], "FR",
                                                        turn)
        self.assertEqual(s.controls(AMP_IN)["level"], expected["level"] + STEP_DB)
        self.check_level_change(heard, out, expected, s.quantum, shift, earliest)

    def test_settings_stay_through_off_on_and_a_power_cycle(self):
        s = self.session()
        s.plug(INTERFACE, ["MONO"])
        s.live("on", "--input", INTERFACE)
        s.live("preset", "crunch", "gain=7.5")
        crunch = {p["slug"]: p["values"] for p in bundle_presets(BUNDLE)}["crunch"]
        kept = dict(crunch, gain=7.5)
        self.assertEqual(s.controls(AMP_IN), kept)
        s.live("off")
        s.wait_for(lambda: s.node(AMP_IN) is None, "the amp to go")
        s.live("set", "bass=1")  # while it is off
        kept["bass"] = 1.0
        s.live("on", "--input", INTERFACE)
        self.assertEqual(s.controls(AMP_IN), kept)
        s.power_cycle()
        s.plug(INTERFACE, ["MONO"])
        s.start(unit_command("amp"), "amp-after-power-cycle")  # as the enabled unit does
        s.wait_for(lambda: s.node(AMP_IN) is not None, "the amp")
        self.assertEqual(s.controls(AMP_IN), kept)
        self.wait_linked_to(s, AMP_IN, {(f"{INTERFACE}:capture_MONO",
                                         f"{AMP_IN}:input_MONO")})

    def test_inputs_and_status(self):
        """inputs lists the capture devices with their channels, not the speakers' monitor
        and not the amps; status names each problem of a broken set-up."""
        s = self.session([MICROPHONE], quantum=256)
        s.plug(INTERFACE, ["AUX0", "AUX1", "AUX2", "AUX3"])
        r = s.live("status", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("problem: the amp is off", r.stdout)
        s.live("on", "--input", "test-mic", "--record")
        r = s.live("inputs")
        self.assertIn(f"name:     {INTERFACE}\n   channels: 1 AUX0, 2 AUX1, 3 AUX2, 4 AUX3",
                      r.stdout)
        self.assertIn("name:     test-mic\n   channels: 1 MONO", r.stdout)
        self.assertNotIn(SPEAKERS, r.stdout)
        self.assertNotIn("grunhald", r.stdout)
        s.live("on", "--input", INTERFACE, "--channel", "AUX3")
        r = s.live("status")  # nothing wrong: exit status 0
        self.assertIn(f"grunhald@amp: on, fed by {INTERFACE}:capture_AUX3", r.stdout)
        self.assertIn(f"plays to {SPEAKERS}", r.stdout)
        self.assertIn("quantum: 256 frames at 48000 Hz, about 10.7 ms round trip", r.stdout)
        s.unplug(INTERFACE)
        r = s.live("status", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"problem: its input {INTERFACE} is not there", r.stdout)
        if s.version < (0, 5):
            # The rule installed after WirePlumber started: it is not loaded yet.
            os.utime(os.path.join(s.dirs["config"], "wireplumber", "policy.lua.d",
                                  "90-grunhald-amp.lua"))
            r = s.live("status", check=False)
            self.assertIn("problem: WirePlumber started before the amp's link rule was "
                          "installed", r.stdout)
        missing = self.session(bundle=None)
        r = missing.live("status", check=False)
        self.assertIn("problem: the plugin is not installed", r.stdout)
        r = missing.live("on", "--input", "1", check=False)
        self.assertNotEqual(r.returncode, 0)

    def test_bad_input_changes_nothing(self):
        s = self.session([MICROPHONE])
        s.plug(INTERFACE, ["FL", "FR"])
        s.live("on", "--input", INTERFACE, "--channel", "2")
        s.live("on", "--input", "test-mic", "--record")
        def config(name):
            with open(os.path.join(s.dirs["config"], "pipewire", name), "rb") as f:
                return f.read()
        configs = {n: config(n) for n in ("grunhald-amp.conf", "grunhald-amp-source.conf")}
        controls = s.controls(AMP_IN)
        links = s.links()
        for args, message in (
                (["on", "--input", "no-such-device"], "no input device 'no-such-device'"),
                (["on", "--input", SPEAKERS], f"'{SPEAKERS}' is not an input device"),
                (["on", "--input", "grunhald-amp-source"], "is the amp itself"),
                (["on", "--input", INTERFACE, "--channel", "3"], "no channel 3 on that device"),
                (["on", "--input", INTERFACE, "--quantum", "100"], "invalid choice"),
                (["preset", "no-such-preset"], "no preset 'no-such-preset'"),
                (["set", "gian=6"], "no control gian"),
                (["set", "gain=loud"], "the value is not a number"),
                (["set", "gain=nan"], "the value is not a number"),
                (["preset", "lead", "gain"], "give SYMBOL=VALUE")):
            with self.subTest(args=args):
                r = s.live(*args, check=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
        for name, data in configs.items():
            self.assertEqual(config(name), data, name)
        self.assertEqual(s.controls(AMP_IN), controls)
        self.assertEqual(s.links(), links)
        # Root with no PipeWire of its own (a user's PipeWire runs elsewhere).
        env = dict(s.env, XDG_RUNTIME_DIR=os.path.join(self.tmp, "nothing"),
                   PIPEWIRE_RUNTIME_DIR=os.path.join(self.tmp, "nothing"))
        r = subprocess.run([COMMAND, "status"], env=env, capture_output=True, text=True,
                           timeout=30, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no PipeWire runs for root: run grunhald-live as the user whose "
                      "PipeWire plays" if os.geteuid() == 0 else "PipeWire is not running",
                      r.stderr)

    def check_level_change(self, heard, out, controls, quantum, shift, earliest):
        """The output is lv2apply's render, sample for sample, up to a cycle edge not before
        the knob was turned (`earliest`, as `shift`, in the speakers' recording); from there
        it glides down by STEP_DB and then stays exactly that far below."""
        ref = self.render(heard, controls)
        differ = np.flatnonzero(out != ref)
        self.assertGreater(differ.size, 0, "the level change is not heard")
        change = differ[0]
        self.assertGreaterEqual(shift + change, earliest - earliest % quantum,
                                "the output is not lv2apply's render of the input")
        self.assertEqual((shift + change) % quantum, 0, "the change is not at a cycle edge")
        # The level is the last factor of the chain, so the ratio to lv2apply's render is the
        # step to the rounding of the two gains (see jalv_test.py for the bound).
        target = 10 ** (STEP_DB / 20)
        audible = np.abs(ref) > 1e-3
        after = np.zeros(ref.size, bool)
        after[change + RATE * 3 // 10:] = True
        ratio = out[after & audible].astype(np.float64) / ref[after & audible]
        self.assertGreater(ratio.size, RATE // 4)
        np.testing.assert_allclose(ratio, target, rtol=4e-7)
        glide = np.zeros(ref.size, bool)
        glide[change:change + RATE * 3 // 10] = True
        ratio = out[glide & audible].astype(np.float64) / ref[glide & audible]
        self.assertTrue(np.all((ratio <= 1 + 4e-7) & (ratio >= target * (1 - 4e-7))),
                        "the glide overshoots")
        self.assertTrue(np.all(np.diff(ratio) <= 4e-7), "the glide is not monotonic")

    # --- the chosen device missing --------------------------------------------------------

    def test_waits_for_the_device_and_takes_it_back(self):
        s = self.session([MICROPHONE])
        s.start_amp(target=INTERFACE, channel="FR")
        wanted = {(f"{INTERFACE}:capture_FR", f"{AMP_IN}:input_FR")}
        self.settle(s)
        self.assertEqual(s.default_source(), "test-mic")
        self.assert_linked_to(s, AMP_IN, set())  # absent at start: waits, not the microphone
        s.plug(INTERFACE, ["FL", "FR"])
        self.wait_linked_to(s, AMP_IN, wanted)
        s.unplug(INTERFACE)
        time.sleep(SETTLE)
        self.assert_linked_to(s, AMP_IN, set())  # unplugged: nothing else instead
        s.plug(INTERFACE, ["FL", "FR"])
        self.wait_linked_to(s, AMP_IN, wanted)  # plugged back: taken again by itself

    def play_stream(self, s, samples):
        """Another application's stream, which WirePlumber links to the speakers, plays
        `samples`; returns the speakers' recording from just before."""
        s.wait_for(lambda: (f"{PLAYER}:output_FL", f"{SPEAKERS}:playback_FL") in s.links(),
                   "the stream to play to the speakers")
        mark = s.speakers.mark()
        s.play(PLAYER, np.stack([samples, samples], axis=1)).join()
        return s.record(samples.size, mark)

    def test_no_input_device_no_howl(self):
        """Speakers alone: the amp's input names an interface that is not there, the record
        amp's names none (its config as shipped). Neither is linked to anything, not to the
        speakers' monitor and not to each other; a burst played to the speakers dies away."""
        s = self.session()
        s.start_amp(target=INTERFACE, channel="FL")
        s.start_amp("amp-source")
        self.settle(s)
        s.wait_for(lambda: s.node(RECORD_IN) is not None, "the record amp")
        time.sleep(SETTLE)
        self.assert_linked_to(s, AMP_IN, set())
        self.assert_linked_to(s, RECORD_IN, set())
        burst = np.zeros(RATE, np.float32)
        burst[:RATE // 10] = 0.5
        rec = self.play_stream(s, burst)
        heard = np.flatnonzero(np.any(rec != 0, axis=1))
        self.assertGreater(np.max(np.abs(rec)), 0.4, "the burst was not played")
        self.assertLessEqual(heard[-1] - heard[0], RATE // 10, "the speakers ring on")
        self.assert_linked_to(s, AMP_IN, set())
        self.assert_linked_to(s, RECORD_IN, set())

    # --- the plugin missing ---------------------------------------------------------------

    def test_plugin_missing_leaves_the_desktop_playing(self):
        s = self.session(bundle=None)
        amp = s.start_amp(target=INTERFACE, channel="FL")
        amp.wait(timeout=20)
        self.assertNotEqual(amp.returncode, 0, "the amp ran without its plugin")
        self.assertIsNone(s.daemon.poll(), "PipeWire stopped")
        self.assertIsNone(s.node(AMP_IN))
        tone = (0.25 * np.sin(np.arange(RATE // 2) * 2 * np.pi * 440 / RATE + 0.5)).astype(
            np.float32)
        rec = self.play_stream(s, tone)
        start = np.flatnonzero(rec[:, 0])[0]
        np.testing.assert_array_equal(rec[start:start + 256, 0], rec[start:start + 256, 1])
        at = np.flatnonzero(tone == rec[start, 0])
        self.assertTrue(any(np.array_equal(tone[i:i + 256], rec[start:start + 256, 0])
                            for i in at), "another stream does not play")

if __name__ == "__main__":
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    unittest.main()
