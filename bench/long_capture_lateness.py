#!/usr/bin/env python3
"""How late a long capture runs behind the played signal, harkwire beside the server's own recorder.

For each server kind (a private PulseAudio; PipeWire with WirePlumber and its PulseAudio server,
played by paplay and captured natively, as the continuity tests do; the same PipeWire played by
pw-play), side by side, each with its own private server, while one core is kept busy by a loop:
a stereo sweep (200 Hz to 2 kHz left, back right, 20 s, over and over) plays for --minutes (in whole sweeps) after a
lead of silence. harkwire (include on the player) starts first; once the player's stream exists,
the reference starts on that stream: `parec --monitor-stream` on PulseAudio, `pw-record --target`
on PipeWire. Both run until the player ends.

Each capture is read against the played signal: the frame it holds at a moment is found in the
sweep (exactly, to a frame; the sweep never agrees with itself shifted within its 20 s), and
  lateness = frames since the capture's first sound - played frames since the first played frame,
that is the silence in it (the server's, or any made up) less the played frames it lacks. Printed
per capture, in ms: the lateness at each minute and at the end, the digital silence inside the
played span (runs of 1 ms or more), and the played frames it lacks (silence - lateness at the end).
Usage: bench/long_capture_lateness.py [--minutes M] [--binary PATH] [--server pulseaudio|pipewire|pipewire-native]
"""
import argparse, array, os, re, shutil, signal, subprocess, sys, tempfile, threading, time

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restart_latency import QUIET, Server  # noqa: E402  (the private servers, as the restart bench runs them)

RATE = 48000
PERIOD = 20 * RATE  # the sweep's length; positions are found modulo this
LEAD = 1.5          # seconds of silence before the signal, so both captures are on the stream first
SAME = 1e-4         # a server may carry the samples as 16-bit
FIT = 128           # frames that must agree to place a frame in the sweep
REACH = 10 * RATE   # how far from where it should be a frame is looked for
STEP = 5 * RATE     # capture frames between two places where the lateness is read


def make_signal(directory, minutes):
    """The played file (lead, then the sweep over and over) and one period of the sweep as raw floats."""
    wav, raw = directory + "/sweep.wav", directory + "/sweep.f32"
    synth = ["synth", "20", "sine", "200-2000", "sine", "2000-200", "vol", "0.3"]
    repeats = max(1, round(minutes * 3)) - 1
    subprocess.check_call(["sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", wav] + synth +
                          ["repeat", str(repeats), "pad", str(LEAD)])
    subprocess.check_call(["sox", "-n", "-r", "48000", "-c", "2", "-t", "f32", raw] + synth)
    played = array.array("f")
    with open(raw, "rb") as f:
        played.frombytes(f.read())
    return wav, played


def silent_runs(raw, first, last):
    """Frames of exact silence in runs of 1 ms or more between frames `first` and `last`."""
    total = 0
    for m in re.finditer(rb"\x00{384,}", raw[first * 8 : last * 8]):  # 48 frames of 8 zero bytes
        start, end = (m.start() + 7) // 8, m.end() // 8
        total += max(0, end - start) if end - start >= 48 else 0
    return total


def locate(capture, frame, played, expected):
    """The sweep's frame (0..PERIOD) that capture frame `frame` holds, looked for nearest `expected`."""
    def fits(p):
        for k in range(FIT):
            q = (p + k) % PERIOD
            if abs(capture[2 * (frame + k)] - played[2 * q]) > SAME or \
                    abs(capture[2 * (frame + k) + 1] - played[2 * q + 1]) > SAME:
                return False
        return True
    left, right = capture[2 * frame], capture[2 * frame + 1]
    for d in range(REACH):
        for p in ((expected + d) % PERIOD, (expected - d) % PERIOD):
            if abs(played[2 * p] - left) <= SAME and abs(played[2 * p + 1] - right) <= SAME and fits(p):
                return p
    return None


def judge(path, played):
    """The capture's lateness at each minute and at its end, and its silence, in frames."""
    with open(path, "rb") as f:
        raw = f.read()
    capture = array.array("f")
    capture.frombytes(raw[: len(raw) // 8 * 8])
    frames = len(capture) // 2
    first = next((i for i in range(frames) if capture[2 * i] != 0.0 or capture[2 * i + 1] != 0.0), None)
    if first is None:
        return None
    last = frames - 1
    while capture[2 * last] == 0.0 and capture[2 * last + 1] == 0.0:
        last -= 1
    start = locate(capture, first, played, 1)
    if start is None:  # its first sound is nothing that was played
        return dict(start=None, lateness=[None], silence=silent_runs(raw, first, last + 1), span=last - first + 1)
    # Placed every STEP of the capture, each unwrapped from the last place plus the silence between
    # the two: what the capture lacks there is far less than half the sweep.
    late, lateness, last_at = 0, [], first
    marks = list(range(first + STEP, last - FIT, STEP)) + [last - RATE // 2]
    for mark in marks:
        at = mark
        while at < last - FIT and (capture[2 * at] == 0.0 and capture[2 * at + 1] == 0.0):
            at += 1  # a frame of sound, to place in the sweep
        shown = mark == marks[-1] or (mark - first) % (60 * RATE) == 0
        guess = late + silent_runs(raw, last_at, at)
        p = locate(capture, at, played, (at - first + start - guess) % PERIOD)
        if p is None:
            lateness.append(None if shown else "")
            continue
        late = guess + ((at - first) - ((p - start) % PERIOD) - guess + PERIOD // 2) % PERIOD - PERIOD // 2
        last_at = at
        lateness.append(late if shown else "")
    silence = silent_runs(raw, first, last + 1)
    return dict(start=start, lateness=lateness, silence=silence, span=last - first + 1)


def run_kind(kind, binary, wav, results):
    server = Server(kind)
    try:
        if kind == "pipewire":
            server.tool_env.pop("HARKWIRE_AUDIO", None)  # native capture of a PulseAudio client's stream
        go = server.dir + "/go"
        player = {"pulseaudio": "paplay", "pipewire": "paplay --latency-msec=200",
                  "pipewire-native": "pw-play"}[kind]
        target = subprocess.Popen(["/bin/sh", "-c", f"while [ ! -e {go} ]; do sleep 0.01; done; exec {player} {wav}"],
                                  env=server.env, **QUIET)
        files = {name: open(f"{server.dir}/{name}.f32", "wb") for name in ("harkwire", "reference")}
        tool = subprocess.Popen([binary, str(target.pid), "include"], env=server.tool_env, stdout=files["harkwire"],
                                stderr=subprocess.PIPE)
        err = b""
        while b"FORMAT" not in err:
            byte = tool.stderr.read(1)
            if not byte:
                break
            err += byte
        open(go, "w").close()
        name = player.split()[0]
        if kind == "pulseaudio":
            listed = []
            Server.wait(lambda: bool(listed.append(subprocess.run(["pactl", "list", "short", "sink-inputs"],
                                                                  env=server.env, capture_output=True,
                                                                  text=True).stdout) or listed[-1]))
            ref_argv = ["parec", "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                        "--monitor-stream=" + listed[-1].split("\t")[0]]
        else:
            Server.wait(lambda: subprocess.call(f"pw-cli ls Node | grep -q '\"{name}\"'", shell=True, env=server.env,
                                                **QUIET) == 0)
            ref_argv = ["pw-record", "--target", name, "--format", "f32", "--rate", "48000", "--channels", "2", "-"]
        ref = subprocess.Popen(ref_argv, env=server.env, stdout=files["reference"], stderr=subprocess.DEVNULL)
        target.wait()
        time.sleep(0.5)  # what the server still had in hand
        for p in (tool, ref):
            p.send_signal(signal.SIGINT)
        tool.stderr.read()
        for p in (tool, ref):
            p.wait()
        for f in files.values():
            f.close()
        out = {name: f"{server.dir}/{name}.f32" for name in files}
        out["status"] = (target.returncode, tool.returncode)
        results[kind] = (server, out)
    except BaseException:
        server.stop()
        raise


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "host", "harkwire"))
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire", "pipewire-native"])
    args = ap.parse_args()
    kinds = args.server or ["pulseaudio", "pipewire", "pipewire-native"]
    busy = subprocess.Popen(["bash", "-c", "while :; do :; done"])  # one core kept busy, ended by its pid
    results = {}
    workdir = tempfile.mkdtemp(prefix="harkwire-lateness-")
    try:
        wav, played = make_signal(workdir, args.minutes)
        threads = [threading.Thread(target=run_kind, args=(k, args.binary, wav, results)) for k in kinds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        busy.kill()
        busy.wait()
    ref_name = {"pulseaudio": "parec --monitor-stream", "pipewire": "pw-record --target paplay",
                "pipewire-native": "pw-record --target pw-play"}
    for kind in kinds:
        if kind not in results:
            print(f"== {kind}: no capture (the server or a client failed)")
            continue
        server, out = results[kind]
        try:
            print(f"== {kind}: {args.minutes:g} min, harkwire / {ref_name[kind]}; player, harkwire status {out['status']}")
            for who in ("harkwire", "reference"):
                j = judge(out[who], played)
                if j is None:
                    print(f"  {who}: no sound")
                    continue
                ms = lambda frames: "?" if frames is None else f"{1000 * frames / RATE:.1f}"
                end = j["lateness"][-1]
                lacks = None if end is None else j["silence"] - end
                print(f"  {who}: lateness at the end {ms(end)} ms; silence inside {ms(j['silence'])} ms; played frames "
                      f"it lacks {ms(lacks)} ms; first sound at played frame {j['start']}; per minute "
                      + " ".join(ms(x) for x in j["lateness"][:-1] if x != ""))
        finally:
            server.stop()
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
