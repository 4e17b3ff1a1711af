"""A share over a program that stands in for harkwire-app (fixtures/fake_harkwire.py): the arguments it
gets, its source line as ready(), its events, its failures before and after the device is there, and
its end. The device itself is harkwire-app's, tested with a real server in test_share_linux.py."""

import asyncio
import os
import sys

import pytest

import harkwire
from conftest import wait_for
from harkwire import HarkwireError, HarkwireProgramError, HarkwireUsageError, Source, Target
from harkwire._command import Command, plan

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a share runs on Linux only")
DEVICE = Source("harkwire.Call_sound", "Call sound", "pulse")
NO_SERVER = "[err] --as-source: no sound server answers (PipeWire or PulseAudio)"


def fake_share(fake, tmp_path, env=None, target="app", **options):
    """A share over the stand-in; its events as they come, and a function that gives its arguments."""
    events = []
    args = tmp_path / "args.txt"
    s = harkwire.share(target, app_program=fake, label=options.pop("label", "Call sound"),
                       env={**os.environ, "FAKE_ARGS": str(args), **{k: str(v) for k, v in (env or {}).items()}},
                       on_target=lambda t: events.append(("target", t)), on_gone=lambda t: events.append(("gone", t)),
                       **options)
    return s, events, lambda: args.read_text().splitlines()


def test_a_share_runs_harkwire_app_with_as_source_and_the_label_as_one_argument():
    cases = [
        ("firefox", "include", True, ["firefox", "include", "--as-source", "Call sound"]),
        ("firefox", "exclude", False, ["firefox", "exclude", "--once", "--as-source", "Call sound"]),
        (1234, "include", False, ["1234", "include", "--once", "--as-source", "Call sound"]),
    ]
    for target, mode, follow, args in cases:
        assert plan(target, mode, follow=follow, keep_time=False, platform="linux", source="Call sound") == \
            Command("harkwire-app", args)


@linux_only
def test_ready_gives_the_device_events_come_as_a_captures_and_stop_ends_it_with_status_0(fake, tmp_path):
    trail = []
    s, events, args = fake_share(fake, tmp_path, {"FAKE_TRICKLE": 1, "FAKE_EVENTS":
                                                  "50 [app] target pid=501 program=app at={at}|"
                                                  "100 [app] gone pid=501 program=app at={at}|"
                                                  "150 [app] target pid=502 program=my app at={at}"},
                                 on_trail=trail.append)
    assert s.target is None
    assert s.ready() == DEVICE
    wait_for(lambda: len(events) == 3, 10, lambda: f"three events: {events}")
    assert s.target == 502
    assert s.stop() == 0
    assert s.stop() == 0, "a second stop gives the same"
    assert s.ready() == DEVICE, "the device it offered, once it has ended"
    assert [(kind, t.pid, t.program) for kind, t in events] == [
        ("target", 501, "app"), ("gone", 501, "app"), ("target", 502, "my app")]
    assert all(isinstance(t, Target) for _, t in events)
    assert events[0][1].at <= events[1][1].at <= events[2][1].at
    assert args() == ["app", "include", "--as-source", "Call sound"]
    assert s.exit_code == 0 and s.ended and s.target is None
    assert trail == s.trail
    assert "[app] source name=harkwire.Call_sound label=Call sound server=pulse" in s.trail


@linux_only
def test_follow_false_ends_the_share_by_itself_once_its_process_has_gone(fake, tmp_path):
    s, events, args = fake_share(fake, tmp_path, {"FAKE_EVENTS": "50 [app] target pid=501 program=app at={at}|"
                                                                 "100 [app] gone pid=501 program=app at={at}"},
                                 target=501, mode="exclude", follow=False)
    assert s.target == 501, "a pid is the target from the start"
    assert s.wait(30) == 0
    assert s.stop() == 0
    assert [(kind, t.pid) for kind, t in events] == [("target", 501), ("gone", 501)]
    assert args() == ["501", "exclude", "--once", "--as-source", "Call sound"]


@linux_only
def test_a_failure_before_the_device_is_there_is_raised_by_ready_wait_and_stop(fake, tmp_path):
    s, _, _ = fake_share(fake, tmp_path, {"FAKE_FAIL": f"-1 {NO_SERVER}"})
    with pytest.raises(HarkwireError) as caught:
        s.ready()
    error = caught.value
    assert (error.call, error.code, error.status, error.line) == ("--as-source", None, 1, NO_SERVER)
    assert str(error) == "harkwire-app: --as-source: no sound server answers (PipeWire or PulseAudio) (status 1)"
    for call in (s.wait, s.stop):
        with pytest.raises(HarkwireError) as again:
            call()
        assert again.value is error

    usage, _, _ = fake_share(fake, tmp_path, {"FAKE_FAIL": "-1 Usage: harkwire-app <PROGRAM|PID> [include|exclude] "
                                                           "[--once] [--as-source LABEL]"})
    with pytest.raises(HarkwireUsageError):
        usage.ready()
    with pytest.raises(HarkwireProgramError):
        harkwire.share("app", label="x", app_program=str(tmp_path / "no-such-harkwire-app"))


@linux_only
def test_a_device_that_goes_away_after_ready_fails_wait_and_stop(fake, tmp_path):
    s, events, _ = fake_share(fake, tmp_path, {"FAKE_EVENTS": "20 [app] target pid=501 program=app at={at}",
                                               "FAKE_FAIL": "200 [err] --as-source: the device went away with its sound server"})
    assert s.ready() == DEVICE
    with pytest.raises(HarkwireError) as caught:
        s.wait(30)
    assert (caught.value.call, caught.value.code, caught.value.status) == ("--as-source", None, 1)
    with pytest.raises(HarkwireError):
        s.stop()
    assert s.exit_code == 1 and [kind for kind, _ in events] == ["target"]


@linux_only
def test_ready_and_wait_give_up_after_their_timeout_and_a_stop_before_the_first_line_still_ends_it(fake, tmp_path):
    s, _, _ = fake_share(fake, tmp_path, {"FAKE_DELAY_MS": 3000})
    with pytest.raises(TimeoutError):
        s.ready(0.1)
    with pytest.raises(TimeoutError):
        s.wait(0.1)
    # Before its first line the fake dies of SIGINT, as a program does before it handles signals.
    assert s.stop() == 0
    assert s.exit_code == 0


@linux_only
def test_a_with_block_stops_the_share_and_an_error_leaving_it_is_the_one_seen(fake, tmp_path):
    with fake_share(fake, tmp_path)[0] as s:
        assert s.ready() == DEVICE
    assert s.exit_code == 0
    with pytest.raises(KeyError):
        with fake_share(fake, tmp_path, {"FAKE_FAIL": "100 [err] --as-source: gone"})[0] as failing:
            failing.ready()
            raise KeyError("the caller's")
    assert failing.ended


@linux_only
def test_asyncio_waits_for_the_device_and_the_stop_off_the_loop(fake, tmp_path):
    async def run():
        async with harkwire.share_async("app", label="Call sound", app_program=fake, env=dict(os.environ)) as s:
            device = await s.ready(30)
            beats = 0
            stopping = asyncio.ensure_future(s.stop())
            while not stopping.done():  # the loop runs while the stop waits
                beats += 1
                await asyncio.sleep(0.001)
            return device, await stopping, s.exit_code, beats

    device, status, exit_code, beats = asyncio.run(run())
    assert (device, status, exit_code) == (DEVICE, 0, 0) and beats > 0


@pytest.mark.parametrize("system, target, options", [
    ("win32", "app", {"label": "x"}),
    ("darwin", "app", {"label": "x"}),
    ("linux", "app", {"label": ""}),
    ("linux", "app", {"label": 7}),
    ("linux", "app", {"label": "two\nlines"}),
    ("linux", "app", {"label": "x\0y"}),
    ("linux", "", {"label": "x"}),
    ("linux", "bin/app", {"label": "x"}),
    ("linux", "1234", {"label": "x"}),
    ("linux", -1, {"label": "x"}),
    ("linux", True, {"label": "x"}),
    ("linux", "app", {"label": "x", "mode": "all"}),
    ("linux", "app", {"label": "x", "follow": "no"}),
])
def test_what_a_share_refuses_at_the_call_before_anything_runs(monkeypatch, system, target, options):
    monkeypatch.setattr("harkwire._command.system", lambda: system)
    # A program that does not exist: a call that got as far as running it would fail otherwise.
    with pytest.raises(HarkwireUsageError, match="Linux only" if system != "linux" else ""):
        harkwire.share(target, app_program="/no/such/harkwire-app", **options)
