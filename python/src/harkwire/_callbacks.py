"""A capture's callbacks, called in order on a thread of their own: the threads that read the child's
pipes never wait for a caller's code, so a callback may stop the capture and wait for its end."""

from __future__ import annotations

import threading
import traceback
from collections import deque
from typing import Any, Callable, Deque, Optional, Tuple

Callback = Callable[[Any], None]


class Callbacks:
    def __init__(self, cond: threading.Condition) -> None:
        self._cond = cond  # the capture's: every method but the thread's own is called with it held
        self._queue: Deque[Tuple[Callback, Any]] = deque()
        self._busy = False
        self._closed = False
        self._thread: Optional[threading.Thread] = None

    def post(self, callback: Optional[Callback], value: Any) -> None:
        if callback is None or self._closed:
            return
        self._queue.append((callback, value))
        if self._thread is None:
            self._thread = threading.Thread(target=self._deliver, name="harkwire-callbacks", daemon=True)
            self._thread.start()
        self._cond.notify_all()

    def idle(self) -> bool:
        """Whether every callback posted so far has returned."""
        return not self._queue and not self._busy

    def on_thread(self) -> bool:
        return threading.current_thread() is self._thread

    def close(self) -> None:
        """No more callbacks: the thread ends once it has called the ones posted."""
        self._closed = True
        self._cond.notify_all()

    def _deliver(self) -> None:
        while True:
            with self._cond:
                self._cond.wait_for(lambda: bool(self._queue) or self._closed)
                if not self._queue:
                    return
                callback, value = self._queue.popleft()
                self._busy = True
            try:
                callback(value)
            except Exception:  # a caller's callback must not end the capture
                traceback.print_exc()
            finally:
                with self._cond:
                    self._busy = False
                    self._cond.notify_all()
