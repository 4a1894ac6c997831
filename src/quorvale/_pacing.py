"""The frame loop of both runtime lines: when a frame goes out, and which.

A runtime's frames come from a `FrameSource`: the frames of a response
(speech, and on the generative line the silence that completes its last
window) as they are made, and an idle frame whenever one is asked for.
`frame_steps` decides the timing, the same way for the in-process runtime
(a blocking iterator on the producer thread) and for the daemon bridge (an
asynchronous generator on the event loop):

* every frame takes the next place on one 25 fps grid of presentation
  times. Frames of a response go out as soon as they are ready, however
  many come at once; a burst puts the grid ahead of the clock;
* an idle frame goes out only when its place on the grid is due, the
  consumer's output buffer is empty (`out_buffer_empty`) and no frame of a
  response is ready. While a response is under way, the next frame of it
  may be up to `UNDERRUN_GRACE` late before an idle frame fills the gap;
* a frame that is more than one frame period late starts a new grid at the
  current time;
* the loop ends after `idle_timeout` seconds (counted on the grid) without
  input or work under way, and when the source has ended.

The loop never waits itself: it yields `Wait` steps, which the two drivers
(`paced_frames`, `paced_frames_async`) carry out through the source's own
wait, so each line keeps its way of being woken by new input.
"""

from __future__ import annotations

import time
from typing import AsyncIterator, Callable, Iterator, NamedTuple, Optional, Protocol, Sequence, Union

from quorvale.api import FPS, VideoFrame

#: Seconds between two frames.
FRAME_PERIOD = 1.0 / FPS
#: How late the next frame of a response may be before an idle frame fills
#: the gap (a late network packet or a slow window should not split a word).
UNDERRUN_GRACE = 3 * FRAME_PERIOD
# Longest single wait: the source's end and the consumer's buffer are
# looked at again at least this often.
_MAX_WAIT = 0.05


def silent_frame_audio(sample_rate: int) -> bytes:
    """One frame of silence as 16-bit PCM at `sample_rate`."""
    return bytes(2 * (int(sample_rate) // FPS))


class Wait(NamedTuple):
    """A step of `frame_steps`: wait up to `seconds` for new input."""

    seconds: float


class FrameSource(Protocol):
    """What a runtime line gives the frame loop."""

    def ended(self) -> bool:
        """The frame loop is to end (the runtime was stopped or cleaned up)."""

    def take_input(self) -> bool:
        """Take whatever input has arrived; whether there was any, or work
        is under way that will bring frames (this holds off `idle_timeout`)."""

    def ready_frames(self) -> Sequence[VideoFrame]:
        """Frames of a response that are ready now (none when none are)."""

    def in_response(self) -> bool:
        """Whether a response is under way (more of its frames may come): its
        next frame may be up to `UNDERRUN_GRACE` late."""

    def idle_frame(self) -> Optional[VideoFrame]:
        """The next idle frame (None when the source has none yet)."""


class BlockingFrameSource(FrameSource, Protocol):
    def wait(self, seconds: float) -> None:
        """Block until input arrives or `seconds` have passed."""


class AsyncFrameSource(FrameSource, Protocol):
    async def wait(self, seconds: float) -> None:
        """Wait until input arrives or `seconds` have passed."""


def frame_steps(source: FrameSource, out_buffer_empty: Optional[Callable[[], bool]] = None,
                idle_timeout: Optional[float] = None,
                clock: Callable[[], float] = time.monotonic) -> Iterator[Union[VideoFrame, Wait]]:
    """The frames of `source` in presentation order, with `Wait` steps
    between them (see the module's description)."""
    now = clock()
    next_slot = now            # presentation time of the next frame
    speech_slot = None         # presentation time of the last response frame
    last_activity = now
    while not source.ended():
        if source.take_input():
            last_activity = max(last_activity, clock())
        frames = source.ready_frames()
        if frames:
            for frame in frames:
                now = clock()
                if now - next_slot >= FRAME_PERIOD:
                    next_slot = now  # late: a new grid from here
                speech_slot = next_slot
                next_slot += FRAME_PERIOD
                yield frame
            last_activity = max(last_activity, next_slot, clock())
            continue

        now = clock()
        busy = source.in_response()
        if idle_timeout is not None and now - last_activity >= idle_timeout:
            return
        due = next_slot
        if busy and speech_slot is not None:
            due = max(due, speech_slot + UNDERRUN_GRACE)
        if now >= due and (out_buffer_empty is None or out_buffer_empty()):
            frame = source.idle_frame()
            if frame is not None:
                # Keep the grid; after a long pause start a new one.
                slot = due if now - due < FRAME_PERIOD else now
                next_slot = slot + FRAME_PERIOD
                yield frame
                continue
        # Not due yet, or the consumer still has frames: wait for input.
        wait = due - now if now < due else 0.005
        if idle_timeout is not None:
            wait = min(wait, last_activity + idle_timeout - now)
        yield Wait(min(max(wait, 0.0005), _MAX_WAIT))


def paced_frames(source: BlockingFrameSource, out_buffer_empty=None,
                 idle_timeout: Optional[float] = None) -> Iterator[VideoFrame]:
    """`frame_steps` as a blocking iterator of frames."""
    for step in frame_steps(source, out_buffer_empty, idle_timeout):
        if type(step) is Wait:
            source.wait(step.seconds)
        else:
            yield step


async def paced_frames_async(source: AsyncFrameSource, out_buffer_empty=None,
                             idle_timeout: Optional[float] = None) -> AsyncIterator[VideoFrame]:
    """`frame_steps` as an asynchronous iterator of frames."""
    for step in frame_steps(source, out_buffer_empty, idle_timeout):
        if type(step) is Wait:
            await source.wait(step.seconds)
        else:
            yield step


__all__ = ["FRAME_PERIOD", "UNDERRUN_GRACE", "FrameSource", "BlockingFrameSource", "AsyncFrameSource",
           "Wait", "frame_steps", "paced_frames", "paced_frames_async", "silent_frame_audio"]
