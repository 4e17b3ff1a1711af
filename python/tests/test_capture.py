"""The capture's own behaviour over a program that stands in for harkwire, and over the host build
with its scripted engine (skipped when build/host has not been built)."""

import asyncio
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import harkwire
from conftest import wait_for
from harkwire import Format, HarkwireError, HarkwireProgramError, HarkwireUsageError
from support.builds import HOST_BUILD, built

FORMAT = Format(48000, 2, 32)
SCRIPTED = built(HOST_BUILD, "harkwire_scripted")
needs_scripted = pytest.mark.skipif(SCRIPTED is None, reason=f"no {HOST_BUILD}/harkwire_scripted: build the host preset")


def counting(length, start=0):
    return bytes((start + i) & 0xFF for i in range(length))


def fake_capture(fake, env, **options):
    return harkwire.capture(1234, program=fake, env={**os.environ, **{k: str(v) for k, v in env.items()}}, **options)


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
    # a program name is a file name, and a capture by name captures the program
    ("", {}), ("bin/player", {}), ("C:\\player.exe", {}), ("a\0b", {}), ("player", {"mode": "exclude"}),
])
def test_arguments_harkwire_would_refuse_are_refused_at_the_call(fake, pid, options):
    with pytest.raises(HarkwireUsageError):
        harkwire.capture(pid, program=fake, **options)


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
            harkwire.capture(1234, program=path)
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
        async with harkwire.capture_async(1234, program=fake, env={**os.environ, "FAKE_BYTES": "4000",
                                                                   "FAKE_TRICKLE": "1"}) as c:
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


@needs_scripted
class TestOverTheScriptedEngine:
    def run(self, tmp_path, script, **options):
        path = tmp_path / f"script-{time.monotonic_ns()}.txt"
        path.write_text(script)
        return harkwire.capture(1234, program=SCRIPTED, env={**os.environ, "HARKWIRE_ENGINE_SCRIPT": str(path)},
                                **options)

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
            c = harkwire.capture_async(1234, program=SCRIPTED, env={**os.environ, "HARKWIRE_ENGINE_SCRIPT": str(path)})
            with pytest.raises(HarkwireError, match="GetBuffer"):
                async for block in c.blocks(4800):
                    frames += len(block)
            with pytest.raises(HarkwireError):
                await c.stop()
            return frames

        assert asyncio.run(main()) == 50 * 480


@pytest.mark.parametrize("follow", [True, False])
def test_a_pid_target_that_ends_is_said_once_and_follow_false_ends_the_stream(fake, collect, follow):
    app = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    gone = []
    try:
        c = harkwire.capture(app.pid, program=fake, env={**os.environ, "FAKE_BYTES": "80", "FAKE_TRICKLE": "1"},
                             follow=follow, keep_time=False, on_gone=gone.append)
        read = collect(c)
        read.until(160, 10)
        assert c.target == app.pid and gone == []
    finally:
        app.stdin.close()
        app.wait()
    wait_for(lambda: gone, 10, "the gone callback")
    assert gone == [harkwire.Target(app.pid, None)] and c.target is None
    if follow:
        # The stream goes on as harkwire's does, until the caller stops it.
        count = read.length
        read.until(count + 80, 10)
        assert not c.ended and c.exit_code is None
        assert c.stop() == 0
        read.done()
    else:
        read.done()
        assert c.exit_code == 0 and c.stop() == 0
    assert read.ended and read.length % 8 == 0
    assert gone == [harkwire.Target(app.pid, None)]


@pytest.fixture
def failing_list(tmp_path):
    program = tmp_path / "harkwire-list"
    program.write_text("#!/bin/sh\necho '[err] pa_context_connect failed: Connection refused' >&2\nexit 1\n")
    program.chmod(0o755)
    return str(program)


def test_a_capture_by_name_whose_first_lookup_fails_never_starts(fake, failing_list, collect):
    targets = []
    c = harkwire.capture("player", program=fake, list_program=failing_list, on_target=targets.append)
    with pytest.raises(HarkwireError):
        c.format
    read = collect(c).done()
    assert isinstance(read.error, HarkwireError) and read.length == 0
    assert c.ended and c.child_pid is None and targets == []
    with pytest.raises(HarkwireError):
        c.stop()
