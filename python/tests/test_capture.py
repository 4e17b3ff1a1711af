"""The capture's own behaviour over a program that stands in for harkwire and harkwire-app, and over
the host build (its harkwire over the scripted engine, and harkwire-app with no sound server; skipped
when build/host has not been built)."""

import asyncio
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import harkwire
from conftest import wait_for
from harkwire import Format, HarkwireError, HarkwireProgramError, HarkwireUsageError, Target
from harkwire._aio import AsyncCapture
from harkwire._capture import Capture
from harkwire._command import Command, plan
from support.builds import HOST_BUILD, built

FORMAT = Format(48000, 2, 32)
SCRIPTED = built(HOST_BUILD, "harkwire_scripted")
HARKWIRE_APP = built(HOST_BUILD, "harkwire-app")
needs_scripted = pytest.mark.skipif(SCRIPTED is None, reason=f"no {HOST_BUILD}/harkwire_scripted: build the host preset")


def counting(length, start=0):
    return bytes((start + i) & 0xFF for i in range(length))


def fake_env(env):
    return {**os.environ, **{k: str(v) for k, v in env.items()}}


def fake_capture(fake, env, target=1234, **options):
    return harkwire.capture(target, program=fake, app_program=fake, env=fake_env(env), **options)


def test_samples_written_before_the_format_line_come_out_in_order_once_it_has_come(fake, collect):
    c = fake_capture(fake, {"FAKE_EARLY": 4000, "FAKE_BYTES": 4000})
    read = collect(c)
    assert c.format == FORMAT
    read.until(8000, 10)
    assert c.stop() == 0
    read.done()
    assert read.ended and read.bytes() == counting(8000)


def test_a_stop_by_closing_the_output_keeps_what_was_read_and_drops_a_frame_cut_short(fake, collect):
    # 8 * 500 + 3 bytes, then whole frames: every read ends 3 bytes into a frame.
    c = fake_capture(fake, {"FAKE_BYTES": 4003, "FAKE_TRICKLE": 1}, stop_method="close-output")
    read = collect(c)
    read.until(4000 + 8 * 5, 10)
    assert c.stop() == 0
    read.done()
    data = read.bytes()
    assert read.ended, repr(read.error)
    assert len(data) % 8 == 0 and len(data) >= 4040
    assert data == counting(len(data))


def test_a_stop_by_signal_keeps_every_byte_harkwire_wrote_up_to_its_end(fake, collect):
    c = fake_capture(fake, {"FAKE_BYTES": 4003})
    read = collect(c)
    read.until(4000, 10)
    assert c.stop() == 0
    read.done()
    assert read.bytes() == counting(4008)  # the fake completes its frame as it ends


def test_a_stop_asked_for_before_harkwire_can_take_it_is_sent_once_its_first_line_shows_it_can(fake, collect):
    # Before its first line the fake dies of SIGINT, as a program does before it handles signals.
    c = fake_capture(fake, {"FAKE_DELAY_MS": 500, "FAKE_BYTES": 80})
    read = collect(c)
    assert c.stop() == 0
    read.done()
    assert c.exit_code == 0 and read.ended and read.length % 8 == 0


def test_frames_stay_readable_after_stop_and_then_the_end_comes(fake):
    c = fake_capture(fake, {"FAKE_BYTES": 8 * 1000})
    assert c.format == FORMAT
    time.sleep(0.3)
    assert c.stop() == 0
    assert c.stop() == 0  # a second stop says the same
    chunks = []
    while True:
        data = c.read(300)
        if not data:
            break
        assert len(data) % 8 == 0 and len(data) <= 300 * 8
        chunks.append(data)
    assert b"".join(chunks) == counting(8000)
    assert c.read(300) == b""


def test_blocks_are_float32_arrays_of_whole_frames_the_last_one_shorter(fake):
    with fake_capture(fake, {"FAKE_BYTES": 8 * 1000}) as c:
        time.sleep(0.3)
        c.stop()
        blocks = list(c.blocks(300))
    assert [b.shape for b in blocks] == [(300, 2)] * 3 + [(100, 2)]
    assert all(b.dtype == np.float32 and b.flags.writeable for b in blocks)
    assert np.concatenate(blocks).tobytes() == counting(8000)


def test_the_context_manager_stops_on_leaving_and_a_callers_error_wins(fake):
    with fake_capture(fake, {"FAKE_BYTES": 80, "FAKE_TRICKLE": 1}) as c:
        assert c.format == FORMAT
    assert c.exit_code == 0
    with pytest.raises(KeyError):
        with fake_capture(fake, {"FAKE_BYTES": 80, "FAKE_TRICKLE": 1}) as d:
            raise KeyError("the caller's")
    assert d.exit_code == 0


def test_a_reader_that_gives_up_ends_harkwire(fake, collect):
    c = fake_capture(fake, {"FAKE_BYTES": 800, "FAKE_TRICKLE": 1})
    collect(c).until(800, 10)
    c.close()
    assert c.exit_code == 0 and c.read(10) == b""


def test_a_reader_that_stops_reading_holds_harkwire_back_until_a_stop(fake, monkeypatch):
    monkeypatch.setattr("harkwire._capture.BUFFER_LIMIT", 8 * 100)
    c = fake_capture(fake, {"FAKE_BYTES": 8 * 50, "FAKE_TRICKLE": 1})
    assert c.format == FORMAT
    time.sleep(4)  # 200 frames' worth of trickle
    assert not c.ended
    assert c.stop() == 0
    data = b""
    while chunk := c.read(10000):
        data += chunk
    assert data == counting(len(data))
    # What the pipe and the reader held, far less than the 200 frames harkwire would have written.
    assert len(data) < 8 * 50 + 8 * 100 + 65536 * 2


@pytest.mark.parametrize("pid,options", [
    (-1, {}), (1.5, {}), (b"1234", {}), (None, {}), (2**32, {}), (True, {}),
    (1234, {"mode": "Include"}), (1234, {"mode": "all"}), (1234, {"stop_method": "kill"}),
    (1234, {"follow": 1}), (1234, {"keep_time": "yes"}),
    # a program name is a file name, and one of digits only would be read as a pid
    ("", {}), ("bin/player", {}), ("C:\\player.exe", {}), ("a\0b", {}), ("1234", {}),
])
def test_arguments_harkwire_would_refuse_are_refused_at_the_call(fake, pid, options):
    with pytest.raises(HarkwireUsageError):
        harkwire.capture(pid, program=fake, app_program=fake, **options)


def test_reads_of_no_frames_are_refused(fake):
    with fake_capture(fake, {"FAKE_BYTES": 80}) as c:
        for frames in (0, -1, 1.5):
            with pytest.raises(ValueError):
                c.read(frames)


def test_a_program_that_is_missing_or_cannot_be_started(tmp_path):
    not_executable = tmp_path / "harkwire"
    not_executable.write_text("#!/bin/sh\n")
    not_executable.chmod(0o644)
    for path, why in [(str(tmp_path / "absent"), "not found"), (str(not_executable), "cannot be started (EACCES)")]:
        with pytest.raises(HarkwireProgramError) as caught:
            harkwire.capture(1234, app_program=path)
        assert caught.value.path == path and why in str(caught.value)
        with pytest.raises(HarkwireProgramError):
            harkwire.list(program=path)


def test_asyncio_reads_blocks_and_stops_without_blocking_the_loop(fake):
    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        ticker = asyncio.ensure_future(tick())
        async with harkwire.capture_async(1234, program=fake, app_program=fake,
                                          env=fake_env({"FAKE_BYTES": 4000, "FAKE_TRICKLE": 1})) as c:
            assert await c.format == FORMAT
            got = b""
            async for block in c.blocks(100):
                got += block.tobytes()
                if len(got) >= 4800:
                    break
            assert await c.stop() == 0
            rest = b""
            while chunk := await c.read(1000):
                rest += chunk
        ticker.cancel()
        return got + rest, ticks

    data, ticks = asyncio.run(main())
    assert data == counting(len(data)) and len(data) >= 4800
    assert ticks > 10  # the loop ran while the capture waited


def plain_harkwire(path, env, **options):
    """A capture of pid 1234 by plain harkwire, as a pid on Windows without keep_time runs it."""
    return Capture(path, ["1234", "include"], pid=1234, env=env, stop_method="signal", **options)


@needs_scripted
class TestOverTheScriptedEngine:
    def run(self, tmp_path, script, **options):
        path = tmp_path / f"script-{time.monotonic_ns()}.txt"
        path.write_text(script)
        return plain_harkwire(SCRIPTED, {**os.environ, "HARKWIRE_ENGINE_SCRIPT": str(path)}, **options)

    def test_a_capture_that_fails_after_it_started_hands_out_every_byte_then_the_error(self, tmp_path, collect):
        c = self.run(tmp_path, "packet 480 x 60\nfail GetBuffer 51 0x88890004\n")
        read = collect(c).done()
        assert read.length == 50 * 480 * 8
        assert isinstance(read.error, HarkwireError)
        assert (read.error.call, read.error.code, read.error.status) == ("GetBuffer", 0x88890004, 1)
        with pytest.raises(HarkwireError) as caught:
            c.stop()
        assert caught.value is read.error
        assert c.format == FORMAT

    def test_blocks_raise_the_failure_after_the_last_block(self, tmp_path):
        c = self.run(tmp_path, "packet 480 x 60\nfail GetBuffer 51 0x88890004\n")
        frames = 0
        with pytest.raises(HarkwireError, match="GetBuffer"):
            for block in c.blocks(4800):
                frames += len(block)
        assert frames == 50 * 480

    def test_a_set_up_failure_raises_from_format_and_read_with_no_samples(self, tmp_path):
        lines = []
        c = self.run(tmp_path, "activate result 0x80070005\n", on_trail=lines.append)
        for call in (lambda: c.format, lambda: c.read(100), c.stop):
            with pytest.raises(HarkwireError) as caught:
                call()
            e = caught.value
            assert (e.call, e.code, e.status) == ("GetActivateResult", 0x80070005, 1)
        assert c.trail[-1] == "[err] GetActivateResult: hr=0x00000000 result=0x80070005"
        assert lines == c.trail

    def test_the_trail_holds_harkwire_s_lines_the_format_line_among_them(self, tmp_path, collect):
        c = self.run(tmp_path, "pace realtime\npacket 480 x 1000\n")
        read = collect(c)
        assert c.format == FORMAT
        assert c.trail[0] == "[com] CoInitializeEx(MTA): 0x00000000"
        assert "FORMAT 48000 2 32" in c.trail
        assert c.stop() == 0
        read.done()
        assert read.ended and read.length % 8 == 0

    def test_asyncio_raises_the_failure_after_the_last_block(self, tmp_path):
        path = tmp_path / "script.txt"
        path.write_text("packet 480 x 60\nfail GetBuffer 51 0x88890004\n")

        async def main():
            frames = 0
            c = AsyncCapture(plain_harkwire(SCRIPTED, {**os.environ, "HARKWIRE_ENGINE_SCRIPT": str(path)}))
            with pytest.raises(HarkwireError, match="GetBuffer"):
                async for block in c.blocks(4800):
                    frames += len(block)
            with pytest.raises(HarkwireError):
                await c.stop()
            return frames

        assert asyncio.run(main()) == 50 * 480


@pytest.mark.parametrize("target,mode,follow,keep_time,platform,command", [
    # harkwire-app follows the target and keeps time: a name anywhere, a pid on Linux for its gone line.
    ("player", "include", True, False, "linux", Command("harkwire-app", ["player", "include"])),
    ("player", "exclude", False, False, "linux", Command("harkwire-app", ["player", "exclude", "--once"])),
    ("Player.exe", "include", True, True, "win32", Command("harkwire-app", ["Player.exe", "include"])),
    (1234, "include", True, False, "linux", Command("harkwire-app", ["1234", "include"])),
    (1234, "exclude", False, True, "linux", Command("harkwire-app", ["1234", "exclude", "--once"])),
    (1234, "include", False, True, "win32", Command("harkwire-app", ["1234", "include", "--once"])),
    # Only a pid on Windows without keep_time runs plain harkwire, which ends with no gone of its own.
    (1234, "exclude", True, False, "win32", Command("harkwire", ["1234", "exclude"])),
    (1234, "include", False, False, "win32", Command("harkwire", ["1234", "include"])),
])
def test_which_program_a_capture_runs_and_its_arguments(target, mode, follow, keep_time, platform, command):
    assert plan(target, mode, follow=follow, keep_time=keep_time, platform=platform) == command


@pytest.mark.parametrize("target,mode,follow,args", [
    ("player", "exclude", False, ["player", "exclude", "--once"]),
    (4321, "include", True, ["4321", "include"]),
])
def test_capture_runs_harkwire_app_with_the_target_on_linux_even_without_keep_time(fake, tmp_path, target, mode,
                                                                                   follow, args):
    recorded = tmp_path / "args.txt"
    c = harkwire.capture(target, mode, program=str(tmp_path / "not-harkwire"), app_program=fake, follow=follow,
                         keep_time=False, env=fake_env({"FAKE_ARGS": recorded}))
    assert c.format == FORMAT
    assert c.stop() == 0
    assert recorded.read_text().splitlines() == args


APP_LINES = ("100 [app] waiting program=player at={at}|"
             "300 [app] target pid=41 program=player at={at}|"
             "300 [app] exclude leaves out only pid=41 and its children: one process tree per capture|"
             "500 [app] gone pid=41 program=- at={at}|"
             "700 [app] target pid=52 program=my player at={at}")


def test_harkwire_apps_lines_become_targets_in_order_with_their_stream_position(fake, collect):
    events = []
    seen = []
    c = fake_capture(fake, {"FAKE_TRICKLE": 1, "FAKE_EVENTS": APP_LINES}, "player",
                     on_target=lambda t: events.append(("target", t)), on_gone=lambda t: events.append(("gone", t)),
                     on_trail=lambda line: seen.append((line, c.target)))
    read = collect(c)
    assert c.target is None
    wait_for(lambda: len(events) == 3, 20, lambda: f"three events ({events})")
    assert c.target == 52
    assert c.stop() == 0
    read.done()
    kinds = [kind for kind, _ in events]
    targets = [t for _, t in events]
    assert kinds == ["target", "gone", "target"]
    assert [(t.pid, t.program) for t in targets] == [(41, "player"), (41, None), (52, "my player")]
    # Each at the stream position the program said: about 300, 500 and 700 ms of 20 ms frames in.
    assert 0 < targets[0].at < targets[1].at < targets[2].at <= read.length // 8
    # Every line is in the trail, told in order; the target changes as each line is read.
    assert [line for line, _ in seen] == c.trail
    assert [t for line, t in seen if line.startswith("[app] ")] == [None, 41, 41, None, 52]


@pytest.mark.parametrize("follow", [True, False])
def test_a_target_that_ends_is_said_once_and_follow_false_ends_the_stream(fake, collect, follow):
    gone = []
    events = "100 [app] target pid=77 program=player at={at}|400 [app] gone pid=77 program=player at={at}"
    c = fake_capture(fake, {"FAKE_BYTES": 80, "FAKE_TRICKLE": 1, "FAKE_EVENTS": events}, 77, follow=follow,
                     keep_time=False, on_gone=gone.append)
    read = collect(c)
    assert c.target == 77
    if follow:
        wait_for(lambda: gone, 10, "the gone callback")
        assert c.target is None
        # The stream goes on as harkwire-app's does, until the caller stops it.
        count = read.length
        read.until(count + 80, 10)
        assert not c.ended and c.exit_code is None
        assert c.stop() == 0
        read.done()
    else:
        read.done()
        # harkwire-app ended after its gone line; the callback came before the end.
        assert len(gone) == 1
        assert c.exit_code == 0 and c.stop() == 0
    assert read.ended and read.length % 8 == 0
    assert [(t.pid, t.program) for t in gone] == [(77, "player")]


def test_a_callback_may_stop_the_capture_and_wait_for_its_end(fake, collect):
    statuses = []
    events = "100 [app] target pid=77 program=player at={at}|300 [app] gone pid=77 program=player at={at}"
    c = fake_capture(fake, {"FAKE_TRICKLE": 1, "FAKE_EVENTS": events}, 77,
                     on_gone=lambda t: statuses.append(c.stop()))
    read = collect(c)
    read.done(30)
    # The callback's stop returns once the capture has ended, after the reader has seen the end.
    wait_for(lambda: statuses, 10, "the callback's stop returning")
    assert read.ended and statuses == [0] and c.exit_code == 0


@pytest.mark.skipif(HARKWIRE_APP is None, reason=f"no {HOST_BUILD}/harkwire-app: build the host preset")
def test_a_capture_by_name_with_no_sound_server_never_starts(tmp_path, collect):
    targets = []
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "XDG_RUNTIME_DIR": str(tmp_path),
           "PULSE_SERVER": "unix:/nonexistent/harkwire-no-pulse"}
    c = harkwire.capture("player", app_program=HARKWIRE_APP, env=env, on_target=targets.append)
    with pytest.raises(HarkwireError) as caught:
        c.format
    assert (caught.value.call, caught.value.code, caught.value.status) == ("EnumAudioEndpoints", 0x88890010, 1)
    read = collect(c).done()
    assert read.error is caught.value and read.length == 0
    assert c.ended and targets == []
    with pytest.raises(HarkwireError):
        c.stop()
