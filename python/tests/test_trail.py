"""Reading the trail: its lines, the FORMAT line, and each way a run reports a failure."""

import pytest

from harkwire import Format, HarkwireError, HarkwireUsageError
from harkwire._trail import AppEvent, error_from_run, line_text, parse_event, parse_format, split_lines


def test_lines_lose_their_lf_or_cr_lf_and_a_last_line_without_one_still_counts():
    assert split_lines("[com] CoInitializeEx(MTA): 0x00000000\r\nFORMAT 48000 2 32\r\n\n[err] GetBuffer: 0x88890004") == [
        "[com] CoInitializeEx(MTA): 0x00000000", "FORMAT 48000 2 32", "", "[err] GetBuffer: 0x88890004"]
    assert split_lines("") == []
    assert [line_text(raw) for raw in (b"FORMAT 48000 2 32\r\n", b"a\n", b"b", b"\xff\n")] == [
        "FORMAT 48000 2 32", "a", "b", "\ufffd"]


def test_the_format_line_and_lines_that_only_look_like_it():
    assert parse_format("FORMAT 48000 2 32") == Format(48000, 2, 32)
    assert parse_format("FORMAT 44100 1 16") == Format(44100, 1, 16)
    assert Format(48000, 2, 32).frame_bytes == 8
    for line in ["FORMAT 48000 2", "FORMAT 48000 2 32 extra", " FORMAT 48000 2 32", "FORMAT 48000 0 32",
                 "FORMAT 48000 2 12", "[act] FORMAT 48000 2 32"]:
        assert parse_format(line) is None, line


FAILURES = [
    ("activation result, the call itself succeeded", "[err] GetActivateResult: hr=0x00000000 result=0x80070005",
     "GetActivateResult", 0x80070005),
    ("activation result, the call itself failed", "[err] GetActivateResult: hr=0x8000000E result=0x00000000",
     "GetActivateResult", 0x8000000E),
    ("a capture call once the stream runs", "[err] GetNextPacketSize: 0x88890004", "GetNextPacketSize", 0x88890004),
    ('a call named with "failed"', "[err] ActivateAudioInterfaceAsync failed: 0x80070057",
     "ActivateAudioInterfaceAsync", 0x80070057),
    ("an interface method", "[err] IAudioClient::Initialize: 0x88890008", "IAudioClient::Initialize", 0x88890008),
    ("the audio library not loaded (a decimal system error)", "[err] LoadLibrary(Mmdevapi.dll) failed: 126",
     "LoadLibrary(Mmdevapi.dll)", 126),
    ("no entry point", "[err] API not available on this Windows build", "GetProcAddress", None),
    ("COM start-up, its own line", "[com] CoInitializeEx(MTA): 0x80010106", "CoInitializeEx", 0x80010106),
    ("harkwire-list", "[err] EnumAudioEndpoints: 0x88890010", "EnumAudioEndpoints", 0x88890010),
]


@pytest.mark.parametrize("name,line,call,code", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failure_line_becomes_a_harkwire_error(name, line, call, code):
    trail = [line] if line.startswith("[com]") else [
        "[com] CoInitializeEx(MTA): 0x00000000", "[act] activating pid=1234 mode=include", line]
    error = error_from_run("harkwire", trail, 1)
    assert isinstance(error, HarkwireError)
    assert (error.call, error.code, error.status, error.line) == (call, code, 1, line)


def test_the_message_says_the_call_and_its_code_as_the_trail_wrote_it():
    assert str(error_from_run("harkwire", ["[err] GetBuffer: 0x88890004"], 1)) == \
        "harkwire: GetBuffer failed: 0x88890004 (status 1)"
    assert str(error_from_run("harkwire", ["[err] LoadLibrary(Mmdevapi.dll) failed: 126"], 1)) == \
        "harkwire: LoadLibrary(Mmdevapi.dll) failed: 126 (status 1)"


def test_a_successful_com_start_up_is_no_failure_and_a_later_line_names_the_call():
    error = error_from_run("harkwire", ["[com] CoInitializeEx(MTA): 0x00000001", "[err] ReleaseBuffer: 0x88890001"], 1)
    assert error.call == "ReleaseBuffer"


@pytest.mark.parametrize("lines,status,signal,expected", [
    (["[err] GetBuffer: 0x88890004"], 0, None, None),
    (["Usage: harkwire.exe <PID> [include|exclude]"], 1, None, (HarkwireUsageError, 1)),
    (["Usage: harkwire-list.exe [--json]"], 1, None, (HarkwireUsageError, 1)),
    (["Usage: harkwire-app.exe <PROGRAM|PID> [include|exclude] [--once]"], 1, None, (HarkwireUsageError, 1)),
    (["FORMAT 48000 2 32"], None, "SIGKILL", (HarkwireError, None)),
    (["FORMAT 48000 2 32"], 3, None, (HarkwireError, 3)),
], ids=["status 0 whatever the trail says", "usage line", "list usage line", "app usage line", "a signal",
       "a status, no line"])
def test_ends_that_are_not_failures_of_a_call(lines, status, signal, expected):
    error = error_from_run("harkwire", lines, status, signal)
    if expected is None:
        assert error is None
        return
    kind, want_status = expected
    assert type(error) is kind
    assert error.status == want_status
    if kind is HarkwireError:
        assert (error.call, error.code) == (None, None)
    if signal:
        assert signal in str(error)


@pytest.mark.parametrize("line,event", [
    ("[app] target pid=4321 program=firefox at=0", AppEvent("target", 4321, "firefox", 0)),
    ("[app] gone pid=4321 program=Firefox.exe at=96000", AppEvent("gone", 4321, "Firefox.exe", 96000)),
    # a name with spaces, even one that looks like the field after it; "-": not read
    ("[app] target pid=7 program=my app at=1 at=480", AppEvent("target", 7, "my app at=1", 480)),
    ("[app] gone pid=7 program=- at=480", AppEvent("gone", 7, None, 480)),
    ("[app] waiting program=firefox at=0", None),
    ("[app] exclude leaves out only pid=7 and its children: one process tree per capture", None),
    ("[app] gone pid=x program=a at=1", None),
    ("[app] gone pid=7 program=a at=", None),
    ("[act] activating pid=7 mode=include", None),
])
def test_harkwire_apps_target_and_gone_lines_are_read_into_events(line, event):
    assert parse_event(line) == event
