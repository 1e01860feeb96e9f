"""The whole chain onto ALSA: zandorplay-play and the service play through the
ALSA device "pipewire" into a private PipeWire graph, and pw-record records what
its sink played. The sink is paced by a timer, so the recording is also the
sound's own clock: its length is the wall time that the track took to play."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import audio
from harness import BIN, Player, new_server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import pipewire_graph  # noqa: E402

RATE = 44100
FRAME = 4
TRACK_S = 6
QUANTA = (256, 1024, 2048)
MS_TOLERANCE = 100       # track length against the length of the recorded sound
MIN_SNR_DB = 40          # a resampled recording against sox's resampling of the decode
# Now and then the graph, on this small virtual machine, plays a cycle of a
# client as silence (a dropout: what follows stays in place) or the recorder
# misses one (lost: what follows moves earlier), a quantum or two at a time.
# A command-line player on the same graph meets it as often. The player's own
# faults look different: a gap that it inserts moves what follows later, and
# repeated or altered sound is changed sound. The tests allow a little of the
# graph's losses and none of the player's faults.
MAX_GRAPH_LOSS_MS = 100
ZERO = bytes(FRAME)


class Tracks:
    dir = None

    @classmethod
    def make(cls):
        cls.dir = tempfile.mkdtemp(prefix="zpe2e-alsa.")
        cls.a, cls.a_pcm = cls.noise_mp3("a", TRACK_S, 0.3)
        cls.b, cls.b_pcm = cls.noise_mp3("b", 3, 0.2)
        cls.a_ref = os.path.join(cls.dir, "a.raw")
        with open(cls.a_ref, "wb") as f:
            f.write(cls.a_pcm)
        cls.a_ref48 = os.path.join(cls.dir, "a48.raw")
        subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed", cls.a_ref,
                        "-t", "raw", "-r", "48000", cls.a_ref48, "rate", "-v"], check=True)

    @classmethod
    def noise_mp3(cls, name, seconds, volume):
        wav = os.path.join(cls.dir, name + ".wav")
        mp3 = os.path.join(cls.dir, name + ".mp3")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", wav, "synth", str(seconds),
                        "pinknoise", "vol", str(volume)], check=True)
        subprocess.run(["lame", "--quiet", "-b", "128", "--cbr", wav, mp3], check=True)
        return mp3, audio.decode_mp3(mp3)


def setUpModule():
    why = pipewire_graph.missing()
    if why:
        raise unittest.SkipTest(why)
    Tracks.make()


def tearDownModule():
    if Tracks.dir:
        subprocess.run(["rm", "-rf", Tracks.dir])


def compare(reference, recording, rate=RATE):
    """pcm_compare's figures for a recording against a reference (a file name,
    or the PCM itself)."""
    if isinstance(reference, bytes):
        with tempfile.NamedTemporaryFile(suffix=".raw") as ref:
            ref.write(reference)
            ref.flush()
            return compare(ref.name, recording, rate)
    reference_path = reference
    with tempfile.NamedTemporaryFile(suffix=".raw") as f:
        f.write(recording)
        f.flush()
        out = subprocess.run([os.path.join(BIN, "pcm_compare"), "--rate", str(rate), reference_path, f.name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


def sounds(recording, silence_ms):
    """The sounds of a recording: (start frame, PCM) of each stretch between
    runs of digital silence of silence_ms or more."""
    quiet = b"\0" * (RATE * silence_ms // 1000 * FRAME)
    n = len(recording) - len(recording) % FRAME
    out, pos = [], 0
    while True:
        # The first frame with sound from pos, the first silence after it.
        pos = n - len(recording[pos:n].lstrip(b"\0"))
        pos -= pos % FRAME
        if pos >= n:
            return out
        end = recording.find(quiet, pos)
        end = n if end < 0 else end + (-end) % FRAME
        pcm = recording[pos:end]
        while pcm.endswith(b"\0" * FRAME):
            pcm = pcm[:-FRAME]
        out.append((pos // FRAME, pcm))
        pos = end


def differences(recording, reference):
    """(frames that differ, of those the frames of digital silence) of two
    equally long stretches of PCM; length differences count as differing frames."""
    n = min(len(recording), len(reference))
    differ = abs(len(recording) - len(reference)) // FRAME
    silent = 0
    for i in range(0, n, 4096):
        a, b = recording[i:i + 4096], reference[i:i + 4096]
        if a == b:
            continue
        for j in range(0, len(a) - len(a) % FRAME, FRAME):
            if a[j:j + FRAME] != b[j:j + FRAME]:
                differ += 1
                silent += a[j:j + FRAME] == ZERO
    return differ, silent


def faded(recording, reference):
    """True when each sample of the recording is the reference's scaled by a gain
    of at most 1 (a fade): never louder, never of the other sign."""
    rec, ref = audio.samples(recording), audio.samples(reference)
    if len(rec) != len(ref):
        return False
    return all(abs(r) <= abs(x) + 1 and (r == 0 or (r > 0) == (x > 0)) for r, x in zip(rec, ref))


def alsa_env(graph):
    env = graph.env()
    env["ZANDORPLAY_ALSA_DEVICES"] = pipewire_graph.ALSA_DEVICE
    env.pop("ZANDORPLAY_VIRTUAL_AUDIO", None)
    return env


def device_number(env):
    out = subprocess.run([os.path.join(BIN, "zandorplay-play"), "--list"], env=env, stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    for line in out.splitlines():
        number, name = line.split("\t", 1)
        if name == pipewire_graph.ALSA_DEVICE:
            return number
    raise AssertionError("the ALSA device is not listed: " + out)


class AlsaCase(unittest.TestCase):
    def check_faithful(self, result, inserted_ms=0):
        """Nothing repeated or altered, inserted_ms of silence put in (0: none),
        and no more lost or put in than the graph may lose.

        A cycle that the graph itself drops on a busy machine shows as a
        cycle of silence in one place and a cycle lost in another; silence
        that the player puts in shows in its underrun count, which the
        callers check to be zero."""
        self.assertEqual(0, result["changed"], "repeated or altered sound: %s" % result)
        self.assertGreaterEqual(result["inserted-ms"], inserted_ms * 0.8, result)
        extra_ms = max(0.0, result["inserted-ms"] - inserted_ms * 1.2)
        self.assertLessEqual(extra_ms + result["lost-ms"] + result["dropout-ms"], MAX_GRAPH_LOSS_MS, result)

    def check_same(self, recording, reference, what):
        """The stretch of the recording is the reference's, but for the graph's dropouts."""
        differ, silent = differences(recording, reference)
        self.assertEqual(differ, silent, what + ": changed sound")
        self.assertLessEqual(silent / RATE * 1000, MAX_GRAPH_LOSS_MS, what + ": silence in it")

    def check_exact(self, result, length_ms):
        """The recording holds the decode and silence around it, and the track
        took its length to play."""
        self.check_faithful(result)
        self.assertAlmostEqual(length_ms, result["sound-ms"], delta=MS_TOLERANCE)


class PlayToolTest(AlsaCase):
    """zandorplay-play: one channel of the player, as the service plays a track."""

    def play(self, graph, *args, record_rate=RATE):
        env = alsa_env(graph)
        rec = graph.record(record_rate)
        proc = subprocess.run([os.path.join(BIN, "zandorplay-play"), "--stats", "--device", device_number(env)]
                              + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=120)
        time.sleep(0.3)  # the sink's last cycle reaches the recorder
        recording = rec.stop()
        self.assertEqual(0, proc.returncode, proc.stderr)
        figures = {}
        for line in proc.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] != "played":
                figures[parts[0]] = float(parts[1])
        return recording, figures, proc.stderr

    def test_plays_bit_exact_without_gaps_in_real_time_at_each_quantum(self):
        length_ms = len(Tracks.a_pcm) / FRAME / RATE * 1000
        for quantum in QUANTA:
            with self.subTest(quantum=quantum), pipewire_graph.PipeWireGraph(RATE, quantum) as graph:
                recording, figures, _ = self.play(graph, Tracks.a)
                self.check_exact(compare(Tracks.a_ref, recording), length_ms)
                self.assertEqual(0, figures["underruns"])
                # From the start of playback to the last block heard: the track
                # and the sound server's latency.
                self.assertGreaterEqual(figures["playing-ms"], length_ms)
                self.assertLess(figures["playing-ms"], length_ms + 600)

    def test_a_48khz_graph_resamples_without_gaps_or_garbling(self):
        length_ms = len(Tracks.a_pcm) / FRAME / RATE * 1000
        # Now and then a busy machine makes the graph's resampler garble a
        # stretch (seen once in many runs, with the player's sound whole and
        # no underrun): such a run is played once more. A fault of the player
        # shows in both runs, or at once in its underrun count.
        for attempt in (1, 2):
            with pipewire_graph.PipeWireGraph(48000, 1024) as graph:
                recording, figures, _ = self.play(graph, Tracks.a, record_rate=48000)
            self.assertEqual(0, figures["underruns"])
            result = compare(Tracks.a_ref48, recording, 48000)
            if result["snr-db"] >= MIN_SNR_DB:
                break
        self.assertAlmostEqual(length_ms, result["sound-ms"], delta=MS_TOLERANCE)
        # A gap that the player inserted would move everything after it and
        # bring the ratio far down; a dropout of the graph is left out of it.
        self.assertGreaterEqual(result["snr-db"], MIN_SNR_DB, result)
        self.assertLessEqual(result["gaps"] * result["longest-gap-ms"], MAX_GRAPH_LOSS_MS, result)
        self.assertEqual(0, figures["underruns"])

    def test_pause_and_resume_lose_and_repeat_nothing(self):
        with pipewire_graph.PipeWireGraph(RATE, 1024) as graph:
            recording, figures, _ = self.play(graph, "--pause", "2000,1000", Tracks.a)
        # The pause is the one stretch of silence put into the track.
        result = compare(Tracks.a_ref, recording)
        self.check_faithful(result, inserted_ms=1000)
        self.assertEqual(0, figures["underruns"])

    def test_a_source_that_comes_too_late_leaves_an_underrun_count(self):
        pcm = Tracks.a_pcm[:3 * RATE * FRAME]
        server = new_server()
        try:
            server.serve("/slow.pcm", pcm, "audio/L16")
            server.http_rate = RATE * FRAME * 6 // 10  # 0.6 of real time
            with pipewire_graph.PipeWireGraph(RATE, 2048) as graph:
                recording, figures, stderr = self.play(
                    graph, "--pcm", "44100,2,le", "http://127.0.0.1:%d/slow.pcm" % server.http_port)
        finally:
            server.close()
        self.assertGreaterEqual(figures["underruns"], 1)
        self.assertEqual(1, stderr.count("broke off"), stderr)
        # The sound has holes, but all of it is there, in order.
        result = compare(pcm, recording)
        self.assertEqual(0, result["changed"], result)
        self.assertGreater(result["inserted-ms"], 0, result)
        self.assertLessEqual(result["lost-ms"] + result["dropout-ms"], MAX_GRAPH_LOSS_MS, result)


class ServiceTest(AlsaCase):
    """ZandorPlaySvc with the test server, playing on the ALSA device."""

    def setUp(self):
        self.server = new_server()
        self.server.serve("/a.mp3", open(Tracks.a, "rb").read())
        self.server.serve("/b.mp3", open(Tracks.b, "rb").read())
        self.player = None

    def tearDown(self):
        if self.player:
            self.player.close()
        self.server.close()

    def start_player(self, graph):
        self.player = Player(self.server.port, device=pipewire_graph.ALSA_DEVICE,
                             extra_config="FadeInMS=500\r\nFadeOutMS=500\r\n")
        self.player.env.update(alsa_env(graph))
        self.player.env.pop("ZANDORPLAY_VIRTUAL_AUDIO", None)
        # The server lives through the subtests: only this player's first
        # report counts, not the one of the player before it.
        since = self.server.mark()
        self.player.start()
        self.assertIsNotNone(self.server.wait_event("STMu", since=since, timeout=15), self.player.log())
        return self.server.mark()

    def wait_event(self, event, since, timeout=30):
        m = self.server.wait_event(event, since=since, timeout=timeout)
        self.assertIsNotNone(m, "no %s; got %s; log: %s" % (event, self.server.events(since), self.player.log()))
        return m

    def stop_player(self):
        self.assertEqual(0, self.player.stop())
        self.assertNotIn("broke off", self.player.log())

    def test_plays_a_track_bit_exact_in_real_time_at_each_quantum(self):
        length_ms = len(Tracks.a_pcm) / FRAME / RATE * 1000
        for quantum in QUANTA:
            with self.subTest(quantum=quantum), pipewire_graph.PipeWireGraph(RATE, quantum) as graph:
                mark = self.start_player(graph)
                rec = graph.record(RATE)
                self.server.play("/a.mp3")
                started = self.wait_event("STMs", mark)
                ended = self.wait_event("STMu", mark)
                time.sleep(0.3)
                recording = rec.stop()
                self.stop_player()
                self.player.close()
                self.player = None
                self.check_exact(compare(Tracks.a_ref, recording), length_ms)
                # "STMu" goes with the first status report (one a second)
                # after the last block has been heard.
                took_ms = (ended.time - started.time) * 1000
                self.assertGreaterEqual(took_ms, length_ms - MS_TOLERANCE)
                self.assertLess(took_ms, length_ms + 1600)

    def test_a_source_that_comes_too_late_leaves_one_warning_for_the_track(self):
        self.server.serve("/slow.pcm", audio.sine_pcm(3.0, freq=440), "audio/L16")
        self.server.http_rate = RATE * FRAME * 6 // 10  # 0.6 of real time
        with pipewire_graph.PipeWireGraph(RATE, 1024) as graph:
            mark = self.start_player(graph)
            self.server.play("/slow.pcm", fmt="p", pcm_size="1", pcm_rate="3", pcm_channels="2", pcm_endian="1")
            self.wait_event("STMs", mark)
            self.wait_event("STMu", mark)
            self.assertEqual(0, self.player.stop())
        warnings = [line for line in self.player.log().splitlines() if line.startswith("warning")]
        self.assertEqual(1, len(warnings), warnings)
        self.assertIn("broke off", warnings[0])

    def test_pause_resume_and_crossfade_lose_and_repeat_nothing(self):
        with pipewire_graph.PipeWireGraph(RATE, 1024) as graph:
            mark = self.start_player(graph)
            rec = graph.record(RATE)
            self.server.play("/a.mp3")
            self.wait_event("STMs", mark)
            time.sleep(1.5)
            self.server.strm("p")
            self.wait_event("STMp", mark)
            time.sleep(1.0)
            self.server.strm("u")
            self.wait_event("STMr", mark)
            self.wait_event("STMd", mark)
            m = self.server.mark()
            self.server.play("/b.mp3", transition_type="1", transition_period=1)
            self.wait_event("STMs", m)
            self.wait_event("STMu", m)
            time.sleep(0.3)
            recording = rec.stop()
            self.stop_player()

        a, b = Tracks.a_pcm, Tracks.b_pcm
        second = RATE * FRAME
        # The fades (500 ms each, the old track's with 375 ms more, in steps
        # that the player applies as it writes) lie within the last two seconds
        # of the first track and the first second of the second track.
        # Track a from its start up to the pause, exactly.
        start = recording.find(a[:4096])
        self.assertGreaterEqual(start, 0, "the start of the first track is not in the recording")
        self.assertEqual(0, start % FRAME)
        first = sounds(recording[start:], 300)[0][1]
        self.assertLessEqual(len(first), len(a) - 2 * second)
        self.check_same(first, a[:len(first)], "the first track before the pause")
        # After the pause it goes on where it stopped, exactly up to the fade-out.
        rest = recording.find(a[len(first):len(first) + 4096], start + len(first))
        self.assertGreater(rest, start + len(first), "the first track does not go on after the pause")
        self.check_same(recording[rest:rest + len(a) - 2 * second - len(first)], a[len(first):len(a) - 2 * second],
                        "the first track after the pause")
        a_end = rest + len(a) - len(first)
        self.assertTrue(faded(recording[a_end - 2 * second:a_end], a[-2 * second:]), "the first track's fade-out")
        # Track b follows whole: a fade-in over its first second, then exact.
        b_tail = recording.find(b[second:second + 4096], a_end)
        self.assertGreater(b_tail, 0, "the second track after its fade-in is not in the recording")
        b_start = b_tail - second
        self.assertGreaterEqual(b_start, a_end, "the second track began before the first one ended")
        self.check_same(recording[b_tail:b_tail + len(b) - second], b[second:], "the second track after its fade-in")
        self.assertTrue(faded(recording[b_start:b_tail], b[:second]), "the second track's fade-in")
        self.assertEqual(b"", recording[b_start + len(b):].strip(b"\0"), "sound after the second track")


if __name__ == "__main__":
    unittest.main()
