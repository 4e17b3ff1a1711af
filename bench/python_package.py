#!/usr/bin/env python3
"""The Python package's cost, in one run, each figure beside its reference:
  start: capture() to its `format` against harkwire started directly (subprocess.Popen) to its
         FORMAT line (alternating rounds, the same program and script);
  CPU:   this process's user + system CPU (all its threads) per second of audio read through
         blocks(4800), against a plain Popen whose stdout is read and dropped.
The program is the host build's harkwire_scripted over a script of real-time packets, so that no
sound server's start-up is in the figures; the package runs it as its harkwire-app (app_program),
with the arguments a pid capture gives harkwire-app, which harkwire takes as they are. Run it with Debian's /usr/bin/python3 (numpy).
Usage: /usr/bin/python3 bench/python_package.py [--rounds N] [--seconds S] [--program FILE]"""

import argparse
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "src"))
import harkwire  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--rounds", type=int, default=30)
parser.add_argument("--seconds", type=float, default=10)
parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "host", "harkwire_scripted"))
args = parser.parse_args()

folder = tempfile.mkdtemp(prefix="harkwire-python-bench-")
script = os.path.join(folder, "script.txt")
with open(script, "w") as f:
    f.write("pace realtime\nquiet\npacket 480 x 1000000\n")
env = dict(os.environ, HARKWIRE_ENGINE_SCRIPT=script)
BYTES_PER_SECOND = 48000 * 8


def cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime + usage.ru_stime) * 1000


def start_direct():
    t0 = time.perf_counter()
    child = subprocess.Popen([args.program, "1234", "include"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env)
    for line in child.stderr:
        if line.startswith(b"FORMAT "):
            break
    t1 = time.perf_counter()
    child.send_signal(signal.SIGINT)
    child.stderr.read()
    child.wait()
    return (t1 - t0) * 1000


def start_package():
    t0 = time.perf_counter()
    c = harkwire.capture(1234, app_program=args.program, env=env)
    c.format
    t1 = time.perf_counter()
    c.stop()
    return (t1 - t0) * 1000


def cpu_direct():
    child = subprocess.Popen([args.program, "1234", "include"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, bufsize=0)
    for line in child.stderr:
        if line.startswith(b"FORMAT "):
            break
    start = cpu_ms()
    read = 0
    fd = child.stdout.fileno()
    while read < args.seconds * BYTES_PER_SECOND:
        read += len(os.read(fd, 65536))
    used = cpu_ms() - start
    child.send_signal(signal.SIGINT)
    child.stdout.read()
    child.stderr.read()
    child.wait()
    return used / (read / BYTES_PER_SECOND)


def cpu_package():
    c = harkwire.capture(1234, app_program=args.program, env=env)
    c.format
    blocks = c.blocks(4800)  # numpy's import, once, is not the reading's
    start = cpu_ms()
    frames = 0
    for block in blocks:
        frames += len(block)
        if frames >= args.seconds * 48000:
            break
    used = cpu_ms() - start
    c.stop()
    return used / (frames / 48000)


def line(name, values):
    values = sorted(values)
    return (f"{name}: p50 {statistics.median(values):.2f} ms, p90 {values[min(len(values) - 1, int(len(values) * 0.9))]:.2f} ms, "
            f"min {values[0]:.2f} ms")


print(f"python {sys.version.split()[0]} ({sys.executable}), {os.cpu_count()} cores, load "
      f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}, program {args.program}")
direct, packaged, differences = [], [], []
for i in range(args.rounds):
    # Alternating which goes first, so that a trend in the machine's load falls on both.
    if i % 2 == 0:
        d = start_direct()
        p = start_package()
    else:
        p = start_package()
        d = start_direct()
    direct.append(d)
    packaged.append(p)
    differences.append(p - d)
print(f"start, {args.rounds} rounds")
print(f"  {line('harkwire started directly to FORMAT', direct)}")
print(f"  {line('capture() to format', packaged)}")
print(f"  {line('package - direct, per round', differences)}  (goal: under 10 ms)")
plain, blocks = [], []
for _ in range(3):
    plain.append(cpu_direct())
    blocks.append(cpu_package())
print(f"CPU of the Python process per audio second, {args.seconds:g} s of audio, 3 interleaved rounds each")
print(f"  plain Popen, os.read, dropped: {' / '.join(f'{v:.3f}' for v in plain)} ms")
print(f"  the package, blocks(4800):     {' / '.join(f'{v:.3f}' for v in blocks)} ms; added: "
      f"{statistics.median(blocks) - statistics.median(plain):.3f} ms (goal: under 2 ms)")
os.remove(script)
os.rmdir(folder)
