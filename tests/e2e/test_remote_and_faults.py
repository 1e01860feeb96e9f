"""The remote display, and a server that misbehaves."""

import os
import random
import struct
import time
import unittest

import audio
from harness import Player, new_server, wait_until  # puts tools/ on the path
import zandorplay_testserver as ts  # noqa: E402


def read_frames(path):
    """[(ms, type, length, hex)] from the fake remote's record file."""
    frames = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[1] != "stray":
                    frames.append((float(parts[0]), int(parts[1]), int(parts[2]),
                                   parts[3] if len(parts) > 3 else ""))
    except FileNotFoundError:
        pass
    return frames


class RemoteDisplayTest(unittest.TestCase):
    def setUp(self):
        self.server = new_server()
        self.server.serve("/long.pcm", audio.sine_pcm(3.0, amplitude=0.8), "audio/L16")
        self.player = Player(self.server.port, extra_config="EnableComPort=1\r\nComPort=3\r\n"
                                                          "\r\n[Remote_Primary]\r\nA1B2C3=16\r\n")
        self.player.start_remote("COM3")
        self.player.start()
        self.assertIsNotNone(self.server.wait_event("STMu", timeout=15), self.player.log())

    def tearDown(self):
        self.player.close()
        self.server.close()

    def frames(self):
        return read_frames(self.player.remote_frames)

    def test_screen_and_brightness_frames_reach_the_device(self):
        bitmap = bytearray(1280)
        bitmap[0] = 0x80        # column 0, top row
        bitmap[4 * 17 + 3] = 0x01  # column 17, row 31
        mark = self.server.mark()
        self.server.grfe(bytes(bitmap), transition=1)
        self.server.grfb(3)
        self.assertTrue(wait_until(lambda: len(self.frames()) >= 2, 5), self.frames())
        self.assertIsNotNone(self.server.wait_code("ANIC", since=mark, timeout=5))
        by_type = {t: (n, h) for _, t, n, h in self.frames()}
        self.assertEqual(1284, by_type[1][0])
        # Band 0, row 0, bit 0 is the first image byte.
        self.assertEqual("01", by_type[1][1][:2])
        self.assertEqual((8, "02060", ), (by_type[3][0], by_type[3][1][:5]))
        self.assertTrue(by_type[3][1].startswith("0206047d"), by_type[3])

    def test_a_small_display_gets_level_frames_with_the_status(self):
        self.server.grfe(bytes([0xFF]) + bytes(1111))  # 1120 bytes long
        self.assertTrue(wait_until(lambda: any(t == 2 for _, t, _, _ in self.frames()), 5), self.frames())
        self.assertEqual(1156, [n for _, t, n, _ in self.frames() if t == 2][0])
        mark = self.server.mark()
        self.server.play("/long.pcm", fmt="p")
        self.assertIsNotNone(self.server.wait_event("STMs", since=mark, timeout=15))
        time.sleep(2.5)  # status records come about once a second
        levels = [h for _, t, _, h in self.frames() if t == 4]
        self.assertGreaterEqual(len(levels), 2)
        # Frame body: 01, left, right, 00; a loud sine reads well above zero.
        self.assertTrue(any(int(h[2:4], 16) > 0 for h in levels), levels)
        self.server.strm("q")
        self.assertEqual(0, self.player.stop())


    def lost_remote_warnings(self):
        return [line for line in self.player.log().splitlines()
                if line.startswith("warning\t") and "Zandor Remote" in line and "stopped working" in line]

    def test_the_remote_comes_back_each_time_it_is_plugged_in_again(self):
        pcm = audio.sine_pcm(9.0, freq=330, amplitude=0.3)
        self.server.serve("/replug.pcm", pcm, "audio/L16")
        mark = self.server.mark()
        self.server.play("/replug.pcm", fmt="p")
        self.assertIsNotNone(self.server.wait_event("STMs", since=mark, timeout=15))

        def ir_codes():
            return [m.ir_code() for m in self.server.messages if m.code == "IR  "]

        for cycle in range(1, 21):
            self.player.remote_command("hangup")
            if cycle == 1:
                # Left unplugged for a while: the attempts to open it again
                # find nothing, and the loss is logged once.
                time.sleep(5.0)
                self.assertEqual(1, len(self.lost_remote_warnings()), self.player.log())
            self.player.remote_command("replug")
            line = self.player.remote.stdout.readline()
            self.assertTrue(line.startswith("slave "), line)
            self.player.remote_command("send A1B2C3")
            self.assertTrue(wait_until(lambda: len(ir_codes()) >= cycle, 8),
                            "no code after plugging in %d: %s" % (cycle, self.player.log()))
        self.assertEqual([0x768940BF] * 20, ir_codes())
        warnings = self.lost_remote_warnings()
        self.assertEqual(20, len(warnings), self.player.log())
        self.assertIn('"COM3"', warnings[0])
        self.assertIn("plug the device in again", warnings[0])

        # The display is back on the last device.
        before = len(self.frames())
        self.server.grfb(3)
        self.assertTrue(wait_until(lambda: any(t == 3 for _, t, _, _ in self.frames()[before:]), 5), self.frames())

        # The track played on, whole, while the remote came and went.
        self.assertIsNotNone(self.server.wait_event("STMu", since=mark, timeout=15), self.server.events(mark))
        self.assertNotIn("STMn", self.server.events(mark))
        self.assertTrue(wait_until(lambda: len(audio.read_wav_data(self.player.recordings(".wav")[0])) == len(pcm), 15))
        self.assertEqual(pcm, audio.read_wav_data(self.player.recordings(".wav")[0]))
        self.assertEqual(0, self.player.stop())
        self.assertEqual([], self.server.layout_errors)


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.server = new_server()
        self.pcm = audio.sine_pcm(9.0, freq=220, amplitude=0.3)
        self.server.serve("/long.pcm", self.pcm, "audio/L16")
        self.player = Player(self.server.port)
        self.player.start()
        self.assertIsNotNone(self.server.wait_event("STMu", timeout=15), self.player.log())

    def tearDown(self):
        self.player.close()
        self.server.close()

    def echo_in_step(self, value):
        mark = self.server.mark()
        self.server.strm("t", value=value)
        want = struct.pack(">I", value)
        return self.server.wait_for(lambda ms: [m for m in ms[mark:] if m.code == "STAT"
                                                and m.stat_server_timestamp() == want] or None, timeout=5)

    def test_server_restart_mid_track(self):
        mark = self.server.mark()
        self.server.play("/long.pcm", fmt="p")
        self.assertIsNotNone(self.server.wait_event("STMs", since=mark, timeout=15))
        time.sleep(0.5)
        mark = self.server.mark()
        self.server.disconnect_player()
        self.assertIsNotNone(self.server.wait_code("HELO", since=mark, timeout=20), "no reconnection")
        self.assertIsNotNone(self.server.wait_code("STAT", since=mark + 1, timeout=5), "no status after it")
        self.assertTrue(wait_until(lambda: self.player.proc.poll() is None and
                                   len(audio.read_wav_data(self.player.recordings(".wav")[0])) == len(self.pcm), 15))
        self.assertEqual(self.pcm, audio.read_wav_data(self.player.recordings(".wav")[0]))
        self.assertEqual(0, self.player.stop())

    def test_a_slow_answer_head_holds_neither_status_nor_commands(self):
        # A server that sends its answer's head one line every 0.5 s, for a minute.
        self.server.serve("/slow.pcm", self.pcm, "audio/L16", head_interval=0.5, head_lines=120)
        mark = self.server.mark()
        self.server.play("/long.pcm", fmt="p")
        self.assertIsNotNone(self.server.wait_event("STMs", since=mark, timeout=15))
        mark = self.server.mark()
        sent = time.monotonic()
        self.server.play("/slow.pcm", fmt="p")
        time.sleep(3.5)
        stats = [m for m in self.server.messages[mark:] if m.code == "STAT"]
        # The session asks for a record when a read has waited its second.
        times = [sent] + [m.time for m in stats] + [time.monotonic()]
        self.assertLess(max(b - a for a, b in zip(times, times[1:])), 1.5,
                        "status records stopped: %s" % self.server.events(mark))
        self.assertEqual("STMc", stats[0].stat_event())
        self.assertIn("STMt", [m.stat_event() for m in stats])

        mark = self.server.mark()
        sent = time.monotonic()
        self.server.strm("q")
        stmu = self.server.wait_event("STMu", since=mark, timeout=5)
        self.assertIsNotNone(stmu, self.server.events(mark))
        print("q answered %.1f ms after it was sent, during a slow answer" % ((stmu.time - sent) * 1000))
        self.assertLess(stmu.time - sent, 0.1)
        self.assertTrue(wait_until(lambda: self.server.http_closed, 5), "the slow fetch was not given up")
        self.assertNotIn("STMn", self.server.events(mark))

        # Left alone, a slow answer is given up after 10 s, and the server hears so.
        mark = self.server.mark()
        sent = time.monotonic()
        self.server.play("/slow.pcm", fmt="p")
        stmn = self.server.wait_event("STMn", since=mark, timeout=20)
        self.assertIsNotNone(stmn, self.server.events(mark))
        self.assertGreaterEqual(stmn.time - sent, 9.5)
        self.assertLess(stmn.time - sent, 12.0)
        self.assertEqual(0, self.player.stop())

    def test_garbage_truncated_and_oversized_frames(self):
        rnd = random.Random(7)
        self.server.send("zzzz", bytes(rnd.randrange(256) for _ in range(300)))   # unknown opcode
        self.server.send_bytes(struct.pack(">H", 5000) + b"grfe" + bytes(4996))   # longer than the buffer
        self.server.send_bytes(struct.pack(">H", 2))                              # shorter than an opcode
        self.server.send_bytes(b"xx")
        for op in ("strm", "audg", "grfe", "grfb"):
            for _ in range(40):
                payload = bytearray(rnd.randrange(256) for _ in range(rnd.randrange(0, 200)))
                if op == "strm" and payload:
                    payload[0] = ord("x")  # no command that fetches or plays
                self.server.send(op, bytes(payload))
        self.assertIsNotNone(self.echo_in_step(0x01020304), "out of step after bad frames")
        # A frame cut in two by a stall longer than the read time-out.
        frame = ts.frame("strm", ts.strm_payload("t", value=0x0A0B0C0D))
        self.server.send_bytes(frame[:7])
        time.sleep(1.5)
        self.server.send_bytes(frame[7:])
        want = struct.pack(">I", 0x0A0B0C0D)
        self.assertIsNotNone(self.server.wait_for(
            lambda ms: [m for m in ms if m.code == "STAT" and m.stat_server_timestamp() == want] or None, 5))
        self.assertIsNotNone(self.echo_in_step(0x05060708))
        self.assertIsNone(self.player.proc.poll())
        self.assertEqual(0, self.player.stop())

    def test_a_frame_that_says_more_than_comes_starts_a_new_session(self):
        self.assertIsNotNone(self.echo_in_step(0x01020304))
        mark = self.server.mark()
        # Length 100, then the opcode and 6 bytes, and nothing more.
        self.server.send_bytes(struct.pack(">H", 100) + b"audg" + bytes(6))
        sent = time.monotonic()
        time.sleep(6.0)
        helo = self.server.wait_code("HELO", since=mark, timeout=5)
        self.assertIsNotNone(helo, "no new session after the broken frame: %s" % self.player.log())
        self.assertGreaterEqual(helo.time - sent, 4.9, "the frame was not given its 5 s")
        self.assertEqual(2, self.server.connections)

        value = 0x0A0B0C0D
        self.server.strm("t", value=value)
        want = struct.pack(">I", value)
        after_helo = self.server.messages.index(helo)
        stat = self.server.wait_for(lambda ms: [m for m in ms[after_helo:] if m.code == "STAT"
                                                and m.stat_server_timestamp() == want] or None, timeout=5)
        self.assertIsNotNone(stat, self.server.events(mark))
        self.assertEqual("STMt", stat[0].stat_event())

        warnings = [line for line in self.player.log().splitlines() if "fell out of step" in line]
        self.assertEqual(1, len(warnings), self.player.log())
        self.assertTrue(warnings[0].startswith("warning\t100\t256\t"), warnings[0])
        self.assertIn("a frame announced 100 bytes, but only 10 arrived within 5 s", warnings[0])
        self.assertIn("connects again", warnings[0])
        self.assertIsNone(self.player.proc.poll())
        self.assertEqual(0, self.player.stop())
        self.assertEqual([], self.server.layout_errors)


if __name__ == "__main__":
    unittest.main()
