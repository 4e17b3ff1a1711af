"""A capture: harkwire run as a child process (by name: one per target, one after another), its
samples as whole frames to read from any thread, its trail as lines, and a stop that ends it with
status 0 and keeps every whole frame it wrote."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Literal, Mapping, NamedTuple, Optional, Union

from ._clock import FRAME_BYTES, SilenceClock
from ._errors import HarkwireError, HarkwireProgramError, HarkwireUsageError
from ._follow import find_program, watch_process
from ._list import Row
from ._list import list as list_rows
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


class Target(NamedTuple):
    """A process captured: ``program`` is its row's PROGRAM for a capture by name, None for a pid."""

    pid: int
    program: Optional[str]


# The tool's one format; a capture by name has it before any harkwire runs.
FORMAT = Format(48000, 2, 32)
# How often silence owed on the clock is added.
_TICK = 0.01

TargetCallback = Callable[[Target], None]


def _call(callback: Optional[Callable[[Any], None]], value: Any) -> None:
    if callback is None:
        return
    try:
        callback(value)
    except Exception:  # a caller's callback must not end the capture
        traceback.print_exc()


class _Run:
    """One harkwire child: its pipes and the two threads that read them into the capture."""

    def __init__(self, capture: "Capture", path: str, args: List[str], env: Optional[Mapping[str, str]]) -> None:
        self.capture = capture
        self.trail: List[str] = []
        self.delivering = False  # its FORMAT line has come
        self.early = bytearray()  # samples read before the FORMAT line
        self.carry = bytearray()  # the start of a frame not yet whole
        self.format_error: Optional[HarkwireError] = None
        self.closing = False  # its output is to be closed: the Windows stop, or close()
        self.stop_wanted = False
        self.ended = False
        self.wake: Optional[tuple[int, int]] = None
        flags = getattr(subprocess, "CREATE_NO_WINDOW", 0) if sys.platform == "win32" else 0
        try:
            # close_fds: no other child of this process may hold harkwire's output open, so that
            # harkwire ends by itself when this process dies.
            self.proc = subprocess.Popen(
                [path, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=None if env is None else dict(env), close_fds=True, bufsize=0, creationflags=flags)
        except OSError as error:
            raise start_error(path, error) from error
        if sys.platform != "win32":
            self.wake = os.pipe()
        self._trail_thread = threading.Thread(target=self._read_trail, name="harkwire-trail", daemon=True)
        self._samples_thread = threading.Thread(target=self._read_samples, name="harkwire-samples", daemon=True)
        self._trail_thread.start()
        self._samples_thread.start()

    def wake_reader(self) -> None:
        """Called with the capture's lock held."""
        if self.wake is not None:
            os.write(self.wake[1], b"x")

    def pending(self) -> bool:
        """Whether harkwire's output holds bytes not read yet: those come before any silence."""
        assert self.proc.stdout is not None
        if self.proc.stdout.closed:
            return False
        if sys.platform == "win32":
            return _windows_available(self.proc.stdout.fileno()) != 0
        poller = select.poll()
        poller.register(self.proc.stdout.fileno(), select.POLLIN)
        return bool(poller.poll(0))

    def _read_trail(self) -> None:
        assert self.proc.stderr is not None
        for raw in iter(self.proc.stderr.readline, b""):
            line = line_text(raw)
            self.capture._line(self, line)
            _call(self.capture._on_trail, line)
        self.proc.stderr.close()

    def _read_samples(self) -> None:
        assert self.proc.stdout is not None
        if sys.platform == "win32":
            self._pump_windows(self.proc.stdout.fileno())
        else:
            self._pump_posix(self.proc.stdout.fileno())
        # Closing our end is the Windows stop, and harkwire's end of a capture whose reader is gone.
        with self.capture._cond:
            self.proc.stdout.close()
        self._trail_thread.join()
        status = self.proc.wait()
        name = signal.Signals(-status).name if status < 0 and -status in signal.valid_signals() else None
        with self.capture._cond:
            if self.wake is not None:
                os.close(self.wake[0])
                os.close(self.wake[1])
                self.wake = None
            self.capture._run_ended(self, status, name)

    def _wait_for_room(self) -> bool:
        """Waits while the reader is too far behind; False once the output is to be closed."""
        c = self.capture
        with c._cond:
            c._pump_waiting = True
            c._cond.wait_for(lambda: c._room() or self.closing)
            c._pump_waiting = False
            return not self.closing

    def _linger(self) -> None:
        """Waits while no read needs more than is kept, up to when the reads' need can be there."""
        c = self.capture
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

    def _pump_posix(self, fd: int) -> None:
        assert self.wake is not None
        wake = self.wake[0]
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.register(wake, select.POLLIN)
        while True:
            if (self.closing or not self.capture._room()) and not self._wait_for_room():
                return
            for ready, _ in poller.poll():
                if ready == wake:
                    os.read(wake, 512)
                    continue
                data = os.read(fd, _CHUNK)
                if not data:
                    return
                self.capture._samples(self, data)
                self._linger()

    def _pump_windows(self, fd: int) -> None:
        # A blocked ReadFile cannot be called off from another thread, and harkwire writes nothing
        # while nothing plays there: read only what the pipe holds, and look again shortly.
        while True:
            if (self.closing or not self.capture._room()) and not self._wait_for_room():
                return
            available = _windows_available(fd)
            if available < 0:
                return  # harkwire closed its end
            if available == 0:
                with self.capture._cond:
                    self.capture._cond.wait_for(lambda: self.closing, timeout=0.01)
                continue
            data = os.read(fd, min(available, _CHUNK))
            if not data:
                return
            self.capture._samples(self, data)
            self._linger()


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


class Capture:
    """A running capture. Use it as a context manager, or call stop() (or close()) when done.

    A capture by pid runs one harkwire; a capture by name runs one per target, one after another,
    into the same stream, with silence on the clock before the first and between them."""

    def __init__(self, path: str, *, pid: Optional[int] = None, name: Optional[str] = None,
                 mode: Mode = "include", env: Optional[Mapping[str, str]], stop_method: StopMethod,
                 on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
                 on_gone: Optional[TargetCallback] = None, follow: bool = True, keep_time: bool = False,
                 list_path: Optional[str] = None, clock: Optional[SilenceClock] = None) -> None:
        self.trail: List[str] = []
        self._path = path
        self._mode = mode
        self._env = env
        self._name = name
        self._list_path = list_path
        self._on_trail = on_trail
        self._on_target = on_target
        self._on_gone = on_gone
        self._follow = follow
        self._keep_time = keep_time
        self._stop_method = stop_method
        self._clock = SilenceClock() if clock is None else clock
        self._cond = threading.Condition(threading.Lock())
        self._format: Optional[Format] = None
        self._buffer = bytearray()
        self._held = bytearray()  # samples held back so as not to run ahead of the clock
        self._needs: List[int] = []  # the bytes each waiting read needs
        self._pump_waiting = False
        self._lingering = False
        self._stop_requested = False
        self._stop_at: Optional[float] = None
        self._quiet_at_stop = False
        self._closing = False
        self._ended = False
        self._status: Optional[int] = None
        self._failure: Optional[BaseException] = None
        self._target: Optional[int] = None
        self._run: Optional[_Run] = None
        self._last_child_pid: Optional[int] = None
        self._ticker: Optional[threading.Thread] = None
        if name is not None:
            # The stream starts now; its silence is handed out once the program has answered.
            self._clock.start()
            driver = threading.Thread(target=self._follow_name, name="harkwire-follow", daemon=True)
        else:
            assert pid is not None
            self._target = pid
            with self._cond:
                self._start_run(pid)
            driver = threading.Thread(target=self._watch_pid, args=(pid,), name="harkwire-watch", daemon=True)
        driver.start()

    # -- what a caller sees ------------------------------------------------------------------------

    @property
    def child_pid(self) -> Optional[int]:
        """The running harkwire's process id (a capture by name runs one per target, and none
        between them); a capture by pid keeps its harkwire's."""
        with self._cond:
            if self._run is not None:
                return self._run.proc.pid
            return self._last_child_pid if self._name is None else None

    @property
    def target(self) -> Optional[int]:
        """The pid captured now: None before a capture by name has found its program, between its
        targets, and once a target has gone or the capture has ended."""
        with self._cond:
            return self._target

    @property
    def exit_code(self) -> Optional[int]:
        """None until the whole capture has ended; then harkwire's status (negative: the signal that
        ended it), 0 for a stop or for follow=False after the target has gone."""
        with self._cond:
            return self._status

    @property
    def ended(self) -> bool:
        """Whether the capture has ended (what it wrote may still be unread)."""
        with self._cond:
            return self._ended

    @property
    def format(self) -> Format:
        """Waits for the FORMAT line (by name: for the first answer of harkwire-list); raises the
        failure when the capture ended without one."""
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
        """Ends the capture as Ctrl+C would and returns its status, 0, once it has ended. Every whole
        frame captured up to here stays readable. Raises the failure when the capture failed."""
        with self._cond:
            self._ask_stop()
            self._cond.wait_for(lambda: self._ended)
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
            run = self._run
            if run is not None:
                run.closing = True
                run.wake_reader()
            else:
                self._finish(None, 0)
            self._cond.notify_all()
            self._cond.wait_for(lambda: self._ended)
            self._buffer.clear()
            self._held.clear()

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, kind: object, error: object, tb: object) -> None:
        if kind is None:
            self.stop()
        else:
            # The caller's error is the one to see.
            with self._cond:
                self._ask_stop()
                self._cond.wait_for(lambda: self._ended)

    # -- reading -------------------------------------------------------------------------------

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

    def _room(self) -> bool:
        return len(self._buffer) < BUFFER_LIMIT or self._stop_requested

    def _kept(self) -> None:
        """Wakes the reads whose need is there now. Called with the lock held."""
        if self._needs and len(self._buffer) >= min(self._needs):
            self._cond.notify_all()

    # -- harkwire children (the lock held) -----------------------------------------------------

    def _start_run(self, pid: int) -> _Run:
        run = _Run(self, self._path, [str(pid), self._mode], self._env)
        self._run = run
        self._last_child_pid = run.proc.pid
        return run

    def _stop_run(self, run: _Run) -> None:
        if run.stop_wanted:
            return
        run.stop_wanted = True
        # Before its first line harkwire may not handle a signal yet: sent then.
        if run.trail or self._stop_method == "close-output":
            self._send_stop(run)
        self._cond.notify_all()

    def _send_stop(self, run: _Run) -> None:
        if run.ended:
            return
        if self._stop_method == "signal":
            run.proc.send_signal(signal.SIGINT)
        else:
            run.closing = True
            run.wake_reader()
            self._cond.notify_all()

    def _line(self, run: _Run, line: str) -> None:
        with self._cond:
            run.trail.append(line)
            self.trail.append(line)
            if not run.delivering:
                found = parse_format(line)
                if found is not None:
                    self._format_line(run, found, line)
            if len(run.trail) == 1 and run.stop_wanted:
                self._send_stop(run)
            self._cond.notify_all()

    def _format_line(self, run: _Run, found: Format, line: str) -> None:
        run.delivering = True
        if self._name is None:
            self._format = found
            # Keep-time's clock starts with the samples, as a listener's does.
            if self._keep_time:
                self._clock.start()
                self._start_ticker()
        elif found != FORMAT:
            run.format_error = HarkwireError(f"harkwire wrote {line}, not the format of the stream", line=line)
            self._stop_run(run)
        else:
            self._fill()
            self._clock.quiet_since()
        early = bytes(run.early)
        run.early.clear()
        if early:
            self._keep(run, early)

    def _samples(self, run: _Run, data: bytes) -> None:
        with self._cond:
            if not run.delivering:
                run.early += data
            else:
                self._keep(run, data)

    def _keep(self, run: _Run, data: bytes) -> None:
        # Silence is never put in here: samples after a gap may have waited in the pipe while this
        # process was held up; the tick, which first looks at the pipe, tells a pause from that.
        if run.format_error is not None or run.ended or self._ended:
            return
        if self._clock.started_at is None:
            self._buffer += data  # exactly harkwire's bytes
            self._kept()
            return
        run.carry += data
        whole = len(run.carry) - len(run.carry) % FRAME_BYTES
        if whole == 0:
            return
        samples = run.carry[:whole]
        del run.carry[:whole]
        at = self._clock.now()
        if not self._keep_time:
            self._clock.wrote(whole // FRAME_BYTES, at)
            self._buffer += samples
        else:
            # Keeping time, the stream is never ahead of the clock: samples that would put it ahead
            # (they waited in harkwire or the pipe after silence was added for them) are held back
            # until the clock reaches them, and the next silence is that much shorter.
            self._clock.quiet_since(at)
            self._held += samples
            self._release(at)
        self._kept()

    def _release(self, at: Optional[float] = None) -> None:
        """Hands out held samples as far as the clock allows."""
        room = self._clock.target(self._clock.now() if at is None else at, 0.0) - self._clock.written
        frames = min(len(self._held) // FRAME_BYTES, room)
        if frames <= 0:
            return
        self._buffer += self._held[:frames * FRAME_BYTES]
        del self._held[:frames * FRAME_BYTES]
        self._clock.wrote(frames)

    def _flush_held(self) -> None:
        self._clock.wrote(len(self._held) // FRAME_BYTES)
        self._buffer += self._held
        self._held.clear()

    def _silence(self, frames: int) -> None:
        if frames > 0:
            self._clock.wrote(frames)
            self._buffer += bytes(frames * FRAME_BYTES)

    def _fill(self) -> None:
        """Silence on the clock where it is owed: not while the reader holds the stream back (what is
        owed then comes when it reads on), and never inside a frame of harkwire's."""
        if self._ended or self._format is None or self._clock.started_at is None:
            return
        if len(self._buffer) >= BUFFER_LIMIT:
            return
        # Once a stop is asked for, the stream ends at that moment: harkwire may take a while to end,
        # and that while is not the caller's to record.
        at = self._clock.now() if self._stop_at is None else self._stop_at
        if self._held:
            self._release(at)
            if self._held:
                return
        run = self._run
        delivering = run is not None and run.delivering
        if run is not None and (run.carry or (delivering and run.pending())):
            return
        self._silence(self._clock.owed(at, delivering=delivering, keep_time=self._keep_time))
        self._kept()

    def _start_ticker(self) -> None:
        if self._ticker is None:
            self._ticker = threading.Thread(target=self._tick, name="harkwire-clock", daemon=True)
            self._ticker.start()

    def _tick(self) -> None:
        while True:
            with self._cond:
                if self._ended:
                    return
                self._fill()
            time.sleep(_TICK)

    def _run_ended(self, run: _Run, status: int, signal_name: Optional[str]) -> None:
        run.ended = True
        if self._run is run:
            self._run = None
        self._cond.notify_all()
        if self._ended:
            return
        # A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
        # bytes are handed out exactly as harkwire wrote them.
        if run.closing and self._format is not None and self._clock.started_at is None:
            del self._buffer[len(self._buffer) - len(self._buffer) % self._format.frame_bytes:]
        if run.carry and not run.closing:
            self._flush_held()  # before it, in order
            self._clock.wrote(len(run.carry) // FRAME_BYTES)
            self._buffer += run.carry
        run.carry.clear()
        error = run.format_error or error_from_run("harkwire", run.trail, None if signal_name else status, signal_name)
        if self._name is None:
            self._finish(error, status)
        elif error is not None:
            self._finish(error, status)
        elif self._stop_requested or not self._follow:
            self._finish(None, 0)
        else:
            # The next target is looked for; until then the stream goes on in silence.
            self._target = None
            self._fill()

    def _ask_stop(self) -> None:
        if self._stop_requested or self._ended:
            return
        self._stop_requested = True
        run = self._run
        if self._clock.started_at is not None:
            # Quiet at the stop: the stream is brought up to this moment once the rest has come.
            at = self._clock.now()
            self._stop_at = at
            self._quiet_at_stop = run is None or not run.delivering or self._clock.owed(
                at, delivering=True, keep_time=self._keep_time) > 0
        if run is not None:
            self._stop_run(run)
        else:
            self._finish(None, 0)
        self._cond.notify_all()

    def _finish(self, error: Optional[BaseException], status: Optional[int]) -> None:
        if self._ended:
            return
        self._status = status
        self._failure = error
        self._target = None
        self._flush_held()
        if error is None and self._quiet_at_stop and self._format is not None:
            self._silence(self._clock.owed(self._stop_at, final=True))
        self._ended = True
        self._cond.notify_all()

    # -- following (threads of their own) -------------------------------------------------------

    def _stopped(self, seconds: float) -> bool:
        with self._cond:
            self._cond.wait_for(lambda: self._stop_requested or self._ended, timeout=seconds)
            return self._stop_requested or self._ended

    def _run_over(self, run: _Run, seconds: float) -> bool:
        with self._cond:
            self._cond.wait_for(lambda: self._stop_requested or self._ended or run.ended, timeout=seconds)
            return self._stop_requested or self._ended or run.ended

    def _list_rows(self) -> List[Row]:
        return list_rows(program=self._list_path, env=self._env)

    def _answered(self) -> None:
        with self._cond:
            if self._format is None:
                self._format = FORMAT
                self._start_ticker()
            self._fill()
            self._cond.notify_all()

    def _gone(self, pid: int, program: Optional[str], run: Optional[_Run]) -> None:
        """The target has ended: said once; its harkwire is stopped, keeping what it wrote."""
        with self._cond:
            if self._ended:
                return
            self._target = None
        _call(self._on_gone, Target(pid, program))
        with self._cond:
            if not self._follow:
                self._ask_stop()
            elif run is not None:
                self._stop_run(run)

    def _watch_pid(self, pid: int) -> None:
        if watch_process(pid, self._stopped):
            self._gone(pid, None, None)

    def _follow_name(self) -> None:
        assert self._name is not None
        while True:
            try:
                row = find_program(self._name, self._list_rows, self._stopped, on_rows=self._answered)
            except Exception as error:
                with self._cond:
                    self._finish(error, None)
                return
            if row is None:
                return
            with self._cond:
                if self._stop_requested or self._ended:
                    return
                self._target = row.pid
            _call(self._on_target, Target(row.pid, row.program))
            with self._cond:
                if self._stop_requested or self._ended:
                    return  # stopped from the callback
                try:
                    run = self._start_run(row.pid)
                except HarkwireProgramError as error:
                    self._finish(error, None)
                    return
            if watch_process(row.pid, lambda seconds: self._run_over(run, seconds)):
                self._gone(row.pid, row.program, run)
            with self._cond:
                self._cond.wait_for(lambda: run.ended or self._ended)
                if self._ended:
                    return


def checked_pid(pid: object) -> int:
    if isinstance(pid, bool) or not isinstance(pid, int) or not 0 <= pid <= 0xFFFFFFFF:
        raise HarkwireUsageError(f"pid must be an integer from 0 to 4294967295 (or a program name), not {pid!r}")
    return pid


def checked_target(target: object) -> Union[int, str]:
    if isinstance(target, str):
        if target == "" or any(c in target for c in "/\\\0"):
            raise HarkwireUsageError(f"a program name must be a file name, not {target!r}")
        return target
    return checked_pid(target)


def checked_flag(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise HarkwireUsageError(f"{name} must be True or False, not {value!r}")
    return value


def default_keep_time(platform: Optional[str] = None) -> bool:
    """On Windows no packets come while nothing plays, so the package adds silence on the clock;
    harkwire on Linux writes that silence itself."""
    return (sys.platform if platform is None else platform) == "win32"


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


def capture(target: Union[int, str], mode: Mode = "include", *, program: Optional[PathLike] = None,
            env: Optional[Mapping[str, str]] = None, stop_method: Optional[StopMethod] = None,
            on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
            on_gone: Optional[TargetCallback] = None, follow: bool = True, keep_time: Optional[bool] = None,
            list_program: Optional[PathLike] = None) -> Capture:
    """Starts capturing the sound of process ``target`` and its descendants (``"include"``) or every
    sound but theirs (``"exclude"``). A str ``target`` is a program name, as harkwire-list shows it
    (on Windows without regard to case, ``.exe`` optional): the stream holds silence on the clock
    until a process of that program plays, then that process (include only), and, with ``follow``,
    the next one after it has gone.

    ``program``: a harkwire of your own instead of the packed one (``list_program``: the same for
    harkwire-list). ``env``: their environment (this process's unless given). ``stop_method``:
    ``"signal"`` (SIGINT; the default on Linux) or ``"close-output"`` (the default on Windows).
    ``on_trail`` is called with each trail line; ``on_target`` and ``on_gone`` with a Target when a
    process is taken and when it has ended (by pid too), from threads of the capture's.
    ``follow=False`` ends the stream, status 0, once the target has gone. ``keep_time``: silence on
    the clock while no samples come (the default on Windows, where no packets come then).
    """
    checked_target(target)
    checked_mode(mode)
    method = checked_stop_method(stop_method)
    checked_flag("follow", follow)
    keep = default_keep_time() if keep_time is None else checked_flag("keep_time", keep_time)
    path = program_path("harkwire", program)
    if isinstance(target, str):
        if mode != "include":
            raise HarkwireUsageError("a capture by program name captures the program: mode must be 'include'")
        return Capture(path, name=target, env=env, stop_method=method, on_trail=on_trail, on_target=on_target,
                       on_gone=on_gone, follow=follow, keep_time=keep,
                       list_path=program_path("harkwire-list", list_program))
    return Capture(path, pid=target, mode=mode, env=env, stop_method=method, on_trail=on_trail,
                   on_target=on_target, on_gone=on_gone, follow=follow, keep_time=keep)
