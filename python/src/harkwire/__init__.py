"""harkwire: the sound of one process tree, or everything but it, as raw samples (Windows, Linux).

    with harkwire.capture(pid) as c:
        for block in c.blocks(4800):   # float32 arrays of shape (4800, 2), 48000 frames/s
            ...
"""

from ._aio import AsyncCapture, AsyncShare, capture_async, share_async
from ._capture import Capture, capture, default_stop_method
from ._command import Mode, default_keep_time
from ._errors import HarkwireError, HarkwireProgramError, HarkwireUsageError
from ._list import Row, State, list
from ._program import platform_key, program_path
from ._run import StopMethod, Target
from ._share import Share, share
from ._trail import Format, Source

__version__ = "0.1.0"

__all__ = [
    "AsyncCapture", "AsyncShare", "Capture", "Format", "HarkwireError", "HarkwireProgramError", "HarkwireUsageError",
    "Mode", "Row", "Share", "Source", "State", "StopMethod", "Target", "capture", "capture_async", "default_keep_time",
    "default_stop_method", "list", "platform_key", "program_path", "share", "share_async",
]
