"""A capture: harkwire-app (or, for a pid on Windows without keep_time, harkwire) run as a child
process, its samples as whole frames to read from any thread, its trail as lines, its events as
callbacks, and a stop that ends it with status 0 and keeps every whole frame it wrote."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Mapping, Optional, Union

from . import _command
from ._checks import checked_flag, checked_mode, checked_target
from ._child import Child
from ._command import Mode, default_keep_time, plan
from ._errors import HarkwireError, HarkwireUsageError
from ._program import PathLike, program_path
from ._run import ProgramRun, StopMethod, Target, TargetCallback
from ._trail import Format, parse_format

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    Block = numpy.typing.NDArray[numpy.float32]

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


class Capture(ProgramRun):
    """A running capture. Use it as a context manager, or call stop() (or close()) when done: every
    whole frame captured up to a stop stays readable."""

    def __init__(self, path: str, args: List[str], *, pid: Optional[int] = None,
                 env: Optional[Mapping[str, str]], stop_method: StopMethod,
                 on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
                 on_gone: Optional[TargetCallback] = None, label: str = "harkwire") -> None:
        self._format: Optional[Format] = None
        self._buffer = bytearray()
        self._early = bytearray()  # samples read before the FORMAT line
        self._needs: List[int] = []  # the bytes each waiting read needs
        self._pump_waiting = False
        self._lingering = False
        super().__init__(path, args, pid=pid, env=env, stop_method=stop_method, on_trail=on_trail,
                         on_target=on_target, on_gone=on_gone, label=label, samples=self)

    # -- what a caller sees ------------------------------------------------------------------------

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

    def close(self) -> None:
        """Gives the capture up: the program ends as for any reader that goes away; what was not read
        is dropped. Raises nothing."""
        with self._cond:
            self._stop_requested = True
            self._child.close_output()
            self._wait(lambda: self._ended)
            self._buffer.clear()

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

    def _trail_line(self, line: str) -> None:
        if self._format is None:
            found = parse_format(line)
            if found is not None:
                self._format = found
                self._buffer += self._early
                self._early.clear()
                self._kept()

    def _samples(self, child: Child, data: bytes) -> None:
        with self._cond:
            if self._format is None:
                self._early += data
            else:
                self._buffer += data
                self._kept()

    def _ending(self, child: Child) -> None:
        # A stop that closed the output cut the last frame short: that part is dropped. Otherwise the
        # bytes are handed out exactly as the program wrote them.
        if child.closing and self._format is not None:
            del self._buffer[len(self._buffer) - len(self._buffer) % self._format.frame_bytes:]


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
