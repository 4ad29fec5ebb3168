"""A desktop's sound in a private folder: a PipeWire daemon with WirePlumber (its own D-Bus
session bus, device monitors off, state private), stand-in sound cards, and the shipped amp
(live/) started as its user unit starts it, as a client process of that daemon.

Nothing here meets a PipeWire that a user of the machine runs: runtime, config, state and home
folders are the session's own, and every process runs in a process group of its own with a
parent-death signal and is ended by its id.

The stand-ins play and record inside PipeWire, with nothing of the test in the graph's cycle:
- an input device is a pipe source, in the daemon or, to be plugged in and unplugged, in a
  process of its own: it plays its channels, interleaved, from a FIFO that the test fills at
  the pace of the graph, and is silent while the FIFO is empty;
- an application's stream (test-player) is a pipe source too, which WirePlumber links to the
  speakers;
- the speakers are a pipe sink in the daemon, which writes every cycle into a FIFO that a
  thread of the test drains;
- a tap, another pipe sink, records what reaches the amp (the test links it to the same
  device port as the amp's input), in the same cycles as the amp reads it.
The daemon's and the amp's threads run with real-time priority (as root they get it without
asking), and a cycle is 1024 frames (21 ms), so a busy machine does not make them miss one.
What the sources play may have gaps (when the test's writer is late) or, on PipeWire 1.4,
whose pipe source matches its rate to the FIFO, skip: so the amp's output is compared with
lv2apply's render of what the tap recorded, which is exact."""

import fcntl
import importlib.machinery
import importlib.util
import os
import re
import signal
import subprocess
import threading
import time

import numpy as np

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIVE = os.path.join(SOURCE, "live")
UNIT = os.path.join(LIVE, "grunhald@.service")
COMMAND = os.path.join(LIVE, "grunhald-live")
RATE = 48000
DEADLINE = 20.0
# How long WirePlumber gets to make a link it should not make, once it has made the ones it
# should.
SETTLE = 1.0
F_SETPIPE_SZ = 1031
PIPE_SIZE = 1 << 20
# The live command itself, for its readers of pw-dump's output, of a unit's command and of
# WirePlumber's version.
_loader = importlib.machinery.SourceFileLoader("grunhald_live", COMMAND)
_spec = importlib.util.spec_from_loader("grunhald_live", _loader)
grunhald_live = importlib.util.module_from_spec(_spec)
_loader.exec_module(grunhald_live)
dump_objects = grunhald_live.dump_objects
SPEAKERS = "test-speakers"
TAP = "test-tap"
PLAYER = "test-player"


def wireplumber_version():
    """(major, minor) of the installed WirePlumber."""
    return grunhald_live.wireplumber_version()[:2]


def microphone(name, priority):
    """A capture device that is there and silent, such as a laptop's built-in microphone."""
    return (f"{{ factory = adapter args = {{ factory.name = support.null-audio-sink "
            f"node.name = {name} node.description = {name} media.class = Audio/Source/Virtual "
            f"audio.position = [ MONO ] node.driver = false audio.rate = {RATE} "
            f"priority.session = {priority} }} }}")


def pipe_tunnel(mode, fifo, channels, props):
    return (f"{{ name = libpipewire-module-pipe-tunnel args = {{ tunnel.mode = {mode} "
            f'pipe.filename = "{fifo}" audio.format = F32 audio.rate = {RATE} '
            f"audio.channels = {len(channels)} audio.position = [ {' '.join(channels)} ] "
            f"stream.props = {{ {props} resample.disable = true }} }} }}")


def amp_config(name, target, channel):
    """A shipped amp config as its user makes it theirs: the input device and channel set."""
    with open(os.path.join(LIVE, name), encoding="utf-8") as f:
        text = f.read()
    if target is not None:
        text, n = re.subn(r'target\.object = "INPUT"', f'target.object = "{target}"', text)
        assert n == 1, f"{name}: no INPUT to set"
    if channel is not None:
        text, n = re.subn(r"audio\.position    = \[ FL \]", f"audio.position    = [ {channel} ]",
                          text)
        assert n == 1, f"{name}: no input channel to set"
    return text


def unit_command(instance):
    """The command of the shipped grunhald@INSTANCE.service's ExecStart, as systemd runs it."""
    with open(UNIT, encoding="utf-8") as f:
        return grunhald_live.exec_start(f.read(), instance)


def open_fifo(path):
    """A FIFO opened at both ends by us (so that opening never blocks), with room for a take."""
    os.mkfifo(path, 0o600)
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    fcntl.fcntl(fd, F_SETPIPE_SZ, PIPE_SIZE)
    return fd


class Recorder:
    """Drains the speakers' FIFO into memory from the moment the daemon opens it."""

    def __init__(self, fd, channels):
        self.fd, self.channels = fd, channels
        self.data = bytearray()
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.drain, daemon=True)
        self.thread.start()

    def drain(self):
        while not self.stopping:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                time.sleep(0.005)
                continue
            with self.lock:
                self.data += chunk

    def mark(self):
        """Where the recording is now, in frames."""
        with self.lock:
            return len(self.data) // (4 * self.channels)

    def since(self, frame):
        """The recording from `frame` on, one column per channel."""
        with self.lock:
            n = len(self.data) // (4 * self.channels) * 4 * self.channels
            data = np.frombuffer(bytes(self.data[:n]), np.float32)
        return data.reshape(-1, self.channels)[frame:]

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)


class Session:
    """A private PipeWire daemon with WirePlumber, speakers and stand-in devices."""

    def __init__(self, tmp, bundle, objects=(), inputs=(), quantum=1024):
        self.tmp, self.quantum, self.procs, self.fds = tmp, quantum, [], []
        self.devices = {}
        d = {k: os.path.join(tmp, k) for k in ("run", "config", "state", "home", "lv2", "logs",
                                               "fifo")}
        for path in d.values():
            os.makedirs(path, mode=0o700)
        self.dirs = d
        self.logs = d["logs"]
        self.version = wireplumber_version()
        sinks = []
        for name, channels, priority in ((SPEAKERS, ["FL", "FR"], 1000), (TAP, ["MONO"], 1)):
            fifo = os.path.join(d["fifo"], name)
            self.fds.append(open_fifo(fifo))
            sinks.append(pipe_tunnel("sink", fifo, channels,
                                     f"node.name = {name} node.description = {name} "
                                     f"media.class = Audio/Sink priority.session = {priority}"))
        speakers_fd, tap_fd = self.fds
        # Input devices and an application's stream, in the daemon.
        for name, channels, media_class, priority in list(inputs) + [
                (PLAYER, ["FL", "FR"], "Stream/Output/Audio", 0)]:
            fifo = os.path.join(d["fifo"], name)
            self.devices[name] = {"fd": open_fifo(fifo), "channels": len(channels)}
            self.fds.append(self.devices[name]["fd"])
            sinks.append(pipe_tunnel("source", fifo, channels,
                                     f"node.name = {name} node.description = {name} "
                                     f"media.class = {media_class} "
                                     f"priority.session = {priority}"))
        self.write(os.path.join(d["config"], "pipewire", "daemon.conf"),
                   self.daemon_config(objects, "\n    ".join(sinks)))
        self.write_wireplumber_config()
        # The bundle under test, and beside it only the bundles of /usr/lib/lv2 that do not
        # announce the plugin (an installed package's copy would be a second one).
        if bundle is not None:
            os.symlink(os.path.abspath(bundle),
                       os.path.join(d["lv2"], os.path.basename(bundle)))
        system = sorted(os.listdir("/usr/lib/lv2")) if os.path.isdir("/usr/lib/lv2") else []
        for name in system:
            try:
                with open(os.path.join("/usr/lib/lv2", name, "manifest.ttl"),
                          encoding="utf-8", errors="replace") as f:
                    if "grunhald" in f.read():
                        continue
            except OSError:
                continue
            os.symlink(os.path.join("/usr/lib/lv2", name), os.path.join(d["lv2"], name))
        own = ("PIPEWIRE_", "DBUS_", "XDG_", "JACK_", "PULSE_", "WIREPLUMBER_", "LV2_")
        env = {k: v for k, v in os.environ.items() if not k.startswith(own)}
        env.update(XDG_RUNTIME_DIR=d["run"], PIPEWIRE_RUNTIME_DIR=d["run"],
                   XDG_CONFIG_HOME=d["config"], XDG_STATE_HOME=d["state"],
                   XDG_DATA_HOME=os.path.join(d["home"], "share"), HOME=d["home"],
                   LV2_PATH=d["lv2"], PATH="/usr/bin:/bin",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(d["run"], "bus"))
        self.env = env
        self.start(["dbus-daemon", "--session", "--nofork",
                    "--address=" + env["DBUS_SESSION_BUS_ADDRESS"]], "dbus")
        self.wait_for(lambda: os.path.exists(os.path.join(d["run"], "bus")), "D-Bus")
        self.speakers = Recorder(speakers_fd, 2)
        self.tap = Recorder(tap_fd, 1)
        self.start_sound()

    def start_sound(self):
        """The daemon, then WirePlumber, as at a login."""
        socket = os.path.join(self.dirs["run"], "pipewire-0")
        for stale in (socket, socket + ".lock"):
            if os.path.exists(stale):
                os.unlink(stale)
        self.daemon = self.start(["pipewire", "-c", "daemon.conf"], "pipewire")
        self.wait_for(lambda: os.path.exists(socket), "the daemon's socket", self.daemon)
        self.wireplumber = self.start(["wireplumber"], "wireplumber")
        self.wait_for(self.has_default_metadata, "WirePlumber", self.wireplumber)

    def power_cycle(self):
        """Everything of the user's sound ends, as at a power cycle, and the daemon and
        WirePlumber start again; the amps do not (their unit would start them)."""
        self.stop_amps()
        for proc in (self.wireplumber, self.daemon):
            self.stop(proc)
        for proc in list(self.procs):
            if proc.log_name.startswith(("amp-", "device-")):
                self.stop(proc)
        self.start_sound()

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def daemon_config(self, objects, speakers):
        return f"""context.properties = {{
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = {RATE}
    default.clock.allowed-rates = [ {RATE} ]
    default.clock.quantum = {self.quantum}
    default.clock.min-quantum = {self.quantum}
    default.clock.max-quantum = {self.quantum}
}}
context.spa-libs = {{
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}}
context.modules = [
    {{ name = libpipewire-module-rt flags = [ ifexists nofail ] }}
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-profiler }}
    {{ name = libpipewire-module-metadata }}
    {{ name = libpipewire-module-spa-device-factory }}
    {{ name = libpipewire-module-spa-node-factory }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-client-device }}
    {{ name = libpipewire-module-adapter }}
    {{ name = libpipewire-module-link-factory }}
    {{ name = libpipewire-module-session-manager }}
    {{ name = libpipewire-module-access }}
    {speakers}
]
context.objects = [
    {{ factory = spa-node-factory args = {{ factory.name = support.node.driver
        node.name = Dummy-Driver priority.driver = 20000 }} }}
""" + "".join(f"    {o}\n" for o in objects) + "]\n"

    def write_wireplumber_config(self):
        """Device monitors off (no real sound card is ever touched), and the shipped rule for
        WirePlumber 0.4 installed as its README says; 0.5 reads neither of its folders."""
        wp = os.path.join(self.dirs["config"], "wireplumber")
        if self.version < (0, 5):
            for part, monitors in (("main", ("alsa", "v4l2", "libcamera")),
                                   ("bluetooth", ("bluez",))):
                self.write(os.path.join(wp, part + ".lua.d", "90-test-no-devices.lua"),
                           "".join(f"{m}_monitor.enabled = false\n" for m in monitors))
        else:
            self.write(os.path.join(wp, "wireplumber.conf.d", "90-test-no-devices.conf"),
                       "wireplumber.profiles = {\n    main = {\n" + "".join(
                           f"        monitor.{m} = disabled\n"
                           for m in ("alsa", "alsa-midi", "bluez", "bluez-midi", "v4l2",
                                     "libcamera")) + "    }\n}\n")
        for name, folder in (("grunhald-amp.lua", "scripts"),
                             ("90-grunhald-amp.lua", "policy.lua.d")):
            with open(os.path.join(LIVE, "wireplumber", name), encoding="utf-8") as f:
                self.write(os.path.join(wp, folder, name), f.read())

    # --- processes ------------------------------------------------------------------------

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
        proc.log_name = log
        self.procs.append(proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
            except ProcessLookupError:
                pass

    def close(self):
        self.stop_amps()
        for proc in reversed(self.procs):
            self.stop(proc)
        self.procs = []
        for recorder in (getattr(self, "speakers", None), getattr(self, "tap", None)):
            if recorder is not None:
                recorder.close()
        for fd in self.fds:
            os.close(fd)
        self.fds = []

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
                raise AssertionError(f"{what}: {proc.log_name} exited with {proc.returncode}: "
                                     + self.log(proc.log_name))
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}; links: {self.links()}")
            time.sleep(0.05)

    # --- the amp --------------------------------------------------------------------------

    def live(self, *args, check=True):
        """grunhald-live with this session's PipeWire, as its user runs it."""
        return self.run([COMMAND] + list(args), check=check)

    def stop_amps(self):
        """Ends the amps grunhald-live started as processes of their own (there is no systemd
        user manager here), by the pids it noted."""
        folder = os.path.join(self.dirs["run"], "grunhald-live")
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            try:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    pid = int(f.read())
                os.killpg(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass

    def start_amp(self, instance="amp", target=None, channel=None):
        """grunhald@INSTANCE as its unit runs it, with the user's copy of the shipped config
        (its input device and channel set; None leaves the shipped value)."""
        name = f"grunhald-{instance}.conf"
        self.write(os.path.join(self.dirs["config"], "pipewire", name),
                   amp_config(name, target, channel))
        return self.start(unit_command(instance), "amp-" + instance)

    # --- input devices --------------------------------------------------------------------

    def plug(self, name, channels, priority=1000, media_class="Audio/Source"):
        """An input device appears, as when an interface is plugged in; what is written to its
        FIFO (see play) comes out of its capture ports, one channel per port. As a
        Stream/Output/Audio it is an application's stream, which plays to the speakers."""
        fifo = os.path.join(self.dirs["fifo"], name)
        if name not in self.devices:
            self.devices[name] = {"fd": open_fifo(fifo), "channels": len(channels)}
            self.fds.append(self.devices[name]["fd"])
        conf = f"device-{name}.conf"
        self.write(os.path.join(self.dirs["config"], "pipewire", conf), f"""context.spa-libs = {{
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}}
context.modules = [
    {{ name = libpipewire-module-rt flags = [ ifexists nofail ] }}
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-adapter }}
    {pipe_tunnel("source", fifo, channels,
                 f"node.name = {name} node.description = {name} media.class = {media_class} "
                 f"priority.session = {priority}")}
]
""")
        proc = self.start(["pipewire", "-c", conf], "device-" + name)
        self.devices[name]["proc"] = proc
        self.wait_for(lambda: sum(p.startswith(name + ":") for p in self.ports("-o"))
                      == len(channels), f"{name}'s ports", proc)

    def unplug(self, name):
        self.stop(self.devices[name]["proc"])
        self.wait_for(lambda: not self.node_ids(name), f"{name} to go")

    def play(self, name, samples):
        """Writes `samples` (frames x the device's channels) into a device's FIFO, a cycle at a
        time at the pace of the graph's clock (at most two cycles ahead of it), followed by
        silence up to a whole cycle: the pipe source plays whole cycles only. Returns the
        writer's thread."""
        device = self.devices[name]
        data = np.ascontiguousarray(samples, np.float32).reshape(-1, device["channels"])
        tail = -data.shape[0] % self.quantum
        data = np.concatenate([data, np.zeros((tail, data.shape[1]), np.float32)])
        period = self.quantum / RATE

        def feed():
            start = time.monotonic()
            for k in range(0, data.shape[0], self.quantum):
                ahead = start + (k // self.quantum - 2) * period - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
                raw = data[k:k + self.quantum].tobytes()
                while raw:
                    try:
                        raw = raw[os.write(device["fd"], raw):]
                    except BlockingIOError:
                        time.sleep(period / 4)
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        return writer

    # --- the graph ------------------------------------------------------------------------

    def dump(self):
        return dump_objects(self.run(["pw-dump"]).stdout)

    def has_default_metadata(self):
        return any((o.get("props") or {}).get("metadata.name") == "default"
                   for o in self.dump() if o.get("type", "").endswith("Metadata"))

    def node_ids(self, name):
        return [o["id"] for o in self.dump()
                if ((o.get("info") or {}).get("props") or {}).get("node.name") == name]

    def node(self, name):
        """The properties of a node, by name (None if there is none)."""
        for o in self.dump():
            props = (o.get("info") or {}).get("props") or {}
            if props.get("node.name") == name:
                return props
        return None

    def default_source(self):
        """The node name of the default input, as WirePlumber chose it (None if none)."""
        out = self.run(["pw-metadata", "-n", "default", "0", "default.audio.source"],
                       check=False).stdout
        m = re.search(r'"name"\s*:\s*"([^"]*)"', out)
        return m.group(1) if m else None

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

    def links_into(self, node):
        return {(p, q) for p, q in self.links() if q.startswith(node + ":")}

    def ports(self, which):
        return self.run(["pw-link", which], check=False).stdout.split()

    def link(self, out, into):
        self.run(["pw-link", out, into])

    def controls(self, node):
        """The amp's controls as the node holding them reports them."""
        for o in self.dump():
            info = o.get("info") or {}
            if (info.get("props") or {}).get("node.name") == node:
                values = {}
                for p in (info.get("params") or {}).get("Props", []):
                    flat = p.get("params") or []
                    values.update((k[4:], v) for k, v in zip(flat[0::2], flat[1::2])
                                  if isinstance(k, str) and k.startswith("amp:"))
                return values
        raise AssertionError(f"no node {node} in pw-dump")

    def set_param(self, node, values):
        params = " ".join(f'"amp:{k}" {v}' for k, v in values.items())
        self.run(["pw-cli", "set-param", node, "Props", f"{{ params = [ {params} ] }}"])

    def record(self, frames, since, recorder=None):
        """A recording (the speakers' unless `recorder` says otherwise) from frame `since` on,
        once it holds `frames` frames after its first sound (or `frames` frames in all if it
        stays silent past that)."""
        recorder = recorder or self.speakers

        def ready():
            rec = recorder.since(since)
            heard = np.flatnonzero(np.any(rec != 0, axis=1))
            return rec.shape[0] >= (heard[0] if heard.size else 0) + frames
        self.wait_for(ready, "the recording")
        return recorder.since(since)
