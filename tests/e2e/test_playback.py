"""The player plays what the server says, on the virtual output device."""

import os
import shutil
import struct
import tempfile
import time
import unittest

import audio
from harness import Player, new_server, wait_until

RATE = 44100
BPS = RATE * 4


class Fixtures:
    """Tracks made once for all tests."""
    dir = None

    @classmethod
    def make(cls):
        if cls.dir:
            return
        cls.dir = tempfile.mkdtemp(prefix="zpe2e-audio.")
        pcm = audio.sine_pcm(4.0, freq=440)
        cls.mp3 = audio.encode_mp3(pcm, os.path.join(cls.dir, "a.mp3"))
        cls.mp3_decoded = audio.decode_mp3(os.path.join(cls.dir, "a.mp3"))
        pcm_b = audio.sine_pcm(1.5, freq=660)
        cls.mp3_b = audio.encode_mp3(pcm_b, os.path.join(cls.dir, "b.mp3"))
        cls.mp3_b_decoded = audio.decode_mp3(os.path.join(cls.dir, "b.mp3"))
        cls.pcm_le = audio.sine_pcm(1.5, freq=330)
        cls.pcm_be = audio.sine_pcm(1.5, freq=330, big_endian=True)
        cls.pcm_long = audio.sine_pcm(6.0, freq=550, amplitude=0.4)

    @classmethod
    def remove(cls):
        if cls.dir:
            shutil.rmtree(cls.dir, ignore_errors=True)
            cls.dir = None


def setUpModule():
    Fixtures.make()


def tearDownModule():
    Fixtures.remove()


class PlaybackCase(unittest.TestCase):
    def setUp(self):
        self.server = new_server()
        self.server.serve("/a.mp3", Fixtures.mp3)
        self.server.serve("/b.mp3", Fixtures.mp3_b)
        self.server.serve("/le.pcm", Fixtures.pcm_le, "audio/L16")
        self.server.serve("/be.pcm", Fixtures.pcm_be, "audio/L16")
        self.server.serve("/long.pcm", Fixtures.pcm_long, "audio/L16")
        self.player = None

    def tearDown(self):
        if self.player:
            self.player.close()
        self.server.close()

    def start_player(self, **kw):
        self.player = Player(self.server.port, **kw)
        self.player.start()
        self.assertIsNotNone(self.server.wait_event("STMu", timeout=15), self.player.log())
        return self.server.mark()

    def wait_event(self, event, since, timeout=15):
        m = self.server.wait_event(event, since=since, timeout=timeout)
        self.assertIsNotNone(m, "no %s; got %s" % (event, self.server.events(since)))
        return m

    def recording(self, n=1):
        wavs = self.player.recordings(".wav")
        self.assertGreaterEqual(len(wavs), n, "recordings: %s" % wavs)
        return audio.read_wav_data(wavs[n - 1])

    def timeline(self, n=1):
        return audio.read_timeline(self.player.recordings(".timeline")[n - 1])

    def play_pcm(self, path, endian="1", **kw):
        for k, v in (("pcm_size", "1"), ("pcm_rate", "3"), ("pcm_channels", "2")):
            kw.setdefault(k, v)
        self.server.play(path, fmt="p", pcm_endian=endian, **kw)

    def first_start_ms(self, n=1):
        return next(ms for ms, ev, _, _ in self.timeline(n) if ev == "start")

    def stop_player(self):
        self.assertEqual(0, self.player.stop())
        self.assertEqual([], self.server.layout_errors)


class StartTest(PlaybackCase):
    def test_mp3_plays_whole_with_its_status_events(self):
        mark = self.start_player()
        self.server.play("/a.mp3")
        self.wait_event("STMu", mark, timeout=20)
        events = self.server.events(mark)
        self.assertEqual(["STMc", "STMe", "STMs"], events[:3], events)
        self.assertIn("STMt", events)
        self.assertLess(events.index("STMd"), events.index("STMu"))
        self.assertEqual(1, events.count("STMd"))
        self.assertEqual(Fixtures.mp3_decoded, self.recording(), "recording differs from the decoded track")

        # Heartbeats follow the recording's clock: elapsed ms against the time
        # the device has played when the record arrived.
        start = next(ms for ms, ev, _, _ in self.timeline() if ev == "start")
        beats = [m for m in self.server.messages[mark:]
                 if m.code == "STAT" and m.stat_event() == "STMt" and m.stat_elapsed_ms() > 0]
        self.assertGreaterEqual(len(beats), 2)
        for m in beats:
            played_ms = m.time * 1000 - start
            self.assertLess(abs(m.stat_elapsed_ms() - played_ms), 100, (m, played_ms))
        self.stop_player()

    def test_pcm_in_both_byte_orders_plays_as_sent(self):
        mark = self.start_player()
        self.play_pcm("/be.pcm", endian="0")
        self.wait_event("STMu", mark, timeout=20)
        mark = self.server.mark()
        self.play_pcm("/le.pcm", endian="1")
        self.wait_event("STMu", mark, timeout=20)
        self.assertEqual(Fixtures.pcm_le, self.recording(1))
        self.assertEqual(Fixtures.pcm_le, self.recording(2))
        self.stop_player()

    def test_without_autostart_it_waits_for_unpause(self):
        mark = self.start_player()
        self.play_pcm("/le.pcm", autostart="0")
        self.wait_event("STMl", mark)
        time.sleep(0.5)
        self.assertNotIn("start", [ev for _, ev, _, _ in self.timeline()], "played before the unpause")
        self.server.strm("u")
        self.wait_event("STMr", mark)
        self.wait_event("STMu", mark, timeout=20)
        self.assertEqual(Fixtures.pcm_le, self.recording())
        self.stop_player()

    def test_unsupported_formats_get_stmn_and_the_old_track_plays_on(self):
        mark = self.start_player()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", mark)
        # Each failed start is "STMc" then "STMn", which the server needs to
        # move on: a format it cannot decode, 32-bit PCM, a missing file.
        for play in (lambda: self.server.play("/a.ogg", fmt="o"),
                     lambda: self.play_pcm("/le.pcm", pcm_size="3"),
                     lambda: self.server.play("/missing.mp3")):
            mark = self.server.mark()
            play()
            self.wait_event("STMn", mark)
            self.assertEqual(["STMc", "STMn"], [e for e in self.server.events(mark) if e != "STMt"])
        # The failed starts set the done flags, so the old track ends without
        # STMd or STMu: wait for its device to close.
        self.assertTrue(wait_until(lambda: "close" in [ev for _, ev, _, _ in self.timeline()], 20))
        self.assertEqual(1, len(self.player.recordings(".wav")))
        self.assertEqual(Fixtures.pcm_long, self.recording())
        self.stop_player()


class CommandTest(PlaybackCase):
    def test_pause_and_resume_with_and_without_intervals(self):
        mark = self.start_player()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", mark)
        time.sleep(0.5)
        self.server.strm("p")
        self.wait_event("STMp", mark)
        time.sleep(0.6)
        m = self.server.mark()
        self.server.strm("u")
        self.wait_event("STMr", m)
        time.sleep(0.4)
        m = self.server.mark()
        self.server.strm("p", value=500)  # paused for half a second, no reply
        time.sleep(0.8)
        self.server.strm("u", value=1)   # not paused: nothing
        self.wait_event("STMu", mark, timeout=20)
        self.assertNotIn("STMp", self.server.events(m))
        self.assertEqual(Fixtures.pcm_long, self.recording(), "pauses lost or repeated audio")
        # The device opens paused and is restarted to begin: count what follows.
        start = self.first_start_ms()
        events = [(ms, ev) for ms, ev, _, _ in self.timeline() if ev in ("pause", "restart") and ms > start]
        self.assertEqual(["pause", "restart", "pause", "restart"], [ev for _, ev in events])
        self.assertAlmostEqual(500, events[3][0] - events[2][0], delta=150)
        self.stop_player()

    def test_status_request_echoes_the_server_timestamp(self):
        mark = self.start_player()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", mark)
        self.server.strm("t", value=0x12345678)
        m = self.server.wait_for(lambda ms: [x for x in ms[mark:] if x.code == "STAT"
                                             and x.stat_server_timestamp() == b"\x12\x34\x56\x78"] or None)
        self.assertIsNotNone(m)
        self.assertEqual("STMt", m[0].stat_event())
        others = [x for x in self.server.messages[mark:] if x.code == "STAT" and x is not m[0]]
        self.assertTrue(all(x.stat_server_timestamp() == bytes(4) for x in others))
        self.server.strm("q")
        self.stop_player()

    def test_stop_and_flush(self):
        mark = self.start_player()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", mark)
        time.sleep(0.5)
        m = self.server.mark()
        self.server.strm("q")
        self.wait_event("STMu", m)
        self.assertIn("close", [ev for _, ev, _, _ in self.timeline()])
        time.sleep(0.5)
        self.assertEqual(["STMu"], self.server.events(m), "status after stop")
        m = self.server.mark()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", m)
        m = self.server.mark()
        self.server.strm("f")
        self.wait_event("STMd", m)
        time.sleep(0.5)
        self.assertEqual(["STMd"], self.server.events(m))
        self.assertLess(len(self.recording(2)), len(Fixtures.pcm_long) // 2)
        self.stop_player()

    def test_skip_ahead_adds_to_the_elapsed_time(self):
        mark = self.start_player()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", mark)
        time.sleep(0.5)
        m = self.server.mark()
        self.server.strm("a", value=4000)
        beat = self.server.wait_for(lambda ms: [x for x in ms[m:] if x.code == "STAT"
                                                and x.stat_event() == "STMt"][1:] or None)
        self.assertIsNotNone(beat)
        played_ms = beat[0].time * 1000 - self.first_start_ms()
        self.assertAlmostEqual(4000, beat[0].stat_elapsed_ms() - played_ms, delta=150)
        self.server.strm("q")
        self.stop_player()

    def test_audg_sets_the_volume_in_the_recording(self):
        mark = self.start_player()
        self.play_pcm("/long.pcm")
        self.wait_event("STMs", mark)
        time.sleep(0.3)
        self.server.audg(64, 96)  # (128 - 96) / -4 = -8 dB
        self.wait_event("STMu", mark, timeout=20)
        rec = self.recording()
        self.assertEqual(len(Fixtures.pcm_long), len(rec))
        head = slice(0, BPS // 5)
        tail = slice(len(rec) - BPS, len(rec))
        ratio = audio.rms(rec[tail]) / audio.rms(Fixtures.pcm_long[tail])
        self.assertAlmostEqual(-8.0, audio.db(ratio), delta=0.1)
        self.assertEqual(rec[head], Fixtures.pcm_long[head])
        self.stop_player()


class TransitionTest(PlaybackCase):
    def check_transition(self, ttype, period):
        mark = self.start_player()
        self.server.play("/a.mp3")
        self.wait_event("STMd", mark, timeout=20)
        m = self.server.mark()
        # As the real server does: the next track as soon as the source is read.
        self.server.play("/b.mp3", transition_type=ttype, transition_period=period)
        self.wait_event("STMs", m, timeout=20)
        self.wait_event("STMu", m, timeout=20)
        old, new = self.recording(1), self.recording(2)
        self.assertEqual(len(Fixtures.mp3_decoded), len(old))
        self.assertEqual(len(Fixtures.mp3_b_decoded), len(new))
        last_old = max(ms for ms, ev, _, _ in self.timeline(1) if ev == "end")
        first_new = min(ms for ms, ev, _, _ in self.timeline(2) if ev == "start")
        self.assertGreaterEqual(first_new, last_old - 5, "the new track began before the old one ended")
        self.stop_player()
        return old, new

    def test_no_transition_plays_both_unchanged(self):
        old, new = self.check_transition("0", 0)
        self.assertEqual(Fixtures.mp3_decoded, old)
        self.assertEqual(Fixtures.mp3_b_decoded, new)

    def test_fades_of_each_transition_type(self):
        quarter = BPS // 4
        # transition type: (the old track fades out, the new one fades in)
        fades = {"1": (True, True), "2": (False, True), "3": (True, False), "4": (True, True)}
        for ttype, (fade_out, fade_in) in fades.items():
            with self.subTest(transition=ttype):
                if self.player:
                    self.tearDown()
                    self.setUp()
                old, new = self.check_transition(ttype, 1)
                # A fading track is well below its level at that end; a track
                # that does not fade plays unchanged.
                if fade_out:
                    self.assertLess(audio.rms(old[-quarter:]), 0.5 * audio.rms(Fixtures.mp3_decoded[-quarter:]))
                else:
                    self.assertEqual(Fixtures.mp3_decoded, old)
                if fade_in:
                    self.assertLess(audio.rms(new[:quarter]), 0.5 * audio.rms(Fixtures.mp3_b_decoded[:quarter]))
                    self.assertEqual(Fixtures.mp3_b_decoded[-quarter:], new[-quarter:])
                else:
                    self.assertEqual(Fixtures.mp3_b_decoded, new)


class CueBookkeepingTest(PlaybackCase):
    def test_next_track_on_every_stmd_even_while_a_cue_finishes(self):
        # Short tracks: the source is read at once, so "STMd" comes right after
        # "STMs", and the next "s" meets a cue thread that is still finishing.
        self.server.serve("/short.pcm", audio.sine_pcm(0.4, freq=880), "audio/L16")
        mark = self.start_player()
        for i in range(4):
            m = self.server.mark()
            self.play_pcm("/short.pcm")
            self.wait_event("STMd", m, timeout=20)
            events = self.server.events(m)
            self.assertLess(events.index("STMs"), events.index("STMd"), events)
        self.wait_event("STMu", self.server.mark() - 1, timeout=20)
        self.assertEqual(4, len(self.player.recordings(".wav")))
        for n in range(1, 5):
            self.assertEqual(audio.sine_pcm(0.4, freq=880), self.recording(n), "track %d" % n)
        self.assertNotIn("STMn", self.server.events(mark))
        self.stop_player()


if __name__ == "__main__":
    unittest.main()
