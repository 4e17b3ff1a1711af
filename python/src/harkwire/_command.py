"""Which program a capture runs, and with what arguments: harkwire-app follows the target and keeps
the stream on the clock; plain harkwire is left only for a pid on Windows without keep_time."""

from __future__ import annotations

import sys
from typing import List, Literal, NamedTuple, Optional, Union

Mode = Literal["include", "exclude"]
ProgramName = Literal["harkwire", "harkwire-app"]


class Command(NamedTuple):
    program: ProgramName
    args: List[str]


def system() -> str:
    """The system whose programs the package runs (the Wine tests run Windows ones on Linux)."""
    return sys.platform


def default_keep_time(platform: Optional[str] = None) -> bool:
    """On Windows no packets come while nothing plays, so harkwire-app fills the stream with silence
    on the clock; harkwire on Linux writes that silence itself."""
    return (system() if platform is None else platform) == "win32"


def plan(target: Union[int, str], mode: Mode, *, follow: bool, keep_time: bool, platform: str,
         source: Optional[str] = None) -> Command:
    """The program and arguments for a capture of ``target``; for a share, ``source`` is its device's label."""
    # Linux's harkwire keeps time itself; harkwire-app is run there for its gone line.
    if isinstance(target, int) and platform == "win32" and not keep_time and source is None:
        return Command("harkwire", [str(target), mode])
    return Command("harkwire-app", [str(target), mode] + ([] if follow else ["--once"]) +
                   ([] if source is None else ["--as-source", source]))
