#!/usr/bin/env python3
"""Processor time while waiting for a program that does not run: `harkwire-app NAME` beside the
packages' former polling (`harkwire-list --json` run again 250 ms after each run ends), over one private
sound server, in turns (A B A B ...) within one run.

A: harkwire-app NAME (a name no process has), stdout into a pipe read by `cat >/dev/null`, for
SECONDS; its CPU (user + system) from wait4 after the stop, start-up included, and its steady CPU
from the sum of its threads' schedstat between 5 s after the start and the stop.
B: harkwire-list --json, its stdout read whole, then 250 ms of sleep, again and again for SECONDS;
the CPU of all its runs from wait4.
Printed per turn and as median and range over turns: CPU seconds per hour of waiting, and the ratio.
Goal: harkwire-app under 1 s per hour.
Run it with Debian's /usr/bin/python3.
Usage: bench/app_waiting_cost.py [--seconds 60] [--turns 2] [--server pulseaudio|pipewire-native] [--build-dir DIR]
"""
import argparse, glob, os, signal, statistics, subprocess, sys, time

sys.dont_write_bytecode = True  # no __pycache__ left in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restart_latency import QUIET, Server  # noqa: E402  (the private servers, as the restart bench runs them)

STEADY_AFTER = 5.0  # seconds of start-up left out of the steady figure


def threads(pid):
    """{tid: (name, ns on a CPU, times run)} of each thread of `pid` (schedstat's first and third fields)."""
    found = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(task + "/schedstat") as f:
                fields = f.read().split()
            with open(task + "/comm") as f:
                found[task.rsplit("/", 1)[1]] = (f.read().strip(), int(fields[0]), int(fields[2]))
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended between the listing and the read
    return found


def run_ns(pid):
    return sum(ns for _, ns, _ in threads(pid).values())


def app_turn(binary, env, seconds):
    name = f"hwwait{os.getpid()}"
    tool = subprocess.Popen([binary, name], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sink = subprocess.Popen(["cat"], stdin=tool.stdout, stdout=subprocess.DEVNULL)
    tool.stdout.close()
    start = time.monotonic()
    time.sleep(STEADY_AFTER)
    before, steady_at = threads(tool.pid), time.monotonic()
    time.sleep(max(0.0, seconds - STEADY_AFTER))
    after, steady_end = threads(tool.pid), time.monotonic()
    steady_from = sum(ns for _, ns, _ in before.values())
    steady_to = sum(ns for _, ns, _ in after.values())
    # Per thread over the steady window: where the waiting costs, and how often each wakes.
    window = steady_end - steady_at
    by_thread = ", ".join(
        f"{name}[{tid}] {(ns - before.get(tid, (0, 0, 0))[1]) / 1e9 / window * 3600:.2f} s/h "
        f"{(runs - before.get(tid, (0, 0, 0))[2]) / window:.0f} runs/s" for tid, (name, ns, runs) in sorted(after.items()))
    tool.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(tool.pid, 0)
    tool.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    err = tool.stderr.read().decode(errors="replace")
    sink.wait()
    whole = usage.ru_utime + usage.ru_stime
    return dict(wall=wall, user=usage.ru_utime, sys=usage.ru_stime, per_hour=whole / wall * 3600,
                steady_per_hour=(steady_to - steady_from) / 1e9 / (steady_end - steady_at) * 3600,
                by_thread=by_thread, status=tool.returncode, waiting=err.count("[app] waiting"), errors=err.count("[err]"))


def list_turn(binary, env, seconds):
    start = time.monotonic()
    user = system = 0.0
    runs = failures = 0
    while time.monotonic() - start < seconds:
        lister = subprocess.Popen([binary, "--json"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lister.stdout.read()
        _, status, usage = os.wait4(lister.pid, 0)
        lister.returncode = os.waitstatus_to_exitcode(status)
        user += usage.ru_utime
        system += usage.ru_stime
        runs += 1
        failures += lister.returncode != 0
        time.sleep(0.25)  # from the end of one run to the start of the next, as the packages did
    wall = time.monotonic() - start
    return dict(wall=wall, user=user, sys=system, per_hour=(user + system) / wall * 3600, runs=runs,
                failures=failures)


def span(values, fmt="{:.2f}"):
    return f"median {fmt.format(statistics.median(values))} (range {fmt.format(min(values))}-{fmt.format(max(values))})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--turns", type=int, default=2)
    ap.add_argument("--server", action="append", choices=["pulseaudio", "pipewire-native"])
    ap.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "host"))
    args = ap.parse_args()
    app, lister = os.path.join(args.build_dir, "harkwire-app"), os.path.join(args.build_dir, "harkwire-list")
    for kind in args.server or ["pulseaudio"]:
        server = Server(kind)
        try:
            load = " ".join(f"{x:.2f}" for x in os.getloadavg())
            print(f"== {kind}: CPU while waiting for a program that does not run, {args.turns} turns of "
                  f"{args.seconds:.0f} s each (A B ...), load average {load} at the start", flush=True)
            apps, lists = [], []
            for turn in range(args.turns):
                a = app_turn(app, server.tool_env, args.seconds)
                apps.append(a)
                print(f"turn {turn + 1} A harkwire-app: user {a['user']:.3f} s sys {a['sys']:.3f} s in {a['wall']:.1f} s "
                      f"= {a['per_hour']:.2f} s/h (steady, threads' schedstat after {STEADY_AFTER:.0f} s: "
                      f"{a['steady_per_hour']:.2f} s/h: {a['by_thread']}); waiting lines {a['waiting']}, [err] lines {a['errors']}, "
                      f"status {a['status']}", flush=True)
                b = list_turn(lister, server.tool_env, args.seconds)
                lists.append(b)
                print(f"turn {turn + 1} B harkwire-list every 250 ms: user {b['user']:.3f} s sys {b['sys']:.3f} s in "
                      f"{b['wall']:.1f} s over {b['runs']} runs ({b['failures']} failed) = {b['per_hour']:.2f} s/h",
                      flush=True)
            ratios = [b["per_hour"] / a["per_hour"] for a, b in zip(apps, lists) if a["per_hour"] > 0]
            load = " ".join(f"{x:.2f}" for x in os.getloadavg())
            print(f"APP-WAITING {kind} harkwire-app CPU s/h: {span([a['per_hour'] for a in apps])}; steady "
                  f"{span([a['steady_per_hour'] for a in apps])}")
            print(f"APP-WAITING {kind} harkwire-list every 250 ms CPU s/h: {span([b['per_hour'] for b in lists])}")
            if ratios:
                print(f"APP-WAITING {kind} polling / harkwire-app per turn: {span(ratios, '{:.1f}')}; load average "
                      f"{load} at the end")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
