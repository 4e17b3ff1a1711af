#!/usr/bin/env python3
"""Sound again after a restart of the sound server: harkwire beside a fresh recorder, in one run.

For each server kind (a private PulseAudio; PipeWire with WirePlumber and its PulseAudio server,
harkwire forced through that server as in the pulse.pipewire tests; the same PipeWire captured
natively) and each round: a parent shell plays a 440 Hz tone through its child player (paplay;
pw-play natively) and starts the player again whenever it ends. harkwire captures the parent
(include). Every sound server process is killed, and 1 s later the server is started again in the
same directory. At its return (it answers, with its null sink as the default) the reference starts:
`parec` of the sink's monitor (`pw-record` of the sink natively), as a user would start a recorder
again. Printed per round and as medians:
  - back: from the server's return to the tone's first sustained frame on each one's stdout, ms
  - harkwire's silence across the outage (frames of exact zero between the tone before and after)
    against the wall time between the tone's last frame before and its first after on stdout, ms
  - harkwire's frames written against 48,000 x the time from its FORMAT line to the stop, %
Usage: bench/restart_latency.py [--rounds N] [--binary PATH] [--server pulseaudio|pipewire|pipewire-native]
"""
import argparse, array, os, shutil, signal, statistics, subprocess, tempfile, threading, time

LOUD = 0.05


class Server:
    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="harkwire-restart-")
        os.makedirs(self.dir + "/pulse")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=self.dir, PULSE_RUNTIME_PATH=self.dir + "/pulse")
        for name in ("PULSE_SINK", "PULSE_SOURCE", "PIPEWIRE_REMOTE", "HARKWIRE_AUDIO"):
            self.env.pop(name, None)
        self.bus = None
        self.procs = []
        if kind == "pulseaudio":
            self.env.update(PULSE_SERVER="unix:" + self.dir + "/native", DBUS_SESSION_BUS_ADDRESS="disabled:")
            self.sink = "null"
        else:
            self.env.update(PULSE_SERVER="unix:" + self.dir + "/pulse/native",
                            DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.dir + "/bus")
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--address=unix:path=" + self.dir + "/bus"], env=self.env, **QUIET)
            self.wait(lambda: os.path.exists(self.dir + "/bus"))
            self.sink = "test_sink"
        self.tool_env = dict(self.env)
        if kind == "pipewire":
            self.tool_env["HARKWIRE_AUDIO"] = "pulse"
        elif kind == "pipewire-native":
            self.tool_env["PULSE_SERVER"] = "unix:/nonexistent/harkwire-no-pulse"
        self.start()

    def start(self):
        """Starts the sound server; returns once it answers with its null sink as the default."""
        if self.kind == "pulseaudio":
            self.procs.append(subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                 "--load=module-null-sink sink_name=null", "--load=module-native-protocol-unix auth-anonymous=1 socket="
                 + self.dir + "/native"], env=self.env, **QUIET))
            self.wait(lambda: self.run(["pactl", "info"]) == 0)
            return
        # Each waits for the one before it (see tests/pulse/audio_server.cpp).
        self.procs.append(subprocess.Popen(["pipewire"], env=self.env, **QUIET))
        self.wait(lambda: os.path.exists(self.dir + "/pipewire-0"))
        self.procs.append(subprocess.Popen(["wireplumber"], env=self.env, **QUIET))
        self.wait(lambda: b"WirePlumber" in subprocess.run(["pw-cli", "ls", "Client"], env=self.env,
                                                          capture_output=True).stdout)
        self.procs.append(subprocess.Popen(["pipewire-pulse"], env=self.env, **QUIET))
        self.wait(lambda: self.run(["pactl", "info"]) == 0)
        self.wait(lambda: self.run(["pactl", "load-module", "module-null-sink", "sink_name=test_sink"]) == 0)
        self.wait(lambda: self.run(["pactl", "set-default-sink", "test_sink"]) == 0)
        self.wait(lambda: subprocess.run(["pactl", "get-default-sink"], env=self.env, capture_output=True,
                                         text=True).stdout.startswith("test_sink"))

    def kill(self):
        """Kills every sound server process, as a crash does; the session bus stays."""
        for p in reversed(self.procs):
            p.kill()
            p.wait()
        self.procs = []
        if os.path.exists(self.dir + "/pipewire-0"):
            os.unlink(self.dir + "/pipewire-0")  # so that the next start waits for a fresh socket

    def run(self, argv):
        return subprocess.call(argv, env=self.env, **QUIET)

    @staticmethod
    def wait(predicate, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate():
                return
            time.sleep(0.02)
        raise SystemExit("the private server did not come up")

    def reference(self):
        if self.kind == "pipewire-native":
            return ["pw-record", "--target", self.sink, "-P", "stream.capture.sink=true", "--format", "f32",
                    "--rate", "48000", "--channels", "2", "-"]
        return ["parec", "-d", self.sink + ".monitor", "--latency-msec=10", "--format=float32le", "--rate=48000",
                "--channels=2", "--raw"]

    def stop(self):
        self.kill()
        if self.bus:
            self.bus.terminate()
            self.bus.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


QUIET = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Reader:
    """Reads a child's stdout, noting when each chunk arrived."""

    def __init__(self, proc):
        self.proc, self.chunks, self.thread = proc, [], threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            self.chunks.append((time.monotonic(), chunk))

    def floats(self):
        """The samples (both channels) and, for each, when it arrived."""
        data, stamps = array.array("f"), []
        raw = b"".join(c for _, c in self.chunks)
        data.frombytes(raw[: len(raw) // 4 * 4])
        end = 0
        for at, chunk in self.chunks:  # a sample split across two reads arrived with the second
            end += len(chunk)
            stamps.extend([at] * (end // 4 - len(stamps)))
        return data, stamps[: len(data)]


def first_sound(data, stamps, after, window=480):
    """When a tone's first frames arrived after `after`: the start of the first `window` samples of which
    two thirds are loud (a 0.3 sine is loud for 89 % of its samples; a header's stray value is not a tone)."""
    loud = [LOUD <= abs(x) <= 1.0 and stamps[i] >= after for i, x in enumerate(data)]
    count = 0
    for i, flag in enumerate(loud):
        count += flag - (loud[i - window] if i >= window else 0)
        if count >= 2 * window // 3:
            start = i - window + 1
            while not loud[start]:
                start += 1
            return stamps[start], start
    return None, None


def one_round(server, binary, wav):
    player = "pw-play" if server.kind == "pipewire-native" else "paplay"
    parent = subprocess.Popen(["/bin/sh", "-c", f"trap 'kill $p 2>/dev/null; exit 0' TERM; "
                               f"while :; do {player} {wav} & p=$!; wait $p; sleep 0.2; done"], env=server.env, **QUIET)
    time.sleep(1.0)
    tool = subprocess.Popen([binary, str(parent.pid), "include"], env=server.tool_env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    reader = Reader(tool)
    err = b""
    while b"FORMAT" not in err:
        byte = tool.stderr.read(1)
        if not byte:
            break
        err += byte
    format_at = time.monotonic()
    time.sleep(2.0)
    killed = time.monotonic()
    server.kill()
    time.sleep(1.0)
    server.start()
    returned = time.monotonic()
    ref = subprocess.Popen(server.reference(), env=server.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ref_reader = Reader(ref)
    time.sleep(4.0)
    stopped = time.monotonic()
    for p in (tool, ref):
        p.send_signal(signal.SIGINT)
    tool_err = tool.stderr.read().decode(errors="replace")
    for p, r in ((tool, reader), (ref, ref_reader)):
        p.wait()
        r.thread.join()
    parent.terminate()
    parent.wait()
    data, stamps = reader.floats()
    ref_data, ref_stamps = ref_reader.floats()
    back_at, back_index = first_sound(data, stamps, killed + 0.5)
    ref_at, _ = first_sound(ref_data, ref_stamps, returned)
    # The silence across the outage: the frames of exact zero between the tone's last loud sample before
    # the kill and its return.
    zeros, last_before = 0, float("nan")
    if back_index is not None:
        i = back_index - 1
        while i >= 0 and not (LOUD <= abs(data[i]) <= 1.0 and stamps[i] < killed + 0.5):
            i -= 1
        zeros = sum(1 for x in data[i + 1 : back_index] if x == 0.0) // 2
        last_before = stamps[i] if i >= 0 else float("nan")
    wall = (back_at - last_before) if back_at is not None else float("nan")
    frames = len(data) // 2
    return dict(back=(back_at - returned) if back_at else float("nan"),
                ref=(ref_at - returned) if ref_at else float("nan"),
                silence=zeros / 48000.0, wall=wall, outage=returned - killed,
                pace=100.0 * (frames / (48000.0 * (stopped - format_at)) - 1.0),
                formats=err.count(b"FORMAT") + tool_err.count("FORMAT"), status=tool.returncode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "host", "harkwire"))
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire", "pipewire-native"])
    args = ap.parse_args()
    for kind in args.server or ["pulseaudio", "pipewire", "pipewire-native"]:
        server = Server(kind)
        try:
            wav = server.dir + "/tone.wav"
            subprocess.check_call(["sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", wav,
                                   "synth", "60", "sine", "440", "vol", "0.3"])
            rows = [one_round(server, args.binary, wav) for _ in range(args.rounds)]
        finally:
            server.stop()
        ref = "pw-record of the sink" if kind == "pipewire-native" else "parec of the sink's monitor"
        print(f"== {kind}: harkwire vs a fresh {ref}, {args.rounds} rounds")
        for i, r in enumerate(rows):
            print(f"round {i + 1}: back ms {1000 * r['back']:.0f} / {1000 * r['ref']:.0f} (harkwire - reference "
                  f"{1000 * (r['back'] - r['ref']):+.0f}); outage (kill to return) {1000 * r['outage']:.0f} ms; "
                  f"silence written {1000 * r['silence']:.0f} ms against {1000 * r['wall']:.0f} ms between the tone's "
                  f"last and first frames on stdout; frames vs clock {r['pace']:+.2f} %; FORMAT lines {r['formats']}, "
                  f"status {r['status']}")
        med = lambda key: statistics.median(r[key] for r in rows)
        print(f"median: back ms {1000 * med('back'):.0f} / {1000 * med('ref'):.0f}; harkwire - reference "
              f"{1000 * statistics.median(r['back'] - r['ref'] for r in rows):+.0f} ms; silence {1000 * med('silence'):.0f}"
              f" ms against {1000 * med('wall'):.0f} ms; frames vs clock {med('pace'):+.2f} %")


if __name__ == "__main__":
    main()
