#!/usr/bin/env python3
"""One harkwire-list listing beside the sound server's own listing client, with 20 streams open.

For each server (a private PulseAudio; a private PipeWire with WirePlumber, listed natively) 20
players play a tone (paplay / pw-play, each its own process), then harkwire-list --json and the
reference (`pactl list short sink-inputs` / `pw-dump`) run in turn, A B A B ..., each timed from
its start to its exit (wall clock, and user + system CPU from wait4). Printed: the medians of both,
and the median of the pairwise ratios harkwire-list / reference (pairing keeps the ratio meaningful
when the machine's speed drifts). Goals: at most 1.5 times pactl; faster than pw-dump.

  bench/list_vs_reference.py [--runs N] [--streams N] [--binary PATH] [--server pulseaudio|pipewire]
                             [--then 'COMMAND']

--then runs COMMAND (through the shell) in each scene, with the server's environment and the
variables LIST (harkwire-list's command) and REFERENCE (the reference's), after the timed runs: to
measure the same scene with another timer.
"""
import argparse, os, resource, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_vs_reference import Server  # noqa: E402


def timed(argv, env):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed: {err.strip()}")
    return wall, usage.ru_utime + usage.ru_stime


def count_streams(server):
    argv = ["pactl", "list", "short", "sink-inputs"]
    out = subprocess.run(argv, env=server.env, capture_output=True, text=True).stdout
    return len(out.splitlines())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--streams", type=int, default=20)
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "host", "harkwire-list"))
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire"])
    ap.add_argument("--then")
    args = ap.parse_args()
    for kind in args.server or ["pulseaudio", "pipewire"]:
        server = Server(kind)
        players = []
        try:
            tone = os.path.join(server.dir, "tone.wav")
            server.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "600", "sine", "440", "vol", "0.1"])
            player = "pw-play" if kind == "pipewire" else "paplay"
            for _ in range(args.streams):
                players.append(subprocess.Popen([player, tone], env=server.env, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL))
            Server.wait(lambda: count_streams(server) >= args.streams)
            env = dict(server.env)
            # As harkwire chooses: natively on PipeWire (no PulseAudio server to fall back to).
            if kind == "pipewire":
                env["HARKWIRE_AUDIO"] = "pipewire"
            listing = [args.binary, "--json"]
            reference = ["pactl", "list", "short", "sink-inputs"] if kind == "pulseaudio" else ["pw-dump"]
            rows = subprocess.run(listing, env=env, capture_output=True, text=True).stdout.count('"pid"')
            ours, theirs, ratios = [], [], []
            for run in range(args.runs + 1):
                a = timed(listing, env)
                b = timed(reference, env)
                if run == 0:
                    continue  # warm-up
                ours.append(a)
                theirs.append(b)
                ratios.append(a[0] / b[0])
            med = lambda values, i: statistics.median(v[i] for v in values)
            print(f"LIST {kind} streams={count_streams(server)} rows={rows} runs={args.runs}: "
                  f"harkwire-list wall {1000 * med(ours, 0):.1f} ms (min {1000 * min(v[0] for v in ours):.1f}, "
                  f"max {1000 * max(v[0] for v in ours):.1f}), cpu {1000 * med(ours, 1):.1f} ms; "
                  f"{' '.join(reference)} wall {1000 * med(theirs, 0):.1f} ms (min {1000 * min(v[0] for v in theirs):.1f}, "
                  f"max {1000 * max(v[0] for v in theirs):.1f}), cpu {1000 * med(theirs, 1):.1f} ms; "
                  f"ratio median {statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f})")
            if args.then:
                subprocess.run(args.then, shell=True, env=dict(env, LIST=" ".join(listing), REFERENCE=" ".join(reference)))
        finally:
            for p in players:
                p.terminate()
                p.wait()
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
