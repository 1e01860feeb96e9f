"""Test audio for the end-to-end tests: synthetic signals, MP3 through lame, the
reference decoding through mpg123, and the virtual device's recordings."""

import array
import math
import os
import struct
import subprocess
import sys


def sine_pcm(seconds, rate=44100, channels=2, freq=440.0, amplitude=0.5, big_endian=False):
    """16-bit PCM of a sine (left) and a sine at 1.5 x freq (right)."""
    n = int(seconds * rate)
    samples = array.array("h")
    peak = amplitude * 32767
    for i in range(n):
        t = i / rate
        samples.append(int(peak * math.sin(2 * math.pi * freq * t)))
        if channels == 2:
            samples.append(int(peak * math.sin(2 * math.pi * freq * 1.5 * t)))
    if (sys.byteorder == "big") != big_endian:
        samples.byteswap()
    return samples.tobytes()


def encode_mp3(pcm, path, rate=44100, channels=2, bitrate=128):
    raw = path + ".raw"
    with open(raw, "wb") as f:
        f.write(pcm)
    subprocess.run(["lame", "--quiet", "-r", "-s", str(rate / 1000), "--bitwidth", "16", "--signed",
                    "--little-endian", "-m", "j" if channels == 2 else "m", "-b", str(bitrate), raw, path],
                   check=True)
    os.remove(raw)
    with open(path, "rb") as f:
        return f.read()


def decode_mp3(path):
    """16-bit little-endian PCM as libmpg123 decodes the file."""
    out = subprocess.run(["mpg123", "-q", "-s", "-e", "s16", path], check=True, stdout=subprocess.PIPE).stdout
    if sys.byteorder == "big":
        a = array.array("h", out)
        a.byteswap()
        out = a.tobytes()
    return out


def read_wav_data(path):
    """The data chunk of a WAV file (the recording of one device open)."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"data":
            return data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return b""


def read_timeline(path):
    """[(ms, event, played, args)] of a virtual device timeline."""
    events = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                events.append((int(parts[0]), parts[1], int(parts[2]), parts[3:]))
    return events


def samples(pcm):
    a = array.array("h")
    a.frombytes(pcm[:len(pcm) & ~1])
    if sys.byteorder == "big":
        a.byteswap()
    return a


def rms(pcm):
    a = samples(pcm)
    if not a:
        return 0.0
    return math.sqrt(sum(x * x for x in a) / len(a))


def db(ratio):
    return 20 * math.log10(ratio) if ratio > 0 else -999.0
