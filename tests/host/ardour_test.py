#!/usr/bin/python3
"""The plugin in Ardour 7, the DAW most Linux guitarists mix in, run headless: its Lua session
tool (ardour7-lua, driving ardour_session.lua) on the dummy audio backend, with no sound card and
no display, a private home folder and LV2_PATH pointing at the bundle under test.

One 48 kHz session with a mono track "amp" that plays the test input (a second of silence, then
two strums of a chord) into the plugin, inserted by its URI before the fader.
  - Ardour shows the ten control inputs with the names, ranges, defaults, units and knob laws
    of the bundle's Turtle, the six factory presets, and no latency.
  - A bounce of the track through the plugin (the plugin as the endpoint; fader and trim at
    unity, no region fades) equals lv2apply on the same input and values, sample for sample,
    for every factory preset and for one hand-set setting. Before each case the plugin is
    switched off and on, which resets it as lv2apply's fresh instance is; then the case is
    loaded and its controls glide to their values during the silence.
  - The saved session loads again with the values and the last preset, and bounces the same.
  - In real time (256-frame periods) the track's output is recorded on a second track: with
    the plugin bypassed the take is the input moved by Ardour's own offset between the tracks;
    with the plugin, a level automation step is heard from its very sample, a level set while
    the transport rolls from the start of a period, and each lands exactly on lv2apply's render
    at the new level (the level is the chain's last factor).

Each Ardour step is one ardour7-lua process of its own, ended by its process id (and its process
group) should it hang."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

from hostkit import ENV, RATE, URI, guitar, lv2apply, read_wav, write_wav

from grunhaldtools.bundle_info import LV2, RDF_TYPE, graph, presets

ARDOUR_LUA = "ardour7-lua"
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ardour_session.lua")
BUNDLE = os.environ["GRUNHALD_BUNDLE"]
UNITS = "http://lv2plug.in/ns/extensions/units#"
PPROP = "http://lv2plug.in/ns/ext/port-props#"
DOAP = "http://usefulinc.com/ns/doap#"
UNITS_VOCABULARY = "/usr/lib/lv2/units.lv2/units.ttl"

# Seconds an Ardour step may take on a busy machine; each takes 3 to 20 s here.
STEP_TIMEOUT = 300
# Seconds Ardour may take to exit once the session is closed.
EXIT_GRACE = 60
DONE = "\n@\tdone\n"
# Seconds any single wait inside Ardour may take (engine start, a locate, a take being written).
WAIT_DEADLINE = 120

LEAD = RATE  # a second of silence before the material: the controls glide to a new setting
PERIOD = 256
# A hand-set setting: compression (-40 dB, 8:1, fast attack) and high gain, every control
# away from its default.
HAND_SET = {"bass": 3.5, "mid": 6.5, "treble": 7.0, "gain": 9.0, "level": -14.0,
            "threshold": -40.0, "ratio": 8.0, "attack": 5.0, "release": 400.0, "makeup": 12.0}
# The level automation step, from HAND_SET's level down 12 dB, at a sample inside a period.
# Ardour keeps automation in musical time (1920 ticks a beat; at a new session's 120 bpm and
# 48 kHz a tick is 12.5 samples) and moves an event to the nearest tick: this sample is on one.
STEP_AT = LEAD + RATE // 2 + 100
STEP_TO = HAND_SET["level"] - 12.0
# The level set while rolling, once the transport has passed TURN_AT.
TURN_AT = LEAD + RATE * 3 // 10
TURN_TO = HAND_SET["level"] + 6.0
# The level's smoother lands exactly on a new value well within this (it glides for about
# 0.3 s after a 12 dB step).
LANDED = RATE // 2


def make_input():
    chord = guitar(1.5)
    return np.concatenate([np.zeros(LEAD, np.float32), chord, 0.8 * chord,
                           np.zeros(RATE // 4, np.float32)]).astype(np.float32)


def to_lua(value):
    """A Python value as a Lua literal: dicts with string or integer keys, lists, numbers,
    strings."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, dict):
        items = [(f"[{k}]" if isinstance(k, int) else k) + " = " + to_lua(v)
                 for k, v in value.items()]
        return "{" + ", ".join(items) + "}"
    return "{" + ", ".join(to_lua(v) for v in value) + "}"


def log(message):
    print(f"ardour_test: {message}", file=sys.stderr, flush=True)


def turtle_controls():
    """{port index: {symbol, name, minimum, maximum, default, unit format, properties}} of the
    control inputs, as the bundle's Turtle declares them."""
    g = graph(os.path.join(BUNDLE, "grunhald.ttl"))
    vocabulary = graph(UNITS_VOCABULARY)
    controls = {}
    for props in g.values():
        types = props.get(RDF_TYPE, [])
        if LV2 + "ControlPort" not in types or LV2 + "InputPort" not in types:
            continue
        render = None
        for unit in props.get(UNITS + "unit", []):
            # A unit of the LV2 vocabulary, or one the bundle defines itself.
            found = g.get(unit, {}).get(UNITS + "render") or \
                vocabulary.get(unit, {}).get(UNITS + "render")
            render = found[0] if found else None
        controls[int(props[LV2 + "index"][0])] = {
            "symbol": props[LV2 + "symbol"][0],
            "name": props[LV2 + "name"][0],
            "minimum": float(props[LV2 + "minimum"][0]),
            "maximum": float(props[LV2 + "maximum"][0]),
            "default": float(props[LV2 + "default"][0]),
            "render": render,
            "properties": set(props.get(LV2 + "portProperty", [])),
        }
    return controls


def unit_text(fmt):
    """What a printf format shows besides the number: '%.3f dB' -> ('', ' dB')."""
    if not fmt:
        return None
    parts = re.split(r"%[-+ #0]*\d*(?:\.\d+)?[diouxXeEfFgGaA]", fmt)
    return tuple(p.replace("%%", "%") for p in parts)


class ArdourTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which(ARDOUR_LUA) is None:
            raise RuntimeError(f"{ARDOUR_LUA} not found (Debian: scripts/deps.sh ardour)")
        cls.tmp = tempfile.TemporaryDirectory(prefix="grunhald-ardour-")
        cls.addClassCleanup(cls.tmp.cleanup)
        tmp = cls.tmp.name
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        # A private home and XDG folders: Ardour writes its configuration and plugin cache
        # there, never into the user's. No display variables: nothing may open a window.
        cls.env = {k: v for k, v in ENV.items()
                   if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        cls.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"),
                       XDG_RUNTIME_DIR=os.path.join(home, "run"))
        os.makedirs(cls.env["XDG_RUNTIME_DIR"], mode=0o700)
        cls.controls = turtle_controls()
        cls.port_of = {c["symbol"]: index for index, c in cls.controls.items()}
        cls.presets = presets(BUNDLE)
        cls.x = make_input()
        cls.src = os.path.join(tmp, "input.wav")
        write_wav(cls.src, cls.x, RATE)
        cls.job = {"dir": os.path.join(tmp, "session"), "name": "grunhald", "uri": URI,
                   "rate": RATE, "period": 1024, "driver": "Normal Speed",
                   "deadline": WAIT_DEADLINE, "frames": int(cls.x.size), "settle_cycles": 8}
        cls.timings = {}

        cls.created = cls.ardour("create")
        cls.load_input()
        # Every factory preset, then the hand-set setting, then one preset again, so that the
        # session is saved with a preset loaded last.
        cls.cases = [{"preset": p["uri"], "label": p["label"], "values": p["values"]}
                     for p in cls.presets]
        cls.cases.append({"label": "hand-set", "values": HAND_SET})
        cls.cases.append(dict(cls.cases[1]))
        cls.bounced = cls.ardour("bounce", cases=[
            {"preset": c["preset"]} if "preset" in c else
            {"values": {cls.port_of[s]: float(v) for s, v in c["values"].items()}}
            for c in cls.cases])
        cls.reloaded = cls.ardour("reload")
        cls.played = cls.ardour(
            "play", period=PERIOD,
            values={cls.port_of[s]: float(v) for s, v in HAND_SET.items()},
            level_port=cls.port_of["level"], step_at=STEP_AT, step_from=HAND_SET["level"],
            step_to=STEP_TO, turn_at=TURN_AT, turn_to=TURN_TO,
            roll_to=int(cls.x.size) + RATE // 4)
        log("Ardour steps took " + ", ".join(f"{k} {v:.1f} s" for k, v in cls.timings.items()))
        cls.report()

    @classmethod
    def report(cls):
        """What Ardour shows a user, for the record (ctest -V prints it)."""
        (name, maker, category, _), = cls.rows(cls.created, "plugin")
        log(f"plugin: {name!r} by {maker!r}, category {category!r}")
        for row in sorted(cls.rows(cls.created, "control"), key=lambda r: int(r[0])):
            log(f"port {row[0]}: {row[1]!r} {row[2]} to {row[3]}, default {row[4]}, "
                f"logarithmic {row[5]}, format {row[9]!r}")
        log("presets: " + ", ".join(r[0] for r in cls.rows(cls.created, "preset")))
        log("processors: " + ", ".join(r[1] for r in cls.rows(cls.created, "processor")))
        (lo, hi, avg, dev), = cls.rows(cls.played, "plugin_dsp_us")
        log(f"plugin DSP time per 256-frame cycle: min {lo} us, max {hi} us, mean {avg} us, "
            f"deviation {dev} us")
        (mean, peak), = cls.rows(cls.played, "engine_dsp_load")
        log(f"engine DSP load while playing: mean {mean} %, max {peak} %; "
            f"xruns {cls.rows(cls.played, 'xruns')[0][0]}")

    @classmethod
    def ardour(cls, command, **job):
        """Runs one command of ardour_session.lua; returns its result lines as lists of
        fields. A crash or hang after the session was closed ('@ done': the plugin is gone,
        every result printed) is Ardour's own teardown fault, which its exporter is known for:
        logged, and the results kept. Any other exit fails the test."""
        job_file = os.path.join(cls.tmp.name, f"{command}.lua")
        with open(job_file, "w", encoding="utf-8") as f:
            f.write("return " + to_lua({**cls.job, **job}) + "\n")
        log_file = os.path.join(cls.tmp.name, f"{command}.log")
        start = time.monotonic()
        with open(log_file, "w", encoding="utf-8") as log_out:
            proc = subprocess.Popen([ARDOUR_LUA, SCRIPT, command, job_file], env=cls.env,
                                    stdin=subprocess.DEVNULL, stdout=log_out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            hung, done_at = False, None
            while proc.poll() is None:
                now = time.monotonic()
                if done_at is None and DONE in cls.read(log_file):
                    done_at = now
                if now > start + STEP_TIMEOUT or (done_at and now > done_at + EXIT_GRACE):
                    hung = True
                    os.killpg(proc.pid, signal.SIGKILL)  # its own process group
                    proc.wait()
                    break
                time.sleep(0.1)
        cls.timings[command] = time.monotonic() - start
        out = cls.read(log_file)
        results = [line.split("\t")[1:] for line in out.splitlines() if line.startswith("@\t")]
        how = "hung" if hung else f"exited with {proc.returncode}"
        if DONE in out and (hung or proc.returncode != 0):
            log(f"{command}: Ardour {how} after closing the session; results kept")
        elif hung or proc.returncode != 0 or DONE not in out:
            raise AssertionError(f"ardour7-lua {command} {how}:\n"
                                 + "\n".join(out.splitlines()[-40:]))
        return results

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    @classmethod
    def load_input(cls):
        """Puts the test input into the placeholder region's file, and drops Ardour's peak
        files of it (drawn from the placeholder's silence)."""
        (position, length, scale, envelope, path), = [r[1:] for r in cls.created
                                                      if r[0] == "region"]
        assert (int(position), int(length)) == (0, cls.x.size), (position, length)
        assert (float(scale), envelope) == (1.0, "false"), (scale, envelope)
        placeholder, rate = read_wav(path)
        assert placeholder.shape == (cls.x.size, 1) and rate == RATE, placeholder.shape
        write_wav(path, cls.x, RATE)
        peaks = os.path.join(cls.job["dir"], "peaks")
        for name in os.listdir(peaks):
            os.remove(os.path.join(peaks, name))

    @staticmethod
    def rows(results, tag):
        return [r[1:] for r in results if r[0] == tag]

    def reference(self, values, name):
        return lv2apply(self.src, os.path.join(self.tmp.name, f"ref-{name}.wav"),
                        {s: repr(float(v)) for s, v in values.items()})

    # What Ardour shows.

    def test_ardour_finds_the_plugin_by_its_uri_under_its_name(self):
        (name, maker, category, uri), = self.rows(self.created, "plugin")
        described = graph(os.path.join(BUNDLE, "grunhald.ttl"))[URI]
        self.assertEqual(uri, URI)
        self.assertEqual(name, described[DOAP + "name"][0])

    def test_ardour_shows_the_controls_of_the_bundle(self):
        shown = {int(r[0]): r[1:] for r in self.rows(self.created, "control")}
        self.assertEqual(sorted(shown), sorted(self.controls))
        for port, c in self.controls.items():
            label, lower, upper, normal, log_law, toggled, integer, enum, fmt = shown[port]
            with self.subTest(control=c["symbol"]):
                self.assertEqual(label, c["name"])
                # Ardour holds them in single precision.
                self.assertEqual([np.float32(float(v)) for v in (lower, upper, normal)],
                                 [np.float32(c[k]) for k in ("minimum", "maximum", "default")])
                self.assertEqual(log_law == "true", PPROP + "logarithmic" in c["properties"])
                self.assertEqual(toggled == "true", LV2 + "toggled" in c["properties"])
                self.assertEqual(integer == "true", LV2 + "integer" in c["properties"])
                self.assertEqual(enum == "true", LV2 + "enumeration" in c["properties"])
                # The unit as Ardour prints a value: the bundle's rendering, with a precision
                # of Ardour's choosing.
                self.assertEqual(unit_text(fmt), unit_text(c["render"]), fmt)

    def test_ardour_lists_the_factory_presets(self):
        listed = self.rows(self.created, "preset")
        self.assertEqual(sorted((label, uri) for label, uri, _ in listed),
                         sorted((p["label"], p["uri"]) for p in self.presets))
        self.assertTrue(all(user == "false" for _, _, user in listed))

    def test_ardour_sees_no_latency_and_puts_the_plugin_before_a_unity_fader(self):
        (insert, route), = self.rows(self.created, "latency")
        self.assertEqual((int(insert), int(route)), (0, 0))
        (gain, trim), = self.rows(self.created, "unity")
        self.assertEqual((float(gain), float(trim)), (1.0, 1.0))
        order = [name for _, name in self.rows(self.created, "processor")]
        self.assertLess(order.index("Grunhald"), order.index("Fader"))

    # Bounces.

    def test_bounces_equal_lv2apply_for_every_preset_and_a_hand_set_setting(self):
        bounced = {int(i): path for i, path in self.rows(self.bounced, "bounce")}
        self.assertEqual(sorted(bounced), list(range(1, len(self.cases) + 1)))
        for i, case in enumerate(self.cases, start=1):
            with self.subTest(case=case["label"], n=i):
                # Ardour holds the case's values, all ten (preset values in single precision).
                held = {int(p): np.float32(v) for p, v in self.rows(self.bounced, f"value {i}")}
                self.assertEqual(held, {self.port_of[s]: np.float32(v)
                                        for s, v in case["values"].items()})
                ref = self.reference(case["values"], f"case{i}")
                got = read_wav(bounced[i])[0][:, 0]
                self.assertEqual(got.size, ref.size)
                self.assertGreater(np.max(np.abs(ref)), 0.05)
                np.testing.assert_array_equal(got, ref)

    def test_saved_session_brings_back_the_values_and_the_last_preset(self):
        last = self.cases[-1]
        (label, uri, valid), = self.rows(self.bounced, "last_preset")
        self.assertEqual((label, uri, valid), (last["label"], last["preset"], "true"))
        self.assertEqual(self.rows(self.reloaded, "last_preset"), [[label, uri, valid]])
        held = {int(p): np.float32(v) for p, v in self.rows(self.reloaded, "value")}
        self.assertEqual(held, {self.port_of[s]: np.float32(v) for s, v in last["values"].items()})
        (_, again), = self.rows(self.reloaded, "bounce")
        (_, first), = [r for r in self.rows(self.bounced, "bounce")
                       if int(r[0]) == len(self.cases)]
        np.testing.assert_array_equal(read_wav(again)[0], read_wav(first)[0])

    # Real-time playback.

    def takes(self):
        takes = {}
        for name, position, length, path in self.rows(self.played, "take"):
            takes[name] = (int(position), read_wav(path)[0][:, 0])
            self.assertEqual(takes[name][1].size, int(length))
        return takes

    def aligned(self):
        """Each take, cut to the timeline of the amp track: sample i of the result was recorded
        from sample i of the input's playback. Also Ardour's own offset between the tracks."""
        takes = self.takes()
        position, through = takes["through"]
        # Where the input's first sound is in the bypassed take, exactly.
        first = int(np.flatnonzero(self.x)[0])
        head = self.x[first:first + RATE // 10]
        found = [k for k in range(through.size - head.size)
                 if through[k] == head[0] and np.array_equal(through[k:k + head.size], head)]
        self.assertEqual(len(found), 1, "the input is not in the bypassed take")
        offset = position + found[0] - first  # timeline of rec minus timeline of amp
        out = {}
        for name, (pos, take) in takes.items():
            start = offset - pos
            self.assertGreaterEqual(start, 0)
            self.assertGreaterEqual(take.size - start, self.x.size, name)
            out[name] = take[start:start + self.x.size]
        return offset, out

    def test_bypassed_plugin_passes_the_input_with_ardour_s_own_offset(self):
        offset, takes = self.aligned()
        log(f"Ardour's offset between the two tracks: {offset} samples")
        np.testing.assert_array_equal(takes["through"], self.x)

    def test_level_automation_step_is_heard_at_its_sample_and_lands_on_lv2apply(self):
        _, takes = self.aligned()
        got = takes["automation"]
        before = self.reference(HAND_SET, "rt-before")
        after = self.reference({**HAND_SET, "level": STEP_TO}, "rt-step")
        events = [(int(t), np.float32(v)) for t, v in self.rows(self.played, "event")]
        self.assertEqual(events, [(0, np.float32(HAND_SET["level"])),
                                  (STEP_AT, np.float32(STEP_TO))])
        self.assert_change(got, before, after, STEP_AT)

    def test_level_set_while_rolling_is_heard_from_a_period_and_lands_on_lv2apply(self):
        _, takes = self.aligned()
        got = takes["knob"]
        before = self.reference(HAND_SET, "rt-before")
        after = self.reference({**HAND_SET, "level": TURN_TO}, "rt-turn")
        (asked_at, asked_until), = [tuple(map(int, r)) for r in self.rows(self.played, "turned")]
        differ = np.flatnonzero(got != before)
        self.assertGreater(differ.size, 0, "the level set while rolling is not heard")
        change = int(differ[0])
        log(f"level set at transport sample {asked_at} to {asked_until}, heard from {change}")
        # Applied from the start of a period, the first to begin after the value was written
        # (Ardour reports the transport position at the start of a period).
        self.assertEqual((change - asked_at) % PERIOD, 0, (change, asked_at))
        self.assertGreaterEqual(change, asked_at)
        self.assertLessEqual(change, asked_until + 2 * PERIOD)
        self.assert_change(got, before, after, change)

    def assert_change(self, got, before, after, at):
        """got is before's samples up to 'at', differs from 'at' on, glides between the two
        levels, and is after's samples exactly once the glide has landed, with sound left."""
        np.testing.assert_array_equal(got[:at], before[:at])
        self.assertNotEqual(got[at], before[at])
        # The output is (chain x trim) x level: rounding a product is monotonic in the level,
        # so while the level glides each sample lies between the two renders.
        glide = slice(at, at + LANDED)
        low = np.minimum(np.abs(before[glide]), np.abs(after[glide]))
        high = np.maximum(np.abs(before[glide]), np.abs(after[glide]))
        self.assertTrue(np.all((low <= np.abs(got[glide])) & (np.abs(got[glide]) <= high)))
        np.testing.assert_array_equal(got[at + LANDED:], after[at + LANDED:])
        self.assertGreater(np.max(np.abs(after[at + LANDED:])), 0.05)
        log(f"level changed at sample {at}, exactly lv2apply's output at the new level from "
            f"{np.flatnonzero(got != after)[-1] + 1 - at} samples later")


if __name__ == "__main__":
    unittest.main()
