"""keep_time inside a capture, on a clock of the test's own: the stand-in harkwire gives its FORMAT line
and then nothing, and the test hands the capture its samples as packets would come. The stream is
never ahead of the clock, a burst gets no silence inside it, a backlog after a hold-up is held back
and then comes before any silence, and a reader that holds the stream back gets what is owed later."""

import os

import numpy as np
import pytest

from conftest import ManualClock
import harkwire._capture as capture_module
from harkwire._capture import Capture
from harkwire._clock import SilenceClock

RATE = 48000


@pytest.fixture
def kept(fake):
    clock = ManualClock(100.0)
    c = Capture(fake, pid=os.getpid(), env=dict(os.environ), stop_method="signal", keep_time=True,
                clock=SilenceClock(now=clock))
    c.format  # the clock starts at the FORMAT line, at the test's t = 100
    yield c, clock
    assert c.stop() == 0  # the stand-in writes nothing more, so it ends on the signal, not on a close


def packet(index, frames=480):
    """Frames that are never zero, numbered so that order shows."""
    values = np.arange(index * frames, (index + 1) * frames, dtype="<f4") + 1
    return np.repeat(values[:, None], 2, axis=1).tobytes()


def give(c, data):
    with c._cond:
        c._keep(c._run, data)


def fill(c):
    with c._cond:
        c._fill()


def stream(c):
    with c._cond:
        return np.frombuffer(bytes(c._buffer), dtype="<f4").reshape(-1, 2)[:, 0]


def ahead(c, clock):
    """Frames the stream has beyond the clock (never above 0)."""
    return len(stream(c)) - (clock.t - 100.0) * RATE


def test_bursts_and_pauses_on_the_clock_and_a_backlog_held_back(kept):
    c, clock = kept
    given = 0
    for _ in range(50):  # 500 ms of packets as they come, a tick between each
        clock.t += 0.010
        give(c, packet(given))
        given += 1
        fill(c)
        assert ahead(c, clock) <= 0
    assert np.all(stream(c) != 0), "silence inside the burst"
    for _ in range(100):  # a second with no packets: silence up to 30 ms behind the clock
        clock.t += 0.010
        fill(c)
        assert ahead(c, clock) <= 0
    assert -0.031 * RATE <= ahead(c, clock) <= -0.029 * RATE
    # harkwire held up: 200 ms of packets come at once, some of which the silence has stood for
    clock.t += 0.010
    for _ in range(20):
        give(c, packet(given))
        given += 1
    assert ahead(c, clock) <= 0, "a backlog put the stream ahead of the clock"
    with c._cond:
        assert len(c._held) > 0
    for _ in range(30):  # the held samples go out as the clock reaches them, before any silence
        clock.t += 0.010
        fill(c)
        assert ahead(c, clock) <= 0
    samples = stream(c)
    sound = samples[samples != 0]
    assert np.array_equal(sound, np.arange(given * 480, dtype="<f4") + 1), "a sample dropped, repeated or moved"
    last = np.flatnonzero(samples)[-1]
    first_of_backlog = np.flatnonzero(samples == 50 * 480 + 1)[0]
    assert np.all(samples[first_of_backlog:last + 1] != 0), "silence inside the backlog"


def test_a_reader_that_holds_the_stream_back_gets_what_is_owed_when_it_reads_on(kept, monkeypatch):
    c, clock = kept
    monkeypatch.setattr(capture_module, "BUFFER_LIMIT", 4 * RATE * 8)  # four seconds unread
    clock.t += 5.0
    fill(c)
    held_back = len(stream(c))
    assert held_back >= 4 * RATE  # what was owed, at once; then no more while the reader is behind
    clock.t += 1.0
    fill(c)
    assert len(stream(c)) == held_back, "silence added while the reader held the stream back"
    assert len(c.read(2 * RATE)) == 2 * RATE * 8
    fill(c)
    assert len(stream(c)) + 2 * RATE == int((clock.t - 100.0 - 0.030) * RATE), "what was owed did not come"


def test_a_stop_brings_the_stream_up_to_the_moment_and_hands_out_what_is_held(kept):
    c, clock = kept
    clock.t += 0.5
    fill(c)
    give(c, b"".join(packet(i) for i in range(40)))  # 400 ms at once: most held
    clock.t += 0.1
    assert c.stop() == 0
    data = c.read(10 * RATE)
    while more := c.read(10 * RATE):
        data += more
    samples = np.frombuffer(data, dtype="<f4").reshape(-1, 2)[:, 0]
    assert np.count_nonzero(samples) == 40 * 480
    # The silence before the sound, the 400 ms of sound, and nothing after: the stop came while the
    # held samples were still ahead of the clock, so no silence is owed.
    assert len(samples) == np.flatnonzero(samples)[-1] + 1


def test_no_silence_after_the_stop_however_long_harkwire_takes_to_end(kept):
    c, clock = kept
    clock.t += 0.5
    fill(c)
    with c._cond:  # harkwire, asked to stop, takes a second to end: the capture cannot finish meanwhile
        c._ask_stop()
        for _ in range(100):
            clock.t += 0.010
            c._fill()
    assert c.stop() == 0
    data = c.read(10 * RATE)
    while more := c.read(10 * RATE):
        data += more
    # Silence up to the stop's moment (less the hold at most), and none for the second harkwire took
    # to end.
    assert int((0.5 - 0.030) * RATE) <= len(data) // 8 <= int(0.5 * RATE)
