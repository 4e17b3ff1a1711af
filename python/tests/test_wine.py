"""The package over the Windows build under Wine, choosing its program as on Windows and stopping it
the Windows way (closing the output), with the test engine behind harkwire.exe and harkwire-app.exe
playing a script."""

import time
import warnings

import numpy as np

import pytest

import harkwire
from conftest import wait_for
from harkwire import Format, HarkwireError
from support.pattern import engine_bytes
from support.wine import WineHarkwire, WineProcess, skip_reason, start_wine, stop_wine

FORMAT = Format(48000, 2, 32)
pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")


@pytest.fixture(scope="module", autouse=True)
def wine():
    start_wine()  # making the prefix the first time takes minutes
    yield
    stop_wine()


@pytest.fixture(autouse=True)
def windows_rules(monkeypatch):
    """The package chooses its program as on Windows: these are Windows programs."""
    monkeypatch.setattr("harkwire._command.system", lambda: "win32")


# The relay's status when Wine killed the program (SIGKILL): Wine 8.0 now and then kills a program
# that has ended when another of its threads was ending at the same moment (tests/wine/runner/
# wine_run.h); harkwire.exe meets it after a failed activation, with everything written. Such a run is
# started again, at most twice, and said as a warning (pytest lists those even when the test passes),
# as the C++ Wine runners say it on their output.
WINE_KILLED_STATUS = 256 - 9
RESTARTED = "wine killed the process (SIGKILL); starting the run again"


def run_capture(collect, script, drive=None, **options):
    """One capture under Wine by harkwire.exe (a pid without keep_time); what it read and the engine's
    record."""
    for attempt in range(3):
        under = WineHarkwire(script, **options)
        try:
            c = harkwire.capture(1234, program=under.program, app_program=under.app_program, env=under.env,
                                 keep_time=False)
            read = collect(c)
            if drive is not None:
                drive(c, read)
            read.done(120)
            killed = isinstance(read.error, HarkwireError) and read.error.status == WINE_KILLED_STATUS
            if not killed or attempt == 2:
                return c, read, under.record()
            warnings.warn(f"{RESTARTED} ({attempt + 1} of at most 2)")
        finally:
            under.remove()


def test_format_parsed_and_the_samples_byte_for_byte_as_the_engine_gave_them(collect):
    c, read, record = run_capture(collect, "packet 480 x 20\npacket 7\npacket 480 x 20\nend fail 0x88890004\n")
    assert c.format == FORMAT
    assert read.length == (40 * 480 + 7) * 8
    assert read.bytes() == engine_bytes(0, read.length), "the bytes differ from the engine's"
    assert f"delivered packets=41 frames=19207 bytes={read.length} " in record
    assert isinstance(read.error, HarkwireError)
    assert (read.error.call, read.error.code, read.error.status) == ("GetNextPacketSize", 0x88890004, 1)


def stop_after_samples(collect, script, count, pause=0.0):
    """Stops once `count` bytes have come and `pause` more seconds have passed; what was read must be
    what the engine gave from its start, on a whole frame."""
    statuses = []

    def drive(c, read):
        read.until(count, 60)
        time.sleep(pause)
        statuses.append(c.stop())

    c, read, record = run_capture(collect, script, drive)
    assert statuses == [0] and c.exit_code == 0
    assert read.ended, repr(read.error)
    assert read.length % 8 == 0 and read.length >= count
    assert read.bytes() == engine_bytes(0, read.length), "a gap or a changed byte in what was kept"
    assert "\nStop\n" in record
    return read.length


def test_stop_while_packets_come_status_0_and_every_byte_up_to_the_stop(collect):
    stop_after_samples(collect, "pace realtime\nquiet\npacket 480 x 100000\n", 48000 * 8 // 2)


def test_stop_while_no_packets_come_harkwire_still_ends_with_status_0(collect):
    assert stop_after_samples(collect, "packet 480 x 60\nend idle\n", 60 * 480 * 8, 0.5) == 60 * 480 * 8


FAILURES = [
    ("no audio library", "", "LoadLibrary(Mmdevapi.dll)", 126, {"overrides": "mscoree,mshtml,winemenubuilder.exe=;mmdevapi=d"}),
    ("no activation entry point", "", "GetProcAddress", None, {"app": "no-entry"}),
    ("activation refused", "activate refuse 0x80070005\n", "ActivateAudioInterfaceAsync", 0x80070005, {}),
    ("activation result", "activate result 0x80070005\n", "GetActivateResult", 0x80070005, {}),
    ("activation call", "activate hr 0x8000ffff\n", "GetActivateResult", 0x8000FFFF, {}),
    ("no audio client", "audioclient none\n", "QI(IAudioClient)", 0x80004002, {}),
    ("Initialize", "initialize 0x88890008\n", "IAudioClient::Initialize", 0x88890008, {}),
    ("GetService", "getservice 0x88890004\n", "GetService(IAudioCaptureClient)", 0x88890004, {}),
    ("Start", "start 0x88890004\n", "IAudioClient::Start", 0x88890004, {}),
    ("GetNextPacketSize", "packet 480 x 5\nfail GetNextPacketSize 3 0x88890004\n", "GetNextPacketSize", 0x88890004, {}),
    ("GetBuffer", "packet 480 x 5\nfail GetBuffer 3 0x88890001\n", "GetBuffer", 0x88890001, {}),
    ("ReleaseBuffer", "packet 480 x 5\nfail ReleaseBuffer 3 0x88890003\n", "ReleaseBuffer", 0x88890003, {}),
]


@pytest.mark.parametrize("name,script,call,code,options", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failure_as_a_harkwire_error(collect, name, script, call, code, options):
    c, read, _ = run_capture(collect, script, **options)

    def is_it(error):
        return isinstance(error, HarkwireError) and (error.call, error.code, error.status) == (call, code, 1)

    assert is_it(read.error), f"{read.error!r}\n" + "\n".join(c.trail)
    with pytest.raises(HarkwireError) as caught:
        c.stop()
    assert is_it(caught.value)
    if "FORMAT 48000 2 32" in c.trail:
        assert c.format == FORMAT
        assert read.bytes() == engine_bytes(0, read.length)
    else:
        with pytest.raises(HarkwireError) as caught:
            c.format
        assert is_it(caught.value) and read.length == 0


def test_keep_time_the_pause_as_silence_on_the_clock_off_only_the_packets(collect):
    """Windows hands no packets while nothing plays: 2 s of sound, 3 s of none, 2 s of sound. Keeping
    time (harkwire-app.exe, following a Windows process of the prefix), the stream follows the clock
    from the FORMAT line, the pause as silence; without it (harkwire.exe), it holds only the packets.
    The engine's buffer holds 5 s, so a program held up loses nothing."""
    burst = 200 * 480 * 8
    for keep_time in (True, False):
        under = WineHarkwire("pace realtime\nbuffer 5000\nquiet\npacket 480 x 200\npause 3000\npacket 480 x 200\nend idle\n")
        app = WineProcess() if keep_time else None
        targets = []
        try:
            c = harkwire.capture(app.pid if app else 1234, program=under.program, app_program=under.app_program,
                                 env=under.env, keep_time=keep_time, on_target=targets.append, on_gone=targets.append)
            read = collect(c)
            assert c.format == FORMAT
            format_at = time.monotonic()

            def sound_bytes():
                frames = np.frombuffer(read.bytes(), dtype="<u8")
                return int(np.count_nonzero(frames)) * 8

            # The last packet is due 7 s after the engine's start, a little before the line reached
            # us; a busy machine may hold harkwire up past that.
            wait_for(lambda: time.monotonic() - format_at >= 7.3 and sound_bytes() >= 2 * burst, 60, "every packet")
            stop_at = time.monotonic()
            assert c.stop() == 0
            read.done()
            assert read.ended, repr(read.error)
            assert " lost=0" in under.record()
        finally:
            under.remove()
            if app:
                app.end()
        data = read.bytes()
        assert len(data) % 8 == 0
        if not keep_time:
            assert c.child_pid and targets == []  # harkwire.exe: no events
            assert len(data) == 2 * burst
            assert data == engine_bytes(0, 2 * burst), "the packets, byte for byte"
            continue
        assert targets == [harkwire.Target(app.pid, "list_scene.exe", 0)], c.trail
        frames = np.frombuffer(data, dtype="<u8")
        sound_at = np.flatnonzero(frames)
        seconds = len(frames) / 48000
        print(f"keep_time: {seconds:.3f} s of stream for {stop_at - format_at:.3f} s from the FORMAT line to the stop")
        # Every sample, once, in order: the stream less its silence is the engine's bytes.
        assert frames[sound_at].tobytes() == engine_bytes(0, 2 * burst), "the samples, byte for byte, in order"
        # Each burst where it played, on the clock: the first at the start, the second 5 s later. The
        # margins are a watchdog's: a busy machine has held harkwire under Wine up for 0.9 s, and what
        # it then hands at once cannot be told from sound that plays late.
        first_at = sound_at[0] / 48000
        second_at = sound_at[burst // 8] / 48000
        assert first_at < 1.0, f"the first sound at {first_at} s"
        assert abs(second_at - first_at - 5.0) < 1.0, f"the second sound {second_at - first_at} s after the first"
        assert abs(seconds - (stop_at - format_at)) < 1.0, f"{seconds} s of stream"


@pytest.mark.parametrize("follow", [True, False])
def test_keep_time_a_process_that_ends_is_said_gone_and_follow_false_ends_the_stream(collect, follow):
    """harkwire-app.exe follows a Windows process of the prefix while the engine plays; the process
    ends: one gone, and the stream goes on (follow) or ends with status 0 (follow=False)."""
    under = WineHarkwire("pace realtime\nquiet\npacket 480 x 100000\n")
    app = WineProcess()
    events = []
    ended = False
    try:
        c = harkwire.capture(app.pid, program=under.program, app_program=under.app_program, env=under.env,
                             keep_time=True, follow=follow, on_target=lambda t: events.append(("target", t)),
                             on_gone=lambda t: events.append(("gone", t)))
        read = collect(c)
        read.until(48000 * 8, 60)
        assert [kind for kind, _ in events] == ["target"], "\n".join(c.trail)
        app.end()
        ended = True
        wait_for(lambda: len(events) == 2, 60, lambda: f"the gone event: {events}\n" + "\n".join(c.trail))
        if follow:
            count = read.length
            read.until(count + 48000 * 8, 60)
            assert not c.ended
            assert c.stop() == 0
        read.done(120)
        assert read.ended, repr(read.error)
        assert c.exit_code == 0 and c.stop() == 0
    finally:
        under.remove()
        if not ended:
            app.end()
    assert [(kind, t.pid, t.program) for kind, t in events] == [("target", app.pid, "list_scene.exe"),
                                                                ("gone", app.pid, "list_scene.exe")]
    assert 0 == events[0][1].at < 48000 <= events[1][1].at <= read.length // 8
    data = read.bytes()
    assert len(data) % 8 == 0
    # Whatever the stream holds besides silence is the engine's packets, in order.
    frames = np.frombuffer(data, dtype="<u8")
    sound = frames[np.flatnonzero(frames)].tobytes()
    assert sound == engine_bytes(0, len(sound))
