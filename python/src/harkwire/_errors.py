"""The errors a caller can act on: what harkwire reported, a bad call, a program that is not there."""

from __future__ import annotations

from typing import Optional


class HarkwireError(Exception):
    """A failure harkwire or harkwire-list reported, or an end that was not a stop.

    ``call`` is the call the trail names (``GetActivateResult``, ``GetNextPacketSize``, ...), ``code``
    its result code (an HRESULT as an unsigned number; a system error number for ``LoadLibrary``),
    ``status`` the exit status (None when a signal ended the program) and ``line`` the trail's line
    that reported it. Each is None where the run did not say it.
    """

    def __init__(
        self,
        message: str,
        *,
        call: Optional[str] = None,
        code: Optional[int] = None,
        status: Optional[int] = None,
        line: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.call = call
        self.code = code
        self.status = status
        self.line = line


class HarkwireUsageError(ValueError):
    """Arguments harkwire or harkwire-list would refuse, or a usage line one of them printed."""

    def __init__(self, message: str, *, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


class HarkwireProgramError(OSError):
    """The program is missing, cannot be started, or there is none for this platform.

    ``path`` is the program that could not be started; ``platform`` the platform key
    (``darwin-arm64``, ...) that has no packed program.
    """

    def __init__(self, message: str, *, path: Optional[str] = None, platform: Optional[str] = None) -> None:
        super().__init__(message)
        self.path = path
        self.platform = platform
