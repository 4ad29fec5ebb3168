#!/usr/bin/python3
"""The demo's listening page in a real browser: headless Chromium, driven through
chromedriver, opens out/demo/index.html of a short demo run straight from disk (file://) and
is used as a person uses it: a click on play, a key to switch takes mid-riff.

What it checks against the browser's own view: no console error or failed load; every take
decodes to the riff's length; what the page plays (read back from the audio graph) is the
chosen take's waveform at the position the page shows, before and after a switch, and that
position moves on with the wall clock across the switch; every picture decodes; the page fits
a phone's width. It leaves two screenshots, page.png and page-phone.png, in the folder named
by GRUNHALD_PAGE_SHOTS (CTest sets the test's build folder).

Chromium runs without a display, as root (--no-sandbox), with a private HOME whose ALSA
default device is the null plugin: without a sound card the audio clock would stand still.
Every browser process is ended when the test ends, also when it fails or is killed.

Needs chromium, chromium-driver, python3-selenium and the demo's tools (scripts/deps.sh demo
plots page browser). It runs where GRUNHALD_REQUIRE_DOCS=1 says that they are installed (the
docs stage, scripts/test.sh docs) and reports a skip to CTest elsewhere.
"""

import atexit
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

from grunhaldtools.bundle_info import presets
from grunhaldtools.wavtools import read_wav

BUNDLE = os.environ.get("GRUNHALD_BUNDLE", "")
SHOTS = os.environ.get("GRUNHALD_PAGE_SHOTS", "")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77
RATE = 48000


def missing_tools():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    missing += [t for t in ("fluidsynth", "sox", "lv2apply", "lame") if shutil.which(t) is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return missing


class Browser:
    """chromedriver in its own process group, and the Chromium it starts, ended for sure."""

    def __init__(self, tmp):
        from selenium import webdriver

        self.tmp = tmp
        self.profile = os.path.join(tmp, "profile")
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.driver_process = subprocess.Popen(
            [CHROMEDRIVER, f"--port={port}"], env=env, start_new_session=True,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(url + "/status", timeout=2).read()
                break
            except OSError:
                if time.monotonic() > deadline or self.driver_process.poll() is not None:
                    raise RuntimeError("chromedriver did not start")
                time.sleep(0.1)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", f"--user-data-dir={self.profile}",
                    "--window-size=1280,2400"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Remote(command_executor=url, options=options)
        self.driver.set_script_timeout(30)

    def close(self):
        started = self.leftovers()
        try:
            self.driver.quit()
        except Exception:
            pass
        try:
            os.killpg(self.driver_process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.driver_process.wait()
        # Chromium's helpers may leave chromedriver's group (the crash handlers do); they all
        # name the profile or the private HOME.
        deadline = time.monotonic() + 10
        while self.leftovers() and time.monotonic() < deadline:
            for pid in self.leftovers():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        # Ended processes linger until their new parent reaps them: wait for that too.
        while any(os.path.exists(f"/proc/{pid}") for pid in started) and \
                time.monotonic() < deadline:
            time.sleep(0.05)

    def leftovers(self):
        """The processes still alive that name this browser's folder (profile or HOME)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat", "rb") as f:
                    if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                        continue  # ended, waiting for its parent to notice
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if (self.tmp + "/").encode() in f.read():
                        found.append(int(pid))
            except (OSError, IndexError):
                pass
        return found


# Float32Arrays of the page come back as base64 of their bytes: a JSON list of numbers is
# ten times longer.
FLOATS = """
const b64 = (f) => {
  const u = new Uint8Array(f.buffer, f.byteOffset, f.byteLength);
  let s = "";
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
  return btoa(s);
};
"""


def floats(text):
    return np.frombuffer(base64.b64decode(text), dtype="<f4").astype(np.float64)


def best_lag(played, reference):
    """(offset into reference where played fits best, normalised correlation there)."""
    n = played.size
    size = 1 << int(np.ceil(np.log2(reference.size + n)))
    dots = np.fft.irfft(np.fft.rfft(reference, size) * np.conj(np.fft.rfft(played, size)),
                        size)[:reference.size - n + 1]
    energy = np.convolve(reference ** 2, np.ones(n), "valid")
    corr = dots / np.sqrt(np.maximum(energy, 1e-30) * np.dot(played, played))
    i = int(np.argmax(corr))
    return i, float(corr[i])


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise RuntimeError("missing: " + ", ".join(missing)
                               + " (scripts/deps.sh demo plots page browser)")
        cls.tmp = tempfile.mkdtemp(prefix="grunhald-page-")
        cls.browser = None
        atexit.register(cls.cleanup)
        # CTest's timeout ends the test with SIGTERM: the browser goes too.
        signal.signal(signal.SIGTERM, lambda *_: (cls.cleanup(), os._exit(1)))
        r = subprocess.run([os.path.join(ROOT, "scripts", "demo.sh"), "--short", "--bundle",
                            BUNDLE, "--out", cls.tmp], capture_output=True, text=True,
                           timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"demo.sh failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
        cls.page = os.path.join(cls.tmp, "demo", "index.html")
        cls.takes = ["riff"] + [p["slug"] for p in presets(BUNDLE)]
        dry, _ = read_wav(os.path.join(cls.tmp, "demo", "riff.wav"))
        cls.riff_seconds = dry.shape[0] / RATE
        cls.browser = Browser(cls.tmp)
        cls.driver = cls.browser.driver
        cls.driver.get("file://" + cls.page)
        deadline = time.monotonic() + 60
        while not cls.driver.execute_script("return window.grunhaldPage.ready()"):
            if time.monotonic() > deadline:
                raise RuntimeError("the takes did not load within a minute")
            time.sleep(0.1)

    @classmethod
    def cleanup(cls):
        if getattr(cls, "browser", None) is not None:
            cls.browser.close()
            cls.browser = None
        if getattr(cls, "tmp", None):
            shutil.rmtree(cls.tmp, ignore_errors=True)
            cls.tmp = None

    @classmethod
    def tearDownClass(cls):
        browser = cls.browser
        cls.cleanup()
        if browser is not None and browser.leftovers():
            raise AssertionError(f"browser processes left: {browser.leftovers()}")

    def tearDown(self):
        # Whatever the page did during the test: no error in its console, no failed load.
        logs = self.driver.get_log("browser")
        self.assertEqual([e["message"] for e in logs if e["level"] == "SEVERE"], [])

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def state(self):
        return self.js("return window.grunhaldPage.state()")

    def check_playing(self, take, n=16384):
        """What the page plays now is take `take` at the position it shows: of all the takes,
        around that position, it fits that one best, sample for sample, and right there."""
        margin = int(0.1 * RATE)
        output = FLOATS + """
            const out = window.grunhaldPage.output(arguments[0]);
            return [out.position, b64(out.samples)];"""
        position, played = self.js(output, n)
        if position * RATE < n + margin:  # the loop just came round: wait for a window
            time.sleep((n + margin) / RATE)
            position, played = self.js(output, n)
        played = floats(played)
        self.assertGreater(np.sqrt(np.mean(played ** 2)), 1e-4,
                           f"the page plays silence: {self.state()}")
        end = int(round(position * RATE))
        first = max(0, end - n - margin)
        refs = self.js(FLOATS + """
            const [count, first, n] = arguments;
            return [...Array(count).keys()].map(i => b64(window.grunhaldPage.take(i, first, n)));
            """, len(self.takes), first, n + 2 * margin)
        fits = [best_lag(played, floats(r)) for r in refs]
        lag, corr = fits[take]
        # The played samples end where the page says it is, within 50 ms.
        self.assertLess(abs(first + lag + n - end) / RATE, 0.05, (position, lag))
        # The same samples but for the gain; another take of the riff reaches about 0.98.
        self.assertGreater(corr, 0.995, f"take {take} does not match what plays: {fits}")
        self.assertEqual(int(np.argmax([c for _, c in fits])), take, fits)

    def test_every_take_decodes_to_the_riffs_length_and_nothing_else_loads(self):
        durations = self.js("return window.grunhaldPage.durations()")
        self.assertEqual(len(durations), len(self.takes))
        for slug, d in zip(self.takes, durations):
            self.assertAlmostEqual(d, self.riff_seconds, delta=0.03, msg=slug)
        names = self.js("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertEqual([n for n in names if not n.startswith("data:")], [])
        keys = self.js("return [...document.querySelectorAll('.take .key')]"
                       ".map(e => e.textContent)")
        self.assertEqual(keys, [str(i) for i in range(len(self.takes))])

    def test_every_picture_decodes(self):
        sizes = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const imgs = [...document.querySelectorAll('#pictures img')];"
            "Promise.all(imgs.map(i => i.decode().then(() => [i.naturalWidth, i.naturalHeight],"
            " e => String(e)))).then(done);")
        self.assertEqual(len(sizes), 5)
        for size in sizes:
            self.assertIsInstance(size, list, size)
            self.assertTrue(size[0] >= 600 and size[1] >= 300, size)

    def test_plays_on_a_click_and_switches_take_in_step_on_a_key(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By

        self.assertFalse(self.state()["playing"])
        self.driver.find_element(By.ID, "play").click()
        time.sleep(0.8)
        s0 = self.state()
        self.assertTrue(s0["playing"])
        self.assertEqual(s0["rate"], RATE)
        self.assertGreater(s0["position"], 0.3, "the audio clock does not run")
        self.check_playing(0)  # the last third of a second

        before = self.state()
        ActionChains(self.driver).send_keys("3").perform()
        after = self.state()
        self.assertEqual(after["current"], 3)
        # The position carries over the switch: it moved as much as the wall clock did.
        moved = (after["position"] - before["position"]) % after["duration"]
        self.assertAlmostEqual(moved, (after["wall"] - before["wall"]) / 1000, delta=0.05)
        time.sleep(0.5)  # the crossfade, then a third of a second of the new take
        self.check_playing(3)
        later = self.state()
        self.assertTrue(later["playing"])
        moved = (later["position"] - after["position"]) % later["duration"]
        self.assertAlmostEqual(moved, (later["wall"] - after["wall"]) / 1000, delta=0.05)
        if SHOTS:
            self.driver.save_screenshot(os.path.join(SHOTS, "page.png"))

        ActionChains(self.driver).send_keys(" ").perform()
        paused = self.state()
        time.sleep(0.2)
        self.assertFalse(self.state()["playing"])
        self.assertEqual(self.state()["position"], paused["position"])

    def test_fits_a_phone(self):
        self.driver.set_window_size(390, 844)
        try:
            time.sleep(0.3)
            width = self.js("return [document.documentElement.scrollWidth, window.innerWidth]")
            self.assertLessEqual(width[0], width[1], "the page is wider than a phone")
            if SHOTS:
                self.driver.save_screenshot(os.path.join(SHOTS, "page-phone.png"))
        finally:
            self.driver.set_window_size(1280, 2400)


if __name__ == "__main__":
    # A minute of CI each: only the docs stage runs it (scripts/test.sh docs), not every
    # plain ctest of a build whose machine happens to have the tools.
    if os.environ.get("GRUNHALD_REQUIRE_DOCS") != "1":
        print("skipped: run by scripts/test.sh docs, or with GRUNHALD_REQUIRE_DOCS=1")
        sys.exit(SKIP)
    unittest.main()
