"""Runs the built ZandorPlaySvc against the test server, for end-to-end tests.

The binary directory comes from the ZANDORPLAY_BIN environment variable (CTest sets
it). Each Player gets a temporary install directory with its own settings file, event
log, virtual output directory, port alias directory and service-manager directory.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import zandorplay_testserver  # noqa: E402

BIN = os.environ.get("ZANDORPLAY_BIN", os.path.join(HERE, "..", "..", "build", "bin"))


class Player:
    def __init__(self, server_port, mac="00-1A-2B-3C-4D-5E", extra_config="", device="Virtual Output"):
        self.dir = tempfile.mkdtemp(prefix="zpe2e.")
        self.install = os.path.join(self.dir, "install")
        self.audio = os.path.join(self.dir, "audio")
        self.ports = os.path.join(self.dir, "ports")
        for d in (self.install, self.audio, self.ports, os.path.join(self.dir, "scm")):
            os.makedirs(d)
        for name in ("ZandorPlaySvc", "libmp3dec.so"):
            src = os.path.join(BIN, name)
            if os.path.exists(src):
                shutil.copy2(src, self.install)
        self.eventlog = os.path.join(self.dir, "events.log")
        config = ("[Player]\r\nServerAddress=127.0.0.1\r\nServerPort=%d\r\nMacAddress=%s\r\n"
                  "PlaybackDeviceName=%s\r\n" % (server_port, mac, device)) + extra_config
        with open(os.path.join(self.install, "ZandorPlaySvc.config"), "w", newline="") as f:
            f.write(config)
        self.env = dict(os.environ)
        self.env.update({
            "ZANDORPLAY_EVENTLOG_FILE": self.eventlog,
            "ZANDORPLAY_VIRTUAL_AUDIO": self.audio,
            "ZANDORPLAY_PORT_DIR": self.ports,
            "ZANDORPLAY_SCM_DIR": os.path.join(self.dir, "scm"),
            "ZANDORPLAY_REGISTRY_DIR": os.path.join(self.dir, "registry"),
            "ZANDORPLAY_ALSA_DEVICES": "",
        })
        self.proc = None
        self.remote = None

    def start_remote(self, port="COM3"):
        """Starts the fake remote device linked as the given port."""
        self.remote_frames = os.path.join(self.dir, "frames.txt")
        self.remote = subprocess.Popen(
            [os.path.join(BIN, "fake_remote"), "--link", os.path.join(self.ports, port),
             "--record", self.remote_frames, "--stay"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=self.env)
        line = self.remote.stdout.readline()
        assert line.startswith("slave "), line

    def remote_command(self, text):
        self.remote.stdin.write(text + "\n")
        self.remote.stdin.flush()

    def start(self):
        self.proc = subprocess.Popen([os.path.join(self.install, "ZandorPlaySvc")], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self, timeout=15):
        """SIGTERM; returns the exit status."""
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        finally:
            self.proc = None

    def log(self):
        try:
            with open(self.eventlog) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def recordings(self, suffix):
        return sorted(os.path.join(self.audio, n) for n in os.listdir(self.audio) if n.endswith(suffix))

    def close(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        if self.remote is not None:
            self.remote.kill()
            self.remote.wait()
            self.remote.stdout.close()
            self.remote.stdin.close()
            self.remote = None
        shutil.rmtree(self.dir, ignore_errors=True)


def new_server():
    return zandorplay_testserver.TestServer()


def wait_until(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while True:
        r = pred()
        if r or time.monotonic() >= end:
            return r
        time.sleep(step)
