"""A share: harkwire-app --as-source run as a child process, offering its capture as a capture device
(a microphone other programs pick) on the sound server until it is stopped. Its source line, its
events and its end are what a caller sees; it writes no samples here."""

from __future__ import annotations

from typing import Callable, List, Mapping, Optional, Union

from . import _command
from ._checks import checked_flag, checked_label, checked_mode, checked_target
from ._command import Mode, plan
from ._errors import HarkwireError, HarkwireUsageError
from ._program import PathLike, program_path
from ._run import ProgramRun, TargetCallback
from ._trail import Source, parse_source


class Share(ProgramRun):
    """A running share: ``ready()`` once the device is there, ``stop()`` to take it away; a context
    manager that stops it on leaving."""

    def __init__(self, path: str, args: List[str], *, pid: Optional[int], env: Optional[Mapping[str, str]],
                 on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
                 on_gone: Optional[TargetCallback] = None) -> None:
        self._source: Optional[Source] = None
        super().__init__(path, args, pid=pid, env=env, stop_method="signal", on_trail=on_trail,
                         on_target=on_target, on_gone=on_gone, label="harkwire-app")

    def ready(self, timeout: Optional[float] = None) -> Source:
        """Waits until the device is there and gives it; raises the failure when harkwire-app ended
        without offering it, TimeoutError after ``timeout`` seconds."""
        with self._cond:
            if not self._wait(lambda: self._source is not None or self._ended, timeout):
                raise TimeoutError(f"harkwire-app has not offered its device within {timeout} s")
            if self._source is not None:
                return self._source
            if self._failure is not None:
                raise self._failure
            raise HarkwireError("harkwire-app ended before its source line", status=self._status)

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits for harkwire-app's end (a stop, or follow=False once the target has gone) and gives its
        status, 0; raises the failure when the share failed, TimeoutError after ``timeout`` seconds."""
        with self._cond:
            if not self._wait(lambda: self._ended, timeout):
                raise TimeoutError(f"the share has not ended within {timeout} s")
            return self._outcome()

    def _trail_line(self, line: str) -> None:
        if self._source is None:
            self._source = parse_source(line)


def share(target: Union[int, str], *, mode: Mode = "include", label: str, follow: bool = True,
          app_program: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None,
          on_trail: Optional[Callable[[str], None]] = None, on_target: Optional[TargetCallback] = None,
          on_gone: Optional[TargetCallback] = None) -> Share:
    """Offers what ``capture(target, mode)`` would capture as a capture device described by ``label``,
    until stopped (Linux only: elsewhere HarkwireUsageError at the call). ``follow=False`` ends the
    share, status 0, once its target has gone; ``app_program``, ``env``, ``on_trail``, ``on_target``
    and ``on_gone`` are capture()'s."""
    system = _command.system()
    if not system.startswith("linux"):
        raise HarkwireUsageError(f"share() offers a capture device on Linux only (PulseAudio or PipeWire), not on {system}")
    checked_target(target)
    checked_mode(mode)
    checked_flag("follow", follow)
    checked_label(label)
    command = plan(target, mode, follow=follow, keep_time=False, platform=system, source=label)
    return Share(program_path(command.program, app_program), command.args, pid=target if isinstance(target, int) else None,
                 env=env, on_trail=on_trail, on_target=on_target, on_gone=on_gone)
