"""The package over real sound servers on Linux, each private to the test: two players with tones of
their own, captured by pid (harkwire-app runs a pid capture there, for its gone line)."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import harkwire
from conftest import gone, wait_for
from support.audio_server import running_server
from support.builds import HOST_BUILD, built
from support.tone import amplitude_at, left_channel, write_tone

HARKWIRE_APP = built(HOST_BUILD, "harkwire-app")
HARKWIRE_LIST = built(HOST_BUILD, "harkwire-list")
BYTES_PER_SECOND = 48000 * 8
TONE = 0.3  # the players' amplitude
A, B = 440, 1000
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module", params=["pulseaudio", "pipewire"])
def scene(request, tmp_path_factory):
    with running_server(request.param) as server:
        write_tone(os.path.join(server.dir, "a.raw"), A, 90)
        write_tone(os.path.join(server.dir, "b.raw"), B, 90)
        a = server.play(os.path.join(server.dir, "a.raw"))
        b = server.play(os.path.join(server.dir, "b.raw"))
        server.step("both players playing", lambda: len(server.sink_inputs()) == 2 or str(server.sink_inputs()))
        yield server, a, b


def capture_until(server, pid, mode, present):
    """Captures until the last half second holds `present` and half a second more, then stops."""
    c = harkwire.capture(pid, mode, app_program=HARKWIRE_APP, env=server.env)
    assert c.format == harkwire.Format(48000, 2, 32)
    data = bytearray()
    heard_at = 0
    deadline = time.monotonic() + 30
    while not heard_at:
        assert time.monotonic() < deadline, f"{present} Hz not in the capture of {pid} {mode} within 30 s"
        chunk = c.read(4800)
        assert chunk, "the capture ended"
        data += chunk
        if len(data) >= BYTES_PER_SECOND / 2 and amplitude_at(left_channel(bytes(data), 0.5), present) >= TONE * 0.7:
            heard_at = len(data)
    while len(data) < heard_at + BYTES_PER_SECOND // 2:
        data += c.read(4800)
    status = c.stop()
    while chunk := c.read(48000):
        data += chunk
    return status, bytes(data), heard_at, c.exit_code


def judge(server, player, run, present, absent):
    kind = server.kind
    status, data, heard_at, exit_code = run
    assert (status, exit_code) == (0, 0)
    assert len(data) % 8 == 0, f"{len(data)} bytes: not whole frames"
    # The half second in which the tone was heard: on a busy machine a player may run dry right after.
    heard = left_channel(data[:heard_at], 0.5)
    level = (amplitude_at(heard, present), amplitude_at(heard, absent))
    print(f"{kind}: {present} Hz at {level[0]:.4f}, {absent} Hz at {level[1]:.6f} (played at {TONE})")
    assert TONE * 0.6 < level[0] < TONE * 1.1, f"{present} Hz at {level[0]}"
    assert level[1] < 0.003, f"{absent} Hz at {level[1]}"
    if kind != "pulseaudio":
        # PipeWire plays silence for a player that misses its turn, as a busy machine makes pacat do:
        # that silence is in the mix itself (the continuity tests judge it beside pw-record).
        return
    # Nothing missing inside the sound that played: no run of digital silence in that half second
    # once the tone has begun (before it, harkwire writes silence on the clock until the stream is up).
    begun = heard[np.flatnonzero(heard)[0]:]
    zero = np.concatenate(([0], (begun == 0).astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(zero))
    longest = int((edges[1::2] - edges[::2]).max()) if len(edges) else 0
    if longest >= 48:
        # Silence the player made by running dry (a busy machine) is in the mix; any other is a loss.
        log = server.player_log(player)
        print(f"{longest} frames of digital silence inside the tone; the player's log: {log.strip()[-200:]!r}")
        assert "underrun" in log.lower(), f"{longest} frames of digital silence inside the tone, no underrun"


def test_include_the_players_tone_not_the_others_and_stop_returns_0_on_a_whole_frame(scene):
    server, a, _ = scene
    judge(server, "a.raw", capture_until(server, a.pid, "include", A), A, B)


def test_exclude_every_tone_but_the_players(scene):
    server, a, _ = scene
    judge(server, "b.raw", capture_until(server, a.pid, "exclude", B), B, A)


def test_list_shows_both_players_and_a_listed_pid_captures_its_tone(scene):
    server, a, b = scene
    rows = harkwire.list(program=HARKWIRE_LIST, env=server.env)
    for player in (a, b):
        assert [r for r in rows if r.pid == player.pid] == [
            harkwire.Row(pid=player.pid, program="pacat", state="playing", streams=1, owners=(), ambiguous=False)], rows
    row = next(r for r in rows if r.pid == b.pid)
    judge(server, "b.raw", capture_until(server, row.pid, "include", B), B, A)


def test_an_app_killed_with_sigkill_mid_capture_leaves_no_harkwire_behind(scene):
    server, a, _ = scene
    src = os.path.join(HERE, "..", "src")
    app = subprocess.Popen([sys.executable, os.path.join(HERE, "fixtures", "capture_child.py"), src, str(a.pid),
                            HARKWIRE_APP], env=server.env, stdout=subprocess.PIPE, text=True)
    try:
        pid = int(app.stdout.readline())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            assert f.read().split(b"\0")[0].endswith(b"harkwire-app")
        time.sleep(0.5)
        assert not gone(pid)
        app.send_signal(signal.SIGKILL)
        app.wait()
        wait_for(lambda: gone(pid), 10, f"harkwire-app (pid {pid}) gone after its app was killed")
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


@pytest.mark.parametrize("follow", [True, False])
def test_a_player_that_ends_is_said_gone_even_before_it_is_reaped(scene, follow):
    server, _, _ = scene
    player = server.play(os.path.join(server.dir, "a.raw"))
    events = []
    try:
        server.step("the third player playing", lambda: len(server.sink_inputs()) == 3 or str(server.sink_inputs()))
        c = harkwire.capture(player.pid, app_program=HARKWIRE_APP, env=server.env, follow=follow,
                             on_target=lambda t: events.append(("target", t)), on_gone=lambda t: events.append(("gone", t)))
        data = bytearray(c.read(48000))
        while len(data) < BYTES_PER_SECOND // 2:
            data += c.read(48000)
        assert [(kind, t.pid, t.program) for kind, t in events] == [("target", player.pid, "pacat")]
        # Killed and left unreaped: its pid is still taken, but it plays no more.
        player.kill()
        wait_for(lambda: gone(player.pid), 10, "the player ended")
        assert os.path.exists(f"/proc/{player.pid}")
        wait_for(lambda: len(events) == 2, 10, lambda: f"the gone event ({events}); trail: {c.trail}")
        assert [(kind, t.pid, t.program) for kind, t in events] == [("target", player.pid, "pacat"),
                                                                    ("gone", player.pid, "pacat")]
        assert events[0][1].at <= events[1][1].at
        if follow:
            # The stream goes on, on the clock, until it is stopped.
            more = c.read(48000)
            assert more and not c.ended
            assert c.stop() == 0
        else:
            while c.read(48000):
                pass
            assert c.exit_code == 0 and c.stop() == 0
        assert c.target is None
    finally:
        player.kill()
        player.wait()
        server.children.remove(player)  # ended on purpose: the scene's later steps must not count it
