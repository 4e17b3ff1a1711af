"""Tones to play and the judging of captured float samples: the level of one frequency in them."""

import numpy as np

RATE = 48000


def write_tone(path, frequency, seconds, amplitude=0.3):
    """A raw file of a sine tone, float, stereo, 48 kHz."""
    n = np.arange(round(seconds * RATE))
    wave = (amplitude * np.sin(2 * np.pi * frequency * n / RATE)).astype("<f4")
    np.repeat(wave[:, None], 2, axis=1).tofile(path)


def left_channel(data, seconds, end_frames=0):
    """The left channel of float stereo bytes, `seconds` long, ending `end_frames` before their end."""
    samples = np.frombuffer(data, dtype="<f4", count=len(data) // 8 * 2).reshape(-1, 2)[:, 0]
    stop = len(samples) - end_frames
    return samples[max(0, stop - round(seconds * RATE)):stop].astype(np.float64)


def amplitude_at(samples, frequency):
    """The amplitude of the sine of `frequency` in the samples."""
    if len(samples) == 0:
        return 0.0
    n = np.arange(len(samples))
    phasor = np.exp(-2j * np.pi * frequency * n / RATE)
    return float(2 * abs(np.dot(samples, phasor)) / len(samples))
