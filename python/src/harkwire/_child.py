"""The program a capture or a share runs, as a child process: its pipes, and the threads that read
them into it (trail lines, and for a capture sample bytes, which wait while it holds too many
unread)."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import threading
from typing import TYPE_CHECKING, List, Mapping, Optional

from ._program import start_error
from ._trail import line_text

if TYPE_CHECKING:
    from ._capture import Capture
    from ._run import ProgramRun

_CHUNK = 64 * 1024
# The longest the reader thread lets packets gather in the pipe (which holds 64 KiB, about 170 ms)
# before it takes them: a wake per packet costs a Python process more than the packet's bytes.
_LINGER = 0.05


class Child:
    def __init__(self, owner: "ProgramRun", path: str, args: List[str], env: Optional[Mapping[str, str]],
                 samples: "Optional[Capture]") -> None:
        """``samples``: the capture that takes the program's standard output; without one it is held
        unread (nothing comes there), so that the program ends when this process dies."""
        self.owner = owner
        self.samples = samples
        self.trail: List[str] = []
        self.closing = False  # its output is to be closed: the Windows stop, or close()
        self.stop_wanted = False
        self.ended = False
        self.wake: Optional[tuple[int, int]] = None
        flags = getattr(subprocess, "CREATE_NO_WINDOW", 0) if sys.platform == "win32" else 0
        try:
            # Standard output is a pipe for a share too: harkwire-app ends when its reader goes. close_fds:
            # no other child of this process may hold it open, so that the program ends by itself when
            # this process dies.
            self.proc = subprocess.Popen(
                [path, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=None if env is None else dict(env), close_fds=True, bufsize=0, creationflags=flags)
        except OSError as error:
            raise start_error(path, error) from error
        if sys.platform != "win32" and samples is not None:
            self.wake = os.pipe()
        self._trail_thread = threading.Thread(target=self._read_trail, name="harkwire-trail", daemon=True)
        self._trail_thread.start()
        if samples is not None:
            threading.Thread(target=self._read_samples, args=(samples,), name="harkwire-samples", daemon=True).start()

    def stop(self, method: str) -> None:
        """Asks the program to end as Ctrl+C would: SIGINT, or closing its output. Called with the
        owner's lock held."""
        if self.ended:
            return
        if method == "signal":
            self.proc.send_signal(signal.SIGINT)
        else:
            self.close_output()

    def close_output(self) -> None:
        """Called with the owner's lock held."""
        self.closing = True
        if self.wake is not None:
            os.write(self.wake[1], b"x")
        self.owner._cond.notify_all()

    def _read_trail(self) -> None:
        assert self.proc.stderr is not None
        for raw in iter(self.proc.stderr.readline, b""):
            self.owner._line(self, line_text(raw))
        self.proc.stderr.close()
        if self.samples is None:
            self._end()
            assert self.proc.stdout is not None
            self.proc.stdout.close()

    def _read_samples(self, c: "Capture") -> None:
        assert self.proc.stdout is not None
        if sys.platform == "win32":
            self._pump_windows(c, self.proc.stdout.fileno())
        else:
            self._pump_posix(c, self.proc.stdout.fileno())
        # Closing our end is the Windows stop, and the program's end once its reader is gone.
        with c._cond:
            self.proc.stdout.close()
        self._trail_thread.join()
        self._end()

    def _end(self) -> None:
        status = self.proc.wait()
        name = signal.Signals(-status).name if status < 0 and -status in signal.valid_signals() else None
        with self.owner._cond:
            if self.wake is not None:
                os.close(self.wake[0])
                os.close(self.wake[1])
                self.wake = None
            self.ended = True
            self.owner._child_ended(self, status, name)

    def _wait_for_room(self, c: "Capture") -> bool:
        """Waits while the reader is too far behind; False once the output is to be closed."""
        with c._cond:
            c._pump_waiting = True
            c._cond.wait_for(lambda: c._room() or self.closing)
            c._pump_waiting = False
            return not self.closing

    def _linger(self, c: "Capture") -> None:
        """Waits while no read needs more than is kept, up to when the reads' need can be there."""
        with c._cond:
            if self.closing or self.stop_wanted or c._stop_requested or c._format is None:
                return
            delay = _LINGER
            if c._needs:
                rate = c._format.sample_rate * c._format.frame_bytes
                short = min(c._needs) - len(c._buffer)
                if short <= 0 or rate <= 0:
                    return
                delay = min(delay, short / rate)
            c._lingering = True
            # A read that starts waiting, a stop or a close ends it early.
            c._cond.wait(delay)
            c._lingering = False

    def _pump_posix(self, c: "Capture", fd: int) -> None:
        assert self.wake is not None
        wake = self.wake[0]
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.register(wake, select.POLLIN)
        while True:
            if (self.closing or not c._room()) and not self._wait_for_room(c):
                return
            for ready, _ in poller.poll():
                if ready == wake:
                    os.read(wake, 512)
                    continue
                data = os.read(fd, _CHUNK)
                if not data:
                    return
                c._samples(self, data)
                self._linger(c)

    def _pump_windows(self, c: "Capture", fd: int) -> None:
        # A blocked ReadFile cannot be called off from another thread, and harkwire writes nothing
        # while nothing plays there: read only what the pipe holds, and look again shortly.
        while True:
            if (self.closing or not c._room()) and not self._wait_for_room(c):
                return
            available = _windows_available(fd)
            if available < 0:
                return  # the program closed its end
            if available == 0:
                with c._cond:
                    c._cond.wait_for(lambda: self.closing, timeout=0.01)
                continue
            data = os.read(fd, min(available, _CHUNK))
            if not data:
                return
            c._samples(self, data)
            self._linger(c)


def _windows_available(fd: int) -> int:
    """The bytes a pipe holds (PeekNamedPipe); -1 once its writer has closed it."""
    import ctypes
    import msvcrt
    from ctypes import wintypes

    peek = ctypes.WinDLL("kernel32", use_last_error=True).PeekNamedPipe  # type: ignore[attr-defined]
    peek.argtypes = [wintypes.HANDLE, ctypes.c_void_p, wintypes.DWORD, ctypes.c_void_p,
                     ctypes.POINTER(wintypes.DWORD), ctypes.c_void_p]
    peek.restype = wintypes.BOOL
    available = wintypes.DWORD()
    if not peek(msvcrt.get_osfhandle(fd), None, 0, None, ctypes.byref(available), None):  # type: ignore[attr-defined]
        return -1
    return int(available.value)
