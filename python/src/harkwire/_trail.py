"""Reading the trail harkwire, harkwire-app and harkwire-list write on standard error: its lines, the
FORMAT line, harkwire-app's events and its source line, and the line that names a failure."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

from ._errors import HarkwireError, HarkwireUsageError


@dataclass(frozen=True)
class Format:
    """What the samples are: 48000 frames/s, 2 channels, 32-bit float from harkwire 0.1."""

    sample_rate: int
    channels: int
    bits_per_sample: int

    @property
    def frame_bytes(self) -> int:
        return self.channels * self.bits_per_sample // 8


def line_text(raw: bytes) -> str:
    """One line of the trail without its ending (LF, or CR LF as the Windows build writes)."""
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    return raw.decode("utf-8", "replace")


def split_lines(text: str) -> List[str]:
    """The lines of a whole trail, an unfinished last line among them."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


_FORMAT = re.compile(r"FORMAT (\d+) (\d+) (\d+)")


def parse_format(line: str) -> Optional[Format]:
    """The Format of a FORMAT line, else None."""
    m = _FORMAT.fullmatch(line)
    if m is None:
        return None
    rate, channels, bits = (int(g) for g in m.groups())
    if channels == 0 or bits == 0 or bits % 8 != 0:
        return None
    return Format(rate, channels, bits)


@dataclass(frozen=True)
class AppEvent:
    """An ``[app] target`` or ``[app] gone`` line of harkwire-app: ``at`` is the stream position, in
    frames from its first sample, where it took effect; ``program`` is None where it could not be read."""

    kind: str
    pid: int
    program: Optional[str]
    at: int


_EVENT = re.compile(r"\[app\] (target|gone) pid=(\d+) program=(.*) at=(\d+)")


def parse_event(line: str) -> Optional[AppEvent]:
    """The event of a target or gone line, else None (the waiting and exclude lines are only told)."""
    m = _EVENT.fullmatch(line)
    if m is None:
        return None
    # A program name may hold spaces; "-" is harkwire-app's word for one it could not read.
    return AppEvent(m[1], int(m[2]), None if m[3] == "-" else m[3], int(m[4]))


class Source(NamedTuple):
    """The capture device a share offers, from harkwire-app's ``[app] source`` line: ``name`` to record
    it by (``parec -d NAME``), the ``label`` it shows, the ``server`` it is on (``"pulse"``: a
    PulseAudio server or PipeWire's; ``"pipewire"``: PipeWire natively)."""

    name: str
    label: str
    server: str


# The device's name is harkwire-app's own, without spaces; the label is the caller's, and may hold them.
_SOURCE = re.compile(r"\[app\] source name=(\S+) label=(.*) server=(\S+)")


def parse_source(line: str) -> Optional[Source]:
    """The device of a source line (harkwire-app's device is there), else None."""
    m = _SOURCE.fullmatch(line)
    return None if m is None else Source(m[1], m[2], m[3])


_HEX = "0x([0-9A-Fa-f]{8})"
Failure = Tuple[str, Optional[int]]


def _activate(m: "re.Match[str]") -> Optional[Failure]:
    # The activation's own result fails only when the call itself succeeded.
    hr = int(m[2], 16)
    return (m[1], hr if hr >= 0x80000000 else int(m[3], 16))


def _com(m: "re.Match[str]") -> Optional[Failure]:
    # A failed COM start-up ends the trail with its own line and a failing code.
    code = int(m[2], 16)
    return (m[1], code) if code >= 0x80000000 else None


_FAILURES: Sequence[Tuple["re.Pattern[str]", Callable[["re.Match[str]"], Optional[Failure]]]] = (
    # The capture device could not be offered, or went away: the reason is in words.
    (re.compile(r"\[err\] (--as-source): .+"), lambda m: (m[1], None)),
    (re.compile(rf"\[err\] (GetActivateResult): hr={_HEX} result={_HEX}"), _activate),
    # A system error number, in decimal.
    (re.compile(r"\[err\] (LoadLibrary\([^)]*\)) failed: (\d+)"), lambda m: (m[1], int(m[2]))),
    # GetProcAddress found no ActivateAudioInterfaceAsync.
    (re.compile(r"\[err\] API not available on this Windows build"), lambda m: ("GetProcAddress", None)),
    (re.compile(rf"\[err\] (.+?)(?: failed)?: {_HEX}"), lambda m: (m[1], int(m[2], 16))),
    (re.compile(rf"\[com\] (CoInitializeEx)\(MTA\): {_HEX}"), _com),
)


def parse_failure(line: str) -> Optional[Failure]:
    """``(call, code)`` when the line reports a failed call, else None."""
    for pattern, read in _FAILURES:
        m = pattern.fullmatch(line)
        if m is not None:
            return read(m)
    return None


_USAGE = re.compile(r"Usage: harkwire(-list|-app)?(\.exe)? ")


def error_from_run(program: str, lines: Sequence[str], status: Optional[int], signal_name: Optional[str] = None) -> Optional[Exception]:
    """The error for a run that did not end well, from its trail and how it ended; None for status 0."""
    if status == 0:
        return None
    if any(_USAGE.match(line) for line in lines):
        return HarkwireUsageError(f"{program} printed its usage line (status {status})", status=status)
    for line in reversed(lines):
        failure = parse_failure(line)
        if failure is None:
            continue
        call, code = failure
        if code is None:
            what = line[len("[err] "):] if line.startswith("[err] ") else line
        elif call.startswith("LoadLibrary"):
            what = f"{call} failed: {code}"
        else:
            what = f"{call} failed: 0x{code:08X}"
        return HarkwireError(f"{program}: {what} (status {status})", call=call, code=code, status=status, line=line)
    how = f"was ended by {signal_name}" if signal_name else f"ended with status {status} and no failure line"
    return HarkwireError(f"{program} {how}", status=status)
