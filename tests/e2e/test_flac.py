"""FLAC streams as the music server sends them ("strm" format "f"), starts that
fail, and the positions and buffer figures in the status records; on the
virtual output device."""

import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

import audio
from harness import Player, new_server, wait_until

RATE = 44100
BPS = RATE * 4
# The PCM fields of a FLAC "strm": the format comes from the stream itself.
FLAC_FIELDS = dict(fmt="f", pcm_size="?", pcm_rate="?", pcm_channels="?", pcm_endian="?")


def encode_flac(pcm, path, rate=RATE, channels=2, extra=()):
    raw = path + ".raw"
    with open(raw, "wb") as f:
        f.write(pcm)
    subprocess.run(["flac", "--silent", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                    "--channels=%d" % channels, "--bps=16", "--sample-rate=%d" % rate, *extra, "-o", path, raw],
                   check=True)
    os.remove(raw)
    with open(path, "rb") as f:
        return f.read()


def decode_flac(path):
    """16-bit little-endian PCM as the flac tool decodes the file."""
    return subprocess.run(["flac", "-d", "--silent", "-c", "--force-raw-format", "--endian=little",
                           "--sign=signed", path], check=True, stdout=subprocess.PIPE).stdout


def without_sample_count(flac):
    """The stream as a transcoding server sends it: STREAMINFO's total sample
    count is 0 (unknown)."""
    data = bytearray(flac)
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0  # STREAMINFO first
    data[21] &= 0xF0
    data[22:26] = bytes(4)
    return bytes(data)


class Fixtures:
    dir = None

    @classmethod
    def make(cls):
        cls.dir = tempfile.mkdtemp(prefix="zpe2e-flac.")
        path = lambda name: os.path.join(cls.dir, name)
        cls.a_pcm = audio.sine_pcm(3.0, freq=440)
        cls.a = encode_flac(cls.a_pcm, path("a.flac"), extra=("-T", "ARTIST=test", "--padding=65536"))
        cls.a_decoded = decode_flac(path("a.flac"))
        cls.short_pcm = [audio.sine_pcm(0.4, freq=f) for f in (330, 440, 550, 660)]
        cls.short = [encode_flac(p, path("s%d.flac" % i)) for i, p in enumerate(cls.short_pcm)]
        cls.mono_pcm = audio.sine_pcm(1.0, rate=48000, channels=1, freq=500)
        cls.mono = encode_flac(cls.mono_pcm, path("mono.flac"), rate=48000, channels=1)
        cls.six = encode_flac(audio.sine_pcm(0.5, freq=300) * 3, path("six.flac"), channels=6)
        cls.mp3 = audio.encode_mp3(audio.sine_pcm(3.0, freq=600), path("a.mp3"))
        cls.mp3_decoded = audio.decode_mp3(path("a.mp3"))
        cls.long_pcm = audio.sine_pcm(6.0, freq=550, amplitude=0.4)

    @classmethod
    def remove(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)


def setUpModule():
    Fixtures.make()


def tearDownModule():
    Fixtures.remove()


class FlacCase(unittest.TestCase):
    def setUp(self):
        self.server = new_server()
        self.player = None

    def tearDown(self):
        if self.player:
            self.player.close()
        self.server.close()

    def start_player(self):
        self.player = Player(self.server.port)
        self.player.start()
        self.assertIsNotNone(self.server.wait_event("STMu", timeout=15), self.player.log())
        return self.server.mark()

    def wait_event(self, event, since, timeout=20):
        m = self.server.wait_event(event, since=since, timeout=timeout)
        self.assertIsNotNone(m, "no %s; got %s" % (event, self.server.events(since)))
        return m

    def events(self, since):
        return [e for e in self.server.events(since) if e != "STMt"]

    def recording(self, n=1):
        wavs = self.player.recordings(".wav")
        self.assertGreaterEqual(len(wavs), n, "recordings: %s" % wavs)
        return audio.read_wav_data(wavs[n - 1])

    def timeline(self, n=1):
        return audio.read_timeline(self.player.recordings(".timeline")[n - 1])

    def stop_player(self):
        self.assertEqual(0, self.player.stop())
        self.assertEqual([], self.server.layout_errors)


class FlacPlaybackTest(FlacCase):
    def test_a_flac_track_plays_bit_exact_with_the_events_of_an_mp3_track(self):
        self.server.serve("/a.flac", Fixtures.a, "audio/x-flac")
        mark = self.start_player()
        self.server.play("/a.flac", **FLAC_FIELDS)
        self.wait_event("STMu", mark)
        events = self.events(mark)
        self.assertEqual(["STMc", "STMe", "STMs", "STMd", "STMu"], events)
        self.assertEqual(Fixtures.a_decoded, self.recording())
        # The elapsed time follows the decoded format (44.1 kHz stereo).
        beats = [m for m in self.server.messages[mark:] if m.code == "STAT" and m.stat_event() == "STMt"]
        start = next(ms for ms, ev, _, _ in self.timeline() if ev == "start")
        self.assertGreaterEqual(len(beats), 2)
        for m in beats:
            self.assertLess(abs(m.stat_elapsed_ms() - (m.time * 1000 - start)), 100)
        # The buffers: the network receive buffer and the decoded sound.
        stream_size, stream_fill, out_size, out_fill = beats[0].stat_buffers()
        self.assertEqual(32768, stream_size)
        self.assertLessEqual(stream_fill, stream_size)
        self.assertGreater(out_size, 0)
        self.assertLessEqual(out_fill, out_size)
        self.assertTrue(any(m.stat_buffers()[3] > 0 for m in beats))
        self.stop_player()

    def test_four_tracks_back_to_back_each_on_the_done_of_the_one_before(self):
        # The second track comes as a transcoding server sends it: no sample
        # count and no Content-Length. The last one is mono at 48 kHz.
        self.server.serve("/0.flac", Fixtures.short[0], "audio/x-flac")
        self.server.serve("/1.flac", without_sample_count(Fixtures.short[1]), "audio/x-flac", send_length=False)
        self.server.serve("/2.flac", Fixtures.short[2], "audio/x-flac")
        self.server.serve("/3.flac", Fixtures.mono, "audio/x-flac")
        mark = self.start_player()
        for i in range(4):
            m = self.server.mark()
            self.server.play("/%d.flac" % i, **FLAC_FIELDS)
            self.wait_event("STMd", m)
        self.wait_event("STMu", self.server.mark() - 1)
        self.assertNotIn("STMn", self.server.events(mark))
        self.assertEqual(4, len(self.player.recordings(".wav")))
        for n, pcm in enumerate(Fixtures.short_pcm[:3] + [Fixtures.mono_pcm], 1):
            self.assertEqual(pcm, self.recording(n), "track %d" % n)
        self.assertEqual(["48000", "1", "16"], next(args for _, ev, _, args in self.timeline(4) if ev == "open"))
        self.stop_player()

    def test_a_crossfade_from_an_mp3_track_into_a_flac_track(self):
        self.server.serve("/a.mp3", Fixtures.mp3)
        self.server.serve("/a.flac", Fixtures.a, "audio/x-flac")
        mark = self.start_player()
        self.server.play("/a.mp3")
        self.wait_event("STMd", mark)
        m = self.server.mark()
        self.server.play("/a.flac", transition_type="1", transition_period=1, **FLAC_FIELDS)
        self.wait_event("STMs", m)
        self.wait_event("STMu", m)
        old, new = self.recording(1), self.recording(2)
        self.assertEqual(len(Fixtures.mp3_decoded), len(old))
        self.assertEqual(len(Fixtures.a_decoded), len(new))
        quarter = BPS // 4
        self.assertLess(audio.rms(old[-quarter:]), 0.5 * audio.rms(Fixtures.mp3_decoded[-quarter:]))
        self.assertLess(audio.rms(new[:quarter]), 0.5 * audio.rms(Fixtures.a_decoded[:quarter]))
        self.assertEqual(Fixtures.a_decoded[BPS:], new[BPS:])
        self.stop_player()


class FlacFaultTest(FlacCase):
    def test_broken_and_stalled_bodies_end_the_track(self):
        cut = Fixtures.a[:len(Fixtures.a) * 2 // 3 + 7]
        corrupt = bytearray(Fixtures.a)
        corrupt[len(corrupt) // 2] ^= 0x5A
        rng = random.Random(7)
        noise = bytes(rng.randrange(256) for _ in range(200000))
        self.server.serve("/cut.flac", cut, "audio/x-flac")
        self.server.serve("/corrupt.flac", bytes(corrupt), "audio/x-flac")
        self.server.serve("/noise.flac", noise, "audio/x-flac")
        self.server.serve("/stall.flac", Fixtures.a, "audio/x-flac", stall_at=len(Fixtures.a) // 3)
        self.start_player()
        for path in ("/cut.flac", "/corrupt.flac", "/noise.flac", "/stall.flac"):
            m = self.server.mark()
            self.server.play(path, **FLAC_FIELDS)
            # A stalled body ends with the read time-out (10 s).
            ended = self.server.wait_for(
                lambda ms: [e for e in (x.stat_event() for x in ms[m:] if x.code == "STAT") if e in ("STMu", "STMn")],
                timeout=25)
            self.assertTrue(ended, "%s: no end; got %s" % (path, self.server.events(m)))
            events = self.events(m)
            self.assertEqual("STMc", events[0], (path, events))
            if ended[0] == "STMu":
                self.assertLess(events.index("STMd"), events.index("STMu"), (path, events))
            time.sleep(0.3)  # the status reports of an ended track stop
        # The damage costs the broken frame only: before it and after it the
        # corrupt stream's audio is the decode's.
        rec, ref = self.recording(2), Fixtures.a_decoded
        head = next(i for i in range(min(len(rec), len(ref)) + 1) if i == min(len(rec), len(ref)) or rec[i] != ref[i])
        tail = next(i for i in range(min(len(rec), len(ref)) + 1)
                    if i == min(len(rec), len(ref)) or rec[-1 - i] != ref[-1 - i])
        self.assertGreaterEqual(head + tail, len(ref) - 2 * 4096 * 4, (head, tail, len(rec), len(ref)))
        self.stop_player()

    def test_six_channels_are_refused_with_a_warning(self):
        self.server.serve("/six.flac", Fixtures.six, "audio/x-flac")
        mark = self.start_player()
        self.server.play("/six.flac", **FLAC_FIELDS)
        self.wait_event("STMn", mark)
        self.assertEqual(["STMc", "STMe", "STMn"], self.events(mark))
        self.stop_player()
        warnings = [line for line in self.player.log().splitlines() if line.startswith("warning")]
        self.assertEqual(1, len(warnings), warnings)
        self.assertIn("6 channels", warnings[0])

    def test_a_failed_start_while_a_cue_waits_leaves_the_old_track_alone(self):
        self.server.serve("/long.pcm", Fixtures.long_pcm, "audio/L16")
        self.server.serve("/a.flac", Fixtures.a, "audio/x-flac")
        mark = self.start_player()
        self.server.play("/long.pcm", fmt="p", pcm_size="1", pcm_rate="3", pcm_channels="2", pcm_endian="1")
        self.wait_event("STMd", mark)
        # The next track waits for the long one to run out ...
        m = self.server.mark()
        self.server.play("/a.flac", **FLAC_FIELDS)
        self.wait_event("STMe", m)
        # ... when a start fails.
        m = self.server.mark()
        self.server.play("/missing.flac", **FLAC_FIELDS)
        self.wait_event("STMn", m)
        self.assertEqual(["STMc", "STMn"], self.events(m)[:2])
        self.wait_event("STMs", m)
        self.wait_event("STMu", m)
        self.assertEqual(Fixtures.long_pcm, self.recording(1))
        self.assertEqual(Fixtures.a_decoded, self.recording(2))
        self.stop_player()


class PositionTest(FlacCase):
    def test_a_pause_reports_what_was_heard_and_holds_it(self):
        self.server.serve("/a.flac", Fixtures.a, "audio/x-flac")
        mark = self.start_player()
        self.server.play("/a.flac", **FLAC_FIELDS)
        self.wait_event("STMs", mark)
        time.sleep(1.3)
        m = self.server.mark()
        self.server.strm("p")
        paused = self.wait_event("STMp", m)
        time.sleep(2.5)  # two heartbeats or more during the pause
        m2 = self.server.mark()
        self.server.strm("u")
        self.wait_event("STMr", m2)
        self.wait_event("STMu", m)
        # The device opens paused too: the pause meant is the last one.
        at_pause = [played for _, ev, played, _ in self.timeline() if ev == "pause"][-1] / BPS * 1000
        during = [x for x in self.server.messages[self.server.messages.index(paused):m2] if x.code == "STAT"]
        self.assertGreaterEqual(len(during), 3)
        for x in during:
            self.assertAlmostEqual(at_pause, x.stat_elapsed_ms(), delta=20, msg=(x.stat_event(), at_pause))
            self.assertEqual(paused.stat_elapsed_ms(), x.stat_elapsed_ms(), x.stat_event())
        # At the end: the whole track.
        end = [x for x in self.server.messages[m2:] if x.code == "STAT" and x.stat_event() == "STMu"][0]
        self.assertAlmostEqual(len(Fixtures.a_decoded) / BPS * 1000, end.stat_elapsed_ms(), delta=20)
        self.stop_player()

    def test_the_start_after_a_skip_reports_the_new_track_from_its_beginning(self):
        self.server.serve("/a.flac", Fixtures.a, "audio/x-flac")
        self.server.serve("/0.flac", Fixtures.short[0], "audio/x-flac")
        mark = self.start_player()
        self.server.play("/a.flac", **FLAC_FIELDS)
        self.wait_event("STMs", mark)
        time.sleep(1.0)
        # The user skips: the server stops the track and starts the next.
        self.server.strm("q")
        m = self.server.mark()
        self.server.play("/0.flac", **FLAC_FIELDS)
        started = self.wait_event("STMs", m)
        self.assertLess(started.stat_elapsed_ms(), 20)
        self.wait_event("STMu", m)
        self.stop_player()


if __name__ == "__main__":
    unittest.main()
