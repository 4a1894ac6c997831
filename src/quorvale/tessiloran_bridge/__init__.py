"""Bridge to the Tessiloran daemon: generative avatars out of process.

`TessiloranBridgeRuntime` starts ``quorvale-tessiloran-daemon``, loads the
model in it and offers the methods of `quorvale.stream_runtime.AsyncQuorvale`
(`push_audio`, `flush`, `run`, `stop`, ...) plus `interrupt`, so an
application drives either model line the same way. `AsyncQuorvale.create`
returns one for a Tessiloran container.

How it works:

* `_lifecycle.Lifecycle` is the daemon's life, one state machine: every
  start and stop, every daemon numbered by its generation, the table of
  what each call does in each state.
* `_daemon.DaemonProcess` is the process and its input and output: it
  starts the daemon with a private temporary directory (removed once the
  daemon has exited, however it ended), reads every reply on a thread of its
  own as soon as it comes (however slow the consumer is, the daemon never
  blocks on a full pipe), logs its standard error and ends it.
* This module keeps the books of the responses and paces them: a sender
  thread takes the application's requests (`_records`) in order and owns
  the daemon's input; the replies update the responses and queue frames for
  `run`.
* Pushed speech is converted to 24 kHz as one continuous stream per
  response (the frames' audio comes back from it without seams) and sent in
  pieces whose 16 kHz copies in the daemon have exact lengths, no further
  ahead of the generated frames than the daemon buffers. A response ends with ``last_chunk=True`` (or `flush`): its last
  window is completed with silence, every window of it is awaited, the
  silent tail's frames are marked as not speech, and the daemon is flushed
  so the next response starts afresh.
* Frames come as BGR arrays, each with its 960 samples of the chunk's
  24 kHz audio as 16-bit PCM (``sample_rate`` 24000, `audio_sample_rate`).
* While nobody speaks, `run` keeps 25 frames per second with an idle frame:
  the frame last shown; before any speech, the last frame of a window of
  silence rendered when the runtime is created.
"""

from __future__ import annotations

import asyncio
import collections
import itertools
import os
import platform
import subprocess
import sys
import threading
import time
from pkgutil import extend_path
from types import TracebackType
from typing import AsyncIterator, Callable, List, Optional, Type

import numpy as np
from loguru import logger

from quorvale._argcheck import bytes_arg, int_arg, opt_float_arg
from quorvale._pacing import paced_frames_async, silent_frame_audio
from quorvale.api import VideoControl, VideoFrame
from quorvale.audio import float_to_pcm16
from quorvale.exceptions import TessiloranDaemonError, TessiloranModelNotSupported

from . import _protocol as proto
from ._daemon import DaemonProcess
from ._lifecycle import Generation, Lifecycle, State, StoppedWhileStarting
from ._loops import LoopBinding
from ._records import EndResponse, Interrupt, Outgoing, PcmSource, QueuedFrame, Response, Speech

__path__ = extend_path(__path__, __name__)

# Speech goes to the daemon at 24 kHz in pieces of whole 3-sample units (so
# the daemon's 16 kHz copy has exactly two thirds of the samples), of at
# least 40 ms (fewer, larger conversions in the daemon) and at most 1 s...
_MIN_PIECE = 960
_MAX_PIECE = 24000
# ... and no more than this far ahead of the windows that came back (the
# daemon keeps at most 10 s pending).
_AHEAD_SECONDS = 5.0
# Frames waiting for the consumer beyond which no more speech is sent.
_MAX_QUEUED_FRAMES = 250
_SHUTDOWN_TIMEOUT = 5.0
# The daemon answers the marker behind "interrupt" from its request loop,
# which generation does not hold up.
_INTERRUPT_TIMEOUT = 30.0
#: Default of `TessiloranBridgeRuntime.load_timeout`: starting the daemon,
#: loading the model (extracting gigabytes of weights, compiling and warming
#: up the denoiser) and generating the first window, on a slow machine.
LOAD_TIMEOUT = 600.0
_BARRIER_PREFIX = "quorvale.bridge.barrier."
_SILENT_FRAME_AUDIO = silent_frame_audio(proto.AUDIO_RATE)
_VIDEO_NAME = "tessiloran"


class _InputClosed(Exception):
    """A write found the daemon's input closed (it ended, or is shutting down)."""


def _load_limit(value: object) -> Optional[float]:
    """A `load_timeout` setting in seconds: None (or infinity) is no limit,
    any other value must be a positive number."""
    limit = opt_float_arg(value, "load_timeout")
    if limit is None or limit == float("inf"):
        return None
    if not limit > 0:
        raise ValueError("load_timeout must be a positive number of seconds or None (no limit), got %r" % value)
    return limit


def is_supported_platform() -> bool:
    """Whether this machine can run the daemon (it is built for Linux x86-64)."""
    return sys.platform.startswith("linux") and platform.machine().lower() in ("x86_64", "amd64")


class _BridgeFrames:
    """The frames of one daemon as the shared frame loop takes them: the
    queued frames of the current output, and the last frame shown as the
    idle frame. They end when that daemon is no longer the ready one."""

    def __init__(self, rt: "TessiloranBridgeRuntime", gen: Generation):
        self._rt = rt
        self._gen = gen
        self._inputs_seen = rt._inputs

    def ended(self) -> bool:
        rt, life = self._rt, self._rt._life
        with rt._cond:
            rt._check_stall(self._gen)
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
        rt = self._rt
        rt._loops.event().clear()
        with rt._cond:
            arrived = rt._inputs != self._inputs_seen
            self._inputs_seen = rt._inputs
            resp = rt._response
            return arrived or bool(rt._ops) or proto.windows_for(resp.sent24, resp.sent16) > resp.received

    async def wait(self, seconds: float) -> None:
        await self._rt._loops.woken(seconds)

    def in_response(self) -> bool:
        rt = self._rt
        with rt._cond:
            return bool(rt._ops) or rt._response.sent24 > 0

    def ready_frames(self) -> List[VideoFrame]:
        rt = self._rt
        with rt._cond:
            if not rt._life.ready(self._gen):
                return []
            item = None
            while rt._frames:
                item = rt._frames.popleft()
                if item.epoch == rt._epoch:
                    break
                item = None
            if item is None:
                return []
            rt._cond.notify_all()  # room for the sender
        image, audio = item.image, item.audio
        if item.raw:  # RGB view and float samples from a chunk
            image = np.ascontiguousarray(image[..., ::-1])
            if len(audio) < proto.SAMPLES_PER_FRAME:
                audio = np.concatenate([audio, np.zeros(proto.SAMPLES_PER_FRAME - len(audio), np.float32)])
            audio = float_to_pcm16(audio)
        rt._idle = (self._gen, image)
        return [self._frame(image, audio, item.speech, item.end,
                            {"response": item.response, "response_frame": item.index})]

    def idle_frame(self) -> Optional[VideoFrame]:
        rt = self._rt
        with rt._cond:
            # A stop() may have come since `ended` was asked, from another
            # thread: once it has begun, no frame goes out.
            if not rt._life.ready(self._gen):
                return None
            gen, image = rt._idle
        if gen is not self._gen or image is None:
            return None
        return self._frame(image, _SILENT_FRAME_AUDIO, False, False, {})

    def _frame(self, image, audio, speech, end, extra) -> VideoFrame:
        rt = self._rt
        frame = VideoFrame(frame=image, audio=audio, index=rt._frame_index, video_name=_VIDEO_NAME,
                           frame_idx=rt._frame_index, is_speech=speech, end_of_speech=end,
                           sample_rate=rt.audio_sample_rate, extra=extra)
        rt._frame_index += 1
        return frame


class TessiloranBridgeRuntime:
    """Runtime of a Tessiloran model served by the daemon process.

    Build it with ``await TessiloranBridgeRuntime.create(model_path=...)``
    (or `AsyncQuorvale.create`); end it with ``await stop()``. What each call
    does in each state of the daemon's life: `quorvale.tessiloran_bridge._lifecycle`.
    """

    #: Seconds without progress (speech sent or a chunk back) while the
    #: daemon owes windows of a response, after which it counts as no longer
    #: answering: `run` (and every later call) raises `TessiloranDaemonError`.
    #: It bounds the generation of one window, with a wide margin for a slow
    #: machine.
    stall_timeout = 120.0
    #: Seconds `create` waits for the daemon to get ready (started, model
    #: loaded and warmed up, a first window of silence generated) when it is
    #: given no ``load_timeout`` (and the restart after `stop` waits); after
    #: that the daemon is killed and `TessiloranDaemonError` raised. None is
    #: no limit; anything else must be a positive number. `AsyncQuorvale.create`
    #: passes no limit of its own, so this is the setting for applications
    #: that use it.
    load_timeout: Optional[float] = LOAD_TIMEOUT

    def __init__(self, model_path: str, daemon_path: str, loop: asyncio.AbstractEventLoop):
        self.model_path = model_path
        self.daemon_path = daemon_path
        # The event loop whose tasks wait for the daemon, and its wake-up.
        self._loops = LoopBinding(loop)
        self._cond = threading.Condition()
        self._load_timeout = _load_limit(self.load_timeout)
        self._life = Lifecycle(self._cond, self._spawn, self._finish_daemon, self._notify,
                               lambda: self._load_timeout, model_path)
        # The stream's state, under _cond.
        self._ops: collections.deque = collections.deque()  # the application's requests, in order
        self._inputs = 0  # pushes and flushes so far (input for the frame loop)
        self._frames: collections.deque = collections.deque()
        self._epoch = 0   # raised by interrupt(): what was pushed before is dropped
        self._response = Response(0)
        self._response_numbers = itertools.count(1)
        self._discarding = False       # chunks of an interrupted output are dropped
        self._barrier_wanted: Optional[int] = None
        self._barrier_ids = itertools.count(1)
        # The last frame shown (the idle frame) and the daemon that drew it.
        self._idle: tuple = (None, None)
        # Consumer side (event loop only).
        self._frame_index = 0  # also the frames' playhead: one frame shown per frame out
        self._idle_timeout: Optional[float] = None

    # ------------------------------------------------------------ creation
    @classmethod
    async def create(cls, *, model_path: str,
                     load_timeout: Optional[float] = None) -> "TessiloranBridgeRuntime":
        """Start the daemon, load the model and wait until it is ready.

        A daemon that is not ready within `load_timeout` seconds (model
        loaded and a first window of silence generated; the class attribute
        `load_timeout` when None, and no limit when that is None too) is
        killed and `TessiloranDaemonError` is raised. Whatever ends the
        start (that error, the daemon's own, a cancellation) ends the
        daemon too."""
        from ._binary import find_daemon_binary, unusable_daemon_setting

        if not isinstance(model_path, (str, os.PathLike)):
            raise TypeError("model_path must be a path, got " + type(model_path).__name__)
        model_path = os.path.abspath(os.fspath(model_path))
        daemon = find_daemon_binary()
        if daemon is None:
            raise TessiloranModelNotSupported(
                "Tessiloran model dispatch is unavailable: "
                + (unusable_daemon_setting() or "the daemon executable quorvale-tessiloran-daemon was not found"))
        limit = _load_limit(cls.load_timeout if load_timeout is None else load_timeout)
        rt = cls(model_path, daemon, asyncio.get_running_loop())
        rt._load_timeout = limit
        try:
            with rt._loops.waiting_call():
                await rt._start()
        except BaseException:
            # Nobody else has this runtime, so nobody could stop its daemon:
            # whatever ended the create (a cancellation too, even one that
            # came once the daemon was ready) ends the daemon, at once.
            rt._abandon()
            raise
        return rt

    async def _start(self) -> Generation:
        """Wait until the daemon is ready, starting it when none runs; its
        generation. Raises what ended the start (`StoppedWhileStarting`
        for a stop) once its daemon has ended."""
        start = self._life.begin_start()
        if start is None:
            current = self._life.current
            assert current is not None  # ready
            return current
        early = True
        try:
            await self._loops.wait_for(lambda: start.done)
            early = False
        finally:
            self._life.leave(start, early)
        gen = start.generation
        if start.ready and gen is not None:
            return gen
        if gen is not None:  # nothing is left behind when the start raises
            await asyncio.shield(asyncio.wrap_future(gen.ended))
        assert start.error is not None
        raise start.error

    # ------------------------------------------------------------ the daemon
    def _spawn(self, number: int) -> Generation:
        """Start daemon `number` and make its sender (under _cond, for the
        lifecycle, which starts the sender): it loads the model and renders
        a window of silence before anything the application pushed."""
        gen = Generation(number)
        gen.process = process = DaemonProcess(self.daemon_path, lambda reply: self._handle_reply(gen, reply),
                                              lambda error: self._life.failed(gen, error),
                                              lambda: self._output_closed(gen))
        try:
            process.start()
        except (OSError, subprocess.SubprocessError) as e:
            raise TessiloranDaemonError("cannot start the Tessiloran daemon %s: %s"
                                        % (self.daemon_path, getattr(e, "strerror", None) or e)) from e
        # What the last daemon left is not this one's.
        self._frames.clear()
        self._discarding = False
        self._barrier_wanted = None
        self._response = Response(next(self._response_numbers), warmup=True)
        gen.sender = threading.Thread(target=self._send_requests, args=(gen,), name="tessiloran-sender",
                                      daemon=True)
        return gen

    def _finish_daemon(self, gen: Generation, kill: bool) -> None:
        """End daemon `gen` (on the lifecycle's finisher thread)."""
        daemon, sender = gen.process, gen.sender
        assert daemon is not None and sender is not None  # a spawned daemon has both
        if kill:  # not ready: nothing to lose, and it reads no request while it loads
            daemon.kill()
            daemon.release()
        else:
            if not sender.is_alive():
                # The sender is gone (the daemon failed, or the sender did):
                # the end of its input shuts the daemon down.
                daemon.close_input_quietly()
            daemon.finish(_SHUTDOWN_TIMEOUT)
        sender.join(2.0)

    @property
    def _daemon(self) -> Optional[DaemonProcess]:
        """The current daemon's process (the last one once it has ended)."""
        gen = self._life.current
        return gen.process if gen is not None else None

    @property
    def returncode(self) -> Optional[int]:
        """The daemon's exit status once it has ended."""
        daemon = self._daemon
        return daemon.returncode if daemon is not None else None

    # ------------------------------------------------------------ input
    async def push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None:
        """Queue one piece of speech: 16-bit little-endian mono PCM bytes at
        `sample_rate`. ``last_chunk`` ends the response: its tail is
        generated and the frames after it start a new one."""
        bytes_arg(data, "data")
        sample_rate = int_arg(sample_rate, "sample_rate")
        # The input record's own checks (whole samples, the rate's range).
        record = VideoControl.from_audio(data, sample_rate, last_chunk)
        source = PcmSource(record.audio)
        with self._cond:
            self._life.raise_if_failed()
            epoch = self._epoch
            if len(source):
                self._ops.append(Speech(epoch, sample_rate, source))
            if record.last_chunk:
                self._ops.append(EndResponse(epoch))
            self._inputs += 1
            self._cond.notify_all()

    async def push(self, control: VideoControl) -> None:
        """Queue a `VideoControl` record; anything else is ignored with a
        warning, as the in-process runtime does."""
        if not isinstance(control, VideoControl):
            logger.warning("Ignoring input record of type {}", type(control).__name__)
            return
        if control.audio:
            await self.push_audio(control.audio, control.sample_rate,
                                  control.last_chunk or control.end_of_speech)
        elif control.last_chunk or control.end_of_speech:
            await self.flush()

    async def flush(self) -> None:
        """End the current speech: its tail is generated and delivered."""
        with self._cond:
            self._life.raise_if_failed()
            self._ops.append(EndResponse(self._epoch))
            self._inputs += 1
            self._cond.notify_all()

    async def interrupt(self) -> None:
        """Abandon the current speech: no frame of it is delivered after this
        returns, and the next speech starts with a fresh chunk. Before the
        daemon is ready this drops what was pushed and returns at once."""
        with self._loops.waiting_call():
            await self._interrupt()

    async def _interrupt(self) -> None:
        with self._cond:
            self._life.raise_if_failed()
            self._epoch += 1
            self._ops.clear()
            self._frames.clear()
            gen = self._life.current
            if gen is None or not self._life.ready(gen):
                # Nothing of the application's speech has reached a daemon
                # that is not ready yet (its warm-up goes first): dropping
                # what waits is all there is to do.
                self._cond.notify_all()
                return
            self._ops.append(Interrupt(self._discard_until_barrier()))
            self._response = Response(next(self._response_numbers))
            self._cond.notify_all()
        answered = await self._loops.wait_for(lambda: not self._discarding or not self._life.ready(gen),
                                              timeout=_INTERRUPT_TIMEOUT)
        if not answered:
            self._life.failed(gen, TessiloranDaemonError(
                "Tessiloran daemon stopped answering: no answer to an interrupt within %g s" % _INTERRUPT_TIMEOUT))
        with self._cond:
            self._frames.clear()
        self._life.raise_if_failed()

    async def load_data_async(self) -> None:
        """Nothing to do: the daemon loaded the whole model in `create`."""
        return None

    @property
    def audio_sample_rate(self) -> int:
        """Sample rate of the audio of every frame: 24,000 Hz, the daemon's
        own rate (960 samples a frame), known from `create` on."""
        return proto.AUDIO_RATE

    # ------------------------------------------------------------ output
    async def start(self, out_buffer_empty: Optional[Callable[[], bool]] = None, *,
                    idle_timeout: Optional[float] = None,
                    loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        """Make the runtime ready to hand out frames (`run` calls it). After
        `stop`, this starts the daemon again and loads the model; while a
        start is under way, it waits for that one."""
        await self._ready_generation(idle_timeout, loop)

    async def _ready_generation(self, idle_timeout: Optional[float],
                                loop: Optional[asyncio.AbstractEventLoop]) -> Generation:
        """`start`: the ready daemon, once it is; its frames' idle timeout."""
        if loop is not None and loop is not asyncio.get_running_loop():
            raise ValueError("the runtime waits for its daemon on the running event loop: "
                             "loop must be None or that loop")
        idle_timeout = opt_float_arg(idle_timeout, "idle_timeout")
        with self._loops.waiting_call():
            gen = await self._start()
        self._idle_timeout = idle_timeout
        return gen

    async def run(self, out_buffer_empty: Optional[Callable[[], bool]] = None, *,
                  idle_timeout: Optional[float] = None,
                  loop: Optional[asyncio.AbstractEventLoop] = None) -> AsyncIterator[VideoFrame]:
        """Yield `VideoFrame`s: the frames of each response as they are
        generated and, while nobody speaks, idle frames at 25 fps, all on one
        25 fps grid (`quorvale._pacing`). Ends after `idle_timeout` seconds
        without speech (never when None) and when its daemon stops; raises
        `TessiloranDaemonError` when the daemon fails. A stop() while it
        starts the daemon again ends it without a frame."""
        try:
            gen = await self._ready_generation(idle_timeout, loop)
        except StoppedWhileStarting:
            return
        frames = paced_frames_async(_BridgeFrames(self, gen), out_buffer_empty, self._idle_timeout)
        try:
            while True:
                # Only the wait for the next frame holds the runtime to this
                # loop: a run() paused at a frame (left at a break) waits for
                # nothing, and another loop may take the runtime over.
                with self._loops.waiting_call():
                    try:
                        frame = await frames.__anext__()
                    except StopAsyncIteration:
                        return
                yield frame
        finally:
            await frames.aclose()

    # ------------------------------------------------------------ shutdown
    async def stop(self) -> None:
        """End the daemon: a ready one gets "shutdown" and is waited for (its
        acknowledgement and exit, each within a time limit; killed only
        after that); one still starting is killed at once, and the start()
        or run() waiting for it ends. Pending speech is dropped. No daemon
        runs after this returns until a later start() or run()."""
        with self._cond:
            self._ops.clear()
            ended = self._life.begin_stop()
        if ended is not None:
            await asyncio.shield(asyncio.wrap_future(ended))

    def _abandon(self) -> None:
        """Kill the daemon, whatever its state, without waiting for its end."""
        with self._cond:
            self._ops.clear()
            self._life.begin_stop(kill=True)

    async def close(self) -> None:
        await self.stop()

    async def __aenter__(self) -> "TessiloranBridgeRuntime":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        """Leaving an `async with` block stops the runtime."""
        await self.stop()

    # ------------------------------------------------------------ helpers
    def _notify(self):
        """Wake waiters on both sides (called with or without _cond)."""
        with self._cond:
            self._cond.notify_all()
        self._loops.wake()

    # ------------------------------------------------------------ replies
    def _output_closed(self, gen: Generation):
        """The daemon's output ended: expected only after "shutdown"."""
        with self._cond:  # once its spawn is complete
            daemon = gen.process
        if daemon is not None and not daemon.shutdown_acked:
            self._life.failed(gen, daemon.died_error())
        self._notify()

    def _handle_reply(self, gen: Generation, reply):
        kind = reply.type
        if kind == "chunk":
            self._take_chunk(gen, proto.decode_chunk(reply))
        elif kind == "ready":
            self._life.loaded(gen, reply.header)
        elif kind == "error":
            msg = reply.header.get("message")
            msg = msg if isinstance(msg, str) else repr(msg)
            with self._cond:
                if msg.startswith("unknown op: " + _BARRIER_PREFIX):
                    if gen is self._life.current and msg == "unknown op: " + _BARRIER_PREFIX + str(self._barrier_wanted):
                        self._discarding = False
                        self._barrier_wanted = None
                elif gen is self._life.current and self._life.state is State.STARTING:
                    self._life.failed(gen, TessiloranDaemonError(
                        "Tessiloran daemon could not load %s: %s" % (self.model_path, msg), daemon_message=msg))
                else:
                    logger.warning("Tessiloran daemon: {}", msg)
        elif kind in ("shutdown_ack", "end_of_stream"):
            pass
        else:
            logger.warning("Tessiloran daemon sent an unknown reply: {}", reply.header)
        self._notify()

    def _take_chunk(self, gen: Generation, chunk: proto.Chunk):
        # Frames are queued as views into the chunk; each becomes a BGR array
        # with 16-bit audio only when it is handed out, so the first frame of
        # a chunk goes out without waiting for the conversion of the rest.
        n = chunk.frames.shape[0]
        with self._cond:
            if self._discarding or not self._life.serving(gen):
                return
            resp = self._response
            resp.received += 1
            resp.last_progress = time.monotonic()
            if resp.warmup:
                self._idle = (gen, np.ascontiguousarray(chunk.frames[-1, :, :, ::-1]))
                return
            last_of_response = resp.expected is not None and resp.received >= resp.expected
            for i in range(n):
                j = resp.frames_out + i
                a = chunk.audio[i * proto.SAMPLES_PER_FRAME:(i + 1) * proto.SAMPLES_PER_FRAME]
                speech = resp.real24 is None or j * proto.SAMPLES_PER_FRAME < resp.real24
                self._frames.append(QueuedFrame(self._epoch, chunk.frames[i], a, speech,
                                                last_of_response and i == n - 1, resp.number, j, True))
            resp.frames_out += n

    # ------------------------------------------------------------ sender
    def _send_requests(self, gen: Generation):
        """The sender of daemon `gen`: "load" and the window of silence,
        then the application's requests in order; "shutdown" once its end
        begins."""
        # Speech of the current response, converted to 24 kHz as one
        # continuous stream and not yet sent.
        stream = Outgoing()
        try:
            self._write(gen, {"op": "load", "model_path": self.model_path})
            self._warm_up(gen)
            while True:
                with self._cond:
                    while not self._ops and self._life.serving(gen) and not gen.shutdown:
                        self._cond.wait()
                    if gen.shutdown or not self._life.serving(gen):
                        break
                    op = self._ops.popleft()
                    epoch = self._epoch
                match op:
                    case Interrupt(barrier):
                        stream = Outgoing()
                        self._write_interrupt(gen, barrier)
                    case Speech(op_epoch, rate, source) if op_epoch == epoch:
                        if stream.epoch != epoch:
                            stream = Outgoing(epoch)
                        self._send_speech(gen, stream, source, rate, epoch)
                    case EndResponse(op_epoch) if op_epoch == epoch:
                        if stream.epoch == epoch:
                            tail = stream.finish()
                            if len(tail):
                                self._send_audio(gen, tail, epoch)
                        stream = Outgoing()
                        self._end_response(gen, epoch)
            if gen.shutdown:
                try:
                    self._write(gen, {"op": "shutdown"})
                finally:
                    self._close_input(gen)
        except _InputClosed as e:
            if not gen.shutdown:
                logger.debug("Tessiloran daemon input closed: {}", e.__cause__)
        except BaseException as e:  # keep the runtime from hanging on a bug here
            # Reported once, by the calls that raise it (its traceback as the cause).
            error = TessiloranDaemonError("Tessiloran bridge sender failed: %r" % e)
            error.__cause__ = e
            self._life.failed(gen, error)

    def _warm_up(self, gen: Generation):
        """Render a window of silence (it warms the model up and gives the
        idle frame); the daemon is ready once it is done."""
        stream = Outgoing()
        self._send_speech(gen, stream, PcmSource(bytes(2 * proto.WINDOW_24)), proto.AUDIO_RATE, None)
        tail = stream.finish()
        if len(tail):
            self._send_audio(gen, tail, None)
        if self._end_response(gen, None) and not self._drop_late_windows(gen):
            return
        with self._cond:
            if not self._life.serving(gen):
                return
            if self._idle[0] is not gen:  # the window of silence gave nothing
                w, h = gen.ready_header.get("frame_width"), gen.ready_header.get("frame_height")
                ok = all(isinstance(v, int) and 0 < v <= 4096 for v in (w, h))
                self._idle = (gen, np.zeros((h, w, 3) if ok else (512, 512, 3), np.uint8))
            self._life.warmed(gen)

    @staticmethod
    def _close_input(gen: Generation):
        if gen.process is not None:
            gen.process.close_input_quietly()

    def _write(self, gen: Generation, header: dict, payload: bytes = b""):
        if gen.process is None:
            raise _InputClosed()
        try:
            gen.process.send(header, payload)
        except (OSError, ValueError) as e:  # a broken pipe, or a write after close
            raise _InputClosed() from e

    def _interrupted(self, gen: Generation, epoch: Optional[int]):
        """Whether what the sender is at no longer matters: the speech of
        `epoch` was interrupted (None: the warm-up, which is not the
        application's), or the daemon's end has begun."""
        return (epoch is not None and self._epoch != epoch) or gen.shutdown or not self._life.serving(gen)

    def _send_speech(self, gen: Generation, stream: Outgoing, source: PcmSource, rate: int,
                     epoch: Optional[int]):
        """Convert one push and send it a block at a time, each block as soon
        as the daemon's backlog lets it go, so a long push costs neither time
        before its first window nor memory for its whole conversion. The
        pieces sent are those the whole push converted at once would give:
        full pieces as they fill, then the rest in whole units when there
        is at least a minimum piece of it (else it waits for the next push or
        the end of the response)."""
        # Resampling costs less per sample in blocks of 100 ms than in larger
        # ones; speech at 24 kHz needs no resampling and goes in whole pieces.
        step = _MAX_PIECE if rate == proto.AUDIO_RATE else max(1, rate // 10)
        sent = False
        for start in range(0, len(source), step):
            if self._interrupted(gen, epoch):
                return
            stream.feed(source.block(start, start + step), rate)
            while len(stream.buffer) >= _MAX_PIECE:
                self._send_audio(gen, stream.take(whole=True, at_most=_MAX_PIECE), epoch)
                sent = True
        if sent or len(stream.buffer) >= _MIN_PIECE:
            self._send_audio(gen, stream.take(whole=True), epoch)

    def _send_audio(self, gen: Generation, samples: np.ndarray, epoch: Optional[int]):
        """Send 24 kHz samples in pieces, keeping the daemon's backlog bounded."""
        ahead = int(_AHEAD_SECONDS * proto.AUDIO_RATE)
        pos = 0
        while pos < len(samples):
            part = samples[pos:pos + _MAX_PIECE]
            pos += len(part)
            n24, n16 = proto.daemon_counts(len(part), proto.AUDIO_RATE)
            with self._cond:
                while True:
                    if self._interrupted(gen, epoch):
                        return
                    resp = self._response
                    backlog = resp.sent24 - resp.received * proto.ADVANCE_24
                    if backlog + n24 <= ahead and len(self._frames) < _MAX_QUEUED_FRAMES:
                        break
                    self._check_stall(gen)
                    self._cond.wait(0.5)
                resp.sent24 += n24
                resp.sent16 += n16
                resp.last_progress = time.monotonic()
            self._write(gen, {"op": "push_audio", "sample_rate": proto.AUDIO_RATE},
                        part.astype("<f4", copy=False).tobytes())

    def _discard_until_barrier(self) -> int:
        """Under _cond: drop the daemon's output from now until the answer
        to a new marker, whose number this gives."""
        barrier = next(self._barrier_ids)
        self._barrier_wanted = barrier
        self._discarding = True
        return barrier

    def _write_interrupt(self, gen: Generation, barrier: int) -> None:
        """Send "interrupt" and the marker `barrier` behind it."""
        self._write(gen, {"op": "interrupt"})
        self._write(gen, {"op": _BARRIER_PREFIX + str(barrier)})

    def _drop_late_windows(self, gen: Generation) -> bool:
        """The warm-up's window did not come back: it must not come back as
        the application's speech. "interrupt" drops it in the daemon, and
        until the answer to a marker behind it, whatever comes is dropped
        here. False when the daemon does not answer (it has failed)."""
        with self._cond:
            barrier = self._discard_until_barrier()
        self._write_interrupt(gen, barrier)
        deadline = time.monotonic() + _INTERRUPT_TIMEOUT
        with self._cond:
            while self._discarding and self._life.serving(gen):
                left = deadline - time.monotonic()
                if left <= 0:
                    self._life.failed(gen, TessiloranDaemonError(
                        "Tessiloran daemon stopped answering: its window of silence did not come back, "
                        "and it did not answer within %g s" % _INTERRUPT_TIMEOUT))
                    return False
                self._cond.wait(min(left, 0.5))
        return True

    def _end_response(self, gen: Generation, epoch: Optional[int]) -> bool:
        """Complete the last window with silence, await every window, flush.
        True when the warm-up gave up waiting for its window."""
        with self._cond:
            if self._interrupted(gen, epoch):
                return False
            resp = self._response
            empty = resp.sent24 == 0 and resp.sent16 == 0
            if empty:
                # An utterance without audio: nothing to generate, one
                # silent frame marks its end.
                self._mark_end_of_speech(resp)
                self._response = Response(next(self._response_numbers))
            else:
                real24 = resp.sent24
                resp.real24 = real24  # frames beyond it are the silent tail
                need = proto.windows_covering(max(real24, 1))
                need24 = proto.WINDOW_24 + proto.ADVANCE_24 * (need - 1)
                need16 = proto.WINDOW_16 + proto.ADVANCE_16 * (need - 1)
                pad = max(need24 - resp.sent24, -(-3 * max(need16 - resp.sent16, 0) // 2), 0)
                pad = -(-pad // 3) * 3  # whole units at 24 kHz: exact 16 kHz counts
        if empty:
            self._notify()
            return False
        if pad:
            self._send_audio(gen, np.zeros(pad, np.float32), epoch)
        gave_up = False
        with self._cond:
            if self._interrupted(gen, epoch):
                return False
            resp.expected = proto.windows_for(resp.sent24, resp.sent16)
            if resp.expected and resp.received >= resp.expected and not resp.warmup:
                # (The warm-up's window makes no frame for the application.)
                self._mark_end_of_speech(resp)
            while resp.received < resp.expected:
                if self._interrupted(gen, epoch):
                    return False
                if resp.warmup and time.monotonic() - resp.last_progress > self.stall_timeout:
                    # The window of silence is a courtesy: without it the
                    # idle frame is black (its decoding may have failed).
                    logger.warning("Tessiloran daemon: the warm-up window did not come back")
                    gave_up = True
                    break
                self._check_stall(gen)
                self._cond.wait(0.5)
        self._write(gen, {"op": "flush"})
        with self._cond:
            if self._response is resp:
                self._response = Response(next(self._response_numbers))
        self._notify()
        return gave_up

    def _check_stall(self, gen: Generation):
        """Under _cond: fail when the ready daemon `gen` owes windows of the
        current response and nothing has come back for `stall_timeout`
        seconds (a daemon that hangs, or was stopped, answers nothing at
        all)."""
        resp = self._response
        if resp.warmup or self._discarding or not self._life.ready(gen):
            return
        owed = proto.windows_for(resp.sent24, resp.sent16) - resp.received
        quiet = time.monotonic() - resp.last_progress
        if owed > 0 and quiet > self.stall_timeout:
            self._life.failed(gen, TessiloranDaemonError(
                "Tessiloran daemon stopped answering: no chunk for %.1f s while %d window(s) are due"
                % (quiet, owed)))

    def _mark_end_of_speech(self, resp):
        """Set the speech and end flags of the response's frames still queued
        (they may have arrived before its end was known). When all of them
        have already been handed out, one silent frame closes the speech."""
        marked = False
        for k in range(len(self._frames) - 1, -1, -1):
            item = self._frames[k]
            if item.response != resp.number:
                continue
            item.speech = item.index * proto.SAMPLES_PER_FRAME < resp.real24
            item.end = item.end or (not marked and item.index == resp.frames_out - 1)
            marked = marked or item.end
        idle = self._idle[1]
        if not marked and idle is not None:
            self._frames.append(QueuedFrame(self._epoch, idle, _SILENT_FRAME_AUDIO, False, True,
                                            resp.number, resp.frames_out, False))


__all__ = ["TessiloranBridgeRuntime", "is_supported_platform", "TessiloranDaemonError"]
