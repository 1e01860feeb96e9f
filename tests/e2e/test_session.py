"""The service with a server: introduction, status records, reconnection, goodbye,
and remote-control codes from the serial device."""

import struct
import time
import unittest

from harness import Player, new_server


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.server = new_server()
        self.players = []

    def tearDown(self):
        for p in self.players:
            p.close()
        self.server.close()

    def player(self, **kw):
        p = Player(self.server.port, **kw)
        self.players.append(p)
        return p

    def test_helo_then_idle_status_then_bye(self):
        p = self.player()
        p.start()
        helo = self.server.wait_code("HELO", timeout=15)
        self.assertIsNotNone(helo, p.log())
        self.assertEqual("HELO", self.server.messages[0].code)
        self.assertEqual(bytes([3, 19, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xFF, 0xFF]), helo.body)
        self.assertIsNotNone(self.server.wait_event("STMu", timeout=5))
        self.assertEqual(["STMd", "STMu"], self.server.events())
        time.sleep(1.5)
        self.assertEqual(["STMd", "STMu"], self.server.events(), "an idle player keeps quiet")
        self.assertEqual(0, p.stop())
        self.assertEqual("BYE!", self.server.messages[-1].code)
        self.assertEqual([], self.server.layout_errors)

    def test_reconnects_with_a_fresh_helo_after_the_server_drops_it(self):
        p = self.player()
        p.start()
        self.assertIsNotNone(self.server.wait_code("HELO", timeout=15))
        mark = self.server.mark()
        self.server.disconnect_player()
        helo = self.server.wait_code("HELO", since=mark, timeout=20)
        self.assertIsNotNone(helo, "no reconnection")
        self.assertEqual(2, self.server.connections)
        self.assertEqual(bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E]), helo.body[2:8])
        self.assertEqual(0, p.stop())

    def test_stop_while_the_server_is_down_sends_nothing(self):
        port = self.server.port
        self.server.close()
        p = self.player()
        p.start()
        time.sleep(1.0)
        self.assertEqual(0, p.stop(timeout=10))
        self.assertEqual([], self.server.messages)

    def test_a_remote_button_reaches_the_server_as_its_standard_code(self):
        p = self.player(extra_config="EnableComPort=1\r\nComPort=3\r\n\r\n[Remote_Primary]\r\nA1B2C3=16\r\n"
                                     "\r\n[Remote_Secondary]\r\nFFEE=21\r\n")
        p.start_remote("COM3")
        p.start()
        self.assertIsNotNone(self.server.wait_event("STMu", timeout=15), p.log())
        self.assertIn('Zandor Remote com port "COM3".', p.log())
        p.remote_command("send A1B2C3")
        p.remote_command("send FFEE")
        p.remote_command("send 12345")  # not learned: nothing goes out
        ir = self.server.wait_for(lambda ms: [m for m in ms if m.code == "IR  "][1:] or None, timeout=5)
        self.assertIsNotNone(ir, "no IR messages")
        codes = [m.ir_code() for m in self.server.messages if m.code == "IR  "]
        self.assertEqual([0x768940BF, 0x768910EF], codes)
        self.assertEqual(0, p.stop())
        self.assertEqual([], self.server.layout_errors)


if __name__ == "__main__":
    unittest.main()
