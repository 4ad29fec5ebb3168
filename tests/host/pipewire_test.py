#!/usr/bin/python3
"""The shipped PipeWire amp node (live/grunhald-amp.conf) in a private PipeWire daemon.

The daemon is the stock `pipewire` with the config loaded as a user's drop-in, in folders of
this test (runtime, config, state, home): its socket, and WirePlumber's state, live there, so
a PipeWire that a user of the machine runs is neither met nor touched. LV2_PATH holds the
bundle under test and the LV2 vocabularies, nothing else that announces the plugin. The only
change to the shipped config is its two commented device targets, replaced by what the test
needs. Stand-in sound cards (null sinks) take the place of an interface and speakers.

Two runs:
- no session manager, quantum 128: nobody configures stream ports there, so the targets
  become the port set-up (a fixed rate, DSP ports) and the test links by hand. Before playing,
  the preset script loads a preset with settings of its own (one out of range, clamped) into
  the running node; its bad calls before changed nothing. While it plays, pw-cli turns the
  level down: the change lands on a cycle edge, then the output glides to the new level and
  stays exactly there.
- WirePlumber (its own D-Bus session bus, device monitors off), quantum 256: the targets name
  a two-channel stand-in interface and stand-in speakers; WirePlumber links the amp, which
  must take the first channel alone (the second carries a loud other signal).

A JACK client of the test (pw_take.py, through pipewire-jack) plays the guitar into the
stand-in interface and records the interface's output (the amp's input) and the amp's output
in the same cycles: the output must be lv2apply's render of that input bit for bit, from the
same sample, so the amp adds no latency. A hiccup of that client on a busy machine (a cycle
it missed, a recorded input that is not the guitar) is told apart from a wrong output and
retried once.

Every process runs in a process group of its own with a parent-death signal and is ended by
its id; the folders are removed, also on failure, SIGINT, SIGTERM or SIGHUP."""

import json
import select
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

from hostkit import BUNDLE, DEFAULTS, PLAYED, SYMBOLS, RATE, URI, guitar, lv2apply, write_wav
from bundle_info import presets as bundle_presets

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG = os.path.join(SOURCE, "live", "grunhald-amp.conf")
SOURCE_CONFIG = os.path.join(SOURCE, "live", "grunhald-amp-source.conf")
PRESET_SCRIPT = os.path.join(SOURCE, "live", "grunhald-preset")
TAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pw_take.py")
CONTROL_NODE = "grunhald-amp.input"
OUTPUT_NODE = "grunhald-amp"
LEAD_IN = RATE // 4  # silence before the guitar

DEADLINE = 20.0
STEP_DB = -12.0
# Stream ports as a session manager would set them up.
PORTS = ("adapter.auto-port-config = "
         "{ mode = dsp monitor = false control = false position = preserve }")
# A stand-in capture device's outputs are the monitor of what it is fed.
MONITORED_PORTS = PORTS.replace("monitor = false", "monitor = true")


# WirePlumber 0.5's device monitors, by their feature names.
WIREPLUMBER_05_MONITORS = ("alsa", "alsa-midi", "bluez", "bluez-midi", "v4l2", "libcamera")


def wireplumber_version():
    """(major, minor) of the installed WirePlumber."""
    out = subprocess.run(["wireplumber", "--version"], capture_output=True, text=True,
                         timeout=DEADLINE, check=True, env={"PATH": "/usr/bin:/bin"}).stdout
    return tuple(int(n) for n in re.search(r"libwireplumber (\d+)\.(\d+)", out).groups())


class Interrupted(Exception):
    pass


class TransportHiccup(Exception):
    """The test's own player or recorder lost samples: not the plugin's fault."""


def _interrupt(signum, frame):
    raise Interrupted(f"signal {signum}")


def shipped_config(targets, path=CONFIG):
    """A shipped config with its commented device targets (capture first) replaced."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    at = [i for i, line in enumerate(lines) if line.strip().startswith("#target.object")]
    assert len(at) == len(targets), f"{path}: {len(at)} commented device targets"
    for i, replacement in zip(at, targets):
        indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
        lines[i] = "\n".join(indent + r for r in replacement)
    return "\n".join(lines)


def stand_ins(*devices, ports=""):
    """A drop-in with stand-ins for sound cards: (node name, media class, channels)."""
    return "context.objects = [\n" + "".join(
        f"    {{ factory = adapter args = {{ factory.name = support.null-audio-sink "
        f"node.name = {name} node.description = {name} media.class = {cls} "
        f"audio.position = [ {channels} ] {ports} }} }}\n"
        for name, cls, channels in devices) + "]\n"


class Session:
    """A private PipeWire daemon, optionally with its own D-Bus and WirePlumber."""

    def __init__(self, tmp, quantum, config, extra_config="", wireplumber=False):
        self.tmp, self.quantum, self.procs = tmp, quantum, []
        d = {k: os.path.join(tmp, k) for k in ("run", "config", "state", "home", "lv2", "logs")}
        for path in d.values():
            os.makedirs(path, mode=0o700)
        dropins = os.path.join(d["config"], "pipewire", "pipewire.conf.d")
        os.makedirs(dropins)
        for name, text in config.items():
            with open(os.path.join(dropins, name), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(dropins, "test.conf"), "w", encoding="utf-8") as f:
            f.write("context.properties = {\n"
                    f"    default.clock.rate = {RATE}\n"
                    f"    default.clock.quantum = {quantum}\n"
                    f"    default.clock.min-quantum = {quantum}\n"
                    f"    default.clock.max-quantum = {quantum}\n"
                    "}\n" + extra_config)
        # The bundle under test, and beside it only the bundles of /usr/lib/lv2 that do not
        # announce the plugin (an installed package's copy would be a second one).
        os.symlink(os.path.abspath(BUNDLE), os.path.join(d["lv2"], os.path.basename(BUNDLE)))
        for name in sorted(os.listdir("/usr/lib/lv2")):
            manifest = os.path.join("/usr/lib/lv2", name, "manifest.ttl")
            try:
                with open(manifest, encoding="utf-8", errors="replace") as f:
                    if URI in f.read():
                        continue
            except OSError:
                continue
            os.symlink(os.path.join("/usr/lib/lv2", name), os.path.join(d["lv2"], name))
        own = ("PIPEWIRE_", "DBUS_", "XDG_", "JACK_", "PULSE_", "WIREPLUMBER_")
        env = {k: v for k, v in os.environ.items() if not k.startswith(own)}
        env.update(XDG_RUNTIME_DIR=d["run"], PIPEWIRE_RUNTIME_DIR=d["run"],
                   XDG_CONFIG_HOME=d["config"], XDG_STATE_HOME=d["state"],
                   XDG_DATA_HOME=os.path.join(d["home"], "share"), HOME=d["home"],
                   LV2_PATH=d["lv2"], PATH="/usr/bin:/bin")
        self.logs = d["logs"]
        if wireplumber:
            # Its device monitors off, so that the stand-ins are the only devices. Its state
            # goes to the private XDG_STATE_HOME on both versions.
            wp = os.path.join(d["config"], "wireplumber")
            if wireplumber_version() < (0, 5):
                for part, monitors in (("main", ("alsa", "v4l2", "libcamera")),
                                       ("bluetooth", ("bluez",))):
                    os.makedirs(os.path.join(wp, part + ".lua.d"))
                    with open(os.path.join(wp, part + ".lua.d", "90-test-no-devices.lua"), "w",
                              encoding="utf-8") as f:
                        f.write("".join(f"{m}_monitor.enabled = false\n" for m in monitors))
            else:
                # 0.5 reads no Lua config (it warns and starts every monitor): its monitors
                # are features of the default profile, switched off in a SPA-JSON drop-in.
                os.makedirs(os.path.join(wp, "wireplumber.conf.d"))
                with open(os.path.join(wp, "wireplumber.conf.d", "90-test-no-devices.conf"), "w",
                          encoding="utf-8") as f:
                    f.write("wireplumber.profiles = {\n    main = {\n" + "".join(
                        f"        monitor.{m} = disabled\n" for m in WIREPLUMBER_05_MONITORS)
                            + "    }\n}\n")
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(d["run"], "bus")
            self.start(["dbus-daemon", "--session", "--nofork",
                        "--address=" + env["DBUS_SESSION_BUS_ADDRESS"]], "dbus", env)
            self.wait_for(lambda: os.path.exists(os.path.join(d["run"], "bus")), "D-Bus")
        self.env = env
        self.daemon = self.start(["pipewire"], "pipewire")
        if wireplumber:
            self.start(["wireplumber"], "wireplumber")
        # The session manager, or the config's port set-up without one, makes the ports.
        self.wait_for(lambda: self.ports("-i").count(CONTROL_NODE + ":") > 0
                      and self.ports("-o").count(OUTPUT_NODE + ":") > 0,
                      "the amp node's ports", self.daemon)

    def start(self, cmd, log, env=None, **kw):
        out = open(os.path.join(self.logs, log + ".log"), "ab")
        try:
            # A process group of its own (ended as one), and killed should the test die.
            kw = dict(dict(stdin=subprocess.DEVNULL, stdout=out), **kw)
            proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + cmd,
                                    env=env or self.env, stderr=out, start_new_session=True,
                                    **kw)
        finally:
            out.close()
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=5)
                except ProcessLookupError:
                    pass
            for pipe in (proc.stdin, proc.stdout):
                if pipe is not None:
                    pipe.close()
        self.procs = []

    def log(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def run(self, cmd, check=True):
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=DEADLINE,
                           check=False)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}: {r.stderr}{r.stdout}")
        return r

    def wait_for(self, condition, what, proc=None):
        end = time.monotonic() + DEADLINE
        while not condition():
            if proc is not None and proc.poll() is not None:
                raise AssertionError(f"{what}: {proc.args[3]} exited with {proc.returncode}: "
                                     + self.log(proc.args[3]))
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.05)

    def ports(self, which):
        return self.run(["pw-link", which], check=False).stdout

    def links(self):
        """The links of the graph as {(output port, input port)}."""
        links, port = set(), None
        for line in self.run(["pw-link", "-l"], check=False).stdout.splitlines():
            if line.strip().startswith("|->"):
                links.add((port, line.split("|->", 1)[1].strip()))
            elif line.strip().startswith("|<-"):
                links.add((line.split("|<-", 1)[1].strip(), port))
            else:
                port = line.strip()
        return links

    def link(self, out, into):
        self.run(["pw-link", out, into])

    def node(self, name):
        """The properties of a node, by name (None if there is none)."""
        for o in json.loads(self.run(["pw-dump"]).stdout):
            info = o.get("info") or {}
            if (info.get("props") or {}).get("node.name") == name:
                return info["props"]
        return None

    def controls(self, node=CONTROL_NODE):
        """The amp's controls as the node holding them reports them."""
        for o in json.loads(self.run(["pw-dump"]).stdout):
            info = o.get("info") or {}
            if (info.get("props") or {}).get("node.name") == node:
                values = {}
                for p in (info.get("params") or {}).get("Props", []):
                    flat = p.get("params") or []
                    values.update((k[4:], v) for k, v in zip(flat[0::2], flat[1::2])
                                  if isinstance(k, str) and k.startswith("amp:"))
                return values
        raise AssertionError("no amp node in pw-dump")

    def set_param(self, values):
        params = " ".join(f'"amp:{k}" {v}' for k, v in values.items())
        self.run(["pw-cli", "set-param", CONTROL_NODE, "Props", f"{{ params = [ {params} ] }}"])

    def take(self, samples, feeds, taps, signal_at=None, on_signal=None):
        """Play `samples` (one column per list of ports in `feeds`) and record the two ports
        of `taps` (the amp's input, its output) in the same cycles (see pw_take.py); with
        `signal_at`, `on_signal()` runs once that sample has been played. Returns (input,
        output, cycles the client missed)."""
        src, dst = os.path.join(self.tmp, "play.npy"), os.path.join(self.tmp, "take.npy")
        np.save(src, samples)
        cmd = ["pw-jack", "/usr/bin/python3", TAKE, src, dst]
        if signal_at is not None:
            cmd += ["--signal-at", str(signal_at)]
        proc = self.start(cmd, "take", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.expect(proc, "ready")
        for i, ports in enumerate(feeds):
            for port in ports:
                self.link(f"test-take:out{i}", port)
        for i, port in enumerate(taps):
            self.link(port, f"test-take:in{i}")
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        if signal_at is not None:
            self.expect(proc, "at")
            on_signal()
        lost = int(self.expect(proc, "lost")[1])
        proc.wait(timeout=DEADLINE)
        rec = np.load(dst)
        return rec[:, 0], rec[:, 1], lost

    def expect(self, proc, word):
        """The next line of a child's standard output, which must start with `word`."""
        ready, _, _ = select.select([proc.stdout], [], [], DEADLINE)
        line = proc.stdout.readline().decode().split() if ready else []
        if line[:1] != [word]:
            raise TransportHiccup(f"the JACK client did not say '{word}': {line} "
                                  + self.log(proc.args[3]))
        return line


class PipeWireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("pipewire", "pw-jack", "pw-cli", "pw-link", "pw-dump",
                               "wireplumber", "dbus-daemon", "setpriv")
                   if shutil.which(t, path="/usr/bin:/bin") is None]
        if missing:
            raise AssertionError("missing: " + " ".join(missing) + " (scripts/deps.sh pipewire)")
        # The guitar after a short silence; no exact zero in it, so that where it starts in a
        # recording is plain.
        cls.played = np.concatenate([np.zeros(LEAD_IN, np.float32), guitar(2.0)])
        assert np.all(cls.played[LEAD_IN:] != 0)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="grunhald-pipewire-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.session = None

    def new_session(self, *args, **kw):
        """A fresh daemon in a fresh folder (a retry starts from scratch)."""
        if self.session is not None:
            self.session.close()
        self.session = Session(tempfile.mkdtemp(dir=self.tmp), *args, **kw)
        self.addCleanup(self.session.close)
        return self.session

    def render(self, samples, controls):
        """lv2apply's render of `samples` with `controls`."""
        src = os.path.join(self.tmp, "what-went-in.wav")
        write_wav(src, samples, RATE)
        return lv2apply(src, os.path.join(self.tmp, "lv2apply.wav"), controls)

    def check_transport(self, heard):
        """Where the played guitar starts in the recorded input (the loop back to the client
        delays it); a TransportHiccup if the recorded input is not the guitar, whole."""
        start = np.flatnonzero(heard)
        if start.size == 0:
            raise TransportHiccup("nothing reached the amp")
        delay = start[0] - LEAD_IN
        if delay < 0 or not np.array_equal(heard[LEAD_IN + delay:][:self.played.size - LEAD_IN],
                                           self.played[LEAD_IN:]):
            raise TransportHiccup("the recorded input is not the played guitar")
        return delay

    def judge(self, heard, out, lost, check):
        """check(delay) on a take; its failure is a hiccup of the transport if the client
        missed cycles, a wrong output if not."""
        delay = self.check_transport(heard)
        try:
            return check(delay)
        except AssertionError as e:
            if lost:
                raise TransportHiccup(f"{e} after {lost} cycles the client missed") from e
            raise

    def played_through(self, attempt):
        """Run `attempt` (a fresh session each time), once more after a hiccup of the test's
        own player and recorder, which a wrong output is not."""
        try:
            return attempt()
        except TransportHiccup as first:
            print(f"transport hiccup, retrying once: {first}", file=sys.stderr)
            return attempt()

    def test_amp_node_without_session_manager(self):
        quantum = 128
        lead = {p["slug"]: p["values"] for p in bundle_presets(BUNDLE)}["lead"]
        # Lead with settings of our own: every control off its default, level out of range.
        chosen = dict(lead, bass=2.0, treble=7.0, attack=10.0, level=99.0)
        expected = dict(chosen, level=12.0)
        config = {"grunhald-amp.conf": shipped_config([[f"audio.rate = {RATE}", PORTS]] * 2)}
        # A stand-in sound card between player and amp, as on a desktop.
        interface = stand_ins(("test-interface", "Audio/Source/Virtual", "MONO"),
                              ports=f"audio.rate = {RATE} " + MONITORED_PORTS)

        def attempt():
            s = self.new_session(quantum, config, interface)
            s.wait_for(lambda: "test-interface:capture_MONO" in s.ports("-o"),
                       "the stand-in interface")
            s.link("test-interface:capture_MONO", f"{CONTROL_NODE}:input_FL")
            # The config names every control, at the bundle's defaults.
            defaults = s.controls()
            self.assertEqual(defaults, DEFAULTS)
            with open(CONFIG, encoding="utf-8") as f:
                block = re.search(r"control\s*=\s*\{([^}]*)\}", f.read()).group(1)
            self.assertEqual(re.findall(r"^\s*(\w+)\s*=", block, re.M), SYMBOLS)
            # Bad calls: a clear error and nothing changed.
            for args, message in ((["no-such-preset"], "no preset 'no-such-preset'"),
                                  (["lead", "gian=6"], "no control gian"),
                                  (["lead", "gain=loud"], "not a number")):
                r = s.run([PRESET_SCRIPT] + args, check=False)
                self.assertNotEqual(r.returncode, 0, args)
                self.assertIn(message, r.stderr)
            self.assertEqual(s.controls(), defaults)

            r = s.run([PRESET_SCRIPT, "lead"] + [f"{k}={v:g}" for k, v in chosen.items()
                                                 if lead.get(k) != v])
            self.assertIn("level=99 is outside -30 to 12: set to 12", r.stdout)
            got = s.controls()
            self.assertEqual(set(got), set(expected))
            for k, v in expected.items():
                self.assertEqual(np.float32(got[k]), np.float32(v), k)

            # Half-way through the guitar pw-cli turns the level down, as a player would turn
            # the knob.
            half = LEAD_IN + (self.played.size - LEAD_IN) // 2
            heard, out, lost = s.take(
                self.played[:, None], [["test-interface:input_MONO"]],
                ["test-interface:capture_MONO", f"{OUTPUT_NODE}:output_MONO"], half,
                lambda: s.set_param({"level": expected["level"] + STEP_DB}))
            self.assertEqual(s.controls()["level"], expected["level"] + STEP_DB)
            return self.judge(heard, out, lost, lambda delay: self.check_level_change(
                heard, out, expected, quantum, half + delay))

        change = self.played_through(attempt)
        print(f"quantum {quantum}: lv2apply's render sample for sample (latency 0 samples) up "
              f"to the level change at a cycle edge, {(change - LEAD_IN) / RATE:.3f} s into the "
              "guitar", file=sys.stderr)

    def check_level_change(self, heard, out, controls, quantum, earliest):
        """The output is lv2apply's render of the recorded input, from the same sample (no
        latency), up to a cycle edge not before `earliest`; from there it glides down by
        STEP_DB and then stays exactly that far below. Returns where the change landed."""
        ref = self.render(heard, controls)
        differ = np.flatnonzero(out != ref)
        self.assertGreater(differ.size, 0, "the level change is not heard")
        change = differ[0]
        self.assertGreaterEqual(change, earliest - earliest % quantum,
                                "the output is not lv2apply's render of the input")
        # The recording starts at a cycle.
        self.assertEqual(change % quantum, 0, "the change is not at a cycle edge")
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
        return change

    def test_amp_node_under_wireplumber_takes_the_first_input_alone(self):
        quantum = 256
        rng = np.random.default_rng(20)
        # The second input carries something else, loud.
        other = 0.5 * rng.standard_normal(self.played.size)
        other[:LEAD_IN] = 0
        devices = stand_ins(("test-interface", "Audio/Source/Virtual", "FL FR"),
                            ("test-speakers", "Audio/Sink", "FL FR"))
        # Both shipped configs: the amp to the speakers and the amp as a source.
        config = {"grunhald-amp.conf": shipped_config([['target.object = "test-interface"'],
                                                       ['target.object = "test-speakers"']]),
                  "grunhald-amp-source.conf": shipped_config(
                      [['target.object = "test-interface"']], SOURCE_CONFIG)}

        def attempt():
            s = self.new_session(quantum, config, devices, wireplumber=True)
            wanted = {("test-interface:capture_FL", f"{CONTROL_NODE}:input_FL"),
                      ("test-interface:capture_FL", "grunhald-amp-source.input:input_FL"),
                      (f"{OUTPUT_NODE}:output_FL", "test-speakers:playback_FL")}
            s.wait_for(lambda: wanted <= s.links(), "WirePlumber to link the amps")
            time.sleep(0.5)  # anything else it would link
            # The amps' inputs: the interface's first channel, nothing else.
            self.assertEqual({(p, q) for p, q in s.links()
                              if q.startswith((CONTROL_NODE, "grunhald-amp-source.input"))},
                             {link for link in wanted if link[0].startswith("test-interface:")})
            self.assertEqual(s.node("grunhald-amp-source")["media.class"], "Audio/Source")
            # The preset script sets every amp it finds.
            s.run([PRESET_SCRIPT] + [f"{k}={v}" for k, v in PLAYED.items()])
            for node in (CONTROL_NODE, "grunhald-amp-source.input"):
                self.assertEqual(s.controls(node), {k: float(v) for k, v in PLAYED.items()})
            heard, out, lost = s.take(
                np.stack([self.played, other], axis=1).astype(np.float32),
                [["test-interface:input_FL"], ["test-interface:input_FR"]],
                ["test-interface:capture_FL", f"{OUTPUT_NODE}:output_FL"])

            def check(delay):
                ref = self.render(heard, PLAYED)
                self.assertEqual(np.flatnonzero(out != ref)[:1].tolist(), [],
                                 "the amp's output is not lv2apply's render of the first input")
            return self.judge(heard, out, lost, check)

        self.played_through(attempt)
        print(f"quantum {quantum}, WirePlumber: lv2apply's render of the first input alone, "
              "sample for sample (latency 0 samples)", file=sys.stderr)


if __name__ == "__main__":
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    unittest.main()
