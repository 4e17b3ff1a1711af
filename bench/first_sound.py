#!/usr/bin/env python3
"""The first sound of a target that already plays: harkwire beside the server's own recorder, in one run.

For each server kind (a private PulseAudio; PipeWire with WirePlumber and its PulseAudio server,
harkwire forced through that server; the same PipeWire captured natively) and each round, while one
core is kept busy by a loop: a player plays a 440 Hz tone (paplay; pw-play natively) and its stream
has played for 0.5 s. Then harkwire (include on the player) and the server's own recorder on that
one stream are started at the same moment: `parec --monitor-stream=<sink input>` on PulseAudio and
PipeWire's PulseAudio server, `pw-record --target pw-play` natively. Printed per round and as
min/median/max: the time from that moment to the first non-zero sample on each one's stdout, in ms.
With --trace, harkwire's start trace (HARKWIRE_START_TRACE) of each round is printed too.
Goal: harkwire no later than the recorder's median + 50 ms, and never later than 1 s.
Usage: bench/first_sound.py [--rounds N] [--binary PATH] [--server KIND] [--trace]
"""
import argparse, array, os, signal, statistics, subprocess, sys, time

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restart_latency import QUIET, Reader, Server  # noqa: E402  (the private servers, as the restart bench runs them)

WATCH = 10.0  # seconds both are given to sound; a capture that has not by then counts as a miss


def first_nonzero(reader, start):
    """Seconds from `start` to the arrival of the first non-zero sample on the reader's stream."""
    raw, checked = b"", 0
    for stamp, chunk in list(reader.chunks):
        raw += chunk
        data = array.array("f")
        data.frombytes(raw[checked: len(raw) // 4 * 4])  # a sample split across two reads came with the second
        checked = len(raw) // 4 * 4
        if any(x != 0.0 for x in data):
            return stamp - start
    return None


def sink_input_of(server, pid):
    """The index of the sink input whose player is `pid`, once the server lists it."""
    found = []

    def listed():
        out = subprocess.run(["pactl", "list", "sink-inputs"], env=server.env, capture_output=True, text=True).stdout
        for block in out.split("Sink Input #")[1:]:
            if f'application.process.id = "{pid}"' in block:
                found.append(block.split()[0])
                return True
        return False

    Server.wait(listed)
    return found[0]


def one_round(server, binary, wav, trace):
    native = server.kind == "pipewire-native"
    player = subprocess.Popen(["pw-play" if native else "paplay", wav], env=server.env, **QUIET)
    if native:
        Server.wait(lambda: subprocess.call("pw-cli ls Node | grep -q '\"pw-play\"'", shell=True, env=server.env,
                                            **QUIET) == 0)
        reference = ["pw-record", "--target", "pw-play", "--format", "f32", "--rate", "48000", "--channels", "2", "-"]
    else:
        reference = ["parec", "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                     "--monitor-stream=" + sink_input_of(server, player.pid)]
    time.sleep(0.5)  # it plays already
    env = dict(server.tool_env)
    if trace:
        env["HARKWIRE_START_TRACE"] = server.dir + "/trace.txt"
    start = time.monotonic()
    tool = subprocess.Popen([binary, str(player.pid), "include"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    ref = subprocess.Popen(reference, env=server.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    readers = [Reader(tool), Reader(ref)]
    end = start + WATCH
    while time.monotonic() < end and any(first_nonzero(r, start) is None for r in readers):
        time.sleep(0.05)
    for p in (tool, ref):
        p.send_signal(signal.SIGINT)
    for p, r in zip((tool, ref), readers):
        p.wait()
        r.thread.join()
    player.terminate()
    player.wait()
    steps = ""
    if trace:
        with open(server.dir + "/trace.txt") as f:
            steps = f.read()
        os.unlink(server.dir + "/trace.txt")
    return [first_nonzero(r, start) for r in readers] + [steps]


def figures(values):
    got = [v for v in values if v is not None]
    misses = len(values) - len(got)
    if not got:
        return f"no sound in {misses} rounds"
    return (f"min {1000 * min(got):.0f} / median {1000 * statistics.median(got):.0f} / max {1000 * max(got):.0f} ms"
            + (f", {misses} without sound in {WATCH:.0f} s" if misses else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "host", "harkwire"))
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire", "pipewire-native"])
    ap.add_argument("--trace", action="store_true")
    args = ap.parse_args()
    # One core kept busy, at the same priority as everything here; ended by its pid.
    busy = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
    try:
        for kind in args.server or ["pulseaudio", "pipewire", "pipewire-native"]:
            server = Server(kind)
            try:
                wav = server.dir + "/tone.wav"
                subprocess.check_call(["sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", wav,
                                       "synth", "30", "sine", "440", "vol", "0.3"])
                rows = [one_round(server, args.binary, wav, args.trace) for _ in range(args.rounds)]
            finally:
                server.stop()
            ref = "pw-record --target" if kind == "pipewire-native" else "parec --monitor-stream"
            print(f"== {kind}: start to the first non-zero sample, harkwire vs {ref}, {args.rounds} rounds, "
                  "one core kept busy")
            for i, (mine, theirs, steps) in enumerate(rows):
                ms = lambda v: "none" if v is None else f"{1000 * v:.0f}"
                print(f"round {i + 1}: harkwire {ms(mine)} ms, reference {ms(theirs)} ms")
                if steps:
                    print("  " + steps.rstrip().replace("\n", "\n  "))
            mine, theirs = [r[0] for r in rows], [r[1] for r in rows]
            print(f"FIRST-SOUND {kind} harkwire: {figures(mine)}")
            print(f"FIRST-SOUND {kind} reference: {figures(theirs)}")
            got = [v for v in theirs if v is not None]
            if got:
                goal = statistics.median(got) + 0.05
                near = sum(1 for v in mine if v is not None and v <= goal)
                soon = sum(1 for v in mine if v is not None and v <= 1.0)
                print(f"FIRST-SOUND {kind} goal: harkwire within the reference's median + 50 ms ({1000 * goal:.0f} ms) "
                      f"in {near} of {len(mine)} rounds, within 1 s in {soon} of {len(mine)}")
    finally:
        busy.kill()
        busy.wait()


if __name__ == "__main__":
    main()
