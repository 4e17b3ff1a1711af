"""Silence on the clock: how many frames of silence a stream is owed so that its length follows the
monotonic clock from its start, for the gaps between a name capture's targets and for keep-time (on
Windows no packets come while nothing plays, so harkwire writes nothing then)."""

from __future__ import annotations

import math
import time
from typing import Callable, Optional

FRAMES_PER_SECOND = 48000  # the tool's fixed rate
FRAME_BYTES = 8  # 2 channels of 32-bit float
# Silence is only added this far behind the clock, and only once no sample has come for as long: a
# packet reaches us some 10-20 ms after it played, and a burst must never get silence inside it.
HOLD_SECONDS = 0.030


class SilenceClock:
    def __init__(self, now: Callable[[], float] = time.monotonic, hold: float = HOLD_SECONDS) -> None:
        self.now = now
        self.hold = hold
        self.started_at: Optional[float] = None
        self.written = 0  # frames in the stream since the start
        self.last_sample_at = 0.0

    def start(self, at: Optional[float] = None) -> None:
        self.started_at = self.now() if at is None else at
        self.last_sample_at = self.started_at

    def quiet_since(self, at: Optional[float] = None) -> None:
        """A source of samples begins here: its quiet counts from now."""
        self.last_sample_at = self.now() if at is None else at

    def target(self, at: float, behind: float) -> int:
        # From the elapsed time itself: summing per-tick amounts would drift.
        assert self.started_at is not None
        return math.floor((at - self.started_at - behind) * FRAMES_PER_SECOND)

    def owed(self, at: Optional[float] = None, *, delivering: bool = False, keep_time: bool = False,
             final: bool = False) -> int:
        """Frames of silence owed at ``at``. ``delivering``: a harkwire's samples are coming; then
        silence is owed only with ``keep_time`` and after the hold without a sample. ``final``: nothing
        comes after this, so the stream may be brought up to the moment itself."""
        if self.started_at is None:
            return 0
        at = self.now() if at is None else at
        if delivering and (not keep_time or at - self.last_sample_at < self.hold):
            return 0
        return max(0, self.target(at, 0.0 if final else self.hold) - self.written)

    def wrote(self, frames: int, at: Optional[float] = None) -> None:
        """Counts frames put into the stream: samples (``at`` given: they came then) or silence."""
        self.written += frames
        if at is not None:
            self.last_sample_at = at
