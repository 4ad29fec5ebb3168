"use strict";
// The player: every take is decoded once, and while playing all of them run in step, each
// through its own gain; only the chosen one is up. A switch is then a crossfade of gains, at
// no cost in time and sample-exact, and looping keeps the takes aligned because they are all
// the same length.
(() => {
  const data = JSON.parse(document.getElementById("data").textContent);
  const takes = data.takes;
  const $ = (id) => document.getElementById(id);
  const play = $("play"), seek = $("seek"), loopBox = $("loop"), volume = $("volume");
  const status = $("status");

  let buffers = [];
  let duration = 0;
  let ctx = null, master = null, analyser = null;
  let gains = [], sources = [];
  let current = 0;
  let playing = false;
  let offset = 0; // position while paused (s)
  let t0 = 0; // context time at which the riff's start plays (or would have)
  let startedAt = 0; // context time at which the running sources begin
  let dragging = false;

  const dbToGain = (db) => Math.pow(10, db / 20);
  const fmtDb = (v) => (v > 0 ? "+" : v < 0 ? "\u2212" : "") + Math.abs(v).toFixed(1);
  const signed = (v, digits) => (v < 0 ? "\u2212" : "") + Math.abs(v).toFixed(digits);
  const clock = (s) => {
    const m = Math.floor(s / 60);
    const rest = s - 60 * m;
    return `${m}:${rest < 10 ? "0" : ""}${rest.toFixed(1)}`;
  };

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    for (const c of children) e.append(c);
    return e;
  }

  // The take cards, in key order: 0 is the dry riff, then the presets.
  const cards = takes.map((t, i) => {
    const head = el("div", { class: "head" }, el("span", { class: "key" }, t.key),
      el("span", { class: "name" }, t.label));
    const card = el("button", { type: "button", class: "take", "aria-pressed": "false",
      "data-key": t.key }, head, el("p", { class: "what" }, t.comment));
    if (t.settings) {
      const dl = el("dl");
      for (const [symbol, value] of t.settings)
        dl.append(el("div", {}, el("dt", {}, symbol), el("dd", {}, value.replace("-", "\u2212"))));
      card.append(dl);
    }
    card.append(el("p", { class: "levels" },
      `peak ${signed(t.peak, 2)} dBFS \u00b7 RMS ${signed(t.rms, 2)} dBFS \u00b7 ` +
      `above 5 kHz ${t.high.toFixed(2)} %`, el("br"),
      `${signed(t.lufs, 1)} LUFS, played ${fmtDb(t.gain)} dB`));
    card.addEventListener("click", () => choose(i));
    $("takes").append(card);
    return card;
  });
  for (const p of data.pictures) {
    $("pictures").append(el("figure", {},
      el("img", { src: p.src, alt: p.title, loading: "lazy" }),
      el("figcaption", {}, el("b", {}, p.title + ". "), p.caption)));
  }
  $("target").textContent = signed(data.target, 0);
  $("fade").textContent = Math.round(data.fade * 1000);
  $("bitrate").textContent = data.bitrate;
  $("last-key").textContent = takes.length - 1;

  function bytes(uri) {
    const text = atob(uri.slice(uri.indexOf(",") + 1));
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out.buffer;
  }

  // Decoded offline, so that nothing asks for the sound device before the listener does.
  async function load() {
    const Offline = window.OfflineAudioContext || window.webkitOfflineAudioContext;
    const decoder = new Offline(1, 1, data.rate);
    buffers = await Promise.all(takes.map((t) => decoder.decodeAudioData(bytes(t.src))));
    duration = Math.min(...buffers.map((b) => b.duration));
    seek.max = duration;
    $("dur").textContent = clock(duration);
    play.disabled = seek.disabled = false;
    status.textContent = "Ready: press Space or \u25b6, and 0\u2013" + (takes.length - 1) +
      " to switch.";
  }

  function context() {
    if (ctx) return;
    // On an iPhone, Web Audio is muted by the ring switch unless the page asks to play media.
    if (navigator.audioSession) navigator.audioSession.type = "playback";
    const Live = window.AudioContext || window.webkitAudioContext;
    try {
      ctx = new Live({ sampleRate: data.rate, latencyHint: "interactive" });
    } catch (e) {
      ctx = new Live(); // a browser without the options plays at its own rate
    }
    master = ctx.createGain();
    analyser = ctx.createAnalyser();
    analyser.fftSize = 32768;
    master.connect(ctx.destination);
    master.connect(analyser);
    setVolume();
    gains = takes.map((t, i) => {
      const g = ctx.createGain();
      g.gain.value = i === current ? dbToGain(t.gain) : 0;
      g.connect(master);
      return g;
    });
  }

  function position() {
    if (!playing) return offset;
    const now = ctx.currentTime;
    if (now < startedAt) return offset;
    const p = now - t0;
    return loopBox.checked ? p % duration : Math.min(p, duration);
  }

  function start(at) {
    // A short lead lets every source begin on the same sample.
    startedAt = ctx.currentTime + 0.03;
    t0 = startedAt - at;
    offset = at;
    sources = buffers.map((b, i) => {
      const s = ctx.createBufferSource();
      s.buffer = b;
      s.loop = loopBox.checked;
      s.loopEnd = duration;
      s.connect(gains[i]);
      s.start(startedAt, at);
      return s;
    });
    playing = true;
  }

  function stop() {
    offset = position();
    for (const s of sources) {
      s.stop();
      s.disconnect();
    }
    sources = [];
    playing = false;
  }

  function toggle() {
    if (!buffers.length) return;
    context();
    if (playing) {
      stop();
    } else {
      ctx.resume();
      start(offset >= duration ? 0 : offset);
    }
    render();
  }

  function jump(to) {
    const at = Math.max(0, Math.min(to, duration - 0.01));
    if (playing) {
      stop();
      start(at);
    } else {
      offset = at;
    }
    render();
  }

  function choose(i) {
    if (i < 0 || i >= takes.length) return;
    current = i;
    if (ctx) {
      const now = ctx.currentTime;
      gains.forEach((g, j) => {
        g.gain.cancelScheduledValues(now);
        g.gain.setValueAtTime(g.gain.value, now);
        g.gain.linearRampToValueAtTime(j === i ? dbToGain(takes[j].gain) : 0, now + data.fade);
      });
    }
    render();
  }

  function setVolume() {
    if (master) master.gain.setTargetAtTime(Math.pow(volume.value / 100, 2), ctx.currentTime, 0.02);
  }

  function setLoop() {
    if (playing) {
      // Count the passes already played into t0, so that the position stays where it is.
      const p = ctx.currentTime - t0;
      if (p > duration) t0 += Math.floor(p / duration) * duration;
      for (const s of sources) s.loop = loopBox.checked;
    }
  }

  function render() {
    cards.forEach((c, i) => c.setAttribute("aria-pressed", String(i === current)));
    $("now-label").textContent = `${takes[current].key} \u00b7 ${takes[current].label}`;
    play.innerHTML = playing ? "&#10074;&#10074;" : "&#9654;";
    play.setAttribute("aria-label", playing ? "Pause" : "Play");
  }

  function tick() {
    if (playing && !loopBox.checked && ctx.currentTime - t0 >= duration) {
      stop();
      offset = 0;
      render();
    }
    const p = position();
    $("pos").textContent = clock(p);
    if (!dragging) seek.value = p;
    requestAnimationFrame(tick);
  }

  play.addEventListener("click", toggle);
  seek.addEventListener("input", () => {
    dragging = true;
    $("pos").textContent = clock(Number(seek.value));
  });
  seek.addEventListener("change", () => {
    dragging = false;
    jump(Number(seek.value));
  });
  volume.addEventListener("input", setVolume);
  loopBox.addEventListener("change", setLoop);
  document.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const onSlider = e.target instanceof HTMLInputElement && e.target.type === "range";
    if (e.key === " ") {
      toggle();
    } else if (/^[0-9]$/.test(e.key) && Number(e.key) < takes.length) {
      choose(Number(e.key));
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !onSlider) {
      jump(position() + (e.key === "ArrowLeft" ? -5 : 5));
    } else if (e.key === "l" || e.key === "L") {
      loopBox.checked = !loopBox.checked;
      setLoop();
    } else {
      return;
    }
    e.preventDefault();
  });
  // A focused button or checkbox acts on Space's release: that would undo the toggle.
  document.addEventListener("keyup", (e) => {
    if (e.key === " ") e.preventDefault();
  });

  // For the page's browser test, and for anyone curious, in the console.
  window.grunhaldPage = {
    ready: () => buffers.length === takes.length,
    state: () => ({ playing, current, position: position(), duration,
      contextTime: ctx ? ctx.currentTime : null, rate: ctx ? ctx.sampleRate : null,
      wall: performance.now() }),
    durations: () => buffers.map((b) => b.duration),
    // The last n samples the page played (after the volume), and the position then.
    output: (n) => {
      const out = new Float32Array(analyser.fftSize);
      analyser.getFloatTimeDomainData(out);
      return { position: position(), samples: out.slice(out.length - n) };
    },
    take: (i, from, n) => buffers[i].getChannelData(0).slice(from, from + n),
  };

  render();
  requestAnimationFrame(tick);
  load().catch((e) => {
    status.textContent = "These takes cannot be decoded here: " + e;
    console.error(e);
  });
})();
