"""Records exchanged with the runtime: control records in, video frames out."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field
from typing import AsyncIterator, Callable, Optional, Protocol, runtime_checkable

import numpy as np

#: Output frame rate of both runtimes.
FPS = 25
#: Sample rate of the audio that travels with the frames of the in-process
#: (video-based) runtime, and the rate a `VideoControl` assumes by default.
#: The generative runtime's frames carry 24 kHz audio: read a runtime's
#: `audio_sample_rate` (or a frame's ``sample_rate``) rather than this.
AUDIO_SAMPLE_RATE = 16000
#: Samples per frame of the in-process runtime's 16 kHz audio (the generative
#: runtime's frames carry 960).
SAMPLES_PER_FRAME = AUDIO_SAMPLE_RATE // FPS


@dataclass
class VideoControl:
    """One record of the runtime's input buffer.

    ``audio`` holds 16-bit signed little-endian mono PCM at ``sample_rate``.
    ``last_chunk`` marks the audio as the end of one piece of speech, so its
    tail is flushed into frames at once; ``end_of_speech`` (with or without
    audio) does the same for whatever speech is pending.
    """

    audio: Optional[bytes] = None
    sample_rate: int = AUDIO_SAMPLE_RATE
    last_chunk: bool = False
    end_of_speech: bool = False

    def __post_init__(self):
        if self.audio is not None:
            if not isinstance(self.audio, (bytes, bytearray, memoryview)):
                raise TypeError(
                    "audio must be bytes of 16-bit PCM, got " + type(self.audio).__name__
                )
            self.audio = bytes(self.audio)
            if len(self.audio) % 2:
                raise ValueError(
                    "audio must hold whole 16-bit samples (got %d bytes)" % len(self.audio)
                )
        if isinstance(self.sample_rate, bool) or not isinstance(self.sample_rate, int):
            raise TypeError("sample_rate must be an int")
        if not 1000 <= self.sample_rate <= 384000:
            raise ValueError("sample_rate out of range: %d" % self.sample_rate)
        self.last_chunk = bool(self.last_chunk)
        self.end_of_speech = bool(self.end_of_speech)

    @classmethod
    def from_audio(cls, data: bytes, sample_rate: int, last_chunk: bool = True) -> "VideoControl":
        """A record carrying one piece of speech audio."""
        return cls(audio=data, sample_rate=int(sample_rate), last_chunk=bool(last_chunk))

    @property
    def has_audio(self) -> bool:
        return bool(self.audio)


@dataclass
class VideoFrame:
    """One output frame with the audio that plays during it.

    ``frame`` is a height x width x 3 uint8 array in BGR order. ``audio`` is
    the frame's slice of the speech as 16-bit mono PCM at ``sample_rate``
    (silence for idle frames), so concatenating the audio of consecutive
    frames gives a track that stays in step with the video. The rate is the
    runtime's `audio_sample_rate`, the same for every frame it gives: 16 kHz
    (640 samples a frame) from the in-process runtime, 24 kHz (960 samples)
    from the generative one.
    """

    frame: np.ndarray
    audio: bytes
    index: int
    video_name: str
    frame_idx: int
    is_speech: bool
    end_of_speech: bool = False
    sample_rate: int = AUDIO_SAMPLE_RATE
    extra: dict = field(default_factory=dict)

    @property
    def timestamp(self) -> float:
        """Presentation time in seconds from the start of the run."""
        return self.index / FPS

    @property
    def width(self) -> int:
        return int(self.frame.shape[1])

    @property
    def height(self) -> int:
        return int(self.frame.shape[0])


@runtime_checkable
class AvatarRuntime(Protocol):
    """What `AsyncQuorvale.create` returns: an `AsyncQuorvale` for a
    video-based model, a `TessiloranBridgeRuntime` for a generative one.
    Both behave the same way through these methods:

    * `push_audio` takes `bytes` of 16-bit little-endian mono PCM (any
      other type, bytearray, memoryview and NumPy arrays included, raises
      `TypeError`); ``last_chunk`` (or `flush`, or a `VideoControl` with
      ``end_of_speech``) ends the utterance, and every end gets exactly one
      frame marked ``end_of_speech``, also an utterance without audio;
    * `run` yields frames on a 25 fps grid: the frames of the speech as
      they are made, idle frames between utterances (and inside one only
      when its next frame is late); it starts the runtime (`start`);
    * `stop` stops streaming and releases what the model holds (the
      in-process readers, the daemon process); input pushed after it is
      kept, and a later `start` or `run` loads the model again and streams;
    * ``async with runtime:`` stops the runtime when the block is left;
    * `audio_sample_rate` is the sample rate of every frame's audio (16,000
      in process, 24,000 on the generative line), known once the model is
      loaded (after `create`, and `load_data_async` in process), before the
      first frame.
    """

    @property
    def audio_sample_rate(self) -> int: ...

    async def push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None: ...

    async def push(self, control: VideoControl) -> None: ...

    async def flush(self) -> None: ...

    def run(self, out_buffer_empty: Optional[Callable[[], bool]] = None, *,
            idle_timeout: Optional[float] = None,
            loop: Optional[asyncio.AbstractEventLoop] = None) -> AsyncIterator[VideoFrame]: ...

    async def start(self, out_buffer_empty: Optional[Callable[[], bool]] = None, *,
                    idle_timeout: Optional[float] = None,
                    loop: Optional[asyncio.AbstractEventLoop] = None) -> None: ...

    async def stop(self) -> None: ...

    async def load_data_async(self) -> None: ...

    async def __aenter__(self) -> "AvatarRuntime": ...

    async def __aexit__(self, exc_type, exc, tb) -> None: ...


__all__ = ["VideoControl", "VideoFrame", "AvatarRuntime", "FPS", "AUDIO_SAMPLE_RATE", "SAMPLES_PER_FRAME"]
