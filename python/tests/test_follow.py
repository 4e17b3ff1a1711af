"""Following an app, its parts: matching a program's name, choosing among its playing processes, and
telling whether a process runs without touching it."""

import os
import subprocess
import time
import sys

import pytest

from harkwire import Row
from harkwire import HarkwireError
from harkwire._follow import LIST_FAILING_SECONDS, POLL_SECONDS, choose_target, find_program, process_exists, program_matches, watch_process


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


def test_a_process_that_ended_but_was_not_waited_for_has_gone():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    try:
        deadline = time.monotonic() + 30
        while process_exists(child.pid):
            assert time.monotonic() < deadline, "an ended child still counts as running"
            time.sleep(0.05)
        assert os.path.exists(f"/proc/{child.pid}")  # not reaped yet: its pid is still taken
    finally:
        child.wait()


class Lookups:
    """list() answers from a script, on a fake clock that the waits move on."""

    def __init__(self, answers, stop_after=100):
        self.answers = answers
        self.now = 0.0
        self.waits = []
        self.lists = 0
        self.stop_after = stop_after

    def list(self):
        answer = self.answers[min(self.lists, len(self.answers) - 1)]
        self.lists += 1
        if isinstance(answer, Exception):
            raise answer
        return answer

    def wait(self, seconds):
        self.waits.append(seconds)
        self.now += seconds
        return len(self.waits) >= self.stop_after


def test_lookups_wait_a_whole_interval_between_polls_and_take_the_first_playing_process():
    other = Row(7, "other", "playing", 1, (), False)
    paused = row(20, state="paused")
    playing = row(30)
    lookups = Lookups([[], [other, paused], [other, paused, playing]])
    found = find_program("player", lookups.list, lookups.wait, platform="linux", now=lambda: lookups.now)
    assert found == playing
    assert lookups.lists == 3 and lookups.waits == [POLL_SECONDS] * 2  # never spins


def test_lookups_end_when_told_to_stop():
    lookups = Lookups([[]], stop_after=4)
    assert find_program("player", lookups.list, lookups.wait, platform="linux", now=lambda: lookups.now) is None
    assert lookups.lists == 4


@pytest.mark.parametrize("answers,failing_for", [
    ([HarkwireError("no server")], 0.0),  # the first answer failing: at once
    ([[], HarkwireError("server gone")], LIST_FAILING_SECONDS),  # later: tried again for 10 s in a row
])
def test_list_failing_ends_the_lookup_with_its_error(answers, failing_for):
    lookups = Lookups(answers, stop_after=10**6)
    with pytest.raises(HarkwireError):
        find_program("player", lookups.list, lookups.wait, platform="linux", now=lambda: lookups.now)
    polls_failing = lookups.lists - len(answers) + 1
    assert (polls_failing - 1) * POLL_SECONDS == pytest.approx(failing_for, abs=POLL_SECONDS)


def test_a_failure_between_answers_starts_the_ten_seconds_again():
    error = HarkwireError("server gone")
    answers = [[]] + [error] * 30 + [[]] + [error] * 30 + [[row(5)]]
    lookups = Lookups(answers, stop_after=10**6)
    assert find_program("player", lookups.list, lookups.wait, platform="linux", now=lambda: lookups.now).pid == 5


def test_a_watched_process_is_looked_at_once_an_interval_until_it_has_gone():
    looks = []
    lookups = Lookups([[]])
    assert watch_process(42, lookups.wait, exists=lambda pid: looks.append(pid) or len(looks) < 3)
    assert looks == [42] * 3 and lookups.waits == [POLL_SECONDS] * 3
    stopping = Lookups([[]], stop_after=2)
    assert not watch_process(42, stopping.wait, exists=lambda pid: True)
