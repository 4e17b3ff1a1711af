#!/usr/bin/env python3
"""How much of a restarted app's sound a capture by name misses, through the Python package: a
player under a name of this run's own plays a 1000 Hz tone whose level rises evenly from 0 (0.5 full
scale after 4 s), exits, and a new process of it plays the same file again, ROUNDS times, while
harkwire.capture(name) records. The level of the first 10 ms in which each round shows in the stream
tells how far into the file it was: the time from that process's first sound to its first captured
sample. On PulseAudio `parec` on the sink's monitor is started at the moment each new process is
started and measured the same way, as the reference. The same measure as bench/node_name_restart.js.
Private servers as in the Python tests. Run it with Debian's /usr/bin/python3.
Usage: /usr/bin/python3 bench/python_name_restart.py [--rounds 10] [--kind pulseaudio|pipewire|both]"""

import argparse
import array
import math
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "src"))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
import harkwire  # noqa: E402
from support.audio_server import AudioServer  # noqa: E402
from support.builds import HOST_BUILD  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--rounds", type=int, default=10)
parser.add_argument("--kind", choices=["pulseaudio", "pipewire", "both"], default="both")
args = parser.parse_args()
SECONDS = 4
PEAK = 0.5
FRAME = 8


def write_ramp(path):
    frames = SECONDS * 48000
    samples = array.array("f")
    for n in range(frames):
        value = PEAK * n / frames * math.sin(2 * math.pi * 1000 * n / 48000)
        samples.append(value)
        samples.append(value)
    with open(path, "wb") as f:
        samples.tofile(f)


def floats(data):
    samples = array.array("f")
    samples.frombytes(bytes(data[:len(data) // FRAME * FRAME]))
    return samples


def first_sound(samples, start=0):
    """(frame, ms into the file) of the first 10 ms block from frame `start` of `samples` (stereo
    floats) whose peak shows, or None."""
    frames = len(samples) // 2
    for f in range(start, frames - 479, 480):
        peak = max(abs(x) for x in samples[f * 2:(f + 480) * 2])
        if peak > 0.002:
            return f, peak / PEAK * SECONDS * 1000
    return None


def summary(values):
    ordered = sorted(values)
    pick = lambda p: ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]  # noqa: E731
    return (f"p50 {pick(50):.0f}, p90 {pick(90):.0f}, max {max(values):.0f} ms "
            f"({' '.join(f'{v:.0f}' for v in values)})")


def one(kind):
    server = AudioServer(kind)
    server.start()
    try:
        name = f"hwbench{os.getpid()}"
        named = os.path.join(server.dir, name)
        shutil.copyfile(os.path.realpath(shutil.which("pacat")), named)
        os.chmod(named, 0o755)
        ramp = os.path.join(server.dir, "ramp.raw")
        write_ramp(ramp)
        taken_at = []
        capture_at = time.monotonic()  # the stream's start, on its clock
        c = harkwire.capture(name, app_program=str(HOST_BUILD / "harkwire-app"), env=server.env,
                             on_target=lambda target: taken_at.append(time.monotonic()))
        c.format
        stream = bytearray()

        def read():
            while True:
                chunk = c.read(4800)
                if not chunk:
                    return
                stream.extend(chunk)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        sink = "null" if kind == "pulseaudio" else "test_sink"
        detect, parec_missed, round_starts = [], [], []
        for n in range(args.rounds):
            time.sleep(1)
            player = server.start_([named, "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                    "--latency-msec=200", ramp], f"player-{n}")
            started_at = time.monotonic()
            round_starts.append(started_at - capture_at)
            parec = None
            if kind == "pulseaudio":
                parec = subprocess.Popen(["parec", "--format=float32le", "--rate=48000", "--channels=2", "-d",
                                          f"{sink}.monitor"], env=server.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
                recorded = bytearray()
                drain = threading.Thread(target=lambda p=parec, r=recorded: r.extend(p.stdout.read()), daemon=True)
                drain.start()
            player.wait()
            if len(taken_at) > n:
                detect.append((taken_at[n] - started_at) * 1000)
            if parec is not None:
                parec.send_signal(2)
                parec.wait()
                drain.join()
                sound = first_sound(floats(recorded))
                if sound:
                    parec_missed.append(sound[1])
            # The next round waits until this target has gone, up to 5 s.
            for _ in range(100):
                if len(taken_at) <= n or c.target is None:
                    break
                time.sleep(0.05)
        time.sleep(0.5)
        status = c.stop()
        reader.join()
        # Each round in the stream: its first sound from 100 ms before its player started (the stream
        # follows the clock from the capture's start) up to the next round's start.
        missed = []
        samples = floats(stream)  # once: every round looks into the same stream
        for n, at in enumerate(round_starts):
            start = max(0, round((at - 0.1) * 48000 / 480) * 480)
            end = (round_starts[n + 1] - 0.1) * 48000 if n + 1 < len(round_starts) else math.inf
            sound = first_sound(samples, start)
            if sound and sound[0] < end:
                missed.append(sound[1])
        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"{kind}: {len(taken_at)} targets taken in {args.rounds} rounds, {len(missed)} found in the stream; "
              f"stop() {status}; load average {load}")
        if missed:
            print(f"{kind}: capture('{name}') misses of each new process's sound: {summary(missed)}")
        if detect:
            print(f"{kind}: from each player's start to on_target: {summary(detect)}")
        if parec_missed:
            print(f"{kind}: parec started with each new process misses: {summary(parec_missed)}")
    finally:
        server.stop()


for kind in (["pulseaudio", "pipewire"] if args.kind == "both" else [args.kind]):
    one(kind)
