"""The daemon's life: one state machine with one owner.

A runtime has at most one current daemon, numbered by its generation (1, 2,
...; every start of a daemon is a new one). Its state is one of:

===========  ==================================================================
stopped      no daemon (before the first start, after a stop or a start that
             failed); `start()` or `run()` starts the next generation
starting     the process is up and loads the model
warming up   the model is loaded ("ready"); a window of silence is rendered
             (it warms the model up and gives the first idle frame)
ready        the daemon serves speech
stopping     the daemon is being ended: "shutdown", its acknowledgement and
             exit when it was ready, else killed at once
failed       the ready daemon died, hung or broke the protocol; its error is
             kept until `stop()`
===========  ==================================================================

What each call does in each state, and how soon it returns (the bridge's
calls are built on these transitions; they keep no state of their own):

==================  ===========================================================
call                effect
==================  ===========================================================
start(), run(),     stopped: starts generation n+1 (starting) and waits for it.
create()            starting, warming up: waits for that same start. ready:
                    returns at once. stopping: waits for the daemon's end
                    (within the shutdown limit and a kill), then starts the
                    next. failed: raises the daemon's error. A waiting call
                    returns once the daemon is ready; raises "stopped while it
                    was starting" when a stop() comes first (run() ends
                    without a frame), within 1 s; raises the start's failure
                    (an executable that cannot be run, named; the daemon's
                    load error; its end before it was ready, with its exit
                    status or signal; the load limit) once that daemon has
                    ended, leaving the runtime stopped.
run() afterwards    yields frames of its own generation while it is ready;
                    ends when that daemon stops; raises its error when it
                    fails.
interrupt()         ready: drops the current speech, sends "interrupt" and
                    waits for the marker behind it (unanswered within 30 s:
                    failed). stopped, starting, warming up, stopping: drops
                    the application's pending speech and returns at once; the
                    warm-up goes on. failed: raises the error.
push_audio(),       queued, returning at once, in every state but failed
push(), flush()     (raises the error); while stopped or stopping, kept for
                    the next start.
stop(), close()     drops the pending speech and any start still to come.
                    stopped: returns at once. starting, warming up: kills the
                    daemon (nothing is lost), returns within 1 s (the
                    deletion of its files goes on without it). ready:
                    orderly end (killed after the shutdown limit). stopping:
                    waits for the same end. failed: ends what is left.
cancelled call      only that call ends, within 1 s, with CancelledError, at
                    any moment (its first turns of the event loop and the
                    spawn included). When it was the last call waiting for
                    a start, the start is abandoned: the daemon is killed
                    and the runtime is stopped. A create() that is
                    cancelled kills its daemon, even a ready one (nobody
                    else has the runtime). A stop() that is cancelled
                    leaves the end it began to go on.
the daemon ends     starting, warming up: the start fails ("ended before it
or crashes          was ready", naming the executable); stopped. ready:
                    failed. stopping: expected.
load limit passes   starting, warming up: the start fails, the daemon is
                    killed; stopped.
==================  ===========================================================

The last call wins: a stop() ends every start that began before it, and a
start that begins after a stop waits for the end of the daemon it stops.

`Lifecycle` holds the state and makes every transition under the runtime's
one lock (a `threading.Condition`); the bridge's calls begin a start or a
stop through it and wait for what it tells, its threads report the daemon's
events to it. What it does to a process (start one, end one) it asks of the
runtime through the two functions it was given.
"""

from __future__ import annotations

import concurrent.futures
import enum
import threading
from typing import TYPE_CHECKING, Callable, Optional

from loguru import logger

from quorvale import exceptions
from quorvale.exceptions import TessiloranDaemonError

if TYPE_CHECKING:
    from ._daemon import DaemonProcess


class State(enum.Enum):
    STOPPED = "stopped"
    STARTING = "starting"
    WARMING = "warming up"
    READY = "ready"
    STOPPING = "stopping"
    FAILED = "failed"


#: The states in which the current daemon is alive and wanted.
LIVE = (State.STARTING, State.WARMING, State.READY)


class StoppedWhileStarting(TessiloranDaemonError, exceptions.StoppedWhileStarting):
    """A stop() came while the daemon was being started: `start` raises it,
    `run` ends without a frame. The in-process runtime's error of the same
    case (`quorvale.exceptions.StoppedWhileStarting`) catches it too."""

    MESSAGE = ("the Tessiloran runtime was stopped while it was starting "
               "(stop() was called before its daemon was ready)")

    def __init__(self, message: str = MESSAGE) -> None:
        super().__init__(message)


class Generation:
    """One daemon's life: its process, its sender thread and how it ends."""

    __slots__ = ("number", "process", "sender", "shutdown", "ended", "ready_header", "timer")

    def __init__(self, number: int):
        self.number = number
        self.process: Optional[DaemonProcess] = None  # once started
        self.sender: Optional[threading.Thread] = None
        self.shutdown = False          # its end has begun: the sender sends nothing more
        self.ready_header: dict = {}
        self.timer: Optional[threading.Timer] = None
        # Done once the process has ended and its threads and pipes are let go.
        self.ended: concurrent.futures.Future[None] = concurrent.futures.Future()

    @property
    def reached_ready(self) -> bool:
        """Whether it has been ready (its process keeps that)."""
        return self.process is not None and self.process.ready


class Start:
    """One start of a daemon, shared by every call that waits for it: it
    ends `ready`, or with its `error`."""

    __slots__ = ("ready", "error", "waiters", "generation")

    def __init__(self) -> None:
        self.ready = False
        self.error: Optional[BaseException] = None
        self.waiters = 0
        self.generation: Optional[Generation] = None  # the daemon it started

    @property
    def done(self) -> bool:
        return self.ready or self.error is not None


class Lifecycle:
    """The state machine (see the module's description).

    `spawn(number)` starts a daemon and returns its `Generation`, whose
    sender thread the lifecycle starts once the daemon is its current one;
    it is called under the lock, and whatever it raises (it leaves no
    process behind) fails the start; so does whatever fails from there
    until the start is under way (the load limit's timer, the sender's
    thread), and the daemon is ended. `finish(generation, kill)` ends one:
    it runs on a thread of its own (when none can be started, the daemon's
    process is killed in its place). `on_change()` is called
    after every transition, under the lock, to wake whoever waits. `load_limit()` gives the seconds a start may
    take from the spawn to ready (None: no limit); `model_path` is named when
    that limit passes.
    """

    def __init__(self, cond: threading.Condition, spawn: Callable[[int], Generation],
                 finish: Callable[[Generation, bool], None], on_change: Callable[[], None],
                 load_limit: Callable[[], Optional[float]], model_path: str):
        self.cond = cond
        self._model_path = model_path
        self._spawn_daemon = spawn
        self._finish_daemon = finish
        self._on_change = on_change
        self._load_limit = load_limit
        self.state = State.STOPPED
        self.current: Optional[Generation] = None
        self.error: Optional[BaseException] = None  # the failed state's error
        self._generations = 0
        self._want = False                # a daemon is wanted (start since the last stop)
        self._start: Optional[Start] = None  # the start under way or to come

    # ------------------------------------------------------------ questions
    def serving(self, gen: Generation) -> bool:
        """Whether `gen` is the current daemon and is alive and wanted."""
        return gen is self.current and self.state in LIVE

    def ready(self, gen: Generation) -> bool:
        return gen is self.current and self.state is State.READY

    def current_reached_ready(self) -> bool:
        with self.cond:
            return self.current is not None and self.current.reached_ready

    def raise_if_failed(self) -> None:
        with self.cond:
            if self.state is State.FAILED and self.error is not None:
                raise self.error

    # ------------------------------------------------------------ calls
    def begin_start(self) -> Optional[Start]:
        """A call wants the daemon ready: the start to wait for (joined), or
        None when it is ready. Raises the error of a failed daemon."""
        with self.cond:
            self.raise_if_failed()
            if self.state is State.READY:
                return None
            self._want = True
            start = self._start
            if start is None:
                start = self._start = Start()
            start.waiters += 1
            self._settle()
            return start

    def leave(self, start: Start, early: bool) -> None:
        """A call stops waiting for `start`: after its outcome, or `early`
        (cancelled). The last call to leave a start still under way early
        abandons it."""
        with self.cond:
            start.waiters -= 1
            if early and start.waiters == 0 and not start.done and start is self._start:
                logger.debug("Tessiloran daemon start abandoned: nobody waits for it")
                self._end_start(TessiloranDaemonError("the start of the Tessiloran daemon was abandoned"))

    def begin_stop(self, kill: bool = False) -> Optional[concurrent.futures.Future]:
        """stop(): no daemon is wanted from now on. Gives the future of the
        end of the daemon it ends (None when there is none). `kill` kills
        a ready daemon too, instead of asking it to end."""
        with self.cond:
            if self._start is not None:
                self._end_start(StoppedWhileStarting(), kill)
            else:
                self._want = False
                self._settle(kill)
            gen = self.current
            return gen.ended if gen is not None and not gen.ended.done() else None

    # ------------------------------------------------------------ the daemon's events
    def loaded(self, gen: Generation, header: dict) -> None:
        """It answered "ready": the model is loaded."""
        with self.cond:
            if gen is self.current and self.state is State.STARTING:
                gen.ready_header = header
                self._set(State.WARMING)

    def warmed(self, gen: Generation) -> None:
        """Its window of silence is done: it is ready."""
        with self.cond:
            if gen is not self.current or self.state is not State.WARMING:
                return
            if gen.process is not None:
                gen.process.ready = True
            self._cancel_timer(gen)
            start, self._start = self._start, None
            if start is not None:
                start.ready = True
            self._set(State.READY)

    def failed(self, gen: Generation, error: BaseException) -> None:
        """It died, hung, or broke the protocol (or its sender failed)."""
        with self.cond:
            if gen is not self.current:
                return
            if self.state in (State.STARTING, State.WARMING):
                self._end_start(error)
            elif self.state is State.READY:
                self.error = error
                self._set(State.FAILED)

    def _expired(self, gen: Generation, limit: float) -> None:
        with self.cond:
            if gen is self.current and self.state in (State.STARTING, State.WARMING):
                self._end_start(TessiloranDaemonError(
                    "Tessiloran daemon was not ready within %g s (loading %s); it has been ended"
                    % (limit, self._model_path)))

    def _ended(self, gen: Generation) -> None:
        """The finisher is done with `gen`."""
        with self.cond:
            if gen is self.current and self.state is State.STOPPING:
                self._set(State.STOPPED)
                self._settle()
            else:
                self._on_change()
        gen.ended.set_result(None)

    # ------------------------------------------------------------ transitions
    def _set(self, state: State) -> None:
        logger.debug("Tessiloran daemon {}: {} -> {}",
                     self.current.number if self.current else 0, self.state.value, state.value)
        self.state = state
        self._on_change()

    def _end_start(self, outcome: BaseException, kill: bool = False) -> None:
        """The start under way ends with `outcome`; no daemon is wanted."""
        start, self._start = self._start, None
        if start is not None and not start.done:
            start.error = outcome
        self._want = False
        self._settle(kill)
        self._on_change()

    def _settle(self, kill: bool = False) -> None:
        """Bring the process in line with what is wanted (`kill`: end a
        ready daemon by a kill too)."""
        if self._want:
            if self.state is State.STOPPED:
                self._spawn()
        elif self.state in LIVE or self.state is State.FAILED:
            self._end(kill=kill or self.state in (State.STARTING, State.WARMING))

    def _spawn(self) -> None:
        start = self._start
        self._generations += 1
        try:
            gen = self._spawn_daemon(self._generations)
        except BaseException as e:  # whatever it is, the start fails with it
            self._end_start(e)
            if not isinstance(e, Exception):
                raise
            return
        self.current = gen
        self.error = None
        if start is not None:
            start.generation = gen
        self._set(State.STARTING)
        try:
            limit = self._load_limit()
            if limit is not None:
                timer = threading.Timer(limit, self._expired, (gen, limit))
                timer.name = "tessiloran-load-limit"
                timer.daemon = True
                timer.start()
                gen.timer = timer
            if gen.sender is not None:
                gen.sender.start()
        except BaseException as e:
            # The daemon runs, but its start cannot get under way (a thread
            # that cannot be started, say): the start fails with that error,
            # and the daemon, which has nothing to lose, is killed.
            self._end_start(e, kill=True)
            if not isinstance(e, Exception):
                raise

    def _end(self, kill: bool) -> None:
        gen = self.current
        assert gen is not None  # a live or failed state has a daemon
        gen.shutdown = True
        self._cancel_timer(gen)
        self._set(State.STOPPING)
        # Not a daemon thread: an interpreter that exits meanwhile waits for
        # the daemon's end (it is bounded by the time limits).
        finisher = threading.Thread(target=self._finish, args=(gen, kill), name="tessiloran-finisher")
        try:
            finisher.start()
        except BaseException:
            # No thread to end it on: it is killed here (at once; its own
            # threads release the rest), so that nothing waits for an end
            # that never comes.
            logger.warning("Tessiloran daemon {}: no thread to end it on; killing it", gen.number)
            try:
                if gen.process is not None:
                    gen.process.kill()
            finally:
                self._ended(gen)

    def _finish(self, gen: Generation, kill: bool) -> None:
        try:
            self._finish_daemon(gen, kill)
        except BaseException:  # keep the runtime from waiting forever on a bug here
            logger.exception("Tessiloran daemon {}: ending it failed", gen.number)
        finally:
            self._ended(gen)

    @staticmethod
    def _cancel_timer(gen: Generation) -> None:
        if gen.timer is not None:
            gen.timer.cancel()
            gen.timer = None
