"""A share over a private PulseAudio server through the real harkwire-app: a player copied under a name
of this run's own plays 440 Hz while another program plays 1000 Hz; the share offers the named player
as a capture device, which parec records as any program would, and takes it away on stop()."""

import os
import signal
import subprocess
import sys
import threading

import numpy as np

import harkwire
from conftest import gone, wait_for
from support.audio_server import running_server
from support.builds import HOST_BUILD, built
from support.tone import amplitude_at, write_tone

HARKWIRE_APP = built(HOST_BUILD, "harkwire-app")
TONE = 0.3
PLAYER, OTHER = 440, 1000
BLOCK = 4800  # frames in 100 ms


def levels(samples, frequency):
    return [amplitude_at(samples[i:i + BLOCK], frequency) for i in range(0, len(samples) - BLOCK + 1, BLOCK)]


def longest_zero_run(samples):
    """The longest run of samples that are exactly 0."""
    zero = np.concatenate(([0], (samples == 0).astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(zero))
    return int((edges[1::2] - edges[0::2]).max()) if len(edges) else 0


def sources(server):
    ok, out, err = server.run("pactl", "list", "short", "sources")
    assert ok, err
    return [line.split("\t")[1] for line in out.splitlines() if line.strip()]


def test_the_players_tone_is_on_the_device_parec_records_and_stop_takes_the_device_away():
    with running_server("pulseaudio") as server:
        name = f"hwshare{os.getpid()}"
        named = server.named_player(name)
        write_tone(os.path.join(server.dir, "player.raw"), PLAYER, 60)
        write_tone(os.path.join(server.dir, "other.raw"), OTHER, 60)
        server.play(os.path.join(server.dir, "other.raw"))
        taken = threading.Event()
        targets = []

        def on_target(t):
            targets.append(t)
            taken.set()

        with harkwire.share(name, label="Harkwire test share", app_program=HARKWIRE_APP, env=server.env,
                            on_target=on_target) as s:
            device = s.ready(30)
            assert (device.label, device.server) == ("Harkwire test share", "pulse")
            assert device.name in sources(server)
            # Under a name of its own pacat plays files as paplay does: raw data is asked for.
            player = server.start_([named, "-v", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                    "--latency-msec=1000", os.path.join(server.dir, "player.raw")], name)
            assert taken.wait(30), f"the player taken: {s.trail}"
            assert (targets[0].pid, targets[0].program) == (player.pid, name)
            recording = os.path.join(server.dir, "recorded.raw")
            parec = server.start_(["parec", "-d", device.name, "--raw", "--format=float32le", "--rate=48000",
                                   "--channels=2", "--latency-msec=50", recording], "parec-device")
            # 2.5 s of the device, however long a loaded machine takes to record it (the bound is a watchdog's).
            wanted = int(2.5 * 48000 * 8)
            size = lambda: os.path.getsize(recording) if os.path.exists(recording) else 0  # noqa: E731
            wait_for(lambda: size() >= wanted, 30, lambda: f"{size()} of {wanted} bytes recorded; trail: {s.trail}")
            parec.send_signal(signal.SIGINT)
            parec.wait(30)
            player.terminate()
            player.wait(30)
            assert s.stop() == 0
        assert s.exit_code == 0
        assert device.name not in sources(server)
        samples = np.fromfile(recording, dtype="<f4")
        with open(player.log_path, errors="replace") as f:
            underruns = f.read().count("underrun")

    left = samples[: len(samples) // 2 * 2].reshape(-1, 2)[:, 0].astype(np.float64)
    tone = levels(left, PLAYER)
    other = max(levels(left, OTHER))
    loud = [i for i, level in enumerate(tone) if level > TONE * 0.6]
    print(f"{len(left) / 48000:.3f} s recorded from {device.name}; {PLAYER} Hz loud in {len(loud)} blocks of "
          f"{len(tone)}; {OTHER} Hz at most {other:.5f}")
    # The player plays throughout: most of the 2.5 s holds the tone.
    assert len(loud) >= 15, f"{PLAYER} Hz in {len(loud)} blocks: {[round(level, 2) for level in tone]}"
    assert other < 0.02, f"{OTHER} Hz at {other}"
    # Nothing missing inside the tone: no 10 ms of digital silence between its first and last block.
    gap = longest_zero_run(left[loud[0] * BLOCK:(loud[-1] + 1) * BLOCK])
    assert gap < 480, f"{gap} samples of silence inside the tone; the player told of {underruns} underruns"


def test_an_app_killed_with_sigkill_while_it_shares_leaves_no_harkwire_app_and_no_device_behind():
    with running_server("pulseaudio") as server:
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
        app = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                                                             "share_child.py"),
                                src, f"hwkilled{os.getpid()}", "Harkwire killed share", HARKWIRE_APP],
                               env=server.env, stdout=subprocess.PIPE, text=True)
        try:
            pid_text, device = app.stdout.readline().split()
            pid = int(pid_text)
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                assert f.read().split(b"\0")[0].endswith(b"harkwire-app")
            assert device in sources(server)
            app.send_signal(signal.SIGKILL)
            app.wait()
            wait_for(lambda: gone(pid), 10, f"harkwire-app (pid {pid}) gone after its app was killed")
            assert device not in sources(server)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
