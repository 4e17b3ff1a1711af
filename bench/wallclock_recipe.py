#!/usr/bin/env python3
"""How far a recording made with the README's clock recipe is from the wall clock, for a capture
that pauses the way Windows pauses one: while the captured processes play nothing, no packets come,
so harkwire writes nothing.

The stream: bursts of packets (a 100 Hz tone, 10 ms packets at 48 kHz) with no packets between
them, each burst one run of the Windows build under Wine with the test Mmdevapi.dll over the
scripted engine (whose real-time pacing there follows the machine's clock), all runs writing into one
pipe to ffmpeg. A burst's start on the wall clock is when its run printed the FORMAT line (the engine
starts its clock right after). The recording's bursts are found by level in 5 ms blocks.

    python3 bench/wallclock_recipe.py [--build-dir build/windows] [--pattern "2:3 2:0.5"] [--runs 3]

PATTERN: "play:quiet ..." in seconds, one pair per burst. Needs ffmpeg and the `windows` preset built
(the Wine prefix is made, and its server started and stopped, through the Wine tests' fixtures).
Prints, for each ffmpeg command line, each run's length error and each burst's start and end error.
"""
import argparse
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

RATE = 48000
COMMANDS = {
    "plain": ["-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "-"],
    "recipe": ["-use_wallclock_as_timestamps", "1", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "-",
               "-af", "aresample=async=1"],
}


def script(seconds):
    period = b"".join(struct.pack("<ff", v, v) for v in (0.5 * math.sin(2 * math.pi * k / 480) for k in range(480)))
    return "pace realtime\nbuffer 200\nend idle\nquiet\npacket 480 bytes %s x %d\n" % (period.hex(), round(seconds * 100))


def bursts_in(path):
    with wave.open(path) as w:
        frames = w.getnframes()
        channels = w.getnchannels()
        data = w.readframes(frames)
    left = struct.unpack("<%dh" % (len(data) // 2), data)[0::channels]
    block = RATE // 200
    found, start = [], None
    for i in range(0, len(left) // block + 1):
        loud = i < len(left) // block and max(abs(x) for x in left[i * block:(i + 1) * block]) > 1000
        if loud and start is None:
            start = i
        elif not loud and start is not None:
            found.append((start * block / RATE, i * block / RATE))
            start = None
    return frames / RATE, found


def run_once(args, name, pattern, work):
    wine_env = dict(os.environ, WINEPREFIX=args.prefix, WINEDEBUG="-all", WINEARCH="win64",
                    WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n")
    wine_env.pop("DISPLAY", None)
    out = os.path.join(work, name + ".wav")
    ffmpeg = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + COMMANDS[name] +
                              ["-c:a", "pcm_s16le", out], stdin=subprocess.PIPE)
    starts = []
    for i, (play, quiet) in enumerate(pattern):
        path = os.path.join(work, "script%d.txt" % i)
        with open(path, "w") as f:
            f.write(script(play))
        env = dict(wine_env, HARKWIRE_ENGINE_SCRIPT="Z:" + path)
        tool = subprocess.Popen([args.wine, os.path.join(args.app, "harkwire.exe"), "1234"], env=env,
                                stdout=ffmpeg.stdin, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        seen = threading.Event()
        stamp = []

        def watch(stream=tool.stderr):
            for line in stream:
                if line.startswith(b"FORMAT") and not seen.is_set():
                    stamp.append(time.monotonic())
                    seen.set()
        threading.Thread(target=watch, daemon=True).start()
        if not seen.wait(60):
            tool.kill()
            sys.exit("burst %d: no FORMAT line within 60 s" % i)
        starts.append((stamp[0], play))
        time.sleep(max(0.0, stamp[0] + play + quiet - time.monotonic()))
        tool.send_signal(signal.SIGINT)
        tool.wait(60)
    stopped = time.monotonic()
    ffmpeg.stdin.close()
    ffmpeg.wait(60)
    length, found = bursts_in(out)
    t0 = starts[0][0]
    wall = stopped - t0
    print("%-6s recording %.3f s, wall clock from the first burst to the stop %.3f s: %+5.0f ms" %
          (name, length, wall, 1000 * (length - wall)))
    if len(found) != len(starts):
        print("       %d bursts played, %d found in the recording: %s" %
              (len(starts), len(found), ", ".join("%.3f-%.3f" % b for b in found)))
    for i, ((at, play), burst) in enumerate(zip(starts, found)):
        print("       burst %d: starts %7.3f s on the wall clock, %7.3f s in the recording (%+5.0f ms); "
              "ends %7.3f / %7.3f s (%+5.0f ms)" % (i, at - t0, burst[0], 1000 * (burst[0] - (at - t0)),
                                                   at - t0 + play, burst[1], 1000 * (burst[1] - (at - t0 + play))))
    return length - wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "windows"))
    parser.add_argument("--pattern", default="2:3 2:0.5")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--wine", default="/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine64")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    args.app = os.path.join(build, "tests", "wine", "app-engine")
    args.prefix = os.path.join(build, "tests", "wine", "prefix")
    pattern = [tuple(float(x) for x in step.split(":")) for step in args.pattern.split()]
    # The prefix's own server, fresh: one left running by a stopped run would refuse a second.
    subprocess.run(["ctest", "--test-dir", build, "-R", "wine.prefix.down"], stdout=subprocess.DEVNULL)
    subprocess.run(["ctest", "--test-dir", build, "-R", "wine.prefix.up"], check=True, stdout=subprocess.DEVNULL)
    try:
        with tempfile.TemporaryDirectory(prefix="harkwire-wallclock-") as work:
            errors = {name: [] for name in COMMANDS}
            for _ in range(args.runs):
                for name in COMMANDS:
                    errors[name].append(run_once(args, name, pattern, work))
            for name, values in errors.items():
                print("%-6s length error over %d runs: %s ms" % (name, len(values), ", ".join("%+.0f" % (1000 * v) for v in values)))
    finally:
        subprocess.run(["ctest", "--test-dir", build, "-R", "wine.prefix.down"], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
