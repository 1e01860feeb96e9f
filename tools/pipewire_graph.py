"""A private, headless PipeWire graph for tests and benchmarks of the ALSA path.

One timer-driven null sink ("zp-sink") paced in real time, a dummy driver, and
WirePlumber with its device monitors and the flatpak portal off, so that it runs
without D-Bus. Everything lives in a temporary directory; env() gives the
environment in which the ALSA device "pipewire" plays into this graph.
close() stops exactly the processes that were started here.

    with PipeWireGraph(rate=44100, quantum=2048) as graph:
        rec = graph.record(44100, 2)
        subprocess.run([...], env=graph.env())
        pcm = rec.stop()
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

SINK = "zp-sink"
ALSA_DEVICE = "pipewire"

# The graph's configuration, shared with the C++ tests' graph.
_PIPEWIRE_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipewire-graph.conf")

# WirePlumber reads these after its defaults and before 90-enable-all.lua.
_WIREPLUMBER_MAIN = """alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
"""
_WIREPLUMBER_BLUETOOTH = "bluez_monitor.enabled = false\n"

_TOOLS = ("/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-record", "/usr/bin/pw-metadata")


def missing():
    """Why a graph cannot be started here, or None."""
    for tool in _TOOLS:
        if not os.access(tool, os.X_OK):
            return ("%s is missing; install pipewire, pipewire-bin, pipewire-alsa and wireplumber "
                    "(scripts/setup)" % tool)
    return None


def _rt_prefix():
    # With the privilege (root in CI) the graph and the recorder run at a
    # real-time priority, so that a busy machine does not make them skip cycles.
    if os.geteuid() == 0 and os.access("/usr/bin/chrt", os.X_OK):
        return ["/usr/bin/chrt", "-f", "20"]
    return []


class Recording:
    """pw-record capturing what the sink plays, as signed 16-bit at a given rate."""

    def __init__(self, proc, path):
        self.proc = proc
        self.path = path

    def stop(self):
        """Stops the recorder; returns the recorded PCM (the WAV data)."""
        if self.proc is not None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        with open(self.path, "rb") as f:
            data = f.read()
        at = data.find(b"data")
        return data[at + 8:] if at >= 0 else b""


class PipeWireGraph:
    def __init__(self, rate=44100, quantum=2048, allowed_rates=None):
        why = missing()
        if why:
            raise RuntimeError("PipeWire test graph: " + why)
        self.rate = rate
        self.quantum = quantum
        self.dir = tempfile.mkdtemp(prefix="zp-pw.")
        self._procs = []
        self._recordings = 0
        allowed = allowed_rates or [rate]
        for sub in ("run", "config/pipewire", "config/wireplumber/main.lua.d",
                    "config/wireplumber/bluetooth.lua.d", "state"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(os.path.join(self.dir, "run"), 0o700)
        conf = os.path.join(self.dir, "config/pipewire/pipewire.conf")
        with open(_PIPEWIRE_CONF) as f:
            text = f.read()
        for name, value in (("RATE", rate), ("ALLOWED_RATES", " ".join(str(r) for r in allowed)),
                            ("QUANTUM", quantum), ("SINK", SINK)):
            text = text.replace("@%s@" % name, str(value))
        with open(conf, "w") as f:
            f.write(text)
        with open(os.path.join(self.dir, "config/wireplumber/main.lua.d/80-zandorplay-headless.lua"), "w") as f:
            f.write(_WIREPLUMBER_MAIN)
        with open(os.path.join(self.dir, "config/wireplumber/bluetooth.lua.d/80-zandorplay-headless.lua"),
                  "w") as f:
            f.write(_WIREPLUMBER_BLUETOOTH)
        try:
            self._spawn(["/usr/bin/pipewire", "-c", conf], "pipewire.log")
            # WirePlumber gives up at once when the graph's socket is not there
            # yet, which a busy machine can make it meet.
            self._wait_socket()
            self._spawn(["/usr/bin/wireplumber"], "wireplumber.log")
            self._wait_ready()
        except BaseException:
            self.close()
            raise

    def env(self, base=None):
        """The environment for a program that plays into this graph."""
        env = {k: v for k, v in (base or os.environ).items()
               if not k.startswith("PIPEWIRE_") and k not in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                              "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        })
        return env

    def _spawn(self, argv, log):
        with open(os.path.join(self.dir, log), "ab") as out:
            proc = subprocess.Popen(_rt_prefix() + argv, env=self.env(),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self._procs.append(proc)
        return proc

    def _log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _wait_socket(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self._procs[0].poll() is None:
            if os.path.exists(os.path.join(self.dir, "run", "pipewire-0")):
                return
            time.sleep(0.05)
        raise RuntimeError("PipeWire test graph did not start; log: %s" % self._log("pipewire.log"))

    def _wait_ready(self):
        # WirePlumber names the default sink once the graph is usable.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for p in self._procs:
                if p.poll() is not None:
                    break
            else:
                if os.path.exists(os.path.join(self.dir, "run", "pipewire-0")):
                    out = subprocess.run(["/usr/bin/timeout", "2", "/usr/bin/pw-metadata", "-n", "default", "0",
                                          "default.audio.sink"], env=self.env(), stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
                    if SINK in out:
                        return
                time.sleep(0.05)
                continue
            break
        raise RuntimeError("PipeWire test graph did not start; logs: %s %s" %
                           (self._log("pipewire.log"), self._log("wireplumber.log")))

    def record(self, rate, channels=2):
        """Starts recording the sink; returns once samples arrive (the recording begins with silence)."""
        self._recordings += 1
        path = os.path.join(self.dir, "record-%d.wav" % self._recordings)
        proc = self._spawn(["/usr/bin/pw-record", "--target", SINK, "-P", "{ stream.capture.sink = true }",
                            "--rate", str(rate), "--channels", str(channels), "--format", "s16", path],
                           "pw-record.log")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 44 + 4096:
                return Recording(proc, path)
            time.sleep(0.01)
        raise RuntimeError("pw-record did not start recording: " + self._log("pw-record.log"))

    def close(self):
        for p in reversed(self._procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self._procs = []
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
