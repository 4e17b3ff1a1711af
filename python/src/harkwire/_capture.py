"""A capture: harkwire-app (or, for a pid on Windows without keep_time, harkwire) run as a child
process, its samples as whole frames to read from any thread, its trail as lines, its events as
callbacks, and a stop that ends it with status 0 and keeps every whole frame it wrote."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Literal, Mapping, NamedTuple, Optional, Union

from ._callbacks import Callbacks
from ._child import Child
from . import _command
from ._command import Mode, default_keep_time, plan
from ._errors import HarkwireError, HarkwireUsageError
from ._program import PathLike, program_path
from ._trail import Format, error_from_run, parse_event, parse_format

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    Block = numpy.typing.NDArray[numpy.float32]

StopMethod = Literal["signal", "close-output"]

# Samples not yet read, beyond which the program's output waits for the reader (about 40 s of audio),
# except once a stop was asked for: then everything it still writes is kept.
BUFFER_LIMIT = 16 * 1024 * 1024


def default_stop_method(platform: Optional[str] = None) -> StopMethod:
    """Windows delivers no Ctrl+C to a child without a console, but harkwire and harkwire-app end with
    status 0 when the reader of their standard output goes away."""
    return "close-output" if (_command.system() if platform is None else platform) == "win32" else "signal"


def numpy_module() -> Any:
    try:
        import numpy
    except ImportError as error:
        raise ModuleNotFoundError(
            "harkwire: blocks() gives numpy arrays and needs numpy installed; read() gives the same "
            "frames as bytes without it", name="numpy") from error
    return numpy


class Target(NamedTuple):
    """A process followed, from harkwire-app's ``[app]`` lines: ``program`` is its program name as
    harkwire-list shows it (None when it could not be read), ``at`` the stream position where it was
    taken or ended, in frames from the stream's first frame."""

    pid: int
    program: Optional[str]
    at: int


TargetCallback = Callable[[Target], None]


class Capture:
    """A running capture. Use it as a context manager, or call stop() (or close()) when done."""

    def __init__(self, path: str, args: List[str], *, pid: Optional[int] = None,
                 env: Optional[Mapping[str, str]], stop_method: StopMethod,
                 on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
                 on_gone: Optional[TargetCallback] = None, label: str = "harkwire") -> None:
        self.trail: List[str] = []
        self._label = label
        self._on_trail = on_trail
        self._on_target = on_target
        self._on_gone = on_gone
        self._stop_method = stop_method
        self._cond = threading.Condition(threading.Lock())
        self._callbacks = Callbacks(self._cond)
        self._callback_waits = False  # a callback waits for the capture's end
        self._format: Optional[Format] = None
        self._buffer = bytearray()
        self._early = bytearray()  # samples read before the FORMAT line
        self._needs: List[int] = []  # the bytes each waiting read needs
        self._pump_waiting = False
        self._lingering = False
        self._stop_requested = False
        self._ended = False
        self._status: Optional[int] = None
        self._failure: Optional[BaseException] = None
        self._target = pid
        with self._cond:
            self._child = Child(self, path, args, env)

    # -- what a caller sees ------------------------------------------------------------------------

    @property
    def child_pid(self) -> int:
        """The process id of the program the capture runs (harkwire-app or harkwire)."""
        return self._child.proc.pid

    @property
    def target(self) -> Optional[int]:
        """The pid captured now: None before a capture by name has found its program, between its
        targets, and once a target has gone or the capture has ended."""
        with self._cond:
            return self._target

    @property
    def exit_code(self) -> Optional[int]:
        """None until the capture has ended; then the program's status (negative: the signal that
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
        """Waits for the FORMAT line; raises the failure when the capture ended without one."""
        with self._cond:
            self._wait(lambda: self._format is not None or self._ended)
            if self._format is not None:
                return self._format
            if self._failure is not None:
                raise self._failure
            raise HarkwireError(f"{self._label} ended before its FORMAT line", status=self._status)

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
            self._wait(lambda: self._ended)
            if self._failure is not None:
                raise self._failure
            assert self._status is not None
            return self._status

    def close(self) -> None:
        """Gives the capture up: the program ends as for any reader that goes away; what was not read
        is dropped. Raises nothing."""
        with self._cond:
            self._stop_requested = True
            self._child.close_output()
            self._wait(lambda: self._ended)
            self._buffer.clear()

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, kind: object, error: object, tb: object) -> None:
        if kind is None:
            self.stop()
        else:
            # The caller's error is the one to see.
            with self._cond:
                self._ask_stop()
                self._wait(lambda: self._ended)

    # -- reading -------------------------------------------------------------------------------

    def _wait(self, until: Callable[[], bool]) -> None:
        """Waits, the lock held, until ``until()``."""
        self._waiting_here()
        self._cond.wait_for(until)

    def _waiting_here(self) -> None:
        # A callback that waits for the capture lets it end before the callbacks after it are called.
        if self._callbacks.on_thread():
            self._callback_waits = True
            self._cond.notify_all()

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
                    self._waiting_here()
                    self._cond.wait()
                finally:
                    self._needs.remove(need)

    def _room(self) -> bool:
        return len(self._buffer) < BUFFER_LIMIT or self._stop_requested

    def _kept(self) -> None:
        """Wakes the reads whose need is there now. Called with the lock held."""
        if self._needs and len(self._buffer) >= min(self._needs):
            self._cond.notify_all()

    # -- the child's news (its threads) ------------------------------------------------------------

    def _line(self, child: Child, line: str) -> None:
        with self._cond:
            child.trail.append(line)
            self.trail.append(line)
            self._callbacks.post(self._on_trail, line)
            if self._format is None:
                found = parse_format(line)
                if found is not None:
                    self._format = found
                    self._buffer += self._early
                    self._early.clear()
                    self._kept()
            event = parse_event(line)
            if event is not None:
                target = Target(event.pid, event.program, event.at)
                if event.kind == "target":
                    self._target = event.pid
                    self._callbacks.post(self._on_target, target)
                else:
                    self._target = None
                    self._callbacks.post(self._on_gone, target)
            # Before its first line the program may not handle a signal yet: the stop is sent now.
            if len(child.trail) == 1 and child.stop_wanted:
                child.stop(self._stop_method)
            self._cond.notify_all()

    def _samples(self, child: Child, data: bytes) -> None:
        with self._cond:
            if self._format is None:
                self._early += data
            else:
                self._buffer += data
                self._kept()

    def _child_ended(self, child: Child, status: int, signal_name: Optional[str]) -> None:
        # A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
        # bytes are handed out exactly as the program wrote them.
        if child.closing and self._format is not None:
            del self._buffer[len(self._buffer) - len(self._buffer) % self._format.frame_bytes:]
        error = error_from_run(self._label, child.trail, None if signal_name else status, signal_name)
        # The callbacks for what the program said come before the end, unless one of them waits for it.
        self._cond.wait_for(lambda: self._callbacks.idle() or self._callback_waits)
        self._status = status
        self._failure = error
        self._target = None
        self._ended = True
        self._callbacks.close()
        self._cond.notify_all()

    def _ask_stop(self) -> None:
        if self._stop_requested or self._ended:
            return
        self._stop_requested = True
        child = self._child
        child.stop_wanted = True
        if child.trail or self._stop_method == "close-output":
            child.stop(self._stop_method)
        self._cond.notify_all()


def checked_pid(pid: object) -> int:
    if isinstance(pid, bool) or not isinstance(pid, int) or not 0 <= pid <= 0xFFFFFFFF:
        raise HarkwireUsageError(f"pid must be an integer from 0 to 4294967295 (or a program name), not {pid!r}")
    return pid


def checked_target(target: object) -> Union[int, str]:
    if isinstance(target, str):
        if target == "" or any(c in target for c in "/\\\0"):
            raise HarkwireUsageError(f"a program name must be a file name, not {target!r}")
        if target.isascii() and target.isdigit():
            raise HarkwireUsageError(f"a program name of digits only would be read as a pid: give the int {target}")
        return target
    return checked_pid(target)


def checked_flag(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise HarkwireUsageError(f"{name} must be True or False, not {value!r}")
    return value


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
            list_program: Optional[PathLike] = None, app_program: Optional[PathLike] = None) -> Capture:
    """Starts capturing the sound of process ``target`` and its descendants (``"include"``) or every
    sound but theirs (``"exclude"``). A str ``target`` is a program name, as harkwire-list shows it
    (on Windows without regard to case, ``.exe`` optional): the stream holds silence on the clock
    until a process of that program has sound open, then that process, and, with ``follow``, the
    next one after it has gone. harkwire-app runs every capture but one of a pid on Windows without
    ``keep_time``, which runs harkwire (and has no ``on_gone``).

    ``app_program``, ``program``: a harkwire-app, a harkwire of your own instead of the packed one.
    ``list_program`` is not used (harkwire-app looks the program up itself) and is still accepted.
    ``env``: the program's environment (this process's unless given). ``stop_method``: ``"signal"``
    (SIGINT; the default on Linux) or ``"close-output"`` (the default on Windows). ``on_trail`` is
    called with each trail line; ``on_target`` and ``on_gone`` with a Target when a process is taken
    and when it has ended, in order, on a thread of the capture's. ``follow=False`` ends the stream,
    status 0, once the target has gone. ``keep_time``: for a pid on Windows, silence on the clock
    while no samples come (the default on Windows, where no packets come then).
    """
    checked_target(target)
    checked_mode(mode)
    method = checked_stop_method(stop_method)
    checked_flag("follow", follow)
    keep = default_keep_time() if keep_time is None else checked_flag("keep_time", keep_time)
    command = plan(target, mode, follow=follow, keep_time=keep, platform=_command.system())
    path = program_path(command.program, app_program if command.program == "harkwire-app" else program)
    return Capture(path, command.args, pid=target if isinstance(target, int) else None, env=env, stop_method=method,
                   on_trail=on_trail, on_target=on_target, on_gone=on_gone, label=command.program)
