"""Capture by program name over real sound servers, each private to the test, through harkwire-app: a
player copied under a name of this run's own plays 440 Hz and exits, a new process of the same
program plays 660 Hz a little later, while another program plays 1000 Hz throughout."""

import asyncio
import os
import time

import numpy as np
import pytest

import harkwire
from conftest import wait_for
from support.audio_server import running_server
from support.builds import HOST_BUILD, built
from support.list_log import ListLog
from support.tone import amplitude_at, write_tone

HARKWIRE_APP = built(HOST_BUILD, "harkwire-app")
HARKWIRE_LIST = built(HOST_BUILD, "harkwire-list")
TONE = 0.3
FIRST, SECOND, OTHER = 440, 660, 1000


def levels(data, frequency):
    """The level of `frequency` in each 100 ms of the left channel."""
    left = np.frombuffer(data, dtype="<f4", count=len(data) // 8 * 2).reshape(-1, 2)[:, 0].astype(np.float64)
    return [amplitude_at(left[i:i + 4800], frequency) for i in range(0, len(left) - 4799, 4800)]


def heard(data, frequency):
    """The first and last 100 ms block in which `frequency` plays at the players' level, and how many."""
    loud = [i for i, level in enumerate(levels(data, frequency)) if level > TONE * 0.6]
    return (loud[0], loud[-1], len(loud)) if loud else None


@pytest.fixture(scope="module", params=["pulseaudio", "pipewire"])
def scene(request):
    with running_server(request.param) as server:
        name = f"hwplay{os.getpid()}"
        named = server.named_player(name)
        write_tone(os.path.join(server.dir, "first.raw"), FIRST, 2.5)
        write_tone(os.path.join(server.dir, "second.raw"), SECOND, 2.5)
        write_tone(os.path.join(server.dir, "other.raw"), OTHER, 120)
        server.play(os.path.join(server.dir, "other.raw"))
        server.step("the other program playing", lambda: len(server.sink_inputs()) == 1 or str(server.sink_inputs()))

        def play_named(file):
            # Under a name of its own pacat plays files as paplay does: raw data is asked for.
            return server.start_([named, "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                  "--latency-msec=200", os.path.join(server.dir, file)], f"{name}-{file}")

        yield server, name, play_named


def told(player):
    """How a player has done, for a failure's message."""
    status = "still playing" if player.poll() is None else f"exited with status {player.returncode}"
    with open(player.log_path, errors="replace") as f:
        return f"player {player.pid} {status}; its output: {f.read().strip()!r}"


@pytest.fixture
def list_log():
    """Starts a ListLog over the packed harkwire-list, stopped after the test."""
    logs = []

    def start(name, env):
        logs.append(ListLog(name, HARKWIRE_LIST, env))
        return logs[-1]

    yield start
    for log in logs:
        log.stop()


def events_into(events, positions=None):
    """Callbacks that keep each event as (kind, pid, program), and its stream position in `positions`."""
    def keep(kind, t):
        events.append((kind, t.pid, t.program))
        if positions is not None:
            positions.append(t.at)

    return {"on_target": lambda t: keep("target", t), "on_gone": lambda t: keep("gone", t)}


def test_440_then_660_from_a_new_process_in_one_stream_on_the_clock_1000_absent(scene, collect, list_log):
    server, name, play_named = scene
    events = []
    positions = []
    started_at = time.monotonic()
    c = harkwire.capture(name, app_program=HARKWIRE_APP, env=server.env, **events_into(events, positions))
    read = collect(c)
    assert c.format == harkwire.Format(48000, 2, 32)
    assert c.target is None
    log = list_log(name, server.env)
    time.sleep(0.7)
    first = play_named("first.raw")
    log.mark(f"first player started, pid {first.pid}")
    wait_for(lambda: c.target == first.pid, 10, lambda: f"the first player taken ({events}); {told(first)}\n{log}")
    assert c.child_pid is not None
    first.wait(30)
    wait_for(lambda: len(events) >= 2, 10, lambda: f"the first player gone ({events})\n{log}")
    time.sleep(1.0)
    second = play_named("second.raw")
    log.mark(f"second player started, pid {second.pid}")
    second.wait(30)
    log.mark(f"second player ended, status {second.returncode}")
    wait_for(lambda: len(events) >= 4, 10, lambda: f"the second player gone ({events}); {told(second)}\n{log}")
    time.sleep(0.3)
    assert c.stop() == 0
    elapsed = time.monotonic() - started_at
    read.done()
    assert read.ended, repr(read.error)
    assert c.exit_code == 0 and c.target is None
    assert events == [("target", first.pid, name), ("gone", first.pid, name),
                      ("target", second.pid, name), ("gone", second.pid, name)]
    data = read.bytes()
    assert len(data) % 8 == 0
    seconds = len(data) / 8 / 48000
    one, two = heard(data, FIRST), heard(data, SECOND)
    other = max(levels(data, OTHER))
    print(f"{server.kind}: {seconds:.3f} s of stream in {elapsed:.3f} s; {FIRST} Hz in blocks {one}, "
          f"{SECOND} Hz in {two} (100 ms each); {OTHER} Hz at most {other:.5f}")
    assert one and two, "both tones"
    assert one[1] < two[0], "the first tone before the second"
    # Each player's 2.5 s less what is lost while its stream is found and its harkwire starts (about
    # 0.3 s; the bound is a watchdog's, for a machine that runs harkwire-list slowly).
    assert one[2] >= 5 and two[2] >= 5, "each tone for a good part of its 2.5 s"
    # 100 ms of the other program would show at its level, 0.3; a tone's edge in a block leaks a little.
    assert other < 0.02, f"{OTHER} Hz at {other}"
    # The players were a second apart, and the stream holds that pause, on the clock.
    assert two[0] - one[1] >= 6, f"{(two[0] - one[1]) / 10} s between the tones"
    # Each tone between its process's target and gone positions (in 100 ms blocks; a block across an
    # edge, and what is drained after the end, may reach one block further).
    blocks = [at // 4800 for at in positions]
    assert blocks == sorted(blocks), positions
    assert blocks[0] <= one[0] and one[1] <= blocks[1] + 1, f"{FIRST} Hz in {one}, events at blocks {blocks}"
    assert blocks[2] <= two[0] and two[1] <= blocks[3] + 1, f"{SECOND} Hz in {two}, events at blocks {blocks}"
    # Never ahead of the wall clock; behind it by no more than a watchdog allows.
    assert elapsed - 1 < seconds <= elapsed + 0.05, f"{seconds} s of stream in {elapsed} s"


def test_follow_false_ends_the_capture_once_the_first_process_has_gone(scene, collect):
    server, name, play_named = scene
    events = []
    c = harkwire.capture(name, app_program=HARKWIRE_APP, env=server.env, follow=False,
                         **events_into(events))
    read = collect(c)
    c.format
    first = play_named("first.raw")
    read.done()
    assert read.ended, repr(read.error)
    assert c.exit_code == 0 and c.stop() == 0
    assert first.wait(5) == 0
    assert events == [("target", first.pid, name), ("gone", first.pid, name)]
    assert read.length % 8 == 0
    assert heard(read.bytes(), FIRST), "the tone"


def test_asyncio_reads_a_capture_by_name_with_its_callbacks_handed_to_the_loop(scene):
    server, name, play_named = scene

    async def record():
        loop = asyncio.get_running_loop()
        events = []
        gone = asyncio.Event()

        def on_gone(t):
            loop.call_soon_threadsafe(lambda: (events.append(("gone", t.pid)), gone.set()))

        c = harkwire.capture_async(name, app_program=HARKWIRE_APP, env=server.env,
                                   on_target=lambda t: loop.call_soon_threadsafe(events.append, ("target", t.pid)),
                                   on_gone=on_gone)
        assert await c.format == harkwire.Format(48000, 2, 32)
        first = play_named("first.raw")
        blocks = []

        async def read_all():
            async for block in c.blocks(4800):
                blocks.append(block)

        reading = asyncio.ensure_future(read_all())
        await asyncio.wait_for(gone.wait(), 30)
        assert await c.stop() == 0
        await asyncio.wait_for(reading, 30)
        return first, events, np.concatenate(blocks)

    first, events, samples = asyncio.run(record())
    assert events == [("target", first.pid), ("gone", first.pid)]
    assert heard(samples.astype("<f4").tobytes(), FIRST), "the tone"
