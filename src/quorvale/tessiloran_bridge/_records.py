"""Records passed between the bridge's threads.

Requests for the sender thread (what the application asked for, in order),
frames waiting for the consumer, the bookkeeping of one response and its
speech on the way to the daemon.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Optional, Union

import numpy as np

from quorvale.audio import StreamingResampler, pcm16_to_float

from . import _protocol as proto


# ---------------------------------------------------------------- speech

class PcmSource:
    """The samples of one push as they came, 16-bit little-endian PCM bytes,
    converted to float32 a block at a time, so a long push costs no more
    than its own size until it is sent."""

    __slots__ = ("_data",)

    def __init__(self, data: bytes):
        self._data = data

    def __len__(self) -> int:
        return len(self._data) // 2

    def block(self, start: int, stop: int) -> np.ndarray:
        """Samples [start, stop) as float32 in [-1, 1)."""
        return pcm16_to_float(memoryview(self._data)[2 * start:2 * stop])


# ---------------------------------------------------------------- requests

@dataclass(frozen=True)
class Speech:
    """Pushed speech of the response of `epoch`, at `rate`."""
    epoch: int
    rate: int
    source: PcmSource


@dataclass(frozen=True)
class EndResponse:
    """``last_chunk`` or `flush`: the response of `epoch` is complete."""
    epoch: int


@dataclass(frozen=True)
class Interrupt:
    """Drop the current output; `barrier` names the marker request whose
    answer shows that the daemon has dropped it."""
    barrier: int


# ---------------------------------------------------------------- frames

@dataclass(slots=True)
class QueuedFrame:
    """A frame waiting for the consumer.

    A generated frame holds an RGB view into its chunk and its float32
    samples (``raw``) until it is handed out; an end mark made after the
    fact holds a BGR image and PCM bytes already.
    """
    epoch: int
    image: np.ndarray
    audio: Union[np.ndarray, bytes]
    speech: bool
    end: bool
    response: int
    index: int   # place in its response
    raw: bool


# ---------------------------------------------------------------- responses

class Response:
    """Bookkeeping of one piece of speech, from its first push to its flush."""

    __slots__ = ("number", "sent24", "sent16", "real24", "expected", "received", "frames_out",
                 "warmup", "last_progress")

    def __init__(self, number: int, warmup: bool = False):
        self.number = number
        self.sent24 = 0        # 24 kHz samples the daemon holds for it
        self.sent16 = 0
        self.real24: Optional[int] = None    # speech samples (before the silent tail), once ended
        self.expected: Optional[int] = None  # windows it makes, once ended
        self.received = 0      # chunks received
        self.frames_out = 0    # frames made from them
        self.warmup = warmup
        self.last_progress = time.monotonic()


class Outgoing:
    """Pushed speech of one response on its way to the daemon: converted to
    24 kHz as one continuous stream (the frames' audio comes back from this
    stream, so it has no seams), waiting to be sent in pieces of whole
    3-sample units."""

    def __init__(self, epoch=None):
        self.epoch = epoch
        self.rate = None
        self.resampler = None
        self.buffer = np.zeros(0, np.float32)

    def feed(self, samples: np.ndarray, rate: int):
        if rate != self.rate:
            self._drain()
            self.rate = rate
            self.resampler = None if rate == proto.AUDIO_RATE else StreamingResampler(rate, proto.AUDIO_RATE)
        out = samples if self.resampler is None else self.resampler.feed(samples)
        self.buffer = np.concatenate([self.buffer, out.astype(np.float32, copy=False)])

    def _drain(self):
        if self.resampler is not None:
            self.buffer = np.concatenate([self.buffer, self.resampler.flush()])
            self.resampler = None

    def take(self, whole: bool, at_most: Optional[int] = None) -> np.ndarray:
        """The oldest samples: all of them (whole 3-sample units when
        `whole`), or no more than `at_most`."""
        n = len(self.buffer) // 3 * 3 if whole else len(self.buffer)
        if at_most is not None:
            n = min(n, at_most)
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def finish(self) -> np.ndarray:
        """Everything left, the resampler's tail included, padded with
        silence to whole units."""
        self._drain()
        out = self.take(whole=False)
        if len(out) % 3:
            out = np.concatenate([out, np.zeros(3 - len(out) % 3, np.float32)])
        return out
