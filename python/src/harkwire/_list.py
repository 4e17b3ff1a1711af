"""The processes playing sound now: harkwire-list --json, read into rows."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
from dataclasses import dataclass
from typing import List, Literal, Mapping, Optional, Tuple, cast

from ._errors import HarkwireError
from ._program import PathLike, program_path, start_error
from ._trail import error_from_run, split_lines

State = Literal["playing", "paused"]


@dataclass(frozen=True)
class Row:
    """One row of harkwire-list: ``pid`` is the pid to give capture()."""

    pid: int
    program: str
    state: State
    streams: int
    owners: Tuple[int, ...]
    """The pids of the streams' owners where they differ from pid."""
    ambiguous: bool
    """A stream of the row fits several processes."""


def list(*, program: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None,
         timeout: Optional[float] = None) -> List[Row]:
    """The rows of ``harkwire-list --json``, ordered by pid."""
    path = program_path("harkwire-list", program)
    flags = getattr(subprocess, "CREATE_NO_WINDOW", 0) if sys.platform == "win32" else 0
    try:
        run = subprocess.run([path, "--json"], stdin=subprocess.DEVNULL, capture_output=True,
                             env=None if env is None else dict(env), timeout=timeout, close_fds=True,
                             creationflags=flags)
    except OSError as error:
        raise start_error(path, error) from error
    status = run.returncode
    failure = error_from_run("harkwire-list", split_lines(run.stderr.decode("utf-8", "replace")),
                             None if status < 0 else status, _signal_name(status))
    if failure is not None:
        raise failure
    try:
        rows = json.loads(run.stdout)
        return [Row(pid=int(r["pid"]), program=str(r["program"]), state=cast(State, r["state"]),
                    streams=int(r["streams"]), owners=tuple(int(o) for o in r["owners"]),
                    ambiguous=bool(r["ambiguous"])) for r in rows]
    except (ValueError, KeyError, TypeError) as error:
        raise HarkwireError(f"harkwire-list --json wrote no rows: {error}", status=status) from error


def _signal_name(status: int) -> Optional[str]:
    return signal.Signals(-status).name if status < 0 else None
