#!/usr/bin/python3
"""Writes the demo riff as a standard MIDI file (format 0, one track): a single-note lick, a
strummed open E major chord left to ring, and a palm-muted figure on the low strings (short,
soft staccato notes) closed by an accented power chord. One clean electric-guitar voice
(General MIDI program 28, "Electric Guitar (clean)"); the amp adds the drive.

    python3 -m demo.make_riff riff.mid           the whole riff, about 11 s
    python3 -m demo.make_riff --short riff.mid   a 5 s excerpt with every kind of playing (for tests)
"""

import argparse
import struct

TICKS_PER_QUARTER = 480
TEMPO_BPM = 112
CLEAN_ELECTRIC_GUITAR = 27  # GM program 28, counted from 0 in the MIDI byte

NOTE_NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def midi_note(name):
    """'E2' -> 40, 'G#3' -> 56 (MIDI numbers, C4 = 60)."""
    semis = NOTE_NAMES[name[0]] + name.count("#") - name.count("b")
    return 12 * (int(name[-1]) + 1) + semis


def variable_length(value):
    """A MIDI variable-length quantity: 7 bits per byte, high bit set on all but the last."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def smf(events, channel=0, program=CLEAN_ELECTRIC_GUITAR, tempo_bpm=TEMPO_BPM):
    """Standard MIDI file bytes from events (start_beats, length_beats, note, velocity)."""
    timed = []  # (tick, order, message bytes); note-offs sort before note-ons on one tick
    for start, length, note, velocity in events:
        on = round(start * TICKS_PER_QUARTER)
        off = max(on + 1, round((start + length) * TICKS_PER_QUARTER))
        timed.append((on, 1, bytes([0x90 | channel, note, velocity])))
        timed.append((off, 0, bytes([0x80 | channel, note, 0])))
    timed.sort(key=lambda e: (e[0], e[1]))
    micros = round(60_000_000 / tempo_bpm)
    track = bytearray()
    track += variable_length(0) + b"\xff\x51\x03" + micros.to_bytes(3, "big")  # tempo
    track += variable_length(0) + bytes([0xC0 | channel, program])
    now = 0
    for tick, _, message in timed:
        track += variable_length(tick - now) + message
        now = tick
    # A beat and a half of silence lets the last chord ring out before the end of the track.
    track += variable_length(TICKS_PER_QUARTER * 3 // 2) + b"\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_QUARTER)
    return header + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


def riff(short=False):
    """The riff as (start_beats, length_beats, note, velocity), starting at beat 0."""
    ev = []
    t = 0.0
    # 1. Single notes: an E minor pentatonic lick, mostly eighths, ending on a held note.
    lick = [("E3", 0.5), ("G3", 0.5), ("A3", 0.5), ("B3", 0.5), ("D4", 0.5), ("E4", 0.5),
            ("D4", 0.25), ("B3", 0.25), ("A3", 0.5), ("G3", 0.5), ("E3", 1.5)]
    if short:
        lick = [("E3", 0.5), ("G3", 0.5), ("A3", 1.0)]
    for name, beats in lick:
        ev.append((t, beats * 0.95, midi_note(name), 96))
        t += beats
    t += 0.5
    # 2. A chord: open E major strummed down, string by string 15 ms apart, left to ring.
    strum = 0.015 * TEMPO_BPM / 60.0  # 15 ms in beats
    chord = ["E2", "B2", "E3", "G#3", "B3", "E4"]
    ring = 1.5 if short else 3.5
    for i, name in enumerate(chord):
        ev.append((t + i * strum, ring - i * strum, midi_note(name), 100 - 3 * i))
    t += ring + 0.5
    # 3. Palm-muted chugs: soft, very short sixteenths on the low strings, with a few
    # accented eighths, closed by an E5 power chord.
    pattern = [("E2", 0.25, 52)] * 6 + [("G2", 0.5, 70), ("E2", 0.25, 52), ("E2", 0.25, 52),
                                        ("A2", 0.5, 70), ("E2", 0.25, 52), ("E2", 0.25, 52)]
    for name, beats, velocity in (pattern[:7] if short else pattern * 2):
        ev.append((t, 0.12, midi_note(name), velocity))  # muted: cut well before the next
        t += beats
    for i, name in enumerate(["E2", "B2", "E3"]):  # downstroke, 10 ms from string to string
        ev.append((t + i * strum * 2 / 3, 2.0, midi_note(name), 104))
    return ev


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("output")
    ap.add_argument("--short", action="store_true", help="a short excerpt, for tests")
    args = ap.parse_args()
    with open(args.output, "wb") as f:
        f.write(smf(riff(args.short)))


if __name__ == "__main__":
    main()
