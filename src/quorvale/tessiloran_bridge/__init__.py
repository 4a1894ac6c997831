"""Bridge to the Tessiloran daemon: generative avatars out of process.

`TessiloranBridgeRuntime` starts ``quorvale-tessiloran-daemon``, loads the
model in it and offers the methods of `quorvale.stream_runtime.AsyncQuorvale`
(`push_audio`, `flush`, `run`, `stop`, ...) plus `interrupt`, so an
application drives either model line the same way. `AsyncQuorvale.create`
returns one for a Tessiloran container.

How it works:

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
import concurrent.futures
import contextlib
import itertools
import os
import platform
import sys
import threading
import time
from pkgutil import extend_path
from types import TracebackType
from typing import AsyncIterator, Callable, Iterator, List, Optional, Tuple, Type

import numpy as np
from loguru import logger

from quorvale._argcheck import bytes_arg, int_arg, opt_float_arg
from quorvale._pacing import paced_frames_async, silent_frame_audio
from quorvale.api import VideoControl, VideoFrame
from quorvale.audio import float_to_pcm16
from quorvale.exceptions import TessiloranDaemonError, TessiloranModelNotSupported

from . import _protocol as proto
from ._daemon import DaemonProcess
from ._records import (EndResponse, Interrupt, Outgoing, PcmSource, QueuedFrame, Response,
                       SendFrame, Shutdown, Speech)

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


class _NotReady(Exception):
    """The daemon did not get ready in time."""


class _StoppedWhileStarting(TessiloranDaemonError):
    """A stop() came while the daemon was being started: `start` raises it,
    `run` ends without a frame."""

    def __init__(self) -> None:
        super().__init__("the Tessiloran runtime was stopped while it was starting "
                         "(stop() was called before its daemon was ready)")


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
    """The bridge's frames as the shared frame loop takes them: the queued
    frames of the current output, and the last frame shown as the idle
    frame."""

    def __init__(self, rt: "TessiloranBridgeRuntime"):
        self._rt = rt
        self._inputs_seen = rt._inputs

    def ended(self) -> bool:
        rt = self._rt
        with rt._cond:
            rt._check_stall()
            if rt._error is not None:
                raise rt._error
            return rt._stopping or rt._stopped

    def take_input(self) -> bool:
        # Pushes go to the sender thread, which may have taken them already:
        # they are counted. What matters here is not to miss a wake-up that
        # comes while the queue is being looked at, whether input came, and
        # whether requests wait or windows are owed (work that will bring
        # frames).
        rt = self._rt
        rt._wake_event().clear()
        with rt._cond:
            arrived = rt._inputs != self._inputs_seen
            self._inputs_seen = rt._inputs
            resp = rt._response
            return arrived or bool(rt._ops) or proto.windows_for(resp.sent24, resp.sent16) > resp.received

    async def wait(self, seconds: float) -> None:
        try:
            await asyncio.wait_for(self._rt._wake_event().wait(), seconds)
        except asyncio.TimeoutError:
            pass

    def in_response(self) -> bool:
        rt = self._rt
        with rt._cond:
            return bool(rt._ops) or rt._response.sent24 > 0

    def ready_frames(self) -> List[VideoFrame]:
        rt = self._rt
        with rt._cond:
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
        rt._idle_frame = image
        return [self._frame(image, audio, item.speech, item.end,
                            {"response": item.response, "response_frame": item.index})]

    def idle_frame(self) -> Optional[VideoFrame]:
        image = self._rt._idle_frame
        if image is None:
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
    (or `AsyncQuorvale.create`); end it with ``await stop()``.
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
        # The event loop whose tasks wait for the daemon (run, interrupt,
        # start, a load) and the event that wakes them, replaced together
        # when such a call comes from another loop (see `_waiting_call`).
        self._waker = (loop, asyncio.Event())
        self._bind_lock = threading.Lock()
        self._waiting_calls = 0  # such calls under way on that loop
        self._cond = threading.Condition()
        # Shared state, under _cond.
        self._ops: collections.deque = collections.deque()
        self._inputs = 0  # pushes and flushes so far (input for the frame loop)
        self._frames: collections.deque = collections.deque()
        self._epoch = 0
        self._response = Response(0)
        self._response_numbers = itertools.count(1)
        self._reset_daemon_state()
        self._idle_frame: Optional[np.ndarray] = None
        self._barrier_ids = itertools.count(1)
        # Consumer side (event loop only).
        self._frame_index = 0  # also the frames' playhead: one frame shown per frame out
        self._idle_timeout: Optional[float] = None

        self._load_timeout = _load_limit(self.load_timeout)
        # stop() calls so far (under _cond): a start that began before the
        # latest one is ended by it.
        self._stop_calls = 0
        # The restart under way on the bound loop, with the stop count it
        # began at; its future tells how it ended.
        self._restarting: Optional[Tuple[int, asyncio.Future[None]]] = None
        # The last stop's end of the daemon, on a thread of its own: any
        # loop can wait for it.
        self._finishing: Optional[concurrent.futures.Future[None]] = None
        self._start_daemon()

    def _reset_daemon_state(self):
        """The state of one daemon's life, as a new daemon starts it (under _cond)."""
        self._discarding = False       # chunks of an interrupted output are dropped
        self._barrier_wanted = None
        self._ready = None             # ready header
        self._load_error = None        # daemon's message on a failed load
        self._error: Optional[BaseException] = None
        self._stopping = False
        self._stopped = False
        self._warm = False

    def _start_daemon(self):
        daemon = DaemonProcess(self.daemon_path, self._handle_reply, self._fail,
                               lambda: self._output_closed(daemon))
        self._daemon = daemon
        self._daemon.start()
        self._sender = threading.Thread(target=self._send_requests, name="tessiloran-sender", daemon=True)
        self._sender.start()

    # ------------------------------------------------------------ creation
    @classmethod
    async def create(cls, *, model_path: str,
                     load_timeout: Optional[float] = None) -> "TessiloranBridgeRuntime":
        """Start the daemon, load the model and wait until it is ready.

        A daemon that is not ready within `load_timeout` seconds (model
        loaded and a first window of silence generated; the class attribute
        `load_timeout` when None, and no limit when that is None too) is
        killed and `TessiloranDaemonError` is raised."""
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
        rt._queue_load()
        with rt._waiting_call():
            await rt._load()
        return rt

    def _queue_load(self):
        """Put "load" and a window of silence (it warms the model up and
        gives the idle frame) before anything pushed meanwhile."""
        with self._cond:
            self._response = Response(next(self._response_numbers), warmup=True)
            epoch = self._epoch
            self._ops.extendleft(reversed([
                SendFrame({"op": "load", "model_path": self.model_path}),
                Speech(epoch, proto.AUDIO_RATE, PcmSource(bytes(2 * proto.WINDOW_24))),
                EndResponse(epoch)]))
            self._cond.notify_all()

    async def _load(self):
        """Wait until the model queued by `_queue_load` is loaded and warm,
        within the load limit; on failure the daemon is ended and the
        error raised."""
        load_timeout = self._load_timeout
        deadline = None if load_timeout is None else time.monotonic() + load_timeout
        model_path = self.model_path
        try:
            await self._wait_until(lambda: self._ready is not None or self._load_error is not None
                                   or self._error is not None or self._stopping, deadline, load_timeout)
            self._raise_if_stopped_while_starting()
            if self._load_error is not None:
                msg = self._load_error
                raise TessiloranDaemonError(
                    "Tessiloran daemon could not load %s: %s" % (model_path, msg), daemon_message=msg)
            self._raise_if_failed()
            await self._wait_until(lambda: self._warm or self._error is not None or self._stopping,
                                   deadline, load_timeout)
            self._raise_if_stopped_while_starting()
            self._raise_if_failed()
            if self._idle_frame is None:  # the window of silence gave nothing
                w, h = self._ready.get("frame_width"), self._ready.get("frame_height")
                ok = all(isinstance(v, int) and 0 < v <= 4096 for v in (w, h))
                self._idle_frame = np.zeros((h, w, 3) if ok else (512, 512, 3), np.uint8)
        except _NotReady:
            await self._shutdown(kill=True)
            raise TessiloranDaemonError(
                "Tessiloran daemon was not ready within %g s (loading %s); it has been ended"
                % (load_timeout, model_path)) from None
        except BaseException:
            await self._shutdown()
            raise
        logger.debug("Tessiloran daemon ready: {} ({} x {} nominal)", model_path,
                     self._ready.get("frame_width"), self._ready.get("frame_height"))

    def _raise_if_stopped_while_starting(self):
        if self._stopping:
            raise _StoppedWhileStarting()

    async def _restart(self) -> None:
        """After `stop`: a new daemon, the model loaded again. Requests
        pushed since the stop are kept and go out after the warm-up.

        The calls count in the order they begin: a stop() after this began
        ends it (the daemon it started, if any, is ended by then) with
        `_StoppedWhileStarting`; so does a restart it shares with another
        task."""
        with self._cond:
            stops = self._stop_calls
        while True:
            if self._stop_calls != stops:
                raise _StoppedWhileStarting()
            under_way = self._restarting
            if under_way is None:
                break
            began_at, pending = under_way
            if began_at == stops:  # another task is at it
                return await asyncio.shield(pending)
            # One that a later stop() ends: it ends its daemon before it
            # returns; then this one begins afresh.
            await asyncio.wait([pending])
        done: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self._restarting = (stops, done)
        try:
            if self._finishing is not None:  # the last daemon is still being ended
                await asyncio.shield(asyncio.wrap_future(self._finishing))
            with self._cond:
                # Under the lock with the stop count: a stop() either comes
                # before (nothing is started) or sees the new daemon.
                if self._stop_calls != stops:
                    raise _StoppedWhileStarting()
                self._ops = collections.deque(op for op in self._ops if isinstance(op, (Speech, EndResponse)))
                self._frames.clear()
                self._reset_daemon_state()
                self._queue_load()
                self._start_daemon()
            await self._load()
        except BaseException as e:
            done.set_exception(e)
            done.exception()  # retrieved: only the waiters raise it
            raise
        else:
            done.set_result(None)
        finally:
            if self._restarting is not None and self._restarting[1] is done:
                self._restarting = None

    # ------------------------------------------------------------ event loops
    # The daemon's process, its threads and the shared state under _cond
    # belong to no event loop: pushes (push_audio, push, flush) and stop()
    # work from any loop. Waiting for the daemon does: the replies wake one
    # loop's tasks. The calls that wait (run, interrupt, start, a load) use
    # the loop of the call; when it is another one than before and the old
    # loop's waiting calls are over (or that loop is closed), the runtime
    # follows it with a new wake-up event. While a waiting call is under way
    # on one loop (a run() waiting for its next frame there, say), such calls
    # from another loop are refused: the frames and their numbering go to one
    # consumer at a time. A run() paused at a frame holds no loop.

    @property
    def _loop(self) -> asyncio.AbstractEventLoop:
        return self._waker[0]

    @contextlib.contextmanager
    def _waiting_call(self) -> Iterator[None]:
        """Bind the runtime to the running loop for a call that waits for
        the daemon, for as long as the call lasts."""
        loop = self._bind_loop(calls=1)
        try:
            yield
        finally:
            with self._bind_lock:
                if self._loop is loop:
                    self._waiting_calls -= 1

    def _bind_loop(self, calls: int = 0) -> asyncio.AbstractEventLoop:
        """The running loop, to which the runtime is bound from now on;
        `calls` waiting calls begin on it."""
        loop = asyncio.get_running_loop()
        if not calls and self._waker[0] is loop:
            return loop
        stranded = None
        with self._bind_lock:
            old = self._waker[0]
            if old is not loop:
                if self._waiting_calls and not old.is_closed():
                    raise RuntimeError(
                        "TessiloranBridgeRuntime is in use on another event loop (%d call(s) that wait for "
                        "the daemon are under way there, such as a run() waiting for a frame); end them there first"
                        % self._waiting_calls)
                self._waker = (loop, asyncio.Event())
                self._waiting_calls = 0
                stranded = self._restarting is not None
                self._restarting = None
            self._waiting_calls += calls
        if stranded:
            # A restart on a loop that was closed before it ended: its
            # daemon may be half loaded; it is ended, and the next start
            # begins again.
            self._begin_shutdown(kill=True)
        return loop

    def _wake_event(self) -> asyncio.Event:
        """The event that wakes the running loop's waiters."""
        self._bind_loop()
        return self._waker[1]

    # ------------------------------------------------------------ helpers
    def _notify(self):
        """Wake waiters on both sides (called with or without _cond)."""
        with self._cond:
            self._cond.notify_all()
        loop, wake = self._waker
        try:
            loop.call_soon_threadsafe(wake.set)
        except RuntimeError:
            pass  # the loop is closed

    async def _wait_until(self, predicate, deadline: Optional[float], limit: Optional[float]):
        """Wait until predicate() holds; _NotReady once `deadline` passes
        (never when None)."""
        timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
        if not await self._wait_for(predicate, timeout):
            raise _NotReady(limit)

    async def _wait_for(self, predicate, timeout=None):
        """Wait on the event loop until predicate() holds; False on timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not predicate():
            wake = self._wake_event()
            wake.clear()
            if predicate():
                break
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return False
            try:
                await asyncio.wait_for(wake.wait(), remaining if remaining is not None else 1.0)
            except asyncio.TimeoutError:
                pass
        return True

    def _raise_if_failed(self):
        if self._error is not None:
            raise self._error
        if self._stopped or self._stopping:
            raise TessiloranDaemonError("the Tessiloran runtime has been stopped")

    def _raise_if_daemon_failed(self):
        """For the input methods: a failure of the running daemon. After
        `stop` input is accepted; it waits for the next `start`."""
        if self._error is not None and not self._stopped:
            raise self._error

    def _fail(self, error: BaseException):
        with self._cond:
            if self._error is None and not self._stopping:
                self._error = error
        self._notify()

    # ------------------------------------------------------------ replies
    def _output_closed(self, daemon: DaemonProcess):
        """The daemon's output ended: expected only after "shutdown"."""
        if daemon is self._daemon and not self._stopping and not daemon.shutdown_acked:
            self._fail(daemon.died_error())
        self._notify()

    def _handle_reply(self, reply):
        kind = reply.type
        if kind == "chunk":
            self._take_chunk(proto.decode_chunk(reply))
        elif kind == "ready":
            with self._cond:
                self._ready = reply.header
        elif kind == "error":
            msg = reply.header.get("message")
            msg = msg if isinstance(msg, str) else repr(msg)
            if msg.startswith("unknown op: " + _BARRIER_PREFIX):
                with self._cond:
                    if msg == "unknown op: " + _BARRIER_PREFIX + str(self._barrier_wanted):
                        self._discarding = False
                        self._barrier_wanted = None
            elif self._ready is None and self._load_error is None:
                with self._cond:
                    self._load_error = msg
            else:
                logger.warning("Tessiloran daemon: {}", msg)
        elif kind in ("shutdown_ack", "end_of_stream"):
            pass
        else:
            logger.warning("Tessiloran daemon sent an unknown reply: {}", reply.header)
        self._notify()

    def _take_chunk(self, chunk: proto.Chunk):
        # Frames are queued as views into the chunk; each becomes a BGR array
        # with 16-bit audio only when it is handed out, so the first frame of
        # a chunk goes out without waiting for the conversion of the rest.
        n = chunk.frames.shape[0]
        with self._cond:
            if self._discarding:
                return
            resp = self._response
            resp.received += 1
            resp.last_progress = time.monotonic()
            if resp.warmup:
                self._idle_frame = np.ascontiguousarray(chunk.frames[-1, :, :, ::-1])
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
    def _send_requests(self):
        # Speech of the current response, converted to 24 kHz as one
        # continuous stream and not yet sent.
        stream = Outgoing()
        try:
            while True:
                with self._cond:
                    while not self._ops:
                        self._cond.wait()
                    op = self._ops.popleft()
                    epoch = self._epoch
                match op:
                    case Shutdown():
                        try:
                            self._write({"op": "shutdown"})
                        finally:
                            self._daemon.close_input_quietly()
                        return
                    case SendFrame(header, payload):
                        self._write(header, payload)
                    case Interrupt(barrier):
                        stream = Outgoing()
                        self._write({"op": "interrupt"})
                        self._write({"op": _BARRIER_PREFIX + str(barrier)})
                    case Speech(op_epoch, rate, source) if op_epoch == epoch:
                        if stream.epoch != epoch:
                            stream = Outgoing(epoch)
                        self._send_speech(stream, source, rate, epoch)
                    case EndResponse(op_epoch) if op_epoch == epoch:
                        if stream.epoch == epoch:
                            tail = stream.finish()
                            if len(tail):
                                self._send_audio(tail, epoch)
                        stream = Outgoing()
                        self._end_response(epoch)
        except _InputClosed as e:
            if not self._stopping:
                logger.debug("Tessiloran daemon input closed: {}", e.__cause__)
        except BaseException as e:  # keep the runtime from hanging on a bug here
            # Reported once, by the calls that raise it (its traceback as the cause).
            error = TessiloranDaemonError("Tessiloran bridge sender failed: %r" % e)
            error.__cause__ = e
            self._fail(error)

    def _write(self, header: dict, payload: bytes = b""):
        try:
            self._daemon.send(header, payload)
        except (OSError, ValueError) as e:  # a broken pipe, or a write after close
            raise _InputClosed() from e

    def _interrupted(self, epoch):
        return self._epoch != epoch or self._stopping or self._error is not None

    def _send_speech(self, stream: Outgoing, source: PcmSource, rate: int, epoch: int):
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
            if self._interrupted(epoch):
                return
            stream.feed(source.block(start, start + step), rate)
            while len(stream.buffer) >= _MAX_PIECE:
                self._send_audio(stream.take(whole=True, at_most=_MAX_PIECE), epoch)
                sent = True
        if sent or len(stream.buffer) >= _MIN_PIECE:
            self._send_audio(stream.take(whole=True), epoch)

    def _send_audio(self, samples: np.ndarray, epoch: int):
        """Send 24 kHz samples in pieces, keeping the daemon's backlog bounded."""
        ahead = int(_AHEAD_SECONDS * proto.AUDIO_RATE)
        pos = 0
        while pos < len(samples):
            part = samples[pos:pos + _MAX_PIECE]
            pos += len(part)
            n24, n16 = proto.daemon_counts(len(part), proto.AUDIO_RATE)
            with self._cond:
                while True:
                    if self._interrupted(epoch):
                        return
                    resp = self._response
                    backlog = resp.sent24 - resp.received * proto.ADVANCE_24
                    if backlog + n24 <= ahead and len(self._frames) < _MAX_QUEUED_FRAMES:
                        break
                    self._check_stall()
                    self._cond.wait(0.5)
                resp.sent24 += n24
                resp.sent16 += n16
                resp.last_progress = time.monotonic()
            self._write({"op": "push_audio", "sample_rate": proto.AUDIO_RATE},
                        part.astype("<f4", copy=False).tobytes())

    def _end_response(self, epoch: int):
        """Complete the last window with silence, await every window, flush."""
        with self._cond:
            if self._interrupted(epoch):
                return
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
            return
        if pad:
            self._send_audio(np.zeros(pad, np.float32), epoch)
        with self._cond:
            if self._interrupted(epoch):
                return
            resp.expected = proto.windows_for(resp.sent24, resp.sent16)
            if resp.expected and resp.received >= resp.expected:
                self._mark_end_of_speech(resp)
            while resp.received < resp.expected:
                if self._interrupted(epoch):
                    return
                if resp.warmup and time.monotonic() - resp.last_progress > self.stall_timeout:
                    # The window of silence is a courtesy: without it the
                    # idle frame is black.
                    logger.warning("Tessiloran daemon: the warm-up window did not come back")
                    break
                self._check_stall()
                self._cond.wait(0.5)
        self._write({"op": "flush"})
        with self._cond:
            if resp.warmup:
                self._warm = True
            if self._response is resp:
                self._response = Response(next(self._response_numbers))
        self._notify()

    def _check_stall(self):
        """Under _cond: fail when the daemon owes windows of the current
        response and nothing has come back for `stall_timeout` seconds (a
        daemon that hangs, or was stopped, answers nothing at all)."""
        resp = self._response
        if resp.warmup or self._error is not None or self._stopping or self._discarding:
            return
        owed = proto.windows_for(resp.sent24, resp.sent16) - resp.received
        quiet = time.monotonic() - resp.last_progress
        if owed > 0 and quiet > self.stall_timeout:
            self._fail(TessiloranDaemonError(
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
        if not marked and self._idle_frame is not None:
            self._frames.append(QueuedFrame(self._epoch, self._idle_frame, _SILENT_FRAME_AUDIO, False, True,
                                            resp.number, resp.frames_out, False))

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
        self._raise_if_daemon_failed()
        with self._cond:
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
        self._raise_if_daemon_failed()
        with self._cond:
            self._ops.append(EndResponse(self._epoch))
            self._inputs += 1
            self._cond.notify_all()

    async def interrupt(self) -> None:
        """Abandon the current speech: no frame of it is delivered after this
        returns, and the next speech starts with a fresh chunk."""
        with self._waiting_call():
            await self._interrupt()

    async def _interrupt(self) -> None:
        self._raise_if_daemon_failed()
        with self._cond:
            self._epoch += 1
            barrier = next(self._barrier_ids)
            self._barrier_wanted = barrier
            self._discarding = True
            self._ops = collections.deque(op for op in self._ops if isinstance(op, SendFrame))
            self._ops.appendleft(Interrupt(barrier))
            self._response = Response(next(self._response_numbers))
            self._frames.clear()
            self._cond.notify_all()
        if not await self._wait_for(lambda: not self._discarding or self._error is not None or self._stopping,
                                    timeout=_INTERRUPT_TIMEOUT):
            self._fail(TessiloranDaemonError(
                "Tessiloran daemon stopped answering: no answer to an interrupt within %g s" % _INTERRUPT_TIMEOUT))
        with self._cond:
            self._frames.clear()
        self._raise_if_daemon_failed()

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
        `stop`, this starts the daemon again and loads the model."""
        if loop is not None and loop is not asyncio.get_running_loop():
            raise ValueError("the runtime waits for its daemon on the running event loop: "
                             "loop must be None or that loop")
        idle_timeout = opt_float_arg(idle_timeout, "idle_timeout")
        with self._waiting_call():
            if self._stopped:
                await self._restart()
            self._raise_if_failed()
            self._idle_timeout = idle_timeout

    async def run(self, out_buffer_empty: Optional[Callable[[], bool]] = None, *,
                  idle_timeout: Optional[float] = None,
                  loop: Optional[asyncio.AbstractEventLoop] = None) -> AsyncIterator[VideoFrame]:
        """Yield `VideoFrame`s: the frames of each response as they are
        generated and, while nobody speaks, idle frames at 25 fps, all on one
        25 fps grid (`quorvale._pacing`). Ends after `idle_timeout` seconds
        without speech (never when None) and when the runtime stops; raises
        `TessiloranDaemonError` when the daemon fails. A stop() while it
        starts the daemon again ends it without a frame."""
        try:
            await self.start(out_buffer_empty, idle_timeout=idle_timeout, loop=loop)
        except _StoppedWhileStarting:
            return
        frames = paced_frames_async(_BridgeFrames(self), out_buffer_empty, self._idle_timeout)
        try:
            while True:
                # Only the wait for the next frame holds the runtime to this
                # loop: a run() paused at a frame (left at a break) waits for
                # nothing, and another loop may take the runtime over.
                with self._waiting_call():
                    try:
                        frame = await frames.__anext__()
                    except StopAsyncIteration:
                        return
                yield frame
        finally:
            await frames.aclose()

    # ------------------------------------------------------------ shutdown
    async def stop(self) -> None:
        """Shut the daemon down: "shutdown", wait for its acknowledgement and
        its exit (each within a time limit), kill it only after that. A
        start() (or run()) that began before and is still starting the
        daemon ends: no daemon runs after this returns until a later
        start() or run()."""
        await self._shutdown(requested=True)

    async def close(self) -> None:
        await self.stop()

    async def __aenter__(self) -> "TessiloranBridgeRuntime":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        """Leaving an `async with` block stops the runtime."""
        await self.stop()

    async def _shutdown(self, kill: bool = False, requested: bool = False) -> None:
        """End the daemon; a call while another one is at it waits for the
        same end (so does a restart), from whatever event loop. `requested`:
        the application's stop(), which also ends the starts under way."""
        self._begin_shutdown(kill, requested)
        finishing = self._finishing
        if finishing is not None:
            await asyncio.shield(asyncio.wrap_future(finishing))

    def _begin_shutdown(self, kill: bool, requested: bool = False) -> None:
        """Ask the daemon to shut down (the first time) and end it on a
        thread of its own, `_finishing` telling when that is done."""
        done: concurrent.futures.Future[None] = concurrent.futures.Future()
        with self._cond:
            if requested:
                self._stop_calls += 1
            first = not self._stopped
            if first:
                self._stopped = True
                self._stopping = True
                self._ops = collections.deque([Shutdown()])
                self._finishing = done
                self._cond.notify_all()
        if not first:
            return
        self._notify()
        done.set_running_or_notify_cancel()
        daemon, sender = self._daemon, self._sender

        def finish() -> None:
            try:
                self._finish_process(daemon, sender, kill)
            except BaseException as e:
                done.set_exception(e)
            else:
                done.set_result(None)

        # Not a daemon thread: an interpreter that exits meanwhile waits for
        # the daemon's end (it is bounded by the time limits).
        threading.Thread(target=finish, name="tessiloran-finisher").start()

    @staticmethod
    def _finish_process(daemon: DaemonProcess, sender: threading.Thread, kill: bool):
        if kill:  # it does not answer: no use asking it to shut down
            daemon.kill()
            daemon.release()
        else:
            if not sender.is_alive():
                # The sender failed before it could send "shutdown": the end
                # of its input shuts the daemon down.
                daemon.close_input_quietly()
            daemon.finish(_SHUTDOWN_TIMEOUT)
        sender.join(2.0)

    @property
    def returncode(self) -> Optional[int]:
        """The daemon's exit status once it has ended."""
        return self._daemon.returncode


__all__ = ["TessiloranBridgeRuntime", "is_supported_platform", "TessiloranDaemonError"]
