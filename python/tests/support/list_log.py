"""What harkwire-list said while a name test ran, for its failure message: harkwire-app sees a player
through the same sessions, so a player it never took is told apart from a player that never played,
or a server that failed, by these answers."""

import threading
import time

import harkwire


class ListLog:
    """Asks harkwire-list every 250 ms on a thread of its own until stop();
    keeps when each answer came, how long it took, and the rows of program `name` or the failure."""

    def __init__(self, name, list_program, env):
        self._name = name
        self._program = list_program
        self._env = env
        self._lines = []
        self._stop = threading.Event()
        self._started = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            asked = time.monotonic()
            try:
                rows = harkwire.list(program=self._program, env=self._env, timeout=10)
                said = " ".join(f"{r.pid}:{r.state}" for r in rows if r.program == self._name) or "none of it"
            except Exception as error:  # a failure is what this log is for
                said = f"failed: {error!r}"
            self._lines.append(f"{asked - self._started:7.3f} s (+{time.monotonic() - asked:.3f}) {said}")
            self._stop.wait(0.25)

    def mark(self, what):
        """Notes an event of the test among the answers."""
        self._lines.append(f"{time.monotonic() - self._started:7.3f} s {what}")

    def stop(self):
        self._stop.set()
        self._thread.join(15)

    def __str__(self):
        return "harkwire-list's answers:\n" + "\n".join(self._lines[-80:])
