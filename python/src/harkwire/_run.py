"""A program run for a caller as a child process: its trail as lines, harkwire-app's target and gone
lines as callbacks, a stop that waits until the program can take it, and its end as a status or the
error its trail names. A capture and a share are each one of these and what they add to it."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Callable, List, Literal, Mapping, NamedTuple, Optional, TypeVar

from ._callbacks import Callbacks
from ._child import Child
from ._trail import error_from_run, parse_event

if TYPE_CHECKING:
    from ._capture import Capture

StopMethod = Literal["signal", "close-output"]
R = TypeVar("R", bound="ProgramRun")


class Target(NamedTuple):
    """A process followed, from harkwire-app's ``[app]`` lines: ``program`` is its program name as
    harkwire-list shows it (None when it could not be read), ``at`` the stream position where it was
    taken or ended, in frames from the stream's first frame."""

    pid: int
    program: Optional[str]
    at: int


TargetCallback = Callable[[Target], None]


class ProgramRun:
    """What a capture and a share have in common. A subclass sets its own state first and calls this
    ``__init__`` last: the program's lines may come as soon as it has started."""

    def __init__(self, path: str, args: List[str], *, pid: Optional[int], env: Optional[Mapping[str, str]],
                 stop_method: StopMethod, on_trail: Optional[Callable[[str], None]],
                 on_target: Optional[TargetCallback], on_gone: Optional[TargetCallback], label: str,
                 samples: "Optional[Capture]" = None) -> None:
        self.trail: List[str] = []
        self._label = label
        self._on_trail = on_trail
        self._on_target = on_target
        self._on_gone = on_gone
        self._stop_method = stop_method
        self._cond = threading.Condition(threading.Lock())
        self._callbacks = Callbacks(self._cond)
        self._callback_waits = False  # a callback waits for the run's end
        self._stop_requested = False
        self._ended = False
        self._status: Optional[int] = None
        self._failure: Optional[BaseException] = None
        self._target = pid
        with self._cond:
            self._child = Child(self, path, args, env, samples)

    @property
    def child_pid(self) -> int:
        """The process id of the program this runs."""
        return self._child.proc.pid

    @property
    def target(self) -> Optional[int]:
        """The pid captured now: None before a name's program has been found, between its targets,
        and once a target has gone or the run has ended."""
        with self._cond:
            return self._target

    @property
    def exit_code(self) -> Optional[int]:
        """None until the program has ended; then its status (negative: the signal that ended it), 0
        for a stop or for follow=False after the target has gone."""
        with self._cond:
            return self._status

    @property
    def ended(self) -> bool:
        """Whether the program has ended."""
        with self._cond:
            return self._ended

    def stop(self) -> int:
        """Ends the program as Ctrl+C would and returns its status, 0, once it has ended. Raises the
        failure when it failed."""
        with self._cond:
            self._ask_stop()
            self._wait(lambda: self._ended)
            return self._outcome()

    def __enter__(self: R) -> R:
        return self

    def __exit__(self, kind: object, error: object, tb: object) -> None:
        if kind is None:
            self.stop()
        else:
            # The caller's error is the one to see.
            with self._cond:
                self._ask_stop()
                self._wait(lambda: self._ended)

    def _outcome(self) -> int:
        """The status of a program that has ended, or its failure raised. Called with the lock held."""
        if self._failure is not None:
            raise self._failure
        assert self._status is not None
        return self._status

    def _wait(self, until: Callable[[], bool], timeout: Optional[float] = None) -> bool:
        """Waits, the lock held, until ``until()`` or the timeout; whether ``until()``."""
        self._waiting_here()
        return self._cond.wait_for(until, timeout)

    def _waiting_here(self) -> None:
        # A callback that waits for the run lets it end before the callbacks after it are called.
        if self._callbacks.on_thread():
            self._callback_waits = True
            self._cond.notify_all()

    # -- the child's news (its threads) ------------------------------------------------------------

    def _trail_line(self, line: str) -> None:
        """What a subclass reads in each line, before its events. Called with the lock held."""

    def _ending(self, child: Child) -> None:
        """What a subclass does first when the program has ended. Called with the lock held."""

    def _line(self, child: Child, line: str) -> None:
        with self._cond:
            child.trail.append(line)
            self.trail.append(line)
            self._callbacks.post(self._on_trail, line)
            self._trail_line(line)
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

    def _child_ended(self, child: Child, status: int, signal_name: Optional[str]) -> None:
        self._ending(child)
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
