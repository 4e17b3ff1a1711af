"""The tests run the package from its source folder (the wheel's own tests install it), with Debian's
interpreter: /usr/bin/python3 -m pytest python/tests."""

import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def wait_for(condition, seconds, what):
    """Polls `condition` every 20 ms; fails, saying `what` (or what it returns, if a function), after
    `seconds` (a watchdog, not a bound)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what() if callable(what) else what}")
        time.sleep(0.02)


def gone(pid):
    """No such pid, or one that has ended and waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] == "Z"
    except OSError:
        return True


class Collector:
    """Reads a capture on a thread of its own from now on: every byte it gave and the error it ended with."""

    def __init__(self, capture, frames=4800):
        self.capture = capture
        self.chunks = []
        self.length = 0
        self.error = None
        self.ended = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, args=(frames,), daemon=True)
        self._thread.start()

    def _run(self, frames):
        try:
            while True:
                data = self.capture.read(frames)
                if not data:
                    break
                with self._lock:
                    self.chunks.append(data)
                    self.length += len(data)
            self.ended = True
        except Exception as error:  # what the test judges
            self.error = error

    def bytes(self):
        with self._lock:
            return b"".join(self.chunks)

    def until(self, count, seconds):
        wait_for(lambda: self.length >= count or not self._thread.is_alive(), seconds, f"{count} bytes read")
        if self.length < count:
            raise AssertionError(f"the capture ended after {self.length} of {count} bytes: {self.error!r}")

    def done(self, seconds=60):
        self._thread.join(seconds)
        assert not self._thread.is_alive(), "the reader did not end"
        return self


@pytest.fixture
def collect():
    return Collector


@pytest.fixture
def fake(tmp_path):
    """A program that stands in for harkwire and harkwire-app (fixtures/fake_harkwire.py), run by this
    interpreter."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "fake_harkwire.py")
    program = tmp_path / "fake-harkwire"
    program.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{script}' \"$@\"\n")
    program.chmod(0o755)
    return str(program)
