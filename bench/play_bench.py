#!/usr/bin/env python3
"""Playback benchmark: one channel plays a 60 s 128 kbps MP3 fetched from a
loopback HTTP server to the virtual output device, with a 30 s pause and one
volume change. Prints the player's CPU seconds while playing and while paused,
a plain libmpg123 decode of the same file and the ratio, the peak RSS, and the
latency of the volume change (from the SetChannelVolume call to the first
changed sample in the recording).

With --alsa it plays on the ALSA path instead: a private PipeWire graph (the
tests' own: a timer-driven null sink, quantum Q, 44.1 kHz) started and stopped
here, reached through the ALSA device "pipewire". Each run plays the same URL
with zandorplay-play and with the command-line player mpg123 (-o alsa), one
after the other on the same graph, and takes the CPU time of each whole
process. Prints both, their ratio, our CPU thread by thread, and whether each
of our runs played without an underrun.

CPU time on a shared virtual machine varies from run to run by a factor of two
and more (time the host takes away is partly charged to whichever thread runs),
so the session runs RUNS times and the figures are the medians, each run's
figure printed beside them.

usage: bench/play_bench.py [BUILD_BIN_DIR] [RUNS] [--alsa [--quantum Q]]
       (default: build/bin, 3 runs, quantum 1024)
Needs sox, lame and mpg123 (scripts/setup installs them), and for --alsa the
PipeWire packages. Takes about 95 s per run, 125 s with --alsa.
"""
import functools
import http.server
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
_ARGS = sys.argv[1:]
ALSA = "--alsa" in _ARGS
QUANTUM = int(_ARGS[_ARGS.index("--quantum") + 1]) if "--quantum" in _ARGS else 1024
_POSITIONAL = [a for i, a in enumerate(_ARGS)
               if not a.startswith("--") and (i == 0 or _ARGS[i - 1] != "--quantum")]
BIN = os.path.abspath(_POSITIONAL[0]) if _POSITIONAL else os.path.join(ROOT, "build", "bin")
RUNS = int(_POSITIONAL[1]) if len(_POSITIONAL) > 1 else 3
VOLUME_AT_MS = 20000
VOLUME_DB = -20
PAUSE_AT_MS = 25000
PAUSE_MS = 30000


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def run_measured(args, env):
    """Runs a program; returns (stdout, stderr, exit code, CPU seconds, peak RSS in KiB)."""
    errfile = tempfile.TemporaryFile()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=errfile)
    out = proc.stdout.read()
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    errfile.seek(0)
    return out.decode(), errfile.read().decode(), proc.returncode, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def figures(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out


def samples(data):
    return struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])


def volume_latency(vdir, refpcm, call_ms):
    """Milliseconds from the SetChannelVolume call to the first changed sample
    heard, or None. The recording holds the decoded PCM unchanged up to the
    change; the reference is the same decode at 0 dB."""
    with open(os.path.join(vdir, "vout-0001.wav"), "rb") as fh:
        rec = fh.read()[44:]
    offset = refpcm.find(rec[:4096])
    if offset < 0 or offset % 4 != 0:
        return None
    n = min(len(rec), len(refpcm) - offset)
    first = next((i for i in range(0, n, 2) if rec[i:i + 2] != refpcm[offset + i:offset + i + 2]), None)
    if first is None:
        return None
    heard = None
    bytes_per_ms = 44100 * 4 / 1000.0
    with open(os.path.join(vdir, "vout-0001.timeline")) as fh:
        for line in fh:
            ms, kind, played = line.split()[:3]
            # A block that starts at or before the sample and reaches past it.
            if kind in ("start", "restart") and int(played) <= first:
                heard = int(ms) + (first - int(played)) / bytes_per_ms
    return None if heard is None else heard - call_ms


def play_once(play, url, tmp, run, refpcm):
    vdir = os.path.join(tmp, "vout%d" % run)
    os.mkdir(vdir)
    env = dict(os.environ, ZANDORPLAY_VIRTUAL_AUDIO=vdir)
    out, err, rc, total_cpu, rss = run_measured(
        [play, "--stats", "--pause", "%d,%d" % (PAUSE_AT_MS, PAUSE_MS),
         "--volume-at", "%d,%d" % (VOLUME_AT_MS, VOLUME_DB), url], env)
    if rc != 0:
        sys.exit("play_bench: zandorplay-play failed: " + err)
    f = figures(out)
    paused = f.get("paused-cpu-seconds", 0.0)
    return {
        "playing": total_cpu - paused,
        "paused": paused,
        # The player's own high-water mark: the fork that starts it still
        # carries this script's memory until the exec.
        "rss": f.get("peak-rss-kib", rss) / 1024.0,
        "latency": volume_latency(vdir, refpcm, f["volume-call-ms"]),
        "threads": [l.split()[1:] for l in out.splitlines() if l.startswith("thread-cpu-seconds")],
    }


def alsa_runs(play, url):
    """Our player and mpg123 in turn on one private PipeWire graph."""
    import pipewire_graph
    why = pipewire_graph.missing()
    if why:
        sys.exit("play_bench: " + why)
    ours, theirs = [], []
    with pipewire_graph.PipeWireGraph(44100, QUANTUM) as graph:
        env = dict(graph.env(), ZANDORPLAY_ALSA_DEVICES=pipewire_graph.ALSA_DEVICE)
        env.pop("ZANDORPLAY_VIRTUAL_AUDIO", None)
        listing, _, _, _, _ = run_measured([play, "--list"], env)
        device = next((l.split("\t")[0] for l in listing.splitlines()
                       if l.endswith("\t" + pipewire_graph.ALSA_DEVICE)), None)
        if device is None:
            sys.exit("play_bench: the ALSA device is not listed: " + listing)
        for _ in range(RUNS):
            out, err, rc, cpu, _ = run_measured([play, "--stats", "--device", device, url], env)
            if rc != 0:
                sys.exit("play_bench: zandorplay-play failed: " + err)
            f = figures(out)
            ours.append({"cpu": cpu, "underruns": int(f.get("underruns", -1)),
                         "threads": [l.split()[1:] for l in out.splitlines()
                                     if l.startswith("thread-cpu-seconds")]})
            _, err, rc, cpu, _ = run_measured(["mpg123", "-q", "-o", "alsa", "-a", pipewire_graph.ALSA_DEVICE, url],
                                              env)
            if rc != 0:
                sys.exit("play_bench: mpg123 failed: " + err)
            theirs.append(cpu)
    return ours, theirs


def print_alsa(ours, theirs):
    def each(values):
        return "  (runs: %s)" % ", ".join("%.3f" % v for v in values) if len(values) > 1 else ""

    cpu = [r["cpu"] for r in ours]
    mid, mid_theirs = statistics.median(cpu), statistics.median(theirs)
    print("ALSA, private PipeWire graph at 44.1 kHz, quantum %d; 60 s played from loopback HTTP" % QUANTUM)
    print("zandorplay-play:   %.3f s CPU (%.2f %% of one core)%s" % (mid, mid / 60 * 100, each(cpu)))
    print("mpg123 -o alsa:    %.3f s CPU%s" % (mid_theirs, each(theirs)))
    print("ratio:             %.2f  (median of the runs' ratios: %.2f)" %
          (mid / mid_theirs if mid_theirs > 0 else float("nan"),
           statistics.median(c / t for c, t in zip(cpu, theirs) if t > 0)))
    print("underruns:         %s" % ", ".join(str(r["underruns"]) for r in ours))
    for i, r in enumerate(ours):
        print("by thread, run %d (CPU s): %s" % (i + 1, ", ".join("%s %s" % (n, c) for n, c in r["threads"])))
    print("zp-alsa-lib is the sound server's client library (its data thread), zp-alsa-mix our ALSA writer")
    print("goal: ratio <= 1.2")


def main():
    play = os.path.join(BIN, "zandorplay-play")
    decode = os.path.join(BIN, "bench_mpg123_decode")
    for p in (play, decode):
        if not os.access(p, os.X_OK):
            sys.exit("play_bench: %s is missing; build first (cmake --build build)" % p)

    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "noise.wav")
        mp3 = os.path.join(tmp, "noise.mp3")
        subprocess.check_call(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav,
                               "synth", "60", "pinknoise", "vol", "0.3"])
        subprocess.check_call(["lame", "--quiet", "-b", "128", "--cbr", wav, mp3])
        ref = os.path.join(tmp, "ref.raw")
        subprocess.check_call(["mpg123", "-q", "-s", "-o", "raw", mp3], stdout=open(ref, "wb"))
        with open(ref, "rb") as fh:
            refpcm = fh.read()

        handler = functools.partial(QuietHandler, directory=tmp)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/noise.mp3" % server.server_address[1]

        if ALSA:
            ours, theirs = alsa_runs(play, url)
            server.shutdown()
            print_alsa(ours, theirs)
            return
        runs, decodes = [], []
        for run in range(RUNS):
            runs.append(play_once(play, url, tmp, run, refpcm))
            _, derr, drc, decode_cpu, _ = run_measured([decode, mp3], os.environ)
            if drc != 0:
                sys.exit("play_bench: plain decode failed: " + derr)
            decodes.append(decode_cpu)
        server.shutdown()

    def each(values, fmt):
        return "  (runs: %s)" % ", ".join(fmt % v for v in values) if len(values) > 1 else ""

    playing = [r["playing"] for r in runs]
    paused = [r["paused"] for r in runs]
    latencies = [r["latency"] for r in runs if r["latency"] is not None]
    mid_playing, mid_decode = statistics.median(playing), statistics.median(decodes)
    print("playing 60 s:      %.3f s CPU (%.2f %% of one core)%s" %
          (mid_playing, mid_playing / 60 * 100, each(playing, "%.3f")))
    print("plain decode:      %.3f s CPU%s" % (mid_decode, each(decodes, "%.3f")))
    print("ratio:             %.1f" % (mid_playing / mid_decode if mid_decode > 0 else float("nan")))
    print("paused 30 s:       %.4f s CPU%s" % (statistics.median(paused), each(paused, "%.4f")))
    print("peak RSS:          %.1f MiB" % max(r["rss"] for r in runs))
    print("volume latency:    %s" % ("%.0f ms%s" % (statistics.median(latencies), each(latencies, "%.0f"))
                                     if latencies else "n/a (the plain decode and the recording do not line up)"))
    for i, r in enumerate(runs):
        print("by thread, run %d (CPU s): %s" % (i + 1, ", ".join("%s %s" % (n, c) for n, c in r["threads"])))
    print("goals: playing <= 0.3 s and ratio <= 6; paused <= 0.03 s; RSS <= 10 MiB; latency <= 400 ms")


if __name__ == "__main__":
    main()
