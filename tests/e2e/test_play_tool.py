"""zandorplay-play with WAVE files, PCM and compressed, from a file and over
HTTP, on the virtual output device: what it plays is what sox decodes."""

import os
import shutil
import subprocess
import tempfile
import unittest

import audio
from harness import BIN, new_server


class PlayToolWaveTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zpe2e-wav.")
        self.src = os.path.join(self.dir, "src.wav")
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "2", "-b", "16", self.src, "synth", "1.2",
                        "sine", "300", "sine", "770", "gain", "-4"], check=True, stderr=subprocess.DEVNULL)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def encode(self, encoding):
        path = os.path.join(self.dir, encoding + ".wav")
        args = ["sox", self.src]
        if encoding == "gsm-full-rate":
            args += ["-r", "8000", "-c", "1"]
        subprocess.run(args + ["-e", encoding, path], check=True)
        expected = subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-"], check=True,
                                  stdout=subprocess.PIPE).stdout
        return path, expected

    def play(self, source):
        out = os.path.join(self.dir, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        env = dict(os.environ, ZANDORPLAY_VIRTUAL_AUDIO=out)
        proc = subprocess.run([os.path.join(BIN, "zandorplay-play"), source], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr)
        return audio.read_wav_data(os.path.join(out, "vout-0001.wav"))

    def test_pcm_and_compressed_wave_files_play_as_sox_decodes_them(self):
        for encoding in ("signed-integer", "a-law", "u-law", "ima-adpcm", "gsm-full-rate"):
            with self.subTest(encoding=encoding):
                path, expected = self.encode(encoding)
                self.assertEqual(expected, self.play(path))

    def test_a_wave_url_plays_and_a_refused_format_says_why(self):
        path, expected = self.encode("a-law")
        server = new_server()
        try:
            with open(path, "rb") as f:
                server.serve("/speech", f.read(), "audio/wav")
            self.assertEqual(expected, self.play("http://127.0.0.1:%d/speech" % server.http_port))
        finally:
            server.close()
        # A WAVE file of a format that nothing decodes.
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[20:22] = (0x1234).to_bytes(2, "little")
        odd = os.path.join(self.dir, "odd.wav")
        with open(odd, "wb") as f:
            f.write(data)
        proc = subprocess.run([os.path.join(BIN, "zandorplay-play"), odd], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60,
                              env=dict(os.environ, ZANDORPLAY_VIRTUAL_AUDIO=self.dir))
        self.assertEqual(1, proc.returncode)
        self.assertIn("no decoder is installed for this format", proc.stderr)


if __name__ == "__main__":
    unittest.main()
