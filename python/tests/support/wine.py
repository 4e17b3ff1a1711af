"""The Windows build under Wine for the tests: a private prefix (made once, kept in the build tree)
with a server of its own while the tests run, wrappers that the package starts as its harkwire and
harkwire-app, and a Windows process whose pid a capture can follow. The wrappers run harkwire.exe and
harkwire-app.exe beside the test engine's Mmdevapi.dll, which plays the script that
HARKWIRE_ENGINE_SCRIPT names."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from .builds import REPO, WINDOWS_BUILD

ENGINE_APP = WINDOWS_BUILD / "tests" / "wine" / "app-engine"
NO_ENTRY_APP = WINDOWS_BUILD / "tests" / "wine" / "app-no-entry"
RELAY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "wine_relay.py")
PREFIX = os.environ.get("HARKWIRE_PYTHON_WINE_PREFIX", str(REPO / "build" / "python-wine-prefix"))


def _find(names, folders):
    for folder in [*folders, *os.environ.get("PATH", "").split(":")]:
        for name in names:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return path
    return None


WINE = _find(["wine64", "wine"], ["/usr/lib/wine"])
WINESERVER = _find(["wineserver"], ["/usr/lib/wine"])
WINEBOOT = _find(["wineboot"], [])


def skip_reason():
    if not sys.platform.startswith("linux"):
        return "the Windows build runs under Wine on Linux only"
    if not (ENGINE_APP / "harkwire.exe").exists() or not (WINDOWS_BUILD / "harkwire-app.exe").exists():
        return f"no Windows build ({ENGINE_APP}/harkwire.exe, {WINDOWS_BUILD}/harkwire-app.exe): build the windows preset"
    if not (WINE and WINESERVER and WINEBOOT):
        return "Wine is not installed"
    return None


def base_env():
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEARCH="win64", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def _run(argv, timeout):
    # Its streams go nowhere: the prefix's services that it starts would hold pipes open long after.
    env = dict(base_env(), WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d")
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=timeout, check=True)


def start_wine():
    """Makes the prefix if it is not there yet, and starts its own server."""
    if not os.path.exists(os.path.join(PREFIX, "system.reg")):
        os.makedirs(PREFIX, exist_ok=True)
        _run([WINEBOOT, "-i"], 300)
        _run([WINESERVER, "-w"], 120)
    _run([WINESERVER, "-p"], 60)
    # The prefix's services start now, not inside a test's first run (they would hold its pipes).
    _run([WINE, "cmd", "/c", "exit"], 120)


def stop_wine():
    """Stops this prefix's server, and no other."""
    subprocess.run([WINESERVER, "-k"], env=base_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def _wrapper(path, exe):
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec '{sys.executable}' '{RELAY}' '{WINE}' '{exe}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path


class WineHarkwire:
    """A folder with wrappers that run harkwire.exe and harkwire-app.exe under Wine (through
    fixtures/wine_relay.py, which gives them a reader they can see go, as on Windows), and the env that
    gives them `script`. app: "engine" (the test engine) or "no-entry" (an engine without the
    activation entry point)."""

    def __init__(self, script, app="engine", overrides=None):
        self.dir = tempfile.mkdtemp(prefix="harkwire-python-wine-")
        folder = ENGINE_APP if app == "engine" else NO_ENTRY_APP
        self.program = _wrapper(os.path.join(self.dir, "harkwire-under-wine"), folder / "harkwire.exe")
        app_exe = folder / "harkwire-app.exe"
        if not app_exe.exists():
            # Beside a copy of the engine, as harkwire.exe is beside it in the build.
            os.mkdir(os.path.join(self.dir, "app"))
            app_exe = shutil.copy(WINDOWS_BUILD / "harkwire-app.exe", os.path.join(self.dir, "app"))
            shutil.copy(folder / "Mmdevapi.dll", os.path.join(self.dir, "app"))
        self.app_program = _wrapper(os.path.join(self.dir, "harkwire-app-under-wine"), app_exe)
        with open(os.path.join(self.dir, "script.txt"), "w") as f:
            f.write(script)
        self.env = dict(base_env(), HARKWIRE_ENGINE_SCRIPT=f"Z:{self.dir}/script.txt",
                        HARKWIRE_ENGINE_RECORD=f"Z:{self.dir}/record.txt")
        if overrides:
            self.env["WINEDLLOVERRIDES"] = overrides

    def record(self):
        try:
            with open(os.path.join(self.dir, "record.txt")) as f:
                return f.read().replace("\r", "")
        except OSError:
            return ""

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class WineProcess:
    """A Windows process of the prefix that plays nothing (list_scene.exe): a pid for harkwire-app.exe
    to follow, which ends when told to."""

    def __init__(self, seconds=60):
        self.dir = tempfile.mkdtemp(prefix="harkwire-python-wine-scene-")
        self.child = subprocess.Popen([WINE, str(ENGINE_APP / "list_scene.exe"), f"Z:{self.dir}", "scene"],
                                      env=base_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        pid_file = os.path.join(self.dir, "scene.pid")
        deadline = time.monotonic() + seconds
        while not os.path.exists(pid_file):
            if self.child.poll() is not None or time.monotonic() > deadline:
                self.end()
                raise RuntimeError(f"list_scene.exe wrote no pid (status {self.child.returncode})")
            time.sleep(0.05)
        with open(pid_file) as f:
            self.pid = int(f.read())

    def end(self):
        """Tells it to end (it looks every 20 ms) and waits for it."""
        open(os.path.join(self.dir, "stop"), "w").close()
        try:
            self.child.wait(60)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
