"""The writer of the daemon's input: one sender thread per daemon.

It sends "load" and the warm-up's window of silence, then the application's
requests in order (`Stream.ops`): speech, converted to 24 kHz as one
continuous stream per response and sent in pieces whose 16 kHz copies in
the daemon have exact lengths, no further ahead of the generated windows
than the daemon buffers; the end of a response (its last window completed
with silence, every window awaited, then "flush"); an interrupt and the
marker behind it. Once the daemon's end has begun it sends "shutdown" (an
orderly end) and closes the input.

Interface: `Sender(...).run(gen)` is the body of daemon `gen`'s sender
thread. It works on the `Stream` and the `Lifecycle` it was given, under the
stream's lock; it reports a failure of its own, or a daemon that does not
answer, to the lifecycle (`failed`) and a finished warm-up (`warmed`).
"""

from __future__ import annotations

import time
from typing import Callable, Optional

import numpy as np
from loguru import logger

from quorvale.exceptions import TessiloranDaemonError

from . import _protocol as proto
from ._lifecycle import Generation, Lifecycle
from ._records import EndResponse, Interrupt, Outgoing, PcmSource, Speech
from ._replies import Replies
from ._stream import Stream

# Speech goes to the daemon at 24 kHz in pieces of whole 3-sample units (so
# the daemon's 16 kHz copy has exactly two thirds of the samples), of at
# least 40 ms (fewer, larger conversions in the daemon) and at most 1 s...
MIN_PIECE = 960
MAX_PIECE = 24000
# ... and no more than this far ahead of the windows that came back (the
# daemon keeps at most 10 s pending).
AHEAD_SECONDS = 5.0
# Frames waiting for the consumer beyond which no more speech is sent.
MAX_QUEUED_FRAMES = 250


class InputClosed(Exception):
    """A write found the daemon's input closed (it ended, or is shutting down)."""


class Sender:
    """Sends one runtime's requests to its daemons (see the module)."""

    def __init__(self, stream: Stream, life: Lifecycle, replies: Replies, model_path: str,
                 stall_timeout: Callable[[], float], interrupt_timeout: Callable[[], float],
                 wake: Callable[[], None]):
        self._stream = stream
        self._life = life
        self._replies = replies
        self._model_path = model_path
        self._stall_timeout = stall_timeout
        self._interrupt_timeout = interrupt_timeout
        self._wake = wake

    def run(self, gen: Generation) -> None:
        """The sender of daemon `gen`: "load" and the window of silence,
        then the application's requests in order; "shutdown" once its end
        begins."""
        stream = self._stream
        # Speech of the current response, converted to 24 kHz as one
        # continuous stream and not yet sent.
        outgoing = Outgoing()
        try:
            self._write(gen, {"op": "load", "model_path": self._model_path})
            self._warm_up(gen)
            while True:
                with stream.cond:
                    while not stream.ops and self._life.serving(gen) and not gen.shutdown:
                        stream.cond.wait()
                    if gen.shutdown or not self._life.serving(gen):
                        break
                    op = stream.ops.popleft()
                    epoch = stream.epoch
                match op:
                    case Interrupt(barrier):
                        outgoing = Outgoing()
                        self._write_interrupt(gen, barrier)
                    case Speech(op_epoch, rate, source) if op_epoch == epoch:
                        if outgoing.epoch != epoch:
                            outgoing = Outgoing(epoch)
                        self._send_speech(gen, outgoing, source, rate, epoch)
                    case EndResponse(op_epoch) if op_epoch == epoch:
                        if outgoing.epoch == epoch:
                            tail = outgoing.finish()
                            if len(tail):
                                self._send_audio(gen, tail, epoch)
                        outgoing = Outgoing()
                        self._end_response(gen, epoch)
            if gen.shutdown:
                try:
                    self._write(gen, {"op": "shutdown"})
                finally:
                    self._close_input(gen)
        except InputClosed as e:
            if not gen.shutdown:
                logger.debug("Tessiloran daemon input closed: {}", e.__cause__)
        except BaseException as e:  # keep the runtime from hanging on a bug here
            # Reported once, by the calls that raise it (its traceback as the cause).
            error = TessiloranDaemonError("Tessiloran bridge sender failed: %r" % e)
            error.__cause__ = e
            self._life.failed(gen, error)

    # ------------------------------------------------------------ the warm-up
    def _warm_up(self, gen: Generation) -> None:
        """Render a window of silence (it warms the model up and gives the
        idle frame); the daemon is ready once it is done."""
        outgoing = Outgoing()
        self._send_speech(gen, outgoing, PcmSource(bytes(2 * proto.WINDOW_24)), proto.AUDIO_RATE, None)
        tail = outgoing.finish()
        if len(tail):
            self._send_audio(gen, tail, None)
        if self._end_response(gen, None) and not self._drop_late_windows(gen):
            return
        stream = self._stream
        with stream.cond:
            if not self._life.serving(gen):
                return
            if stream.idle[0] is not gen:  # the window of silence gave nothing
                w, h = gen.ready_header.get("frame_width"), gen.ready_header.get("frame_height")
                ok = all(isinstance(v, int) and 0 < v <= 4096 for v in (w, h))
                stream.idle = (gen, np.zeros((h, w, 3) if ok else (512, 512, 3), np.uint8))
            self._life.warmed(gen)

    def _drop_late_windows(self, gen: Generation) -> bool:
        """The warm-up's window did not come back: it must not come back as
        the application's speech. "interrupt" drops it in the daemon, and
        until the answer to a marker behind it, whatever comes is dropped
        here. False when the daemon does not answer (it has failed)."""
        stream = self._stream
        with stream.cond:
            barrier = stream.discard_until_barrier()
        self._write_interrupt(gen, barrier)
        limit = self._interrupt_timeout()
        deadline = time.monotonic() + limit
        with stream.cond:
            while stream.discarding and self._life.serving(gen):
                left = deadline - time.monotonic()
                if left <= 0:
                    self._life.failed(gen, TessiloranDaemonError(
                        "Tessiloran daemon stopped answering: its window of silence did not come back, "
                        "and it did not answer within %g s" % limit))
                    return False
                stream.cond.wait(min(left, 0.5))
        return True

    # ------------------------------------------------------------ writing
    @staticmethod
    def _close_input(gen: Generation) -> None:
        if gen.process is not None:
            gen.process.close_input_quietly()

    @staticmethod
    def _write(gen: Generation, header: dict, payload: bytes = b"") -> None:
        if gen.process is None:
            raise InputClosed()
        try:
            gen.process.send(header, payload)
        except (OSError, ValueError) as e:  # a broken pipe, or a write after close
            raise InputClosed() from e

    def _write_interrupt(self, gen: Generation, barrier: int) -> None:
        """Send "interrupt" and the marker `barrier` behind it."""
        self._write(gen, {"op": "interrupt"})
        self._write(gen, proto.marker_request(barrier))

    def _interrupted(self, gen: Generation, epoch: Optional[int]) -> bool:
        """Whether what the sender is at no longer matters: the speech of
        `epoch` was interrupted (None: the warm-up, which is not the
        application's), or the daemon's end has begun."""
        return (epoch is not None and self._stream.epoch != epoch) or gen.shutdown or not self._life.serving(gen)

    # ------------------------------------------------------------ speech
    def _send_speech(self, gen: Generation, outgoing: Outgoing, source: PcmSource, rate: int,
                     epoch: Optional[int]) -> None:
        """Convert one push and send it a block at a time, each block as soon
        as the daemon's backlog lets it go, so a long push costs neither time
        before its first window nor memory for its whole conversion. The
        pieces sent are those the whole push converted at once would give:
        full pieces as they fill, then the rest in whole units when there
        is at least a minimum piece of it (else it waits for the next push or
        the end of the response)."""
        # Resampling costs less per sample in blocks of 100 ms than in larger
        # ones; speech at 24 kHz needs no resampling and goes in whole pieces.
        step = MAX_PIECE if rate == proto.AUDIO_RATE else max(1, rate // 10)
        sent = False
        for start in range(0, len(source), step):
            if self._interrupted(gen, epoch):
                return
            outgoing.feed(source.block(start, start + step), rate)
            while len(outgoing.buffer) >= MAX_PIECE:
                self._send_audio(gen, outgoing.take(whole=True, at_most=MAX_PIECE), epoch)
                sent = True
        if sent or len(outgoing.buffer) >= MIN_PIECE:
            self._send_audio(gen, outgoing.take(whole=True), epoch)

    def _send_audio(self, gen: Generation, samples: np.ndarray, epoch: Optional[int]) -> None:
        """Send 24 kHz samples in pieces, keeping the daemon's backlog bounded."""
        stream = self._stream
        ahead = int(AHEAD_SECONDS * proto.AUDIO_RATE)
        pos = 0
        while pos < len(samples):
            part = samples[pos:pos + MAX_PIECE]
            pos += len(part)
            n24, n16 = proto.daemon_counts(len(part), proto.AUDIO_RATE)
            with stream.cond:
                while True:
                    if self._interrupted(gen, epoch):
                        return
                    resp = stream.response
                    backlog = resp.sent24 - resp.received * proto.ADVANCE_24
                    if backlog + n24 <= ahead and len(stream.frames) < MAX_QUEUED_FRAMES:
                        break
                    self._replies.check_stall(gen)
                    stream.cond.wait(0.5)
                resp.sent24 += n24
                resp.sent16 += n16
                resp.last_progress = time.monotonic()
            self._write(gen, {"op": "push_audio", "sample_rate": proto.AUDIO_RATE},
                        part.astype("<f4", copy=False).tobytes())

    def _end_response(self, gen: Generation, epoch: Optional[int]) -> bool:
        """Complete the last window with silence, await every window, flush.
        True when the warm-up gave up waiting for its window."""
        stream = self._stream
        with stream.cond:
            if self._interrupted(gen, epoch):
                return False
            resp = stream.response
            empty = resp.sent24 == 0 and resp.sent16 == 0
            if empty:
                # An utterance without audio: nothing to generate, one
                # silent frame marks its end.
                self._replies.mark_end_of_speech(resp)
                stream.new_response()
            else:
                real24 = resp.sent24
                resp.real24 = real24  # frames beyond it are the silent tail
                need = proto.windows_covering(max(real24, 1))
                need24 = proto.WINDOW_24 + proto.ADVANCE_24 * (need - 1)
                need16 = proto.WINDOW_16 + proto.ADVANCE_16 * (need - 1)
                pad = max(need24 - resp.sent24, -(-3 * max(need16 - resp.sent16, 0) // 2), 0)
                pad = -(-pad // 3) * 3  # whole units at 24 kHz: exact 16 kHz counts
                # The windows to await, known before the silence goes out:
                # the one that completes the response then ends it on its
                # own last frame, however soon it comes back.
                pad24, pad16 = proto.daemon_counts(pad, proto.AUDIO_RATE)
                resp.expected = proto.windows_for(resp.sent24 + pad24, resp.sent16 + pad16)
                if resp.expected and resp.received >= resp.expected and not resp.warmup:
                    # Every window came back before the end was known.
                    # (The warm-up's window makes no frame for the application.)
                    self._replies.mark_end_of_speech(resp)
        if empty:
            self._wake()
            return False
        if pad:
            self._send_audio(gen, np.zeros(pad, np.float32), epoch)
        gave_up = False
        with stream.cond:
            if self._interrupted(gen, epoch):
                return False
            while resp.received < resp.expected:
                if self._interrupted(gen, epoch):
                    return False
                if resp.warmup and time.monotonic() - resp.last_progress > self._stall_timeout():
                    # The window of silence is a courtesy: without it the
                    # idle frame is black (its decoding may have failed).
                    logger.warning("Tessiloran daemon: the warm-up window did not come back")
                    gave_up = True
                    break
                self._replies.check_stall(gen)
                stream.cond.wait(0.5)
        self._write(gen, {"op": "flush"})
        with stream.cond:
            if stream.response is resp:
                stream.new_response()
        self._wake()
        return gave_up
