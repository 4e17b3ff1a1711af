"""Following an app: which listed process of a program to capture, and whether a process still runs.
Watching a process never touches it."""

from __future__ import annotations

import errno
import os
import sys
import time
from typing import Callable, Dict, Iterable, List, Optional

from ._list import Row

POLL_SECONDS = 0.25
# harkwire gives a sound server that went away 10 s to come back; list() gets as long.
LIST_FAILING_SECONDS = 10.0


def program_matches(program: str, name: str, platform: Optional[str] = None) -> bool:
    """Whether a row's PROGRAM is the program ``name``: exactly on Linux; on Windows without regard to
    case, and ``name`` may leave out ``.exe``."""
    if (sys.platform if platform is None else platform) != "win32":
        return program == name
    row, wanted = program.lower(), name.lower()
    return row == wanted or row == f"{wanted}.exe"


def choose_target(rows: Iterable[Row], name: str, first_seen: Dict[int, int], poll: int,
                  platform: Optional[str] = None) -> Optional[Row]:
    """The row to take: a playing one of the program, the one seen playing longest (``first_seen``:
    pid -> the poll it was first seen playing at, kept up to date here), then the lowest pid."""
    playing = [r for r in rows if r.state == "playing" and program_matches(r.program, name, platform)]
    pids = {r.pid for r in playing}
    for pid in [p for p in first_seen if p not in pids]:
        del first_seen[pid]
    for row in playing:
        first_seen.setdefault(row.pid, poll)
    playing.sort(key=lambda r: (first_seen[r.pid], r.pid))
    return playing[0] if playing else None


def find_program(name: str, list_rows: Callable[[], List[Row]], wait: Callable[[float], bool],
                 on_rows: Callable[[], None] = lambda: None, platform: Optional[str] = None,
                 now: Callable[[], float] = time.monotonic) -> Optional[Row]:
    """Polls ``list_rows()`` until a process of program ``name`` plays and returns its row; None once
    ``wait(seconds)`` (the pause between polls) says to stop. ``on_rows()`` after each answer. Raises
    list's error when the first answer fails, or when it has failed for LIST_FAILING_SECONDS in a row."""
    first_seen: Dict[int, int] = {}
    failing_since: Optional[float] = None
    poll = 0
    while True:
        poll += 1
        try:
            rows = list_rows()
        except Exception:
            if failing_since is None:
                failing_since = now()
            if poll == 1 or now() - failing_since >= LIST_FAILING_SECONDS:
                raise
        else:
            failing_since = None
            on_rows()
            row = choose_target(rows, name, first_seen, poll, platform)
            if row is not None:
                return row
        # The next poll a whole interval after this one ended: never overlapping, never spinning.
        if wait(POLL_SECONDS):
            return None


def watch_process(pid: int, wait: Callable[[float], bool],
                  exists: Callable[[int], bool] = lambda pid: process_exists(pid)) -> bool:
    """Looks at process ``pid`` every POLL_SECONDS, the first time after one interval: True once it
    has ended, False once ``wait(seconds)`` says to stop watching."""
    while not wait(POLL_SECONDS):
        if not exists(pid):
            return True
    return False


def process_exists(pid: int) -> bool:
    """Whether process ``pid`` runs. On Windows os.kill(pid, 0) would end the process
    (TerminateProcess): the system is asked instead."""
    if sys.platform == "win32":
        return _windows_process_exists(pid)
    try:
        os.kill(pid, 0)  # signal 0 sends nothing on POSIX: it only tests the pid
    except OSError as error:
        return error.errno == errno.EPERM
    return not _zombie(pid)


def _zombie(pid: int) -> bool:
    """A process that has ended but that its parent has not waited for yet keeps its pid: it plays
    nothing more, so it has gone. Linux says so in /proc."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b") ", 1)[1][:1] == b"Z"
    except (OSError, IndexError):
        return False


def _windows_process_exists(pid: int) -> bool:
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
    kernel32.OpenProcess.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.DWORD]
    kernel32.OpenProcess.restype = wintypes.HANDLE
    kernel32.WaitForSingleObject.argtypes = [wintypes.HANDLE, wintypes.DWORD]
    kernel32.WaitForSingleObject.restype = wintypes.DWORD
    kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    synchronize = 0x00100000
    handle = kernel32.OpenProcess(synchronize, False, pid)
    if not handle:
        # Access denied: it runs, but is not ours to wait on; any other failure: no such process.
        return bool(ctypes.get_last_error() == 5)  # type: ignore[attr-defined]
    try:
        return bool(kernel32.WaitForSingleObject(handle, 0) == 0x00000102)  # WAIT_TIMEOUT: still running
    finally:
        kernel32.CloseHandle(handle)
