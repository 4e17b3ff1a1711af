#!/usr/bin/env python3
"""Sound missed at a restart: `harkwire-app NAME` beside the server's own recorder of the sink, in one run.

For each server kind (a private PulseAudio; PipeWire with WirePlumber and its PulseAudio server,
harkwire-app forced through that server; the same PipeWire captured natively): a copy of the tests'
tone_player under a name of this run's own plays a TONE s sine (a new frequency each round), exits,
and GAP s later a new process of it plays the next, ROUNDS times. harkwire-app NAME is started before
the first, and the reference records the sink all along: `parec -d SINK.monitor` (PulseAudio and
PipeWire's PulseAudio server), `pw-record --target SINK` natively. The reference hears each new
process's first sound as soon as it plays.
Each round's tone is found in both streams (its span from the first to the last sample of its level,
placed in its round by when it arrived);
missed = the tone's length less that span with the silence inside it (runs of exact zero of 1 ms or
more) taken out, in ms: its onset that the capture lacks (the player drains before it exits, so the
end is in both). The silence inside is printed on its own. Per round also: when harkwire-app's
target line came, after the player's ONSET line (its first tone frame written).
Goal: harkwire-app's median no more than the reference's + 10 ms.
With --via node or --via python, the capture is the package's capture(name) (node/, python/src) in
a small program that writes its stream to stdout, instead of harkwire-app run from the terminal.
Usage: bench/app_restart.py [--rounds 10] [--server KIND] [--via terminal|node|python] [--build-dir DIR] [--trace]
"""
import argparse, array, os, shutil, signal, statistics, subprocess, sys, threading, time

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restart_latency import Reader, Server  # noqa: E402  (the private servers, as the restart bench runs them)

TONE = 1.0  # seconds of each tone
GAP = 1.0  # seconds from one player's exit to the next one's start
RATE = 48000
BLOCK = 48  # 1 ms
LEVEL = 0.01  # a sample of the tone (0.3 sine) above this is its sound; the sine's first is frame 1


def tone_spans(data):
    """[(first, last, zero_frames)] for each tone in the stereo float samples: runs of 1 ms blocks whose
    peak shows, joined across gaps under 200 ms; first/last the frames of the outermost samples above
    LEVEL; zero_frames the frames in runs of exact zero of 1 ms or more inside."""
    left = data[0::2]
    blocks = [max(abs(x) for x in left[i:i + BLOCK]) > 0.05 for i in range(0, len(left) - BLOCK + 1, BLOCK)]
    spans, i = [], 0
    while i < len(blocks):
        if not blocks[i]:
            i += 1
            continue
        start, end, quiet = i, i, 0
        j = i + 1
        while j < len(blocks) and quiet < 200:
            if blocks[j]:
                end, quiet = j, 0
            else:
                quiet += 1
            j += 1
        i = end + 1
        lo, hi = max(0, (start - 1) * BLOCK), min(len(left), (end + 2) * BLOCK)
        first = next(k for k in range(lo, hi) if abs(left[k]) > LEVEL)
        last = next(k for k in range(hi - 1, lo - 1, -1) if abs(left[k]) > LEVEL)
        zeros, run = 0, 0
        for k in range(first, last + 1):
            run = run + 1 if left[k] == 0.0 else 0
            if run == BLOCK:
                zeros += BLOCK
            elif run > BLOCK:
                zeros += 1
        spans.append((first, last, zeros))
    return [s for s in spans if s[1] - s[0] > 0.1 * RATE]


def by_round(stream, starts):
    """Each round's tone: the spans whose first frame arrived between its player's start and the next's
    (a tone is 1 s, the rounds 2 s apart), joined, with the gaps between them counted as silence
    inside; None where none came."""
    data, stamps = stream
    rounds = [[] for _ in starts]
    for first, last, zeros in tone_spans(data):
        at = stamps[2 * first]
        r = sum(1 for s in starts if s <= at) - 1
        if r >= 0:
            rounds[r].append((first, last, zeros))
    joined = []
    for spans in rounds:
        if not spans:
            joined.append(None)
            continue
        gaps = sum(b[0] - a[1] - 1 for a, b in zip(spans, spans[1:]))
        joined.append((spans[0][0], spans[-1][1], sum(z for _, _, z in spans) + gaps))
    return joined


def frequency(r):
    return 440 + 40 * (r % 5)


def expected_span(hz):
    """first-to-last frame of a whole tone under the same rule (the sine starts at 0)."""
    import math
    n = int(TONE * RATE)
    vals = [abs(0.3 * math.sin(2 * math.pi * hz * k / RATE)) for k in range(n)]
    first = next(k for k in range(n) if vals[k] > LEVEL)
    last = next(k for k in range(n - 1, -1, -1) if vals[k] > LEVEL)
    return last - first


HERE = os.path.dirname(os.path.abspath(__file__))
# The packages' capture(name), its stream to stdout and "FORMAT" to stderr once it has one; SIGINT stops it.
VIA = {
    "node": ["node", "-e", """
const { capture } = require(process.argv[1]);
const c = capture(process.argv[2], { appProgram: process.argv[3] });
c.on('data', (d) => process.stdout.write(d));
c.format.then(() => process.stderr.write('FORMAT\\n'));
process.on('SIGINT', () => c.stop().then(() => process.stdout.end(() => process.exit(0))));
""", os.path.join(HERE, "..", "node")],
    "python": ["/usr/bin/python3", "-c", """
import signal, sys, threading
sys.path.insert(0, sys.argv[1])
import harkwire
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
c = harkwire.capture(sys.argv[2], app_program=sys.argv[3])
c.format
sys.stderr.write("FORMAT\\n"); sys.stderr.flush()
def copy():
    while True:
        chunk = c.read(4800)
        if not chunk:
            return
        sys.stdout.buffer.write(chunk); sys.stdout.buffer.flush()
t = threading.Thread(target=copy); t.start()
signal.sigwait({signal.SIGINT})
c.stop(); t.join()
""", os.path.join(HERE, "..", "python", "src")],
}


def stderr_lines(proc, into):
    for line in proc.stderr:
        into.append((time.monotonic(), line.decode(errors="replace").rstrip()))


def run(server, app, player, rounds, trace, via):
    env = dict(server.tool_env)
    if trace:
        env["HARKWIRE_START_TRACE"] = trace
    name = f"hwtone{os.getpid()}"
    named = os.path.join(server.dir, name)
    shutil.copyfile(player, named)
    os.chmod(named, 0o755)
    ref = subprocess.Popen(server.reference(), env=server.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ref_reader = Reader(ref)
    argv = [app, name] if via == "terminal" else VIA[via] + [name, app]
    tool = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader, lines = Reader(tool), []
    err_thread = threading.Thread(target=stderr_lines, args=(tool, lines))
    err_thread.start()
    Server.wait(lambda: any("FORMAT" in l for _, l in lines))
    time.sleep(1.0)
    starts, onsets = [], []
    for r in range(rounds):
        starts.append(time.monotonic())
        p = subprocess.Popen([named, str(frequency(r)), str(TONE)], env=server.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        out = p.communicate()[0].decode()
        onsets.append(next((int(l.split()[1]) / 1e9 for l in out.splitlines() if l.startswith("ONSET")), None))
        time.sleep(GAP)
    for p in (tool, ref):
        p.send_signal(signal.SIGINT)
    for p, rd in ((tool, reader), (ref, ref_reader)):
        p.wait()
        rd.thread.join()
    err_thread.join()
    targets = [at for at, l in lines if l.startswith("[app] target")]
    return reader.floats(), ref_reader.floats(), starts, onsets, targets, lines, tool.returncode


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire", "pipewire-native"])
    ap.add_argument("--via", choices=["terminal", "node", "python"], default="terminal")
    ap.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "host"))
    ap.add_argument("--trace", action="store_true", help="print harkwire-app's start trace (HARKWIRE_START_TRACE)")
    args = ap.parse_args()
    app = os.path.join(args.build_dir, "harkwire-app")
    player = os.path.join(args.build_dir, "tests", "pulse", "tone_player")
    for kind in args.server or ["pulseaudio", "pipewire", "pipewire-native"]:
        server = Server(kind)
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        try:
            trace = server.dir + "/trace.txt" if args.trace else None
            stream, ref_stream, starts, onsets, targets, lines, status = run(server, app, player, args.rounds, trace, args.via)
            steps = open(trace).read() if trace and os.path.exists(trace) else ""
        finally:
            server.stop()
        refname = "pw-record --target SINK" if kind == "pipewire-native" else "parec -d SINK.monitor"
        label = "harkwire-app" if args.via == "terminal" else f"{args.via}-package"
        how = "harkwire-app NAME" if args.via == "terminal" else f"{args.via} package capture(NAME)"
        print(f"== {kind}: {how} vs {refname}, {args.rounds} restarts, load average {load} at the start")
        mine, theirs = by_round(stream, starts), by_round(ref_stream, starts)
        got, ref_got = [], []
        for r in range(args.rounds):
            if mine[r] is None or theirs[r] is None:
                print(f"round {r + 1}: no tone in {'the capture' if mine[r] is None else 'the reference'}")
                continue
            # Silence inside is the server's (a cycle the player missed) or a loss; either way not the tone's.
            whole = expected_span(frequency(r))
            m = (whole - (mine[r][1] - mine[r][0] - mine[r][2])) / RATE * 1000
            t = (whole - (theirs[r][1] - theirs[r][0] - theirs[r][2])) / RATE * 1000
            got.append(m)
            ref_got.append(t)
            after = (f"{1000 * (targets[r] - onsets[r]):+.0f} ms" if r < len(targets) and onsets[r] else "none")
            print(f"round {r + 1}: missed {label} {m:.1f} ms / reference {t:.1f} ms; silence inside "
                  f"{mine[r][2] / 48:.1f} / {theirs[r][2] / 48:.1f} ms; target line after ONSET {after}")
        if got:
            print(f"APP-RESTART {kind} {label} missed: p50 {statistics.median(got):.1f} p90 {pct(got, 90):.1f} "
                  f"max {max(got):.1f} ms")
            print(f"APP-RESTART {kind} reference missed: p50 {statistics.median(ref_got):.1f} p90 {pct(ref_got, 90):.1f} "
                  f"max {max(ref_got):.1f} ms")
            print(f"APP-RESTART {kind} {label} goal: p50 - reference p50 = "
                  f"{statistics.median(got) - statistics.median(ref_got):+.1f} ms (goal <= +10); target lines "
                  f"{len(targets)}, status {status}")
        if args.trace:
            print("  " + "\n  ".join(l for _, l in lines if l.startswith("[app]")))
            print("  " + steps.rstrip().replace("\n", "\n  "))


if __name__ == "__main__":
    main()
