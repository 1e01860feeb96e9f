#!/usr/bin/env python3
"""Whole-process figures of ZandorPlaySvc, with the test server and the virtual
output device:

- CPU seconds (user + system) while connected and idle, as a share of one core;
- CPU seconds per minute of MP3 playback (a 60 s 128 kbps track, from its
  first sound to its end; the median of three runs);
- peak RSS, after two tracks have overlapped in crossfades;
- for each transition type, the silence between the old track's last sample and
  the new track's first, from the device timelines.

    service_figures.py BUILD_BIN_DIR

Goals: playback at most 0.3 s CPU per minute; idle at most 0.1 % of a core; peak
RSS at most 12 MiB; transition gap under 20 ms.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import zandorplay_testserver as ts  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PLAY_RUNS = 3


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_run_seconds(pid):
    """Run time of the live threads, in nanosecond precision (schedstat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def make_mp3(work, name, seconds, freq):
    wav = os.path.join(work, name + ".wav")
    mp3 = os.path.join(work, name + ".mp3")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(seconds), "sine", str(freq),
                    "vol", "0.5"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", wav, mp3], check=True)
    with open(mp3, "rb") as f:
        return f.read()


def timeline(path):
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


class Service:
    def __init__(self, bindir, work, server_port):
        self.dir = tempfile.mkdtemp(dir=work)
        self.audio = os.path.join(self.dir, "audio")
        os.makedirs(self.audio)
        for name in ("ZandorPlaySvc", "libmp3dec.so"):
            shutil.copy2(os.path.join(bindir, name), self.dir)
        with open(os.path.join(self.dir, "ZandorPlaySvc.config"), "w", newline="") as f:
            f.write("[Player]\r\nServerAddress=127.0.0.1\r\nServerPort=%d\r\nPlaybackDeviceName=Virtual Output\r\n"
                    "MacAddress=00-04-20-00-00-01\r\n" % server_port)
        env = dict(os.environ, ZANDORPLAY_VIRTUAL_AUDIO=self.audio, ZANDORPLAY_ALSA_DEVICES="",
                   ZANDORPLAY_EVENTLOG_FILE=os.path.join(self.dir, "events.log"),
                   ZANDORPLAY_SCM_DIR=self.dir)
        self.proc = subprocess.Popen([os.path.join(self.dir, "ZandorPlaySvc")], env=env)

    def recordings(self, suffix):
        return sorted(os.path.join(self.audio, n) for n in os.listdir(self.audio) if n.endswith(suffix))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = sys.argv[1]
    work = tempfile.mkdtemp(prefix="zpbench.")
    try:
        server = ts.TestServer()
        server.serve("/minute.mp3", make_mp3(work, "minute", 60, 440))
        server.serve("/short.mp3", make_mp3(work, "short", 12, 330))
        server.serve("/a.mp3", make_mp3(work, "a", 2, 523))
        server.serve("/b.mp3", make_mp3(work, "b", 2, 659))

        svc = Service(bindir, work, server.port)
        if not server.wait_event("STMu", timeout=20):
            raise RuntimeError("the service did not connect")
        pid = svc.proc.pid

        time.sleep(2)
        # Idle threads neither start nor end, so their run times add up exactly.
        c0, t0 = thread_run_seconds(pid), time.monotonic()
        time.sleep(20)
        idle = (thread_run_seconds(pid) - c0) / (time.monotonic() - t0)

        # A minute of playback, alone: from the start of the sound to its end.
        # CPU time on a shared virtual machine varies from run to run, so the
        # figure is the median of three runs.
        playing = []
        for _ in range(PLAY_RUNS):
            mark = server.mark()
            server.play("/minute.mp3")
            if not server.wait_event("STMs", since=mark, timeout=20):
                raise RuntimeError("the minute track did not start; events %s" % server.events(mark))
            c0, t0 = cpu_seconds(pid), time.monotonic()
            if not server.wait_event("STMu", since=mark, timeout=90):
                raise RuntimeError("the minute track did not end; events %s" % server.events(mark))
            playing.append((cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 60)

        # The next track as the real server sends it, on "STMd"; the two
        # overlap in a crossfade. Peak RSS is taken after these.
        mark = server.mark()
        server.play("/short.mp3")
        server.wait_event("STMd", since=mark, timeout=30)
        m2 = server.mark()
        server.play("/short.mp3", transition_type="1", transition_period=5)
        server.wait_event("STMu", since=m2, timeout=60)

        gaps = {}
        for ttype in "01234":
            mark = server.mark()
            server.play("/a.mp3")
            server.wait_event("STMd", since=mark, timeout=20)
            m2 = server.mark()
            server.play("/b.mp3", transition_type=ttype, transition_period=1)
            if not server.wait_event("STMu", since=m2, timeout=30):
                raise RuntimeError("transition %s: no STMu; events %s" % (ttype, server.events(mark)))
            lines_old = timeline(svc.recordings(".timeline")[-2])
            lines_new = timeline(svc.recordings(".timeline")[-1])
            last_end = max(int(x[0]) for x in lines_old if x[1] == "end")
            first_start = min(int(x[0]) for x in lines_new if x[1] == "start")
            gaps[ttype] = first_start - last_end
        rss = peak_rss_kib(pid)
        svc.stop()
        server.close()

        print("ZandorPlaySvc whole-process figures (virtual output device)")
        print("  idle, connected:        %.3f %% of a core      (goal <= 0.1 %%)" % (idle * 100))
        print("  playing MP3 128 kbps:   %.3f s CPU per minute  (goal <= 0.3 s; runs: %s)"
              % (statistics.median(playing), ", ".join("%.3f" % p for p in playing)))
        print("  peak RSS, two tracks:   %.1f MiB               (goal <= 12 MiB)" % (rss / 1024))
        names = {"0": "none", "1": "crossfade", "2": "fade in", "3": "fade out", "4": "fade in and out"}
        for ttype, gap in gaps.items():
            print("  transition %s (%s): %d ms between the old track's last sample and the new one's first"
                  "  (goal < 20 ms)" % (ttype, names[ttype], gap))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
