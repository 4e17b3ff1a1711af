#!/usr/bin/env python3
"""harkwire beside the sound server's own recording client, on the same playback stream, in one run.

For each server (a private PulseAudio; a private PipeWire with WirePlumber, captured natively) and
each round: a 20 s 441 Hz tone plays (paplay / pw-play); once its stream exists, harkwire (include on
the player) and the reference (parec --monitor-stream --latency-msec=10 / pw-record --target) start
together and run until the player ends. Printed per round and as medians:
  - digital silence inside the played span (runs of 1 ms or more of exact zeros), ms
  - CPU per audio second (user + system from wait4, start-up included), and the ratio
  - peak resident size (VmHWM, read just before the stop; 0 for a reference that ended with the stream)
  - harkwire's CPU by thread (time on CPU from schedstat, read just before the stop): the main thread,
    which runs the capture pump and its idle polls, apart from the server client's threads
  - start: exec to harkwire's FORMAT line, and exec to the reference's first byte
Usage: bench/capture_vs_reference.py [--rounds N] [--seconds S] [--binary PATH] [--server pulseaudio|pipewire]
"""
import argparse, array, math, os, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

def peak_kb(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def thread_cpu(pid):
    """Seconds on CPU so far of each of the process's threads: the main thread first, as "main"."""
    threads = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            ns = int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
            name = "main" if int(tid) == pid else open(f"/proc/{pid}/task/{tid}/comm").read().strip()
        except OSError:
            continue
        threads.append((name, ns / 1e9))
    return threads


def silence_ms(raw):
    a = array.array("f")
    a.frombytes(raw[: len(raw) // 8 * 8])
    frames = len(a) // 2
    loud = [i for i in range(frames) if a[2 * i] != 0.0 or a[2 * i + 1] != 0.0]
    if not loud:
        return float("nan"), 0
    silent, run = 0, 0
    for i in range(loud[0], loud[-1] + 1):
        if a[2 * i] == 0.0 and a[2 * i + 1] == 0.0:
            run += 1
        else:
            silent += run if run >= 48 else 0
            run = 0
    return silent / 48.0, loud[-1] - loud[0] + 1


class Server:
    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="harkwire-bench-")
        os.makedirs(self.dir + "/pulse")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=self.dir, PULSE_RUNTIME_PATH=self.dir + "/pulse")
        self.procs = []
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kind == "pulseaudio":
            self.env.update(PULSE_SERVER="unix:" + self.dir + "/native", DBUS_SESSION_BUS_ADDRESS="disabled:")
            self.procs.append(subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                 "--load=module-null-sink sink_name=null", "--load=module-native-protocol-unix auth-anonymous=1 socket="
                 + self.dir + "/native"], env=self.env, **quiet))
        else:
            self.env.update(PULSE_SERVER="unix:" + self.dir + "/pulse/native",
                            DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.dir + "/bus")
            self.procs.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                "--address=unix:path=" + self.dir + "/bus"], env=self.env, **quiet))
            self.wait(lambda: os.path.exists(self.dir + "/bus"))
            for prog in ("pipewire", "wireplumber", "pipewire-pulse"):
                self.procs.append(subprocess.Popen([prog], env=self.env, **quiet))
        self.wait(lambda: self.run(["pactl", "info"]) == 0)
        if kind == "pipewire":
            # Not "null": PipeWire reads that name as none, and the sink never becomes the default.
            self.wait(lambda: self.run(["pactl", "load-module", "module-null-sink", "sink_name=test_sink"]) == 0)
            self.wait(lambda: self.run(["pactl", "set-default-sink", "test_sink"]) == 0)
        # A freshly loaded null sink renders its first block of 2 s: let it pass before measuring.
        time.sleep(2.5)

    def run(self, argv):
        return subprocess.call(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def wait(predicate, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            if predicate():
                return
            time.sleep(0.05)
        raise SystemExit("the private server did not come up")

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def reader(proc, out, first):
    while True:
        chunk = proc.stdout.read1(65536) if hasattr(proc.stdout, "read1") else proc.stdout.read(65536)
        if not chunk:
            return
        if not first:
            first.append(time.monotonic())
        out.append(chunk)


def one_round(server, binary, seconds):
    wav = server.dir + "/tone.wav"
    if not os.path.exists(wav):
        subprocess.check_call(["sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", wav,
                               "synth", str(seconds), "sine", "441", "vol", "0.3"])
    native = server.kind == "pipewire"
    player = subprocess.Popen(["pw-play" if native else "paplay", wav], env=server.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if native:
        Server.wait(lambda: subprocess.call("pw-cli ls Node | grep -q '\"pw-play\"'", shell=True, env=server.env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0)
        ref_argv = ["pw-record", "--target", "pw-play", "--format", "f32", "--rate", "48000", "--channels", "2", "-"]
    else:
        listed = []
        Server.wait(lambda: bool(listed.append(subprocess.run(["pactl", "list", "short", "sink-inputs"], env=server.env,
                                                              capture_output=True, text=True).stdout) or listed[-1]))
        ref_argv = ["parec", "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                    "--monitor-stream=" + listed[-1].split("\t")[0]]
    results = {}
    procs = {}
    for name, argv, env in (("harkwire", [binary, str(player.pid), "include"], server.env),
                            ("reference", ref_argv, server.env)):
        t0 = time.monotonic()
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, first = [], []
        th = threading.Thread(target=reader, args=(p, out, first))
        th.start()
        procs[name] = (p, t0, out, first, th)
    # harkwire's start: exec to the FORMAT line on standard error.
    hp, ht0 = procs["harkwire"][0], procs["harkwire"][1]
    err = b""
    while b"FORMAT" not in err:
        byte = hp.stderr.read(1)
        if not byte:
            break
        err += byte
    format_at = time.monotonic() - ht0
    player.wait()
    time.sleep(0.5)
    for name, (p, t0, out, first, th) in procs.items():
        rss = peak_kb(p.pid)  # 0 for a reference that already ended with its stream
        threads = thread_cpu(p.pid) if name == "harkwire" else []
        os.kill(p.pid, signal.SIGINT)  # never reaped before: a child that ended is still there to ask
        _, _, usage = os.wait4(p.pid, 0)
        p.returncode = 0
        cpu = usage.ru_utime + usage.ru_stime
        th.join()
        silent, span = silence_ms(b"".join(out))
        results[name] = dict(cpu=cpu, rss=rss, silent=silent, span=span / 48000.0, threads=threads,
                             start=(format_at if name == "harkwire" else (first[0] - t0 if first else float("nan"))))
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "host", "harkwire"))
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire"])
    args = ap.parse_args()
    for kind in args.server or ["pulseaudio", "pipewire"]:
        server = Server(kind)
        try:
            rows = [one_round(server, args.binary, args.seconds) for _ in range(args.rounds)]
        finally:
            server.stop()
        ref = "parec --monitor-stream --latency-msec=10" if kind == "pulseaudio" else "pw-record --target"
        print(f"== {kind}: harkwire vs {ref}, {args.rounds} rounds of {args.seconds:.0f} s")
        for i, r in enumerate(rows):
            h, f = r["harkwire"], r["reference"]
            print(f"round {i + 1}: silence ms {h['silent']:.1f} / {f['silent']:.1f}; CPU ms per audio s "
                  f"{1000 * h['cpu'] / h['span']:.2f} / {1000 * f['cpu'] / f['span']:.2f} "
                  f"(ratio {h['cpu'] / f['cpu'] if f['cpu'] else float('nan'):.2f}); peak RSS kB {h['rss']} / {f['rss']}; "
                  f"start ms {1000 * h['start']:.1f} / {1000 * f['start']:.1f}")
            print("  harkwire CPU ms per audio s by thread: " +
                  ", ".join(f"{t} {1000 * sec / h['span']:.2f}" for t, sec in h["threads"]))
        med = lambda who, key: statistics.median(r[who][key] for r in rows)
        ratio = statistics.median(r["harkwire"]["cpu"] / r["reference"]["cpu"] for r in rows if r["reference"]["cpu"])
        print(f"median: silence ms {med('harkwire', 'silent'):.1f} / {med('reference', 'silent'):.1f}; "
              f"CPU ratio {ratio:.2f}; peak RSS kB {med('harkwire', 'rss')} / {med('reference', 'rss')}; "
              f"start ms {1000 * med('harkwire', 'start'):.1f} / {1000 * med('reference', 'start'):.1f}")


if __name__ == "__main__":
    sys.exit(main())
