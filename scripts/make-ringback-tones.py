#!/usr/bin/env python3
"""Writes the two ringback tones of outgoing calls (our own, made here rather than taken from
anywhere): kiv_messenger_calls/assets/audio/ringback_ringing.wav, the ringing cadence (a 440 +
480 Hz pair for 2 s, then 4 s of silence), and ringback_connecting.wav, the short connecting
pattern (three soft 0.12 s pips at 620 Hz, then 1.2 s of silence). Both loop seamlessly.

    scripts/make-ringback-tones.py [OUT_DIR]
"""
import math
import os
import struct
import sys
import wave

RATE = 16000


def tone(freqs, seconds, level=0.32, fade=0.012):
    n = int(RATE * seconds)
    f = int(RATE * fade)
    out = []
    for i in range(n):
        ramp = min(1.0, i / f, (n - 1 - i) / f) if f else 1.0
        v = sum(math.sin(2 * math.pi * hz * i / RATE) for hz in freqs) / len(freqs)
        out.append(level * ramp * v)
    return out


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def write(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, s)) * 32767)) for s in samples))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "kiv_messenger_calls", "assets", "audio")
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "ringback_ringing.wav"), tone([440, 480], 2.0) + silence(4.0))
    pips = []
    for _ in range(3):
        pips += tone([620], 0.12, level=0.25) + silence(0.08)
    write(os.path.join(out, "ringback_connecting.wav"), pips + silence(1.2))


if __name__ == "__main__":
    main()
