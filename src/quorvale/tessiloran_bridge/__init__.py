"""Bridge to the Tessiloran daemon: generative avatars out of process.

`TessiloranBridgeRuntime` starts ``quorvale-tessiloran-daemon``, loads the
model in it and offers the methods of `quorvale.stream_runtime.AsyncQuorvale`
(`push_audio`, `flush`, `run`, `stop`, ...) plus `interrupt`, so an
application drives either model line the same way. `AsyncQuorvale.create`
returns one for a Tessiloran container.

How it works, one job per module:

* `_lifecycle.Lifecycle` is the daemon's life, one state machine: every
  start and stop, every daemon numbered by its generation, the table of
  what each call does in each state.
* `_daemon.DaemonProcess` is the process and its input and output: it
  starts the daemon with a private temporary directory (removed once the
  daemon has exited, however it ended), reads every reply on a thread of its
  own as soon as it comes (however slow the consumer is, the daemon never
  blocks on a full pipe), logs its standard error and ends it.
* `_stream.Stream` keeps the stream's books, shared by the three below
  under the runtime's one lock: the application's requests (`_records`) on
  their way to the daemon, the frames on their way to the consumer.
* `_sender.Sender` is the writer of the daemon's input, a thread per
  daemon: the warm-up's window of silence, then speech converted to 24 kHz
  as one continuous stream per response (the frames' audio comes back from
  it without seams) and sent in pieces whose 16 kHz copies in the daemon
  have exact lengths, no further ahead of the generated frames than the
  daemon buffers; a response's end (``last_chunk=True`` or `flush`: its last
  window completed with silence, every window of it awaited, the daemon
  flushed so the next response starts afresh); interrupts and their markers.
* `_replies.Replies` takes the daemon's replies into the books (frames
  queued for `run`, the silent tail's frames marked as not speech, stalls
  watched); `_replies.RunFrames` hands one daemon's frames to the shared
  frame loop of `run`, which keeps 25 frames per second with an idle frame
  while nobody speaks: the frame last shown; before any speech, the last
  frame of a window of silence rendered when the runtime is created.
* This module holds the public calls. Frames come as BGR arrays, each with
  its 960 samples of the chunk's 24 kHz audio as 16-bit PCM
  (``sample_rate`` 24000, `audio_sample_rate`).
"""

from __future__ import annotations

import asyncio
import os
import platform
import subprocess
import sys
import threading
from pkgutil import extend_path
from types import TracebackType
from typing import AsyncIterator, Callable, Optional, Type

from loguru import logger

from quorvale._argcheck import bytes_arg, int_arg, opt_float_arg
from quorvale._pacing import paced_frames_async
from quorvale.api import VideoControl, VideoFrame
from quorvale.exceptions import TessiloranDaemonError, TessiloranModelNotSupported

from . import _protocol as proto
from ._daemon import DaemonProcess
from ._lifecycle import Generation, Lifecycle, StoppedWhileStarting
from ._loops import LoopBinding
from ._records import Interrupt, PcmSource, Speech
from ._replies import Replies, RunFrames
from ._sender import Sender
from ._stream import Stream

__path__ = extend_path(__path__, __name__)

_SHUTDOWN_TIMEOUT = 5.0
# The daemon answers the marker behind "interrupt" from its request loop,
# which generation does not hold up.
_INTERRUPT_TIMEOUT = 30.0
#: Default of `TessiloranBridgeRuntime.load_timeout`: starting the daemon,
#: loading the model (extracting gigabytes of weights, compiling and warming
#: up the denoiser) and generating the first window, on a slow machine.
LOAD_TIMEOUT = 600.0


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
        # The stream's books, and the two jobs that work on them beside the
        # public calls: the daemon's replies, and the sender thread.
        self._stream = Stream(self._cond)
        self._replies = Replies(self._stream, self._life, model_path, lambda: self.stall_timeout, self._notify)
        self._sender = Sender(self._stream, self._life, self._replies, model_path, lambda: self.stall_timeout,
                              lambda: _INTERRUPT_TIMEOUT, self._notify)
        self._idle_timeout: Optional[float] = None  # of the frames of run()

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
        gen.process = process = DaemonProcess(self.daemon_path, lambda reply: self._replies.handle(gen, reply),
                                              lambda error: self._life.failed(gen, error),
                                              lambda: self._replies.output_closed(gen))
        try:
            process.start()
        except (OSError, subprocess.SubprocessError) as e:
            raise TessiloranDaemonError("cannot start the Tessiloran daemon %s: %s"
                                        % (self.daemon_path, getattr(e, "strerror", None) or e)) from e
        try:
            # What the last daemon left is not this one's.
            self._stream.restart()
            gen.sender = threading.Thread(target=self._sender.run, args=(gen,), name="tessiloran-sender",
                                          daemon=True)
        except BaseException:
            process.kill()  # nothing is left behind when the spawn raises
            raise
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
        if sender.ident is not None:  # (one that never started has nothing to join)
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
            speech = Speech(self._stream.epoch, sample_rate, source) if len(source) else None
            self._stream.push(speech, record.last_chunk)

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
            self._stream.push(None, True)

    async def interrupt(self) -> None:
        """Abandon the current speech: no frame of it is delivered after this
        returns, and the next speech starts with a fresh chunk. Before the
        daemon is ready this drops what was pushed and returns at once."""
        with self._loops.waiting_call():
            await self._interrupt()

    async def _interrupt(self) -> None:
        stream = self._stream
        with self._cond:
            self._life.raise_if_failed()
            stream.drop_pending()
            gen = self._life.current
            if gen is None or not self._life.ready(gen):
                # Nothing of the application's speech has reached a daemon
                # that is not ready yet (its warm-up goes first): dropping
                # what waits is all there is to do.
                self._cond.notify_all()
                return
            stream.ops.append(Interrupt(stream.discard_until_barrier()))
            stream.new_response()
            self._cond.notify_all()
        answered = await self._loops.wait_for(lambda: not stream.discarding or not self._life.ready(gen),
                                              timeout=_INTERRUPT_TIMEOUT)
        if not answered:
            self._life.failed(gen, TessiloranDaemonError(
                "Tessiloran daemon stopped answering: no answer to an interrupt within %g s" % _INTERRUPT_TIMEOUT))
        with self._cond:
            stream.frames.clear()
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
        frames = paced_frames_async(self._frames_for(gen), out_buffer_empty, self._idle_timeout)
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
            self._stream.ops.clear()
            ended = self._life.begin_stop()
        if ended is not None:
            await asyncio.shield(asyncio.wrap_future(ended))

    def _abandon(self) -> None:
        """Kill the daemon, whatever its state, without waiting for its end."""
        with self._cond:
            self._stream.ops.clear()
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
    def _frames_for(self, gen: Generation) -> RunFrames:
        """The frames of daemon `gen` for the frame loop of run()."""
        return RunFrames(self._stream, self._life, self._replies, self._loops, gen)

    def _notify(self):
        """Wake waiters on both sides (called with or without _cond)."""
        with self._cond:
            self._cond.notify_all()
        self._loops.wake()


__all__ = ["TessiloranBridgeRuntime", "is_supported_platform", "TessiloranDaemonError"]
