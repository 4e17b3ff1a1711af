"""The test engine's sample bytes: a hash of each byte's place in the whole stream, so that every byte
value, line ends among them, occurs, and a lost, repeated or changed byte shows."""

import numpy as np


def engine_bytes(start, count):
    places = np.arange(start, start + count, dtype=np.uint64)
    with np.errstate(over="ignore"):
        return (places * np.uint64(0x9E3779B97F4A7C15) >> np.uint64(56)).astype(np.uint8).tobytes()
