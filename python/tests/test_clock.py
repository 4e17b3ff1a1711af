"""Silence on the clock, on a clock of the test's own: the stream follows the elapsed time without
drift, is never ahead of it, and never gets silence inside a burst of samples."""

import pytest

from conftest import ManualClock
from harkwire._clock import FRAMES_PER_SECOND, SilenceClock


@pytest.fixture
def clock():
    c = ManualClock(1000.0)
    s = SilenceClock(now=c)
    s.start()
    return c, s


def test_no_drift_over_ten_minutes_of_ticks_and_never_ahead(clock):
    c, s = clock
    for _ in range(60000):  # ten minutes of 10 ms ticks, each a little off
        c.t += 0.0100003
        owed = s.owed()
        assert owed >= 0
        s.wrote(owed)
        assert s.written <= (c.t - 1000.0) * FRAMES_PER_SECOND  # never ahead of the clock
    elapsed = (c.t - 1000.0) * FRAMES_PER_SECOND
    assert elapsed - 0.031 * FRAMES_PER_SECOND <= s.written <= elapsed  # the hold behind, no more
    s.wrote(s.owed(final=True))
    assert elapsed - 1 <= s.written <= elapsed


def test_samples_coming_get_no_silence_and_keep_time_fills_only_after_the_hold(clock):
    c, s = clock
    s.quiet_since()
    for _ in range(50):  # 500 ms of 10 ms packets as they come
        c.t += 0.010
        s.wrote(480, at=c.t)
        assert s.owed(delivering=True, keep_time=True) == 0
        assert s.owed(delivering=True, keep_time=False) == 0
    c.t += 0.020  # a gap shorter than the hold: still nothing
    assert s.owed(delivering=True, keep_time=True) == 0
    c.t += 2.0  # a pause: with keep-time the stream catches up to the clock, less the hold
    owed = s.owed(delivering=True, keep_time=True)
    assert owed == int((c.t - 1000.0 - 0.030) * FRAMES_PER_SECOND) - 50 * 480
    assert s.owed(delivering=True, keep_time=False) == 0


def test_nothing_is_owed_before_the_start():
    assert SilenceClock(now=lambda: 5.0).owed() == 0
