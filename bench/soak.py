#!/usr/bin/env python3
"""Soak: the built ZandorPlaySvc plays for an hour against the test server, on the
virtual output device, with a fake remote, while faults come on a schedule:

- the server restarts every 5 minutes (closed, and a new one on the same ports);
- HTTP bodies stall (the player gives the track up after its read time-out) and are
  cut short (every fifth track is one of them);
- garbage frames arrive: unknown codes, oversized frames, and now and then a frame
  whose length says more than is sent (the player must find its step again);
- the remote is unplugged and plugged back, and a button pressed after each replug
  must reach the server.

Tracks (8 s of MP3, FLAC and PCM in turn) play back to back as the real server sends
them: the next "s" as soon as "STMd" says the source is read.

Prints the tracks played (recordings complete to the sample), the tracks lost other
than those a fault cut, the reconnections, the remote codes delivered after replugs,
peak memory and whether memory grew (RSS after 5 minutes against the end, and the
slope in between), the CPU used, thread and descriptor counts at 5 minutes and at
the end, and any crash.

    bench/soak.py BUILD_BIN_DIR [--minutes N]

Not run by CI: it takes its whole time (60 minutes by default).
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRACK_SECONDS = 8
RESTART_EVERY = 300.0
GARBAGE_EVERY = 97.0
REPLUG_EVERY = 123.0
FAULTY_EVERY = 5          # every fifth track stalls or is cut
STALL_GRACE = 30.0        # a track with no progress for this long is given up
TICKS = os.sysconf("SC_CLK_TCK")
REMOTE_CODE = "A1B2C3"    # learned as command 16 in the settings below


def proc_figures(pid):
    """(RSS KiB, VmHWM KiB, threads, descriptors, CPU seconds) of a live process."""
    rss = hwm = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    return rss, hwm, threads, fds, cpu


def slope_kib_per_hour(samples):
    """Least-squares slope of [(seconds, KiB)], in KiB an hour."""
    if len(samples) < 2:
        return 0.0
    n = len(samples)
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    var = sum((t - mx) ** 2 for t, _ in samples)
    if var == 0:
        return 0.0
    return sum((t - mx) * (v - my) for t, v in samples) / var * 3600


class Track:
    def __init__(self, kind, path, fmt, expected, faulty):
        self.kind = kind
        self.path = path
        self.fmt = fmt
        self.expected = expected  # the PCM a complete play records
        self.faulty = faulty


class Soak:
    def __init__(self, bin_dir, minutes):
        os.environ["ZANDORPLAY_BIN"] = os.path.abspath(bin_dir) + "/"
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        global audio, harness, ts
        import audio  # noqa: E402
        import harness  # noqa: E402
        import zandorplay_testserver as ts  # noqa: E402
        self.minutes = minutes
        self.dir = tempfile.mkdtemp(prefix="zpsoak.")
        self.files = {}
        self.tracks = self.make_tracks()
        self.server = ts.TestServer()
        self.port, self.http_port = self.server.port, self.server.http_port
        self.serve_all()
        self.faults = []       # (time, what)
        self.played = []       # per track sent: dict
        self.helos = 0
        self.codes_sent = 0
        self.codes_seen = 0
        self.samples = []      # (t, rss, hwm, threads, fds, cpu)
        self.crash = None

    # -- tracks ---------------------------------------------------------------
    def make_tracks(self):
        pcm = audio.sine_pcm(TRACK_SECONDS, freq=440, amplitude=0.4)
        mp3 = audio.encode_mp3(pcm, os.path.join(self.dir, "t.mp3"))
        mp3_pcm = audio.decode_mp3(os.path.join(self.dir, "t.mp3"))
        flac = subprocess.run(["flac", "--silent", "--force-raw-format", "--endian=little", "--sign=signed",
                               "--channels=2", "--bps=16", "--sample-rate=44100", "-c", "-"],
                              input=pcm, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        self.files = {
            "/t.mp3": (mp3, "audio/mpeg", {}),
            "/t.flac": (flac, "audio/flac", {}),
            "/t.pcm": (pcm, "audio/L16", {}),
            "/stall.mp3": (mp3, "audio/mpeg", {"stall_at": len(mp3) // 2}),
            "/cut.pcm": (pcm[: len(pcm) // 3], "audio/L16", {"send_length": False}),
        }
        return {
            "mp3": Track("mp3", "/t.mp3", "m", mp3_pcm, False),
            "flac": Track("flac", "/t.flac", "f", pcm, False),
            "pcm": Track("pcm", "/t.pcm", "p", pcm, False),
            "stall": Track("stall", "/stall.mp3", "m", None, True),
            "cut": Track("cut", "/cut.pcm", "p", None, True),
        }

    def serve_all(self):
        for path, (data, ctype, kw) in self.files.items():
            self.server.serve(path, data, ctype, **kw)

    def next_track(self, n):
        if n % FAULTY_EVERY == FAULTY_EVERY - 1:
            return self.tracks["stall" if (n // FAULTY_EVERY) % 2 == 0 else "cut"]
        return self.tracks[("mp3", "flac", "pcm")[n % 3]]

    # -- faults ---------------------------------------------------------------
    def fault(self, what):
        self.faults.append((time.monotonic(), what))

    def restart_server(self):
        self.fault("server restart")
        self.server.close()
        for _ in range(50):
            try:
                self.server = ts.TestServer(port=self.port, http_port=self.http_port)
                break
            except OSError:
                time.sleep(0.2)
        self.serve_all()

    def garbage(self, n):
        junk = [
            ts.frame("zzzz", bytes(random.getrandbits(8) for _ in range(random.randint(0, 300)))),
            struct.pack(">H", 4500) + b"grfe" + bytes(4496),  # longer than any frame kept
        ]
        if n % 3 == 2:
            # A length that says more than comes: the rest of the stream is out of step.
            junk.append(struct.pack(">H", 100) + b"audg" + bytes(6))
            self.fault("frame out of step")
        else:
            self.fault("garbage frames")
        try:
            for j in junk:
                self.server.send_bytes(j)
        except (ConnectionError, OSError):
            pass

    def replug(self):
        self.fault("remote unplugged")
        self.player.remote_command("hangup")
        time.sleep(1.0)
        self.player.remote_command("replug")
        line = self.player.remote.stdout.readline()
        if not line.startswith("slave "):
            raise RuntimeError("the fake remote did not come back: %r" % line)
        self.pending_code = time.monotonic() + 5.0  # after the bridge's next look for the port

    # -- the run --------------------------------------------------------------
    def run(self):
        config = ("EnableComPort=1\r\nComPort=3\r\n\r\n[Remote_Primary]\r\n%s=16\r\n" % REMOTE_CODE)
        self.player = harness.Player(self.port, extra_config=config)
        self.player.start_remote("COM3")
        self.player.start()
        pid = self.player.proc.pid
        start = time.monotonic()
        end = start + self.minutes * 60
        next_restart = start + RESTART_EVERY
        next_garbage = start + GARBAGE_EVERY
        next_replug = start + REPLUG_EVERY
        next_sample = start
        self.pending_code = None
        code_deadline = None
        code_mark = 0
        n = 0
        current = None  # the track whose "s" went out last
        garbage_n = 0
        try:
            while time.monotonic() < end:
                now = time.monotonic()
                if self.player.proc.poll() is not None:
                    self.crash = "the service ended with status %s" % self.player.proc.returncode
                    break
                if now >= next_sample:
                    try:
                        self.samples.append((now - start,) + proc_figures(pid))
                    except OSError:
                        pass
                    next_sample += 5.0
                if now >= next_restart:
                    self.restart_server()
                    if current is not None and current["ended"] is None:
                        self.track_done(current, now)  # records how far it got before the restart
                    current = None
                    next_restart += RESTART_EVERY
                if now >= next_garbage:
                    self.garbage(garbage_n)
                    garbage_n += 1
                    next_garbage += GARBAGE_EVERY
                if now >= next_replug:
                    self.replug()
                    next_replug += REPLUG_EVERY
                if self.pending_code and now >= self.pending_code and self.server.connected():
                    code_mark = self.server.mark()
                    self.player.remote_command("send " + REMOTE_CODE)
                    self.codes_sent += 1
                    self.pending_code = None
                    code_deadline = now + 5.0
                if code_deadline:
                    if any(m.code == "IR  " for m in self.server.messages[code_mark:]):
                        self.codes_seen += 1
                        code_deadline = None
                    elif now >= code_deadline:
                        code_deadline = None

                if not self.server.connected():
                    time.sleep(0.1)
                    continue
                if current is None or self.track_done(current, now):
                    track = self.next_track(n)
                    n += 1
                    mark = self.server.mark()
                    try:
                        self.server.play(track.path, fmt=track.fmt, pcm_endian="1")
                    except (ConnectionError, OSError):
                        time.sleep(0.1)
                        continue
                    current = {"track": track, "mark": mark, "sent": now, "server": self.server,
                               "started": None, "opened": False, "ended": None, "failed": False}
                    self.played.append(current)
                time.sleep(0.05)
        finally:
            try:
                self.final = proc_figures(pid)
            except OSError:
                self.final = None
            self.helos = sum(1 for m in self.server.messages if m.code == "HELO")
            self.player.stop()
            self.player_audio = self.player.audio
            self.elapsed = time.monotonic() - start

    def track_done(self, cur, now):
        """Whether the next track is due: this one's source is read, or it failed or stuck."""
        events = [(m.stat_event(), m.time) for m in cur["server"].messages[cur["mark"]:] if m.code == "STAT"]
        names = [e for e, _ in events]
        if "STMe" in names:
            cur["opened"] = True
        if "STMs" in names and cur["started"] is None:
            cur["started"] = dict(events)["STMs"]
        if cur["server"] is not self.server:
            cur["ended"] = now  # its server went away: a restart cut it
            return True
        if "STMn" in names:
            cur["failed"] = True
            cur["ended"] = now
            return True
        if cur["started"] is not None and "STMd" in names[names.index("STMs"):]:
            cur["ended"] = now
            return True
        last = max([t for _, t in events] + [cur["sent"]])
        if now - last > STALL_GRACE:
            cur["ended"] = now
            return True
        return False

    # -- the figures ----------------------------------------------------------
    def report(self):
        recordings = sorted(os.path.join(self.player_audio, f) for f in os.listdir(self.player_audio)
                            if f.endswith(".wav"))
        opened = [p for p in self.played if p["opened"]]
        complete = lost = cut_by_fault = faulty = unfinished = 0
        lost_detail = []
        for i, p in enumerate(opened):
            if p["ended"] is None:
                unfinished += 1  # still playing when the time was up
                continue
            # A track is heard until the next one starts: the next "s" goes out as
            # soon as this one's source is read, long before its sound ends.
            nxt = opened[i + 1] if i + 1 < len(opened) else None
            window_end = ((nxt["started"] or nxt["ended"] or float("inf")) + 1.0) if nxt else float("inf")
            hit = [w for t, w in self.faults if p["sent"] - 1.0 <= t <= window_end]
            if p["track"].faulty:
                faulty += 1
                continue
            data = audio.read_wav_data(recordings[i]) if i < len(recordings) else b""
            if data == p["track"].expected:
                complete += 1
            elif hit:
                cut_by_fault += 1
            else:
                lost += 1
                lost_detail.append("%s (recording %d: %d of %d bytes)" % (
                    p["track"].kind, i + 1, len(data), len(p["track"].expected)))
        refused = [p for p in self.played if p["failed"] and not p["track"].faulty]
        refused_unexplained = [p for p in refused
                               if not any(p["sent"] - 1.0 <= t <= (p["ended"] or p["sent"]) + 1.0
                                          for t, _ in self.faults)]
        lost += len(refused_unexplained)

        base = next((s for s in self.samples if s[0] >= 300.0), self.samples[min(len(self.samples) - 1, 12)])
        last = self.samples[-1]
        rss_trend = [(s[0], s[1]) for s in self.samples if s[0] >= base[0]]
        cpu = (self.final[4] if self.final else last[5])
        growth = (last[1] - base[1]) / base[1] * 100 if base[1] else 0.0
        restarts = sum(1 for _, w in self.faults if w == "server restart")
        resyncs = sum(1 for _, w in self.faults if w == "frame out of step")
        print("ZandorPlaySvc soak: %.1f minutes" % (self.elapsed / 60))
        print("  tracks sent:            %d (%d stalled or cut on purpose)" % (len(self.played), sum(
            1 for p in self.played if p["track"].faulty)))
        print("  tracks played whole:    %d (%d still playing at the end)" % (complete, unfinished))
        print("  cut by a fault:         %d (server restarts, frames out of step, unplugs during them)"
              % cut_by_fault)
        print("  tracks lost otherwise:  %d%s" % (lost, (": " + "; ".join(lost_detail)) if lost_detail else ""))
        print("  faults:                 %d server restarts, %d frames out of step, %d garbage bursts, %d replugs"
              % (restarts, resyncs, sum(1 for _, w in self.faults if w == "garbage frames"),
                 sum(1 for _, w in self.faults if w == "remote unplugged")))
        print("  reconnections:          %d (HELO after the first, on the last server: %d)"
              % (restarts + resyncs, max(self.helos - 1, 0)))
        print("  remote codes after a replug: %d of %d reached the server" % (self.codes_seen, self.codes_sent))
        print("  peak memory (VmHWM):    %.1f MiB" % (max(s[2] for s in self.samples) / 1024))
        print("  RSS at %.0f s: %.1f MiB; at the end: %.1f MiB (%+.1f %%); slope %+.0f KiB an hour"
              % (base[0], base[1] / 1024, last[1] / 1024, growth, slope_kib_per_hour(rss_trend)))
        print("  threads at %.0f s: %d, at the end: %d; descriptors: %d, at the end: %d"
              % (base[0], base[3], last[3], base[4], last[4]))
        print("  CPU used:               %.1f s (%.2f %% of one core)" % (cpu, cpu / self.elapsed * 100))
        print("  crash:                  %s" % (self.crash or "none"))
        return 0 if (lost == 0 and not self.crash) else 1

    def close(self):
        try:
            self.server.close()
        finally:
            if getattr(self, "player", None):
                self.player.close()
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("bin_dir")
    ap.add_argument("--minutes", type=float, default=60.0)
    args = ap.parse_args()
    soak = Soak(args.bin_dir, args.minutes)
    try:
        soak.run()
        code = soak.report()
    finally:
        soak.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
