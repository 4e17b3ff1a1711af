#!/usr/bin/env python3
"""How long harkwire takes from a stop (SIGINT) to its end while packets flow: the Windows build under
Wine (harkwire.exe beside the test Mmdevapi.dll over the scripted engine; Wine turns SIGINT into
CTRL_C_EVENT) beside the Linux build (build/host/harkwire_scripted over the same engine), each with
one core kept busy by a loop and without, in turns within one run so that the machine's own load
falls on all four alike.

Each round: the same script (10 ms packets paced in real time), SIGINT once 20 packets are on
standard output, the time from the signal to the process's end as waitpid sees it. The whole stream
is read to its end; a round that does not end with status 0 and whole packets is counted as failed.

    python3 bench/stop_time.py [--rounds 20] [--windows-build build/windows] [--host-build build/host]

Needs both builds (the Wine prefix is made, and its server started and stopped, through the Wine
tests' fixtures).
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

SCRIPT = "pace realtime\nquiet\npacket 480 x 100000\n"
PACKET_BYTES = 480 * 8


def stop_once(argv, env):
    """Seconds from SIGINT to the end, or None when the run went wrong (said on standard error)."""
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    got = [0]
    enough = threading.Event()

    def read():
        while True:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                return
            got[0] += len(chunk)
            if got[0] >= 20 * PACKET_BYTES:
                enough.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not enough.wait(60):
        proc.kill()
        proc.wait()
        print("  no 20 packets within 60 s: %s" % argv[-2], file=sys.stderr)
        return None
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    status = proc.wait()
    ended = time.monotonic()
    reader.join(60)
    if status != 0 or got[0] % PACKET_BYTES != 0:
        print("  status %s, %d bytes: %s" % (status, got[0], argv[-2]), file=sys.stderr)
        return None
    return ended - sent


def summary(values):
    values = sorted(values)
    if not values:
        return "no runs"
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return "runs=%d p50=%.1f p90=%.1f max=%.1f min=%.1f (ms)" % (
        len(values), 1000 * pick(0.5), 1000 * pick(0.9), 1000 * values[-1], 1000 * values[0])


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--windows-build", default=os.path.join(root, "build", "windows"))
    parser.add_argument("--host-build", default=os.path.join(root, "build", "host"))
    parser.add_argument("--wine", default="/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine64")
    args = parser.parse_args()
    windows = os.path.abspath(args.windows_build)
    app = os.path.join(windows, "tests", "wine", "app-engine")
    prefix = os.path.join(windows, "tests", "wine", "prefix")
    linux = os.path.join(os.path.abspath(args.host_build), "harkwire_scripted")
    for path in (os.path.join(app, "harkwire.exe"), linux):
        if not os.path.exists(path):
            sys.exit("stop_time: %s is not built" % path)

    with tempfile.TemporaryDirectory(prefix="harkwire-stop-") as work:
        script = os.path.join(work, "script.txt")
        with open(script, "w") as f:
            f.write(SCRIPT)
        wine_env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n",
                        HARKWIRE_ENGINE_SCRIPT="Z:" + script, LC_ALL="C.UTF-8")
        wine_env.pop("DISPLAY", None)
        builds = {
            "windows-under-wine": ([args.wine, os.path.join(app, "harkwire.exe"), "1234"], wine_env),
            "linux": ([linux, "1234"], dict(os.environ, HARKWIRE_ENGINE_SCRIPT=script)),
        }
        times = {(build, load): [] for build in builds for load in ("idle", "busy")}
        failed = 0
        # The prefix's own server, fresh: one left running by a stopped run would refuse a second.
        subprocess.run(["ctest", "--test-dir", windows, "-R", "wine.prefix.down"], stdout=subprocess.DEVNULL)
        subprocess.run(["ctest", "--test-dir", windows, "-R", "wine.prefix.up"], check=True, stdout=subprocess.DEVNULL)
        busy = None
        try:
            print("MACHINE nproc=%d load=%s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0]))
            for _ in range(args.rounds):
                for load in ("idle", "busy"):
                    if load == "busy":
                        # One shell spinning on arithmetic: a core's worth of CPU at normal priority.
                        busy = subprocess.Popen(["bash", "-c", "while :; do :; done"])
                        time.sleep(0.2)
                    for build, (argv, env) in builds.items():
                        seconds = stop_once(argv, env)
                        if seconds is None:
                            failed += 1
                        else:
                            times[(build, load)].append(seconds)
                    if busy is not None:
                        busy.kill()
                        busy.wait()
                        busy = None
        finally:
            if busy is not None:
                busy.kill()
                busy.wait()
            subprocess.run(["ctest", "--test-dir", windows, "-R", "wine.prefix.down"], stdout=subprocess.DEVNULL)
        for (build, load), values in times.items():
            print("STOP-TO-END %s %s %s" % (build, load, summary(values)))
        print("STOP-TO-END failed-rounds=%d" % failed)


if __name__ == "__main__":
    main()
