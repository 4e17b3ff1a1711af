#!/usr/bin/python3
"""How well harkwire-app keeps time over bursts and quiet: the Windows build under Wine, following a
pid, over the scripted engine (the test Mmdevapi.dll) pacing 10 ms packets in real time, with pauses
in which no packets come (as Windows hands out none while the target is quiet).

The script: bursts of random length (default 0.5-5 s) and quiet between them (0.2-10 s), from a
seed, longer than the run. The target: a Wine cmd.exe of the prefix that waits on its standard input
for the whole run; its Windows pid is read from harkwire-list.exe over the same engine ("session
program cmd.exe"), since Wine's tasklist prints nothing and the scene's players live 60 s at most.

Measured, against the clock from the moment the FORMAT line was read:
  lateness  the clock minus the stream's position (frames read / 48 kHz), sampled each time a read
            returns; its maximum and percentiles, over the whole run and minute by minute (negative
            would mean the stream ran ahead of the clock);
  drift     the stream's length against the clock at the stop (SIGINT), and the trend of lateness
            over the run (least squares, ms per minute);
  bytes     the stream less its silence (all-zero frames) equals the engine's pattern from byte 0,
            the engine's record says nothing was lost and as much delivered, and silence lies only
            where a burst ends (none inside one).

    /usr/bin/python3 bench/app_keep_time_wine.py [--minutes 10] [--seed 1] [--build-dir build/windows]

Needs the `windows` preset built (harkwire-app.exe, harkwire-list.exe, the engine); the Wine prefix is
made, and its server started and stopped, through the Wine tests' fixtures. Figures, never pass/fail.
"""
import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy

RATE = 48000
FRAME = 8
PACKET = 480


def make_script(rng, seconds, burst, quiet):
    """The engine script and the bursts' lengths in packets, covering `seconds` and a minute more."""
    lines = ["pace realtime", "buffer 2000", "quiet"]
    bursts, total = [], 0.0
    while total < seconds + 60:
        packets = round(rng.uniform(*burst) * 100)
        pause = round(rng.uniform(*quiet) * 1000)
        lines += ["packet %d x %d" % (PACKET, packets), "pause %d" % pause]
        bursts.append((packets, pause))
        total += packets / 100 + pause / 1000
    return "\n".join(lines) + "\n", bursts


def pattern(count):
    """The engine's pattern bytes 0..count-1 (PatternByte in engine_script.cpp)."""
    offsets = numpy.arange(count, dtype=numpy.uint64)
    with numpy.errstate(over="ignore"):
        return ((offsets * numpy.uint64(0x9E3779B97F4A7C15)) >> numpy.uint64(56)).astype(numpy.uint8)


def percentiles(values):
    ordered = sorted(values)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return "p50 %.1f p90 %.1f p99 %.1f p99.9 %.1f max %.1f min %.1f ms (%d samples)" % (
        pick(0.5), pick(0.9), pick(0.99), pick(0.999), ordered[-1], ordered[0], len(ordered))


def target_pid(args, env, work):
    """A cmd.exe that waits on a pipe, and its Windows pid (from harkwire-list over the engine)."""
    holder = subprocess.Popen([args.wine, "cmd.exe"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    script = os.path.join(work, "list.txt")
    with open(script, "w") as f:
        f.write("session program cmd.exe active\n")
    list_env = dict(env, HARKWIRE_ENGINE_SCRIPT="Z:" + script)
    for _ in range(60):
        out = subprocess.run([args.wine, os.path.join(args.app, "harkwire-list.exe"), "--json"], env=list_env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60).stdout.decode()
        pids = [int(p) for p in re.findall(r'"pid":\s*(\d+)', out)]
        if len(pids) == 1:
            return holder, pids[0]
        if len(pids) > 1:
            holder.kill()
            sys.exit("more than one cmd.exe runs in the prefix: %s" % out)
        time.sleep(0.5)
    holder.kill()
    sys.exit("no cmd.exe seen by harkwire-list within 30 s")


def run(args, env, work, pid, script_text, seconds):
    script = os.path.join(work, "script.txt")
    record = os.path.join(work, "record.txt")
    with open(script, "w") as f:
        f.write(script_text)
    app_env = dict(env, HARKWIRE_ENGINE_SCRIPT="Z:" + script, HARKWIRE_ENGINE_RECORD="Z:" + record)
    stream_path = os.path.join(work, "stream.raw")
    app = subprocess.Popen([args.wine, os.path.join(args.app, "harkwire-app.exe"), str(pid)], env=app_env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    format_at = []
    seen = threading.Event()
    err_lines = []

    def watch():
        for line in app.stderr:
            if line.startswith(b"FORMAT") and not seen.is_set():
                format_at.append(time.monotonic())
                seen.set()
            err_lines.append(line.decode(errors="replace").rstrip())
    samples = []  # (seconds since the FORMAT line, frames read), one per read
    eof = []

    def read():
        got = 0
        with open(stream_path, "wb") as out:
            while True:
                chunk = app.stdout.read1(1 << 20)
                now = time.monotonic()
                if not chunk:
                    eof.append(now)
                    return
                out.write(chunk)
                got += len(chunk)
                if format_at:
                    samples.append((now - format_at[0], got / FRAME))
    watcher = threading.Thread(target=watch, daemon=True)
    reader = threading.Thread(target=read, daemon=True)
    watcher.start()
    reader.start()
    if not seen.wait(60):
        app.kill()
        sys.exit("no FORMAT line within 60 s: %s" % "\n".join(err_lines))
    time.sleep(max(0.0, format_at[0] + seconds - time.monotonic()))
    stop_at = time.monotonic() - format_at[0]
    last_before_stop = samples[-1] if samples else (0.0, 0)
    app.send_signal(signal.SIGINT)
    status = app.wait(60)
    reader.join(60)
    ended_at = (eof[0] if eof else time.monotonic()) - format_at[0]
    watcher.join(60)
    with open(record) as f:
        record_lines = [line.rstrip() for line in f]
    return status, err_lines, samples, stop_at, ended_at, last_before_stop, stream_path, record_lines


def check_bytes(stream_path, bursts, record_lines):
    data = numpy.fromfile(stream_path, dtype=numpy.uint8)
    print("stream: %d bytes (%.3f s)%s" % (data.size, data.size / FRAME / RATE,
                                              "" if data.size % FRAME == 0 else ", NOT whole frames"))
    frames = data[:data.size - data.size % FRAME].reshape(-1, FRAME)
    silent = ~frames.any(axis=1)
    played = frames[~silent].reshape(-1)
    expected = pattern(played.size)
    wrong = numpy.flatnonzero(played != expected)
    delivered = next((line for line in record_lines if line.startswith("delivered ")), "delivered (no line)")
    print("engine record: %s" % delivered)
    m = re.search(r"bytes=(\d+).* lost=(\d+)", delivered)
    if m:
        print("played bytes in the stream %d, delivered by the engine %s: %s; lost frames %s" % (
            played.size, m.group(1), "equal" if int(m.group(1)) == played.size else "DIFFERENT", m.group(2)))
    if wrong.size:
        first = int(wrong[0])
        print("played bytes that differ from the engine's pattern: %d, the first at played byte %d "
              "(frame %d of the played frames)" % (wrong.size, first, first // FRAME))
    else:
        print("played bytes equal the engine's pattern from byte 0, in order: %d bytes" % played.size)
    # Silence runs, placed by how many played frames come before each: only burst ends may have one.
    ends = set()
    total = 0
    for packets, _ in bursts:
        total += packets * PACKET
        ends.add(total)
    change = numpy.flatnonzero(numpy.diff(silent.astype(numpy.int8)) == 1) + 1  # silence starts
    if silent.size and silent[0]:
        change = numpy.concatenate(([0], change))
    played_before = numpy.cumsum(~silent)
    inside = []
    for start in change:
        before = int(played_before[start - 1]) if start > 0 else 0
        if before != 0 and before not in ends:
            inside.append((int(start), before))
    print("runs of silence: %d; inside a burst: %d" % (change.size, len(inside)))
    starts = [0]
    for packets, _ in bursts:
        starts.append(starts[-1] + packets * PACKET)
    for start, before in inside[:10]:
        length = int(numpy.argmax(~silent[start:])) if (~silent[start:]).any() else silent.size - start
        burst = max(i for i, at in enumerate(starts) if at <= before)
        print("  inside burst %d (of %d packets): %.1f ms of silence at stream %.3f s, %.1f ms into the burst" % (
            burst, bursts[burst][0], length * 1000 / RATE, start / RATE, (before - starts[burst]) * 1000 / RATE))
    # Where each burst starts in the stream against where it starts in the script (the engine's
    # clock, from its Start): a trend here is drift between the stream and the engine's clock.
    where = numpy.flatnonzero(~silent)
    offsets, played_at, script_at = [], 0, 0
    for packets, pause in bursts:
        if played_at >= where.size:
            break
        offsets.append((script_at / RATE, (int(where[played_at]) - script_at) * 1000 / RATE))
        played_at += packets * PACKET
        script_at += packets * PACKET + pause * RATE // 1000
    if len(offsets) >= 2:
        values = [o for _, o in offsets]
        tenth = max(1, len(values) // 10)
        slope = numpy.polyfit([t for t, _ in offsets], values, 1)[0] * 60
        print("burst starts, stream minus script, %d bursts: first tenth median %.2f ms, last tenth median %.2f ms "
              "(%+.2f ms); least %.2f, most %.2f; trend %+.3f ms per minute" % (
                  len(values), float(numpy.median(values[:tenth])), float(numpy.median(values[-tenth:])),
                  float(numpy.median(values[-tenth:]) - numpy.median(values[:tenth])), min(values), max(values), slope))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--burst", default="0.5:5", help="shortest:longest burst, s")
    parser.add_argument("--quiet", default="0.2:10", help="shortest:longest quiet, s")
    parser.add_argument("--build-dir", default=os.path.join(root, "build", "windows"))
    parser.add_argument("--wine", default="/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine64")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    args.app = os.path.join(build, "tests", "wine", "app-engine")
    prefix = os.path.join(build, "tests", "wine", "prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    seconds = args.minutes * 60
    rng = random.Random(args.seed)
    script_text, bursts = make_script(rng, seconds, tuple(map(float, args.burst.split(":"))),
                                      tuple(map(float, args.quiet.split(":"))))
    print("load average at the start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    subprocess.run(["ctest", "--test-dir", build, "-R", "wine.prefix.down"], stdout=subprocess.DEVNULL)
    subprocess.run(["ctest", "--test-dir", build, "-R", "wine.prefix.up"], check=True, stdout=subprocess.DEVNULL)
    holder = None
    try:
        with tempfile.TemporaryDirectory(prefix="harkwire-app-keep-time-") as work:
            holder, pid = target_pid(args, env, work)
            status, err, samples, stop_at, ended_at, last, stream_path, record = run(args, env, work, pid, script_text, seconds)
            print("target pid %d; %.1f min, seed %d, bursts %s s, quiet %s s; status %s; load average at the end: %s" % (
                pid, args.minutes, args.seed, args.burst, args.quiet, status,
                " ".join(open("/proc/loadavg").read().split()[:3])))
            odd = [line for line in err if line.startswith(("[err]", "[app]")) and not line.startswith("[app] target")]
            if odd:
                print("standard error, [err] and [app] lines past the target's: %s" % " | ".join(odd))
            late = [1000 * (t - f / RATE) for t, f in samples]
            print("lateness (clock - stream position), whole run: %s" % percentiles(late))
            worst = sorted(range(len(late)), key=lambda i: -late[i])
            shown = []
            for i in worst:  # the five worst moments, each at least a second apart
                if all(abs(samples[i][0] - samples[j][0]) >= 1 for j in shown):
                    shown.append(i)
                if len(shown) == 5:
                    break
            print("  worst: %s" % ", ".join("%.1f ms at %.3f s (%.0f ms since the read before)" % (
                late[i], samples[i][0], 1000 * (samples[i][0] - samples[i - 1][0]) if i else 0) for i in shown))
            for minute in range(int(seconds // 60 + 0.999)):
                part = [1000 * (t - f / RATE) for t, f in samples if minute * 60 <= t < (minute + 1) * 60]
                if part:
                    print("  minute %2d: %s" % (minute + 1, percentiles(part)))
            times = numpy.array([t for t, _ in samples])
            slope = numpy.polyfit(times, numpy.array(late), 1)[0] * 60 if len(samples) > 1 else float("nan")
            print("lateness trend (least squares over the run): %+.3f ms per minute" % slope)
            t, f = last
            print("at the last read before the stop: clock %.3f s, stream %.3f s: %+.1f ms" % (
                t, f / RATE, 1000 * (f / RATE - t)))
            length = os.path.getsize(stream_path) / FRAME / RATE
            print("the whole stream %.3f s; against the SIGINT (at %.3f s) %+.1f ms, against the end of the "
                  "stream as read (at %.3f s) %+.1f ms" % (length, stop_at, 1000 * (length - stop_at), ended_at,
                                                          1000 * (length - ended_at)))
            check_bytes(stream_path, bursts, record)
    finally:
        if holder is not None:
            holder.stdin.close()
            holder.wait(60)
        subprocess.run(["ctest", "--test-dir", build, "-R", "wine.prefix.down"], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
