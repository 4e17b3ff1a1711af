#!/usr/bin/env python3
"""harkwire-app --as-source beside the server's own loopback, in one run with one core kept busy.

For each server kind (a private PulseAudio; PipeWire with WirePlumber and its PulseAudio server,
harkwire-app forced through that server; the same PipeWire with harkwire-app on PipeWire itself): a
program of this run's own (a copy of pacat under a name of its own) plays a click train to the default
sink: every 0.5 s a 1 ms burst of noise at 0.5, over a floor of noise at 0.01, so that no played frame
is digital silence. Side by side, for SECONDS after a warm-up:
- `harkwire-app NAME --as-source LABEL` offers the app as a capture device;
- the reference carries the same sound into a virtual source with the server's own loopback:
  PulseAudio, module-loopback (latency_msec=20) from the sink's monitor into a null sink whose monitor
  a module-remap-source makes an ordinary source; PipeWire, pw-loopback from the sink (capture of a
  sink) to a playback stream of media.class Audio/Source;
- three readers: the sink's monitor (what the app played, as the user hears it), harkwire-app's device
  and the reference's source; `parec --latency-msec=10` through a PulseAudio server, natively
  `pw-record --latency 10ms`.
Every frame each reader gets is kept, with when its read returned.
Latency: each click is found in each stream (the first sample over 0.2, then the offset of best
cross-correlation with the played burst); a frame's time is its read's time less the frames after it
in that read. Latency = a click's time in a device's reader less its time in the monitor's reader.
Dropouts, judged against the played signal: runs of digital silence (both channels exactly 0) of 1 ms
or more inside what was read, and clicks whose distance from the one before is not 24,000 frames
(frames lost or added in between); also the longest wait between two reads.
Processor time per audio second: user + system CPU of harkwire-app, of pw-loopback, and of the sound
server's processes (which run module-loopback, and serve everyone), over the measured seconds.
Run it with Debian's /usr/bin/python3 (numpy).
Usage: bench/app_source.py [--seconds 600] [--server KIND ...] [--build-dir DIR] [--no-busy]
"""
import argparse, os, shutil, signal, subprocess, sys, threading, time

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restart_latency import QUIET, Server  # noqa: E402  (the private servers, as the restart bench runs them)

RATE = 48000
PERIOD = RATE // 2  # frames from one click to the next
BURST = 48  # the click: 1 ms
WARM_UP = 3.0
TICK = os.sysconf("SC_CLK_TCK")
LABEL = "Shared app (bench)"

rng = np.random.default_rng(40)
CLICK = (rng.uniform(-1, 1, BURST) * 0.5).astype(np.float32)
CLICK[0] = 0.5  # its first sample is over the threshold, so the search starts at the click
FLOOR = (rng.uniform(-1, 1, PERIOD) * 0.01).astype(np.float32)


def period_block():
    """One period of the played signal, stereo interleaved: the same on both channels."""
    mono = FLOOR.copy()
    mono[:BURST] += CLICK
    return np.repeat(mono, 2).tobytes()


class Reader:
    """Keeps every frame a reader writes, and when each read returned."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.chunks, self.ends, self.stamps = [], [], []
        self.frames = 0
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        pending = b""
        while True:
            chunk = self.proc.stdout.read1(1 << 16)
            now = time.monotonic()
            if not chunk:
                return
            pending += chunk
            whole = len(pending) // 8 * 8
            if whole:
                self.chunks.append(pending[:whole])
                pending = pending[whole:]
                self.frames += whole // 8
                self.ends.append(self.frames)
                self.stamps.append(now)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        self.thread.join()

    def stereo(self):
        return np.frombuffer(b"".join(self.chunks), dtype=np.float32).reshape(-1, 2)

    def times(self, frames):
        """When each of `frames` (indices) was read: its read's time less the frames after it in that read."""
        ends = np.asarray(self.ends)
        which = np.searchsorted(ends, frames, side="right")
        return np.asarray(self.stamps)[which] - (ends[which] - 1 - frames) / RATE


def clicks(left):
    """The frame of each click's start: first samples over 0.2 at least half a period apart, each
    moved to the offset of best cross-correlation with the played burst."""
    loud = np.flatnonzero(np.abs(left) > 0.2)
    found, last = [], -PERIOD
    for i in loud:
        if i - last < PERIOD // 2:
            continue
        last = i
        lo = max(0, i - 96)
        window = left[lo:i + 96 + BURST]
        if len(window) < BURST:
            continue
        best = int(np.argmax(np.correlate(window, CLICK, mode="valid")))
        found.append(lo + best)
    return np.asarray(found, dtype=np.int64)


def holes(stereo):
    """(start frame, frames) of each run of 1 ms or more of digital silence inside what was read."""
    zero = np.all(stereo == 0.0, axis=1)
    sound = np.flatnonzero(~zero)
    if len(sound) == 0:
        return []
    inside = zero[sound[0]:sound[-1] + 1].astype(np.int8)
    edges = np.diff(np.concatenate(([0], inside, [0])))
    starts, ends = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
    return [(int(s) + int(sound[0]), int(e - s)) for s, e in zip(starts, ends) if e - s >= RATE // 1000]


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / TICK


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def reader_argv(server, name, monitor=False):
    if server.kind == "pipewire-native":
        argv = ["pw-record", "--target", name, "--latency", "10ms", "--format", "f32", "--rate", "48000", "--channels", "2"]
        return argv + (["-P", "stream.capture.sink=true"] if monitor else []) + ["-"]
    return ["parec", "-d", name + (".monitor" if monitor else ""), "--latency-msec=10", "--format=float32le",
            "--rate=48000", "--channels=2", "--raw"]


def wait_line(lines, prefix, seconds=20):
    Server.wait(lambda: any(l.startswith(prefix) for l in lines), seconds)
    return next(l for l in lines if l.startswith(prefix))


def start_reference(server):
    """The server's own loopback of the sink into a virtual source; (source name, its process or None)."""
    if server.kind == "pulseaudio":
        for module in (["module-null-sink", "sink_name=ref_sink"],
                       ["module-remap-source", "master=ref_sink.monitor", "source_name=ref_src",
                        "source_properties=device.description=Reference"],
                       ["module-loopback", "source=" + server.sink + ".monitor", "sink=ref_sink", "latency_msec=20",
                        "source_dont_move=true", "sink_dont_move=true"]):
            if server.run(["pactl", "load-module"] + module) != 0:
                raise SystemExit("the reference could not be loaded: " + " ".join(module))
        return "ref_src", None
    loop = subprocess.Popen(["pw-loopback", "-n", "ref_loop",
                             "--capture-props", f"stream.capture.sink=true target.object={server.sink} node.dont-reconnect=true",
                             "--playback-props", "media.class=Audio/Source node.name=ref_src node.description=Reference"],
                            env=server.env, **QUIET)
    Server.wait(lambda: b"ref_src" in subprocess.run(["pw-cli", "ls", "Node"], env=server.env, capture_output=True).stdout)
    return "ref_src", loop


def run(server, app, seconds):
    name = f"hwclick{os.getpid()}"
    named = os.path.join(server.dir, name)
    shutil.copyfile(shutil.which("pacat"), named)
    os.chmod(named, 0o755)
    player = subprocess.Popen([named, "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                               "--latency-msec=50"], env=server.env, stdin=subprocess.PIPE, **QUIET)
    playing = threading.Event()
    playing.set()

    def play():
        block = period_block()
        try:
            while playing.is_set():
                player.stdin.write(block)
                player.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    writer = threading.Thread(target=play)
    writer.start()
    tool = subprocess.Popen([app, name, "--as-source", LABEL], env=server.tool_env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    lines = []

    def collect():
        for line in tool.stderr:
            lines.append(line.decode(errors="replace").rstrip())

    err_thread = threading.Thread(target=collect)
    err_thread.start()
    readers, loop = {}, None
    try:
        device = wait_line(lines, "[app] source name=").split("name=", 1)[1].split(" label=")[0]
        wait_line(lines, "[app] target")
        reference, loop = start_reference(server)
        readers = {"monitor": Reader(reader_argv(server, server.sink, monitor=True), server.env),
                   "harkwire-app": Reader(reader_argv(server, device), server.env),
                   "reference": Reader(reader_argv(server, reference), server.env)}
        time.sleep(WARM_UP)
        server_pids = [p.pid for p in server.procs]
        start = time.monotonic()
        cpu_before = {"harkwire-app": cpu_seconds([tool.pid]), "server": cpu_seconds(server_pids),
                      "pw-loopback": cpu_seconds([loop.pid]) if loop else 0}
        time.sleep(seconds)
        end = time.monotonic()
        cpu = {"harkwire-app": cpu_seconds([tool.pid]), "server": cpu_seconds(server_pids),
               "pw-loopback": cpu_seconds([loop.pid]) if loop else 0}
        cpu = {k: cpu[k] - cpu_before[k] for k in cpu}
    finally:
        for r in readers.values():
            r.stop()
        if loop:
            loop.send_signal(signal.SIGINT)
            loop.wait()
        tool.send_signal(signal.SIGINT)
        tool.wait()
        err_thread.join()
        playing.clear()
        player.kill()
        player.wait()
        writer.join()
    return readers, (start, end), cpu, lines, tool.returncode


def judge(kind, readers, window, cpu, lines, status, seconds):
    start, end = window
    ref_name = "module-loopback" if kind == "pulseaudio" else "pw-loopback"
    found = {}
    for label, reader in readers.items():
        stereo = reader.stereo()
        at = clicks(stereo[:, 0])
        found[label] = (at, reader.times(at) if len(at) else np.array([]))
    mon_at, mon_t = found["monitor"]
    in_window = (mon_t >= start) & (mon_t <= end)
    monitor_silences = []  # (start, end) in seconds of the monitor's own runs of silence
    # The monitor's own dropouts are what the sink played (or its reader missed): the baseline.
    for label in ("monitor", "harkwire-app", "reference"):
        reader = readers[label]
        at, t = found[label]
        shown = {"monitor": "the sink's monitor", "harkwire-app": "harkwire-app --as-source", "reference": ref_name}[label]
        latencies = []
        for m in mon_t[in_window] if label != "monitor" else []:
            later = t[(t >= m - 0.010) & (t < m + PERIOD / RATE * 0.9)]
            if len(later):
                latencies.append((later[0] - m) * 1000)
        sel = (t >= start) & (t <= end)
        spacing = np.diff(at[sel])
        irregular = spacing[np.abs(spacing - PERIOD) > 2]
        lost, added = int(np.sum(PERIOD - irregular[irregular < PERIOD])), int(np.sum(irregular[irregular > PERIOD] - PERIOD))
        stereo = reader.stereo()
        first = int(np.searchsorted(np.asarray(reader.stamps), start))
        last = int(np.searchsorted(np.asarray(reader.stamps), end))
        lo = reader.ends[first - 1] if first > 0 else 0
        hi = reader.ends[min(last, len(reader.ends) - 1)]
        silent = holes(stereo[lo:hi])
        waits = np.diff(np.asarray(reader.stamps)[first:last + 1]) * 1000
        if label != "monitor":
            print(f"APP-SOURCE {kind} {shown}: latency p50 {np.median(latencies):.1f} p90 {pct(latencies, 90):.1f} "
                  f"min {min(latencies):.1f} max {max(latencies):.1f} ms over {len(latencies)} clicks "
                  f"({int(in_window.sum())} played)" if latencies else f"APP-SOURCE {kind} {shown}: no click found")
        worst = max((n for _, n in silent), default=0)
        spans = [(float(reader.times(np.array([s + lo]))[0]), n / RATE) for s, n in silent]
        if label == "monitor":
            monitor_silences = [(t0, t0 + n) for t0, n in spans]
        # A run of silence within 50 ms of one in the monitor's stream is the machine's (the player or
        # the sink held up), which every reader has; the others are the device's (or the loopback's) own.
        own = [(t0, n) for t0, n in spans
               if not any(a - 0.050 <= t0 + n and t0 <= b + 0.050 for a, b in monitor_silences)] if label != "monitor" else spans
        print(f"APP-SOURCE {kind} {shown}: {len(silent)} runs of silence >= 1 ms inside (longest {worst / 48:.1f} ms); "
              f"{len(irregular)} click spacings off 24000 frames (most {int(np.max(np.abs(irregular - PERIOD))) if len(irregular) else 0} "
              f"frames; {lost} frames lost, {added} added, between clicks); longest wait between reads {np.max(waits) if len(waits) else 0:.1f} ms; {hi - lo} frames read "
              f"in {end - start:.1f} s")
        if label != "monitor":
            longest_own = max((n for _, n in own), default=0) * 1000
            print(f"APP-SOURCE {kind} {shown}: of those, {len(spans) - len(own)} within 50 ms of one in the sink's monitor, "
                  f"{len(own)} of its own (longest {longest_own:.1f} ms)")
        for t0, n in spans[:12]:
            print(f"    silence of {n * 1000:.1f} ms at {t0 - start:.2f} s"
                  + ("" if label == "monitor" or (t0, n) in own else " (with the monitor's)"))
    audio = end - start
    print(f"APP-SOURCE {kind} processor per audio second: harkwire-app {cpu['harkwire-app'] / audio * 1000:.1f} ms"
          + (f", pw-loopback {cpu['pw-loopback'] / audio * 1000:.1f} ms" if kind != "pulseaudio" else "")
          + f", the server's processes {cpu['server'] / audio * 1000:.1f} ms ("
          + ("module-loopback runs inside it; " if kind == "pulseaudio" else "")
          + "it serves every stream here)"
          + f"; harkwire-app status {status}")
    for line in lines:
        if line.startswith("[app]") or line.startswith("[err]"):
            print("    " + line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire", "pipewire-native"])
    ap.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "host"))
    ap.add_argument("--no-busy", action="store_true", help="no core kept busy")
    args = ap.parse_args()
    app = os.path.join(args.build_dir, "harkwire-app")
    # One core kept busy, at the same priority as everything here; ended by its pid.
    busy = None if args.no_busy else subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
    try:
        for kind in args.server or ["pulseaudio", "pipewire", "pipewire-native"]:
            load = " ".join(f"{x:.2f}" for x in os.getloadavg())
            server = Server(kind)
            try:
                readers, window, cpu, lines, status = run(server, app, args.seconds)
            finally:
                server.stop()
            print(f"== {kind}: {args.seconds:.0f} s, load average {load} at the start"
                  + ("" if args.no_busy else ", one core kept busy"))
            judge(kind, readers, window, cpu, lines, status, args.seconds)
            sys.stdout.flush()
    finally:
        if busy:
            busy.kill()
            busy.wait()


if __name__ == "__main__":
    main()
