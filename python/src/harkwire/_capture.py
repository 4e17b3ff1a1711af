"""A capture: harkwire run as a child process, its samples as whole frames to read from any thread,
its trail as lines, and a stop that ends it with status 0 and keeps every whole frame it wrote."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import threading
import traceback
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Literal, Mapping, Optional

from ._errors import HarkwireError, HarkwireUsageError
from ._program import PathLike, program_path, start_error
from ._trail import Format, error_from_run, line_text, parse_format

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    Block = numpy.typing.NDArray[numpy.float32]

Mode = Literal["include", "exclude"]
StopMethod = Literal["signal", "close-output"]

# Samples not yet read, beyond which harkwire's output waits for the reader (about 40 s of audio),
# except once a stop was asked for: then everything harkwire still writes is kept.
BUFFER_LIMIT = 16 * 1024 * 1024
_CHUNK = 64 * 1024
# The longest the reader thread lets packets gather in the pipe (which holds 64 KiB, about 170 ms)
# before it takes them: a wake per packet costs a Python process more than the packet's bytes.
_LINGER = 0.05


def default_stop_method(platform: Optional[str] = None) -> StopMethod:
    """Windows delivers no Ctrl+C to a child without a console, but harkwire ends with status 0 when
    the reader of its standard output goes away."""
    return "close-output" if (sys.platform if platform is None else platform) == "win32" else "signal"


def numpy_module() -> Any:
    try:
        import numpy
    except ImportError as error:
        raise ModuleNotFoundError(
            "harkwire: blocks() gives numpy arrays and needs numpy installed; read() gives the same "
            "frames as bytes without it", name="numpy") from error
    return numpy


class Capture:
    """A running capture. Use it as a context manager, or call stop() (or close()) when done."""

    def __init__(self, path: str, args: List[str], *, env: Optional[Mapping[str, str]], stop_method: StopMethod,
                 on_trail: Optional[Callable[[str], None]] = None) -> None:
        self.trail: List[str] = []
        self._on_trail = on_trail
        self._stop_method = stop_method
        self._cond = threading.Condition(threading.Lock())
        self._format: Optional[Format] = None
        self._buffer = bytearray()
        self._needs: List[int] = []  # the bytes each waiting read needs
        self._pump_waiting = False
        self._lingering = False
        self._stop_requested = False
        self._closing = False
        self._ended = False
        self._status: Optional[int] = None
        self._failure: Optional[BaseException] = None
        self._wake: Optional[tuple[int, int]] = None
        flags = getattr(subprocess, "CREATE_NO_WINDOW", 0) if sys.platform == "win32" else 0
        try:
            # close_fds: no other child of this process may hold harkwire's output open, so that
            # harkwire ends by itself when this process dies.
            self._proc = subprocess.Popen(
                [path, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=None if env is None else dict(env), close_fds=True, bufsize=0, creationflags=flags)
        except OSError as error:
            raise start_error(path, error) from error
        if sys.platform != "win32":
            self._wake = os.pipe()
        self._trail_thread = threading.Thread(target=self._read_trail, name="harkwire-trail", daemon=True)
        self._samples_thread = threading.Thread(target=self._read_samples, name="harkwire-samples", daemon=True)
        self._trail_thread.start()
        self._samples_thread.start()

    # -- what a caller sees ------------------------------------------------------------------------

    @property
    def child_pid(self) -> int:
        """harkwire's own process id."""
        return self._proc.pid

    @property
    def exit_code(self) -> Optional[int]:
        """harkwire's exit status once it has ended (negative: the signal that ended it), else None."""
        with self._cond:
            return self._status

    @property
    def ended(self) -> bool:
        """Whether harkwire has ended (what it wrote may still be unread)."""
        with self._cond:
            return self._ended

    @property
    def format(self) -> Format:
        """Waits for the FORMAT line; raises the failure when harkwire ended without one."""
        with self._cond:
            self._cond.wait_for(lambda: self._format is not None or self._ended)
            if self._format is not None:
                return self._format
            if self._failure is not None:
                raise self._failure
            raise HarkwireError("harkwire ended before its FORMAT line", status=self._status)

    def read(self, frames: int) -> bytes:
        """Up to ``frames`` whole frames as bytes, as soon as there is at least one; ``b""`` once the
        capture has ended and everything was read. A capture that failed raises its error after its
        last frame."""
        return bytes(self._take(frames, exact=False))

    def blocks(self, frames: int) -> "Iterator[Block]":
        """float32 arrays of shape ``(frames, channels)``, the last one shorter; ends when the capture
        has ended and every frame was read. Needs numpy."""
        numpy = numpy_module()
        return self._blocks(numpy, frames)

    def _blocks(self, numpy: Any, frames: int) -> "Iterator[Block]":
        channels = self.format.channels
        while True:
            block = self._next_block(numpy, frames, channels)
            if block is None:
                return
            yield block

    def _next_block(self, numpy: Any, frames: int, channels: int) -> "Optional[Block]":
        data = self._take(frames, exact=True)
        if not data:
            return None
        array: "Block" = numpy.frombuffer(data, dtype="<f4").reshape(-1, channels)
        return array

    def stop(self) -> int:
        """Ends the capture as Ctrl+C would and returns harkwire's status, 0, once it has ended. Every
        whole frame captured up to here stays readable. Raises the failure when the capture failed."""
        with self._cond:
            self._request_stop()
            if self._failure is not None:
                raise self._failure
            assert self._status is not None
            return self._status

    def close(self) -> None:
        """Gives the capture up: harkwire ends as for any reader that goes away; what was not read is
        dropped. Raises nothing."""
        with self._cond:
            self._stop_requested = True
            self._closing = True
            self._wake_reader()
            self._cond.wait_for(lambda: self._ended)
            self._buffer.clear()

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, kind: object, error: object, tb: object) -> None:
        if kind is None:
            self.stop()
        else:
            # The caller's error is the one to see.
            with self._cond:
                self._request_stop()

    # -- inside --------------------------------------------------------------------------------

    def _take(self, frames: int, *, exact: bool) -> bytearray:
        if isinstance(frames, bool) or not isinstance(frames, int) or frames <= 0:
            raise ValueError(f"frames must be a positive integer, not {frames!r}")
        with self._cond:
            while True:
                need = 1
                if self._format is not None:
                    size = self._format.frame_bytes
                    whole = len(self._buffer) - len(self._buffer) % size
                    wanted = frames * size
                    if whole >= wanted or (whole > 0 and (not exact or self._ended)):
                        count = min(whole, wanted)
                        data = self._buffer[:count]
                        del self._buffer[:count]
                        if self._pump_waiting:
                            self._cond.notify_all()
                        return data
                    need = wanted if exact else size
                if self._ended:
                    # A last frame cut short is handed out as written (read), or dropped (blocks).
                    if self._buffer and self._format is not None and not exact:
                        data = self._buffer[:]
                        self._buffer.clear()
                        return data
                    if self._failure is not None:
                        raise self._failure
                    return bytearray()
                # Woken only once what this read waits for is there: one wake a block, not a packet.
                if self._lingering:
                    self._cond.notify_all()
                self._needs.append(need)
                try:
                    self._cond.wait()
                finally:
                    self._needs.remove(need)

    def _request_stop(self) -> None:
        """Asks for the stop once and waits, the lock held, until harkwire has ended."""
        if not self._stop_requested:
            self._stop_requested = True
            # Before its first line harkwire may not handle a signal yet: sent then.
            if self.trail or self._stop_method == "close-output":
                self._send_stop()
            self._cond.notify_all()
        self._cond.wait_for(lambda: self._ended)

    def _send_stop(self) -> None:
        if self._ended:
            return
        if self._stop_method == "signal":
            self._proc.send_signal(signal.SIGINT)
        else:
            self._closing = True
            self._wake_reader()

    def _wake_reader(self) -> None:
        self._cond.notify_all()
        if self._wake is not None:
            os.write(self._wake[1], b"x")

    def _read_trail(self) -> None:
        assert self._proc.stderr is not None
        for raw in iter(self._proc.stderr.readline, b""):
            line = line_text(raw)
            with self._cond:
                self.trail.append(line)
                if self._format is None:
                    self._format = parse_format(line)
                if len(self.trail) == 1 and self._stop_requested:
                    self._send_stop()
                self._cond.notify_all()
            if self._on_trail is not None:
                try:
                    self._on_trail(line)
                except Exception:  # a caller's callback must not end the reading
                    traceback.print_exc()
        self._proc.stderr.close()

    def _room(self) -> bool:
        return len(self._buffer) < BUFFER_LIMIT or self._stop_requested

    def _read_samples(self) -> None:
        assert self._proc.stdout is not None
        if sys.platform == "win32":
            self._pump_windows(self._proc.stdout.fileno())
        else:
            self._pump_posix(self._proc.stdout.fileno())
        # Closing our end is the Windows stop, and harkwire's end of a capture whose reader is gone.
        self._proc.stdout.close()
        self._trail_thread.join()
        status = self._proc.wait()
        with self._cond:
            self._status = status
            name = signal.Signals(-status).name if status < 0 and -status in signal.valid_signals() else None
            self._failure = error_from_run("harkwire", self.trail, None if name else status, name)
            if self._closing and self._format is not None:
                # The stop cut the last frame short: that part is dropped.
                del self._buffer[len(self._buffer) - len(self._buffer) % self._format.frame_bytes:]
            self._ended = True
            self._cond.notify_all()
            if self._wake is not None:
                os.close(self._wake[0])
                os.close(self._wake[1])
                self._wake = None

    def _wait_for_room(self) -> bool:
        """Waits while the reader is too far behind; False once the output is to be closed."""
        with self._cond:
            self._pump_waiting = True
            self._cond.wait_for(lambda: self._room() or self._closing)
            self._pump_waiting = False
            return not self._closing

    def _linger(self) -> None:
        """Waits while no read needs more than is kept, up to when the reads' need can be there."""
        with self._cond:
            if self._closing or self._stop_requested or self._format is None:
                return
            delay = _LINGER
            if self._needs:
                rate = self._format.sample_rate * self._format.frame_bytes
                short = min(self._needs) - len(self._buffer)
                if short <= 0 or rate <= 0:
                    return
                delay = min(delay, short / rate)
            self._lingering = True
            # A read that starts waiting, a stop or a close ends it early.
            self._cond.wait(delay)
            self._lingering = False

    def _keep(self, data: bytes) -> None:
        with self._cond:
            self._buffer += data
            if self._needs and len(self._buffer) >= min(self._needs):
                self._cond.notify_all()

    def _pump_posix(self, fd: int) -> None:
        assert self._wake is not None
        wake = self._wake[0]
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.register(wake, select.POLLIN)
        while True:
            if (self._closing or not self._room()) and not self._wait_for_room():
                return
            for ready, _ in poller.poll():
                if ready == wake:
                    os.read(wake, 512)
                    continue
                data = os.read(fd, _CHUNK)
                if not data:
                    return
                self._keep(data)
                self._linger()

    def _pump_windows(self, fd: int) -> None:
        # A blocked ReadFile cannot be called off from another thread, and harkwire writes nothing
        # while nothing plays there: read only what the pipe holds, and look again shortly.
        import ctypes
        import msvcrt
        from ctypes import wintypes

        peek = ctypes.WinDLL("kernel32", use_last_error=True).PeekNamedPipe  # type: ignore[attr-defined]
        peek.argtypes = [wintypes.HANDLE, ctypes.c_void_p, wintypes.DWORD, ctypes.c_void_p,
                         ctypes.POINTER(wintypes.DWORD), ctypes.c_void_p]
        peek.restype = wintypes.BOOL
        handle = msvcrt.get_osfhandle(fd)  # type: ignore[attr-defined]
        available = wintypes.DWORD()
        while True:
            if (self._closing or not self._room()) and not self._wait_for_room():
                return
            if not peek(handle, None, 0, None, ctypes.byref(available), None):
                return  # harkwire closed its end
            if available.value == 0:
                with self._cond:
                    self._cond.wait_for(lambda: self._closing, timeout=0.01)
                continue
            data = os.read(fd, min(available.value, _CHUNK))
            if not data:
                return
            self._keep(data)
            self._linger()


def checked_pid(pid: object) -> int:
    if isinstance(pid, bool) or not isinstance(pid, int) or not 0 <= pid <= 0xFFFFFFFF:
        raise HarkwireUsageError(f"pid must be an integer from 0 to 4294967295, not {pid!r}")
    return pid


def checked_mode(mode: object) -> Mode:
    if mode == "include":
        return "include"
    if mode == "exclude":
        return "exclude"
    raise HarkwireUsageError(f"mode must be 'include' or 'exclude', not {mode!r}")


def checked_stop_method(method: object) -> StopMethod:
    if method is None:
        return default_stop_method()
    if method == "signal":
        return "signal"
    if method == "close-output":
        return "close-output"
    raise HarkwireUsageError(f"stop_method must be 'signal' or 'close-output', not {method!r}")


def capture(pid: int, mode: Mode = "include", *, program: Optional[PathLike] = None,
            env: Optional[Mapping[str, str]] = None, stop_method: Optional[StopMethod] = None,
            on_trail: Optional[Callable[[str], None]] = None) -> Capture:
    """Starts capturing the sound of process ``pid`` and its descendants (``"include"``) or every
    sound but theirs (``"exclude"``).

    ``program``: a harkwire of your own instead of the packed one. ``env``: harkwire's environment
    (this process's unless given). ``stop_method``: ``"signal"`` (SIGINT; the default on Linux) or
    ``"close-output"`` (the default on Windows). ``on_trail`` is called with each trail line, from a
    reader thread.
    """
    checked_pid(pid)
    checked_mode(mode)
    method = checked_stop_method(stop_method)
    path = program_path("harkwire", program)
    return Capture(path, [str(pid), mode], env=env, stop_method=method, on_trail=on_trail)
