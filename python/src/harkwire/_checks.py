"""The arguments harkwire-app would refuse, refused at the call instead, where the caller can see
which one."""

from __future__ import annotations

from typing import Union

from ._command import Mode
from ._errors import HarkwireUsageError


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


def checked_label(label: object) -> str:
    # The label is one argument to harkwire-app and comes back in its source line: one line of text.
    if not isinstance(label, str) or label == "" or any(c in label for c in "\0\r\n"):
        raise HarkwireUsageError(f"label must be a non-empty str on one line, not {label!r}")
    return label
