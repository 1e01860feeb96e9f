#!/usr/bin/env python3
"""The ZandorPlay demo: a music server stand-in plays two tracks through the real
ZandorPlaySvc and prints what happens as it happens.

    zandorplay_demo.py BUILD_BIN_DIR WORK_DIR

It generates two short tracks (MP3 through lame), starts the test server and the
service (on the machine's default sound device when there is one, else on the
virtual output device, which records what it plays), then plays the first track,
pauses and resumes it, changes the volume, moves to the second track with a fade,
and stops.
"""

import math
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandorplay_testserver as ts  # noqa: E402

RATE = 44100


def make_track(path, seconds, freqs):
    """A stereo chord, encoded to MP3 with lame."""
    import array
    n = int(seconds * RATE)
    a = array.array("h")
    for i in range(n):
        t = i / RATE
        env = min(1.0, i / 2000, (n - i) / 2000)
        left = sum(math.sin(2 * math.pi * f * t) for f in freqs) / len(freqs)
        right = sum(math.sin(2 * math.pi * f * 1.0015 * t) for f in freqs) / len(freqs)
        a.append(int(12000 * env * left))
        a.append(int(12000 * env * right))
    if sys.byteorder == "big":
        a.byteswap()
    raw = path + ".raw"
    with open(raw, "wb") as f:
        f.write(a.tobytes())
    subprocess.run(["lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed", "--little-endian",
                    "-m", "j", "-b", "128", raw, path], check=True)
    os.remove(raw)
    with open(path, "rb") as f:
        return f.read()


def has_sound_card():
    try:
        with open("/proc/asound/cards") as f:
            return "no soundcards" not in f.read()
    except OSError:
        return False


class Demo:
    def __init__(self, bindir, work):
        self.bindir = bindir
        self.work = work
        self.t0 = time.monotonic()
        self.server = ts.TestServer()
        self.printed = 0
        self.stop_printer = False

    def say(self, text):
        print("%7.2f s  %s" % (time.monotonic() - self.t0, text), flush=True)

    def printer(self):
        """Prints each status event as it arrives, and a progress line."""
        last_progress = 0.0
        while not self.stop_printer:
            msgs = self.server.messages
            while self.printed < len(msgs):
                m = msgs[self.printed]
                self.printed += 1
                when = m.time - self.t0
                if m.code == "STAT":
                    ev = m.stat_event()
                    if ev != "STMt":
                        print("%7.2f s  <- STAT %s" % (when, ev), flush=True)
                    elif time.monotonic() - last_progress >= 1.0:
                        last_progress = time.monotonic()
                        print("%7.2f s     playing: %5.1f s elapsed, %7d bytes received"
                              % (when, m.stat_elapsed_ms() / 1000, m.stat_bytes_received()), flush=True)
                else:
                    print("%7.2f s  <- %s" % (when, m.code), flush=True)
            time.sleep(0.05)

    def run(self):
        install = os.path.join(self.work, "install")
        recordings = os.path.join(self.work, "recordings")
        os.makedirs(install, exist_ok=True)
        os.makedirs(recordings, exist_ok=True)
        for name in ("ZandorPlaySvc", "libmp3dec.so"):
            shutil.copy2(os.path.join(self.bindir, name), install)

        self.say("generating two tracks with lame")
        one = make_track(os.path.join(self.work, "track1.mp3"), 8.0, [261.6, 329.6, 392.0])
        two = make_track(os.path.join(self.work, "track2.mp3"), 5.0, [293.7, 370.0, 440.0])
        self.server.serve("/track1.mp3", one)
        self.server.serve("/track2.mp3", two)

        env = dict(os.environ)
        env["ZANDORPLAY_EVENTLOG_FILE"] = os.path.join(self.work, "events.log")
        env["ZANDORPLAY_SCM_DIR"] = os.path.join(self.work, "scm")
        os.makedirs(env["ZANDORPLAY_SCM_DIR"], exist_ok=True)
        if has_sound_card():
            device = "Windows Default"
            self.say("playing on the machine's default sound device")
        else:
            env["ZANDORPLAY_VIRTUAL_AUDIO"] = recordings
            device = "Virtual Output"
            self.say("no sound card: playing on the virtual output device")
        with open(os.path.join(install, "ZandorPlaySvc.config"), "w", newline="") as f:
            f.write("[Player]\r\nServerAddress=127.0.0.1\r\nServerPort=%d\r\nPlaybackDeviceName=%s\r\n"
                    "MacAddress=00-04-20-12-34-56\r\nFadeInMS=2000\r\nFadeOutMS=2000\r\n"
                    % (self.server.port, device))

        self.say("test server on 127.0.0.1:%d (audio over HTTP on %d)" % (self.server.port, self.server.http_port))
        svc = subprocess.Popen([os.path.join(install, "ZandorPlaySvc")], env=env)
        printer = threading.Thread(target=self.printer, daemon=True)
        printer.start()
        try:
            if not self.server.wait_connected(30):
                raise RuntimeError("the player did not connect")
            self.server.wait_event("STMu", timeout=10)

            self.say("-> strm s: play track 1")
            mark = self.server.mark()
            self.server.play("/track1.mp3")
            self.server.wait_event("STMs", since=mark, timeout=15)
            time.sleep(2.5)
            self.say("-> strm p: pause")
            self.server.strm("p")
            time.sleep(1.5)
            self.say("-> strm u: resume")
            self.server.strm("u")
            time.sleep(1.5)
            self.say("-> audg 64/64: volume -16 dB")
            self.server.audg(64, 64)
            time.sleep(1.0)
            self.say("-> audg 128/128: volume 0 dB")
            self.server.audg(128, 128)
            self.server.wait_event("STMd", since=mark, timeout=30)
            self.say("-> strm s: track 2 with a crossfade of 2 s")
            mark = self.server.mark()
            self.server.play("/track2.mp3", transition_type="1", transition_period=2)
            self.server.wait_event("STMs", since=mark, timeout=30)
            self.server.wait_event("STMd", since=mark, timeout=30)
            self.server.wait_event("STMu", since=mark, timeout=30)
            time.sleep(0.5)
            self.say("-> strm q: stop")
            self.server.strm("q")
            time.sleep(0.5)
        finally:
            self.say("stopping ZandorPlaySvc (SIGTERM)")
            svc.send_signal(signal.SIGTERM)
            status = svc.wait(30)
            time.sleep(0.2)
            self.stop_printer = True
            printer.join()
            self.server.close()
        self.say("ZandorPlaySvc exited with status %d" % status)
        print("\nEvent log (%s):" % env["ZANDORPLAY_EVENTLOG_FILE"])
        with open(env["ZANDORPLAY_EVENTLOG_FILE"]) as f:
            for line in f:
                print("  " + line.rstrip("\n").replace("\\r\\n", "\n      "))
        if "ZANDORPLAY_VIRTUAL_AUDIO" in env:
            print("\nRecordings of what played (one WAV file and one timeline per channel open):")
            for name in sorted(os.listdir(recordings)):
                print("  " + os.path.join(recordings, name))
        if self.server.layout_errors:
            print("layout errors:", self.server.layout_errors)
            return 1
        return status


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    return Demo(sys.argv[1], sys.argv[2]).run()


if __name__ == "__main__":
    sys.exit(main())
