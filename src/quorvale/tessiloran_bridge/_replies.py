"""The daemon's replies, and the frames they give the consumer.

`Replies` takes every reply of a daemon as its reader thread hands it over:
"ready" moves the start on, a chunk's frames are queued for the consumer
(or, for the warm-up's window of silence, give the first idle frame), an
answer to a marker ends the dropping of an interrupted output, a load error
fails the start. It also keeps the watch for a daemon that owes windows and
sends nothing (`check_stall`), and marks the end of a response's speech on
its frames (`mark_end_of_speech`).

`RunFrames` is one daemon's frames as the shared frame loop of `run()`
takes them (`quorvale._pacing`): the queued frames of the current output,
and the last frame shown as the idle frame.

Interface: both work on the `Stream` and the `Lifecycle` they are given,
under the stream's lock; `wake()` wakes whoever waits (the sender thread and
the event loop's calls); `stall_timeout()` gives the current limit.
"""

from __future__ import annotations

import time
from typing import Callable, List, Optional

import numpy as np
from loguru import logger

from quorvale._pacing import silent_frame_audio
from quorvale.api import VideoFrame
from quorvale.audio import float_to_pcm16
from quorvale.exceptions import TessiloranDaemonError

from . import _protocol as proto
from ._lifecycle import Generation, Lifecycle, State
from ._loops import LoopBinding
from ._records import QueuedFrame, Response
from ._stream import Stream

SILENT_FRAME_AUDIO = silent_frame_audio(proto.AUDIO_RATE)
VIDEO_NAME = "tessiloran"


class Replies:
    """What the daemon sends, taken into the stream's books."""

    def __init__(self, stream: Stream, life: Lifecycle, model_path: str,
                 stall_timeout: Callable[[], float], wake: Callable[[], None]):
        self._stream = stream
        self._life = life
        self._model_path = model_path
        self._stall_timeout = stall_timeout
        self._wake = wake

    # ------------------------------------------------------------ the reader thread
    def output_closed(self, gen: Generation) -> None:
        """The daemon's output ended: expected only after "shutdown"."""
        with self._stream.cond:  # once its spawn is complete
            daemon = gen.process
        if daemon is not None and not daemon.shutdown_acked:
            self._life.failed(gen, daemon.died_error())
        self._wake()

    def handle(self, gen: Generation, reply: proto.Reply) -> None:
        kind = reply.type
        if kind == "chunk":
            self._take_chunk(gen, proto.decode_chunk(reply))
        elif kind == "ready":
            self._life.loaded(gen, reply.header)
        elif kind == "error":
            msg = reply.header.get("message")
            msg = msg if isinstance(msg, str) else repr(msg)
            with self._stream.cond:
                if proto.is_marker_answer(msg):
                    if gen is self._life.current:
                        self._stream.barrier_answered(msg)
                elif gen is self._life.current and self._life.state is State.STARTING:
                    self._life.failed(gen, TessiloranDaemonError(
                        "Tessiloran daemon could not load %s: %s" % (self._model_path, msg), daemon_message=msg))
                else:
                    logger.warning("Tessiloran daemon: {}", msg)
        elif kind in ("shutdown_ack", "end_of_stream"):
            pass
        else:
            logger.warning("Tessiloran daemon sent an unknown reply: {}", reply.header)
        self._wake()

    def _take_chunk(self, gen: Generation, chunk: proto.Chunk) -> None:
        # Frames are queued as views into the chunk; each becomes a BGR array
        # with 16-bit audio only when it is handed out, so the first frame of
        # a chunk goes out without waiting for the conversion of the rest.
        n = chunk.frames.shape[0]
        stream = self._stream
        with stream.cond:
            if stream.discarding or not self._life.serving(gen):
                return
            resp = stream.response
            resp.received += 1
            resp.last_progress = time.monotonic()
            if resp.warmup:
                stream.idle = (gen, np.ascontiguousarray(chunk.frames[-1, :, :, ::-1]))
                return
            last_of_response = resp.expected is not None and resp.received >= resp.expected
            for i in range(n):
                j = resp.frames_out + i
                a = chunk.audio[i * proto.SAMPLES_PER_FRAME:(i + 1) * proto.SAMPLES_PER_FRAME]
                speech = resp.real24 is None or j * proto.SAMPLES_PER_FRAME < resp.real24
                stream.frames.append(QueuedFrame(stream.epoch, chunk.frames[i], a, speech,
                                                 last_of_response and i == n - 1, resp.number, j, True))
            resp.frames_out += n

    # ------------------------------------------------------------ watches and marks (under the lock)
    def check_stall(self, gen: Generation) -> None:
        """Under the lock: fail when the ready daemon `gen` owes windows of
        the current response and nothing has come back for `stall_timeout`
        seconds (a daemon that hangs, or was stopped, answers nothing at
        all)."""
        stream = self._stream
        resp = stream.response
        if resp.warmup or stream.discarding or not self._life.ready(gen):
            return
        owed = proto.windows_for(resp.sent24, resp.sent16) - resp.received
        quiet = time.monotonic() - resp.last_progress
        if owed > 0 and quiet > self._stall_timeout():
            self._life.failed(gen, TessiloranDaemonError(
                "Tessiloran daemon stopped answering: no chunk for %.1f s while %d window(s) are due"
                % (quiet, owed)))

    def mark_end_of_speech(self, resp: Response) -> None:
        """Under the lock: set the speech and end flags of the response's
        frames still queued (they may have arrived before its end was
        known). When all of them have already been handed out, one silent
        frame closes the speech."""
        stream = self._stream
        marked = False
        for k in range(len(stream.frames) - 1, -1, -1):
            item = stream.frames[k]
            if item.response != resp.number:
                continue
            item.speech = item.index * proto.SAMPLES_PER_FRAME < resp.real24
            item.end = item.end or (not marked and item.index == resp.frames_out - 1)
            marked = marked or item.end
        idle = stream.idle[1]
        if not marked and idle is not None:
            stream.frames.append(QueuedFrame(stream.epoch, idle, SILENT_FRAME_AUDIO, False, True,
                                             resp.number, resp.frames_out, False))


class RunFrames:
    """The frames of one daemon as the shared frame loop takes them: the
    queued frames of the current output, and the last frame shown as the
    idle frame. They end when that daemon is no longer the ready one."""

    def __init__(self, stream: Stream, life: Lifecycle, replies: Replies, loops: LoopBinding,
                 gen: Generation):
        self._stream = stream
        self._life = life
        self._replies = replies
        self._loops = loops
        self._gen = gen
        self._inputs_seen = stream.inputs

    def ended(self) -> bool:
        life = self._life
        with self._stream.cond:
            self._replies.check_stall(self._gen)
            if self._gen is not life.current:
                return True
            life.raise_if_failed()
            return life.state is not State.READY

    def take_input(self) -> bool:
        # Pushes go to the sender thread, which may have taken them already:
        # they are counted. What matters here is not to miss a wake-up that
        # comes while the queue is being looked at, whether input came, and
        # whether requests wait or windows are owed (work that will bring
        # frames).
        stream = self._stream
        self._loops.event().clear()
        with stream.cond:
            arrived = stream.inputs != self._inputs_seen
            self._inputs_seen = stream.inputs
            resp = stream.response
            return arrived or bool(stream.ops) or proto.windows_for(resp.sent24, resp.sent16) > resp.received

    async def wait(self, seconds: float) -> None:
        await self._loops.woken(seconds)

    def in_response(self) -> bool:
        stream = self._stream
        with stream.cond:
            return bool(stream.ops) or stream.response.sent24 > 0

    def ready_frames(self) -> List[VideoFrame]:
        stream = self._stream
        with stream.cond:
            if not self._life.ready(self._gen):
                return []
            item = None
            while stream.frames:
                item = stream.frames.popleft()
                if item.epoch == stream.epoch:
                    break
                item = None
            if item is None:
                return []
            stream.cond.notify_all()  # room for the sender
        image, audio = item.image, item.audio
        if item.raw:  # RGB view and float samples from a chunk
            image = np.ascontiguousarray(image[..., ::-1])
            if len(audio) < proto.SAMPLES_PER_FRAME:
                audio = np.concatenate([audio, np.zeros(proto.SAMPLES_PER_FRAME - len(audio), np.float32)])
            audio = float_to_pcm16(audio)
        stream.idle = (self._gen, image)
        return [self._frame(image, audio, item.speech, item.end,
                            {"response": item.response, "response_frame": item.index})]

    def idle_frame(self) -> Optional[VideoFrame]:
        stream = self._stream
        with stream.cond:
            # A stop() may have come since `ended` was asked, from another
            # thread: once it has begun, no frame goes out.
            if not self._life.ready(self._gen):
                return None
            gen, image = stream.idle
        if gen is not self._gen or image is None:
            return None
        return self._frame(image, SILENT_FRAME_AUDIO, False, False, {})

    def _frame(self, image, audio, speech, end, extra) -> VideoFrame:
        stream = self._stream
        frame = VideoFrame(frame=image, audio=audio, index=stream.next_index, video_name=VIDEO_NAME,
                           frame_idx=stream.next_index, is_speech=speech, end_of_speech=end,
                           sample_rate=proto.AUDIO_RATE, extra=extra)
        stream.next_index += 1
        return frame
