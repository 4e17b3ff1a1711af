"""Finding the programs: the ones packed for this platform, or the caller's own."""

from __future__ import annotations

import errno
import os
import platform as _platform
import struct
import sys
from typing import Optional, Union

from ._errors import HarkwireProgramError

PathLike = Union[str, "os.PathLike[str]"]

_PACKED = {
    "win32-x64": {"harkwire": "harkwire.exe", "harkwire-list": "harkwire-list.exe", "harkwire-app": "harkwire-app.exe"},
    "linux-x64": {"harkwire": "harkwire", "harkwire-list": "harkwire-list", "harkwire-app": "harkwire-app"},
}

_ARCH = {"x86_64": "x64", "amd64": "x64", "x64": "x64", "aarch64": "arm64", "arm64": "arm64",
         "i386": "ia32", "i686": "ia32", "x86": "ia32"}


def platform_key(system: Optional[str] = None, machine: Optional[str] = None) -> str:
    """This platform as the programs' folders name it: ``linux-x64``, ``win32-x64``, ``darwin-arm64``..."""
    system = sys.platform if system is None else system
    if system.startswith("linux"):
        system = "linux"
    if machine is None:
        machine = _platform.machine()
        # A 32-bit Python on 64-bit Windows cannot run the 64-bit programs' neighbours either way, but
        # it says the machine's architecture: the interpreter's own is what counts.
        if _ARCH.get(machine.lower()) == "x64" and struct.calcsize("P") == 4:
            machine = "x86"
    arch = _ARCH.get(machine.lower(), machine.lower())
    return f"{system}-{arch}"


def program_path(name: str, own: Optional[PathLike] = None, *, key: Optional[str] = None,
                 root: Optional[str] = None) -> str:
    """The program to run: ``own`` when the caller names one, else the one packed for this platform.

    ``name`` is ``"harkwire"``, ``"harkwire-app"`` or ``"harkwire-list"``.
    """
    if own is not None:
        path = os.fspath(own)
        if not isinstance(path, str) or path == "":
            raise TypeError(f"the {name} program must be given as a path")
        return path
    key = platform_key() if key is None else key
    packed = _PACKED.get(key)
    if packed is None:
        raise HarkwireProgramError(
            f"harkwire has no program for {key} (it has {' and '.join(_PACKED)}); give your own build's path",
            platform=key)
    root = os.path.dirname(os.path.abspath(__file__)) if root is None else root
    return os.path.join(root, "bin", key, packed[name])


def start_error(path: str, cause: OSError) -> HarkwireProgramError:
    """The error for a program that could not be started."""
    if isinstance(cause, FileNotFoundError):
        why = "not found"
    else:
        code = errno.errorcode.get(cause.errno or 0, cause.strerror or str(cause))
        why = f"cannot be started ({code})"
    error = HarkwireProgramError(f"{path}: {why}", path=path)
    error.__cause__ = cause
    return error
