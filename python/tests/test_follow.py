"""Following an app, its parts: matching a program's name, choosing among its playing processes, and
telling whether a process runs without touching it."""

import subprocess
import sys

import pytest

from harkwire import Row
from harkwire._follow import choose_target, process_exists, program_matches


@pytest.mark.parametrize("program,name,platform,match", [
    ("firefox", "firefox", "linux", True),
    ("firefox", "Firefox", "linux", False),
    ("firefox-bin", "firefox", "linux", False),
    ("chrome.exe", "chrome", "linux", False),
    ("Chrome.exe", "chrome", "win32", True),
    ("Chrome.exe", "CHROME.EXE", "win32", True),
    ("chrome.exe", "chrome.ex", "win32", False),
    ("chromedriver.exe", "chrome", "win32", False),
])
def test_a_name_matches_the_program_column_exactly_on_linux_and_loosely_on_windows(program, name, platform, match):
    assert program_matches(program, name, platform) is match


def row(pid, program="player", state="playing"):
    return Row(pid=pid, program=program, state=state, streams=1, owners=(), ambiguous=False)


def test_the_process_seen_playing_longest_is_taken_then_the_lowest_pid():
    seen = {}
    assert choose_target([row(30, state="paused"), row(40, "other")], "player", seen, 1, "linux") is None
    assert choose_target([row(30), row(20)], "player", seen, 2, "linux").pid == 20  # same poll: lowest pid
    assert choose_target([row(30), row(20), row(10)], "player", seen, 3, "linux").pid == 20  # 10 came later
    assert choose_target([row(30), row(10)], "player", seen, 4, "linux").pid == 30  # 20 gone
    assert seen == {30: 2, 10: 3}
    # One that stopped playing and plays again counts from its return.
    assert choose_target([row(10)], "player", seen, 5, "linux").pid == 10
    assert choose_target([row(10), row(30)], "player", seen, 6, "linux").pid == 10


def test_a_process_is_watched_without_being_touched():
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        for _ in range(3):
            assert process_exists(child.pid)
        assert child.poll() is None  # still running: the look sent nothing
    finally:
        child.stdin.close()
        child.wait()
    assert not process_exists(child.pid)
    assert process_exists(1)  # init: not ours to signal (EPERM when not root), yet it runs
