"""A private sound server for the tests, in a folder of its own, with one null sink: PulseAudio, or
PipeWire with WirePlumber and its PulseAudio server (on a private session bus). Only the processes
started here are stopped, each by its pid."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from support.builds import HOST_BUILD, built


class AudioServer:
    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix=f"harkwire-python-{kind}-")
        os.mkdir(os.path.join(self.dir, "pulse"), 0o700)
        self.children = []
        socket = f"{self.dir}/native" if kind == "pulseaudio" else f"{self.dir}/pulse/native"
        self.env = {
            "PATH": os.environ.get("PATH", ""),
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": self.dir,
            "HOME": self.dir,  # the cookie and any state stay in the private folder
            "PULSE_RUNTIME_PATH": f"{self.dir}/pulse",
            "PULSE_SERVER": f"unix:{socket}",
            "DBUS_SESSION_BUS_ADDRESS": "disabled:" if kind == "pulseaudio" else f"unix:path={self.dir}/bus",
        }

    @staticmethod
    def missing(kind):
        """Programs this server needs that the machine lacks."""
        programs = (["pulseaudio", "pactl", "pacat", "parec"] if kind == "pulseaudio" else
                    ["dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "pacat", "pw-cli"])
        return [name for name in programs if shutil.which(name) is None]

    def start_(self, argv, name):
        """Starts `argv` with its output in `name`.log, whose path the child keeps as `log_path`."""
        log_path = os.path.join(self.dir, f"{name}.log")
        with open(log_path, "wb") as log:
            child = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        child.log_path = log_path
        self.children.append(child)
        return child

    def step(self, what, attempt, seconds=15):
        deadline = time.monotonic() + seconds
        last = ""
        while True:
            result = attempt()
            if result is True:
                return
            last = result
            for child in self.children:
                if child.poll() is not None:
                    raise RuntimeError(f"{what}: {child.args[0]} (pid {child.pid}) has exited; see {self.dir}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what}: not within {seconds} s ({last})")
            time.sleep(0.05)

    def run(self, *argv):
        try:
            r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            return False, "", "timed out"
        return r.returncode == 0, r.stdout, r.stderr

    def answers(self, *args):
        ok, _, err = self.run("pactl", *args)
        return ok or f"pactl {' '.join(args)}: {err.strip()}"

    def start(self):
        if self.kind == "pulseaudio":
            self.start_(["pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--disable-shm=yes", "--load=module-null-sink sink_name=null",
                         f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.dir}/native"], "pulseaudio")
            self.step("pulseaudio answering", lambda: self.answers("info"))
            # The null sink renders in blocks of up to 2 s while no reader asks for less: a low-latency
            # reader spares each capture the wait for a block's end.
            self.start_(["parec", "--latency-msec=5", "--format=u8", "--rate=8000", "--channels=1", "-d",
                         "null.monitor"], "parec")
            time.sleep(2.2)
            return

        def exists(name):
            return lambda: os.path.exists(os.path.join(self.dir, name)) or f"no {name}"

        self.start_(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={self.dir}/bus"],
                    "dbus-daemon")
        self.step("dbus-daemon making its socket", exists("bus"))
        self.start_(["pipewire"], "pipewire")
        self.step("pipewire making its socket", exists("pipewire-0"))
        self.start_(["wireplumber"], "wireplumber")

        def wireplumber():
            ok, out, _ = self.run("pw-cli", "ls", "Client")
            return (ok and "WirePlumber" in out) or "no WirePlumber client yet"

        self.step("wireplumber connecting to pipewire", wireplumber)
        self.start_(["pipewire-pulse"], "pipewire-pulse")
        self.step("pipewire-pulse answering", lambda: self.answers("info"))
        # Not named "null": PipeWire reads that as no name, and WirePlumber never makes it the default.
        self.step("a null sink", lambda: self.answers("load-module", "module-null-sink", "sink_name=test_sink"))
        self.step("the null sink as the default", lambda: self.answers("set-default-sink", "test_sink"))

        def default():
            ok, out, _ = self.run("pactl", "get-default-sink")
            return (ok and out.startswith("test_sink")) or f"default: {out.strip()}"

        self.step("the null sink showing as the default", default)

    def play(self, path):
        """Plays a raw file (float, stereo, 48 kHz) with pacat; its 200 ms buffer keeps it from running
        dry on a busy machine, and where it still does it says so in its log (-v: "Stream underrun")."""
        return self.start_(["pacat", "-v", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=200",
                            path], f"pacat-{os.path.basename(path)}")

    def named_player(self, name):
        """pacat copied into this server's folder as ``name``, a program of that name for harkwire-app
        to follow; its path."""
        path = os.path.join(self.dir, name)
        shutil.copy(os.path.realpath(shutil.which("pacat")), path)
        return path

    def player_log(self, path):
        with open(os.path.join(self.dir, f"pacat-{os.path.basename(path)}.log"), errors="replace") as f:
            return f.read()

    def sink_inputs(self):
        ok, out, _ = self.run("pactl", "list", "short", "sink-inputs")
        return [line for line in out.splitlines() if line.strip()] if ok else []

    def stop(self):
        """Stops every process started here, the last started first, by its pid."""
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        self.children = []
        shutil.rmtree(self.dir, ignore_errors=True)


def skip_reason(kind):
    """Why a test on a private server of `kind` cannot run here, or None."""
    if not sys.platform.startswith("linux"):
        return "Linux only"
    if not all(built(HOST_BUILD, name) for name in ("harkwire", "harkwire-list", "harkwire-app")):
        return "no Linux harkwire: build the host preset"
    missing = AudioServer.missing(kind)
    return f"not installed: {', '.join(missing)}" if missing else None


@contextlib.contextmanager
def running_server(kind):
    """A private server of `kind`, started, and stopped at the end; the test skipped where it cannot run."""
    reason = skip_reason(kind)
    if reason:
        pytest.skip(reason)
    server = AudioServer(kind)
    try:
        server.start()
        yield server
    finally:
        server.stop()
