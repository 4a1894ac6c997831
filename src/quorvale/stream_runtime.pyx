# cython: language_level=3, binding=True, autotestdict=False
"""Asynchronous front end of the synchronous Quorvale runtime.

`AsyncQuorvale` lets an application push audio and iterate video frames from
coroutines: pushed records go into the base runtime's input buffer, a producer
thread drains the base runtime's blocking frame iterator into a bounded queue,
and `run()` hands the queued frames out without blocking the event loop.
Tessiloran model containers are routed to the daemon bridge by `create`.
"""

from quorvale._args cimport int_arg, opt_float_arg

import asyncio
import concurrent.futures
import queue
import threading
import time
from pathlib import Path
from typing import AsyncIterator, Optional, Union

from loguru import logger

from quorvale._log import module_logger
from quorvale.api import VideoControl, VideoFrame
from quorvale.exceptions import StoppedWhileStarting, TessiloranModelNotSupported
from quorvale.runtime import BufferEmptyCallback, Quorvale

# Records written here carry this module's name (see quorvale._log).
_log = module_logger(__name__)


_TESSILORAN_REFUSAL = (
    "The model at {path!r} is a Tessiloran model "
    "(.imx with model_type='tessiloran'). "
    "The in-process Python runtime serves Ormlith models only. "
    "Tessiloran models run on macOS on Apple Silicon (M3 or later) through "
    "the separately packaged daemon-based runtime."
)


def _peek_model_type(str model_path not None):
    """Model type named in the manifest of the container at `model_path`.

    Returns None for anything that is not a readable `.imx` container, for a
    container without a manifest and for a manifest without a text
    `model_type`.
    """
    try:
        from quorvale.engine.clip_reader import ImxContainer, is_imx_file
    except ImportError:
        return None
    if not Path(model_path).is_file():
        return None
    if not is_imx_file(model_path):
        return None
    try:
        container = ImxContainer(model_path)
    except Exception:
        return None
    metadata = container.metadata
    if not metadata:
        return None
    model_type = metadata.get("model_type")
    if isinstance(model_type, str):
        return model_type
    return None


def _reject_if_tessiloran_model(str model_path not None):
    """Raise TessiloranModelNotSupported when `model_path` is a Tessiloran container."""
    if _peek_model_type(model_path) != "tessiloran":
        return None
    raise TessiloranModelNotSupported(_TESSILORAN_REFUSAL.format(path=model_path))


_STREAM_END = object()

# Seconds between two looks of a call that waits for a stop's end at the
# event loop of the call doing that end's work (see AsyncQuorvale._take_over).
_END_POLL = 0.25


def _uncancellable_future():
    """A concurrent.futures.Future that only its result completes (a wait
    for it that is cancelled leaves it alone)."""
    future = concurrent.futures.Future()
    future.set_running_or_notify_cancel()
    return future


class _Ending:
    """The end of one run, under way: shared by the stops that overlap it,
    awaited by the starts that come meanwhile."""

    __slots__ = ("run", "end", "owner", "loop", "closing")

    def __init__(self, run, loop):
        self.run = run  # token of the run it ends
        # Done once the end is complete (cleanup included).
        self.end = _uncancellable_future()
        # The call doing the work (a token of its own) and its event loop.
        self.owner = object()
        self.loop = loop
        self.closing = False  # its owner is completing it: nobody takes it over


class AsyncQuorvale(Quorvale):
    """asyncio front end of `quorvale.runtime.Quorvale`."""

    def __init__(self, *, str model_path=None, input_buffer_size=0,
                 output_buffer_size=6, bint load_model=False, num_threads=0,
                 batch_workers=1):
        input_buffer_size = int_arg(input_buffer_size, "input_buffer_size")
        output_buffer_size = int_arg(output_buffer_size, "output_buffer_size")
        num_threads = int_arg(num_threads, "num_threads")
        batch_workers = int_arg(batch_workers, "batch_workers")

        super(AsyncQuorvale, self).__init__(
            input_buffer_size=input_buffer_size,
            model_path=None,
            num_threads=num_threads,
            batch_workers=batch_workers,
        )
        self._model_path = model_path
        self._stop_event = threading.Event()
        self._thread = None
        self._frame_queue = queue.Queue(maxsize=output_buffer_size)
        self._running = False
        self._loop = None
        self._consumers = 0  # run() iterators currently reading the queue
        # A token of the current producer run (made by start(), dropped by
        # stop()): a run() reads the run it started or joined, and no other.
        self._producer_run = None
        # The failure that ended the current producer run, for every consumer
        # that was reading when it happened (only one of them takes it out of
        # the queue).
        self._producer_error = None
        # The end under way (an _Ending), None when no stop is under way.
        # Overlapping stops of that run share it; a start waits for it.
        self._ending = None
        # stop() calls so far: a start that waited for an end and finds a
        # stop() came meanwhile begins nothing (the last call wins).
        self._stop_calls = 0
        # Done by the next stop() call (then replaced): it wakes the starts
        # waiting for an end, which that stop has ended.
        self._stop_wake = _uncancellable_future()
        # Guards the bookkeeping of runs (a start, the beginning and the end
        # of a stop) against calls from other threads' event loops. Held for
        # that bookkeeping only: never across an await or a blocking wait.
        self._run_lock = threading.Lock()

        if load_model:
            super(AsyncQuorvale, self).set_model(model_path)

    @classmethod
    async def create(cls, *, str model_path=None, input_buffer_size=0,
                     output_buffer_size=6, num_threads=0, batch_workers=1):
        """Build a runtime for `model_path` and load its model.

        A Tessiloran container is handed to the daemon bridge, and the
        bridge's runtime object is returned instead.
        """
        input_buffer_size = int_arg(input_buffer_size, "input_buffer_size")
        output_buffer_size = int_arg(output_buffer_size, "output_buffer_size")
        num_threads = int_arg(num_threads, "num_threads")
        batch_workers = int_arg(batch_workers, "batch_workers")

        if model_path and _peek_model_type(model_path) == "tessiloran":
            try:
                from quorvale.tessiloran_bridge import (
                    TessiloranBridgeRuntime,
                    is_supported_platform,
                )
                from quorvale.tessiloran_bridge._binary import (
                    find_daemon_binary,
                    unusable_daemon_setting,
                )
            except ImportError as e:
                raise TessiloranModelNotSupported(
                    "Tessiloran model dispatch is unavailable: " + str(e)
                ) from e
            if not is_supported_platform():
                _reject_if_tessiloran_model(model_path)
            if find_daemon_binary() is None:
                # A setting that names no usable daemon is the application's
                # to mend; without one, this machine has no daemon at all.
                problem = unusable_daemon_setting()
                if problem is not None:
                    raise TessiloranModelNotSupported(
                        "Tessiloran model dispatch is unavailable: " + problem)
                _reject_if_tessiloran_model(model_path)
            return await TessiloranBridgeRuntime.create(model_path=model_path)

        obj = cls(
            model_path=None,
            input_buffer_size=input_buffer_size,
            output_buffer_size=output_buffer_size,
            num_threads=num_threads,
            batch_workers=batch_workers,
        )
        if model_path:
            obj._model_path = model_path
            await obj.set_model(model_path)
        return obj

    async def set_model(self, str model_path=None):
        """Load a model through the base runtime on an executor thread."""
        if not model_path:
            model_path = self._model_path
        if not model_path:
            _log.error("No model path provided for set_model")
            raise ValueError(
                "Model path must be provided either during initialization "
                "or when calling set_model"
            )
        self._model_path = model_path
        loop = self._loading_loop()
        try:
            await loop.run_in_executor(
                None, super(AsyncQuorvale, self).set_model, model_path)
        except Exception as e:
            _log.error("Error in parent set_model: " + str(e))
            raise
        return self

    async def push_audio(self, bytes data not None, sample_rate, bint last_chunk=True):
        """Queue one piece of speech audio for the base runtime."""
        sample_rate = int_arg(sample_rate, "sample_rate")
        record = VideoControl.from_audio(data, sample_rate, last_chunk)
        await self._input_buffer.aput(record)

    async def push(self, control):
        """Queue a control record for the base runtime."""
        await self._input_buffer.aput(control)

    async def flush(self):
        """Mark the end of the current speech."""
        await self._input_buffer.aput(VideoControl(end_of_speech=True))

    async def run(self, out_buffer_empty=None, *, idle_timeout=None, loop=None):
        """Start the producer (if needed) and yield its frames."""
        idle_timeout = opt_float_arg(idle_timeout, "idle_timeout")
        # A failure already known when this consumer arrives was another
        # consumer's to report.
        known_error = self._producer_error
        try:
            await self.start(out_buffer_empty=out_buffer_empty,
                             idle_timeout=idle_timeout, loop=loop)
        except StoppedWhileStarting:
            # A stop() came while the start waited for an earlier stop: the
            # run this consumer was to read is over before it began.
            return
        run = self._producer_run
        if run is None:
            # Stopped already (from another thread) before it was read.
            return

        def unreported_error():
            error = self._producer_error
            return error if error is not None and error is not known_error else None

        self._consumers += 1
        consuming = True
        try:
            running_loop = asyncio.get_running_loop()
            while True:
                if self._producer_run is not run:
                    # stop() ended the run this consumer read: it ends too,
                    # and a later run's frames are not for it.
                    return
                try:
                    item = await running_loop.run_in_executor(
                        None, self._frame_queue.get, True, 1.0)
                except queue.Empty:
                    if self._producer_run is not run:
                        continue
                    if self._thread is not None and self._thread.is_alive():
                        continue
                    _log.warning("Frame producer thread is no longer alive, ending stream")
                    error = unreported_error()
                    if error is not None:
                        raise error
                    return
                except asyncio.CancelledError:
                    # The consumer was cancelled while it waited for a frame:
                    # that stops the runtime. Only here: a cancellation that
                    # reaches the yield below is a cancelled close of this
                    # iterator, left at a frame (a loop that shuts down
                    # cancels the close it was to run for an iterator dropped
                    # in its last step); it closes the iterator like any
                    # close, and the stream goes on for a later run(). Its
                    # poll may go on waiting in the executor thread, on the
                    # queue that stop() retires with the run. A consumer
                    # whose run was stopped already stops nothing: a run
                    # begun since is not its own; one whose run is being
                    # stopped waits for that end.
                    consuming = False
                    self._consumers -= 1
                    await self._end_run(run)
                    raise
                if self._producer_run is not run:
                    # What a stopped run left behind: dropped with it.
                    return
                if item is _STREAM_END:
                    # The producer's failure went to another consumer; this
                    # one must not end as if the stream were complete.
                    error = unreported_error()
                    if error is not None:
                        raise error
                    return
                if isinstance(item, Exception):
                    raise item
                yield item
        finally:
            if consuming:
                self._consumers -= 1

    async def start(self, out_buffer_empty=None, *, idle_timeout=None, loop=None):
        """Start the frame producer thread.

        The last call wins: a start that begins while a stop is under way
        waits for that stop's end, then starts a run of its own, unless a
        stop() comes meanwhile: then it raises StoppedWhileStarting at once
        and starts nothing. A producer thread that cannot be started raises
        that error and leaves the runtime stopped.
        """
        idle_timeout = opt_float_arg(idle_timeout, "idle_timeout")
        stop_calls = stop_wake = None
        while True:
            with self._run_lock:
                if stop_calls is None:
                    stop_calls, stop_wake = self._stop_calls, self._stop_wake
                elif self._stop_calls != stop_calls:
                    _log.debug("Runtime stopped while the start waited; starting nothing")
                    raise StoppedWhileStarting()
                ending = self._ending
                if ending is None:
                    if self._running:
                        _log.debug("Runtime already running, skipping start")
                        return
                    self._begin_run(out_buffer_empty, idle_timeout, loop)
                    break
            try:
                await self._wait_for_ending(ending, stop_wake)
            except Exception:
                pass  # the stop's to report; the run it ended is over all the same
        _log.debug("Frame producer thread started")

    async def stop(self):
        """Stop the producer thread and clean the base runtime up.

        It ends the run that is current when it is called (nothing when none
        is), and never one begun after it. A stop that comes while another
        one ends that run waits for that same end.
        """
        await self._end_run(None)

    def _begin_run(self, out_buffer_empty, idle_timeout, loop):
        """The start of a run (under the run lock, no run current): its token,
        stop event and producer thread. The thread starts here, under the
        lock, so that a stop never finds a run whose producer is yet to
        start."""
        self._loop = loop if loop else asyncio.get_running_loop()
        self._input_buffer.set_loop(self._loop)
        # An event of the run's own: whatever was done to an earlier run's
        # event (set by its stop, kept by a producer left behind) is not
        # this run's.
        self._stop_event = threading.Event()
        self._producer_error = None
        self._running = True
        self._producer_run = object()
        thread = threading.Thread(
            target=self._frame_producer,
            kwargs={"out_buffer_empty": out_buffer_empty, "idle_timeout": idle_timeout},
            name="quorvale-frame-producer",
        )
        thread.daemon = True
        self._thread = thread
        try:
            thread.start()
        except Exception as e:
            # No thread was started ("can't start new thread"): the run never
            # began, and the runtime stays stopped, so the next start tries
            # anew. (Its event is set all the same.)
            _log.error("Frame producer thread could not be started: " + str(e))
            self._stop_event.set()
            self._running = False
            self._producer_run = None
            self._thread = None
            raise

    async def _end_run(self, run):
        """Stop run `run` (None: the run current now, for stop()), or wait
        for its end when a stop of that run is under way. A run that has
        ended already, or no run at all, needs nothing.

        The first stop of a run does the work; the others wait for its end,
        shielded, so that one waiter cancelled does not end the wait of the
        others. Stops of a run may come from several threads' event loops.
        A stop() also ends a start waiting for an end under way (see start).
        """
        stop_wake = None
        with self._run_lock:
            if run is None:
                self._stop_calls += 1
                stop_wake, self._stop_wake = self._stop_wake, _uncancellable_future()
            ending = self._ending
            if ending is not None:
                # Only the run current when the stop began is being ended.
                if run is not None and ending.run is not run:
                    return
                owner = None
            else:
                if not self._running:
                    return
                if run is not None and self._producer_run is not run:
                    return
                ending = _Ending(self._producer_run, asyncio.get_running_loop())
                self._ending = ending
                owner = ending.owner
        if stop_wake is not None:
            stop_wake.set_result(None)
        if owner is None:
            await self._wait_for_ending(ending)
        else:
            await self._do_end(ending, owner)

    async def _wait_for_ending(self, ending, stop_wake=None):
        """Wait for `ending` to be complete (raising its failure), shielded: a
        cancelled wait leaves it alone. Should the call doing its work be
        stuck (its event loop stopped), this call completes it. A start's
        wait also ends when `stop_wake` is done (a stop() came)."""
        waited = asyncio.wrap_future(ending.end)
        waits = {waited}
        if stop_wake is not None:
            waits.add(asyncio.wrap_future(stop_wake))
        try:
            while True:
                done, _ = await asyncio.wait(waits, timeout=_END_POLL,
                                             return_when=asyncio.FIRST_COMPLETED)
                if waited in done:
                    waited.result()
                    return
                if done:
                    return  # a stop() came: the start is over (see start)
                me = self._take_over(ending)
                if me is not None:
                    await self._do_end(ending, me)
                    return
        finally:
            # (The futures waited for cannot be cancelled: only this wait's
            # wrappers are, unless their loop is closed already.)
            for wrapper in waits:
                if not wrapper.done() and not wrapper.get_loop().is_closed():
                    wrapper.cancel()

    def _take_over(self, ending):
        """Make the running call the one doing the work of `ending` when the
        call doing it can no longer go on: its event loop is not running (a
        loop stopped, closed maybe, while its stop joined the producer).
        Returns the new owner's token, else None. Should that loop run
        again, its stop finds the end no longer its own and waits for it."""
        if self._owner_can_go_on(ending):
            return None
        with self._run_lock:
            if (self._ending is not ending or ending.closing or ending.end.done()
                    or self._owner_can_go_on(ending)):
                return None
            me = object()
            ending.owner = me
            ending.loop = asyncio.get_running_loop()
        _log.warning("A stop's event loop stopped before the stop was complete; "
                     "completing it on another loop")
        return me

    @staticmethod
    def _owner_can_go_on(ending):
        loop = ending.loop
        return loop.is_running() and not loop.is_closed()

    async def _do_end(self, ending, me):
        """The work of `ending`, for its owner `me`: the producer's stop, then
        the end's completion, unless another call took that over meanwhile
        (then it waits for that call's end)."""
        try:
            await self._stop_producer()
        except BaseException as e:
            # Cancelled (or closed) while it waited for the producer: the
            # runtime is stopped all the same, at once; a producer still on
            # its way out is left to end by itself, as after the time limit.
            self._complete_end(ending, me, e)
            raise
        if not self._complete_end(ending, me, None):
            await self._wait_for_ending(ending)

    def _complete_end(self, ending, me, failure):
        """Complete `ending` (owner `me`), its producer ended or to be left
        behind: the run's end, cleanup included, then the end's future, with
        `failure` (what ended the wait for the producer) when it is an error.
        False, doing nothing, when `me` no longer owns it."""
        with self._run_lock:
            if ending.owner is not me or ending.closing:
                return False
            ending.closing = True
        try:
            thread = self._thread
            if thread is not None and thread.is_alive():
                if failure is None:
                    _log.warning("Frame producer thread did not exit within 5s timeout")
                self._abandon_producer()
            self._stopped()
        except BaseException as e:
            if failure is None:
                failure = e
            raise
        finally:
            with self._run_lock:
                self._ending = None
            if isinstance(failure, Exception):
                ending.end.set_exception(failure)
            else:
                ending.end.set_result(None)
        return True

    async def _stop_producer(self):
        """The current run's stop up to its producer's end: the stop event,
        the end of the base iterators, the drain of the queue and the join
        of the producer (within 5 s)."""
        self._stop_event.set()
        _log.debug("Stop event set, waiting for frame producer thread to finish")
        # The base iterator may be waiting for its next frame's time (up to
        # the length of the speech it has just handed out): end it now.
        self._end_runs()
        self._drain_frame_queue()
        thread = self._thread
        if thread is not None and thread.is_alive():
            await asyncio.get_running_loop().run_in_executor(None, thread.join, 5.0)

    def _abandon_producer(self):
        """Leave a producer thread that has not ended behind. It keeps the
        event it was started with (set) and, as every stopped run, its queue
        (see _stopped); the next start gets fresh ones, so nothing that
        thread does later can end or feed a new run."""
        self._stop_event = threading.Event()
        self._stop_event.set()

    def _stopped(self):
        """The end of stop(), once its producer has ended or been left."""
        # The stopped run's queue is retired with whatever the producer left
        # in it while it was joined (its end-of-stream mark, which ends a
        # consumer still waiting on it). Polls that outlive their consumer
        # (cancelled while they waited, they go on in an executor thread for
        # up to a second) wait on that queue, so none takes a frame of a
        # later run; the run's consumers see it ended and end too.
        self._frame_queue = queue.Queue(maxsize=self._frame_queue.maxsize)
        self._producer_run = None
        self._running = False
        self._thread = None
        self.cleanup()

    def _frame_producer(self, out_buffer_empty=None, *, idle_timeout=None):
        """Body of the producer thread: base frames into the frame queue."""
        frame_queue = self._frame_queue
        stop_event = self._stop_event
        try:
            try:
                if not out_buffer_empty:
                    out_buffer_empty = frame_queue.empty
                try:
                    frames = super(AsyncQuorvale, self).run(
                        out_buffer_empty, idle_timeout=idle_timeout)
                except Exception as e:
                    _log.error("Error initializing frame iterator in run(): " + str(e))
                    raise
                if not frames:
                    _log.error("Frame iterator is None")
                    return
                start_time = time.perf_counter()
                waiting = 0.0
                self._producer_frame_count = 0
                for frame in frames:
                    if stop_event.is_set():
                        _log.debug("Stop event set, stopping frame producer")
                        break
                    self._producer_frame_count += 1
                    t0 = time.perf_counter()
                    put_done = False
                    while not stop_event.is_set():
                        try:
                            frame_queue.put(frame, timeout=0.5)
                            put_done = True
                            break
                        except queue.Full:
                            continue
                    if not put_done:
                        break
                    waiting += time.perf_counter() - t0
                self._producer_gen_time = time.perf_counter() - start_time - waiting
                _log.debug("Frame iterator completed")
            except Exception as e:
                _log.error("Exception in frame producer: " + str(e))
                if stop_event is self._stop_event:  # not a producer stop() gave up on
                    self._producer_error = e
                try:
                    # Bounded waits that give up once stop() was asked for, so
                    # a full queue without a consumer never holds the thread.
                    while True:
                        try:
                            frame_queue.put(e, timeout=0.5)
                            break
                        except queue.Full:
                            if stop_event.is_set():
                                break
                except Exception as e2:
                    _log.error("Error putting exception in frame queue: " + str(e2))
        finally:
            for _ in range(10):
                try:
                    frame_queue.put(_STREAM_END, timeout=0.5)
                    break
                except queue.Full:
                    try:
                        frame_queue.get_nowait()
                    except queue.Empty:
                        pass
                except Exception:
                    break

    async def load_data_async(self):
        """Load the model's data through the base runtime, once."""
        if self._video_loaded:
            return
        if self.video_graph is None:
            _log.error("Video graph is None. Model may not be set properly.")
            raise ValueError("Video graph is not set. Call set_avatar_model() first.")
        loop = self._loading_loop()
        try:
            await loop.run_in_executor(None, super(AsyncQuorvale, self).load_data)
            self._video_loaded = True
        except Exception as e:
            _log.error("Error in load_data: " + str(e))
            raise

    def _loading_loop(self):
        """The loop whose executor loads: the one start() bound, unless that
        is an event loop other than the running one (a loop that was closed,
        or one left behind by an earlier asyncio.run()), whose executor's
        result could never be awaited here."""
        loop = self._loop
        running = asyncio.get_running_loop()
        if not loop or (isinstance(loop, asyncio.AbstractEventLoop) and loop is not running):
            return running
        return loop

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc, tb):
        """Leaving an `async with` block stops the runtime."""
        await self.stop()

    def _drain_frame_queue(self):
        """Discard every queued item (frames, an exception, the end mark)."""
        while not self._frame_queue.empty():
            try:
                self._frame_queue.get_nowait()
            except queue.Empty:
                break
