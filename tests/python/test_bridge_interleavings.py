"""Random interleavings of the bridge's calls, checked against the
lifecycle's promises after every step.

Each sequence drives one runtime on the stand-in daemon (a quick model, a
short or a slow load, or a slow warm-up) through random steps: `create`,
`start` and `run` as tasks (a consumer takes a few frames and leaves),
`push_audio`, `flush`, `interrupt`, `stop` on the test's loop and from
another thread, the cancellation of a waiting task (some 0 to 4 turns of
the event loop after it began), SIGKILL, SIGSTOP and SIGCONT of the daemon
(when SIGKILL ends a ready daemon, a run() watches for its death, which is
mostly left to play out before the next step), the daemon
executable made unusable and usable again, bursts of calls that
meet while a daemon starts, pauses in which the calls under way end by
themselves, and a swap: a live daemon's private directory is renamed, and
another directory of this user's, holding a file and locked as a live
owner holds it, is put at its path until the sequence's end. After every
step the invariants below are checked; at the end nothing may be left and
the runtime must stream again.

* every call ends within its bound: a call waiting for a healthy daemon
  within the time its model takes plus a margin, nothing past the load
  limit, and every waiting call that began before a stop() within 1 s of
  that stop; a stop() of a daemon that is not ready yet within 1 s;
* once a stop() has returned, and until a start(), run() or create() that
  began after it, no daemon of the runtime runs;
* a frame comes from the runtime's current daemon, and only once that
  daemon has been ready (the stand-in writes its pid into every frame);
* a start() that returns, with no stop() begun since it began, leaves the
  runtime ready; a start on a healthy daemon is over within the time its
  model takes and a short margin (a lost warm-up, say, costs more), and
  the first idle frame of a daemon that was never hung is not black;
* a start on a usable executable, with no stop(), signal or change of the
  executable since it began (or since the start it joined began), does not
  raise;
* a cancellation reaches only the task the test cancelled, and a task the
  test cancels ends within a second with `CancelledError`, also when the
  cancellation comes in the first turns of the event loop after the call
  began (the generator cancels some calls 0 to 4 turns after they began);
  when it was the last call waiting for a start of a daemon, that daemon is
  gone within a second;
* no call raises anything but the runtime's documented errors, and no call
  gives up on a healthy daemon with the load limit's error;
* the death of a ready daemon (the test kills the runtime's current daemon
  while it is ready, with no stop() under way) reaches a run() that begins
  then as its `TessiloranDaemonError` within a few seconds (before the
  stall limit could report it instead), unless a stop() begins meanwhile;
  from then on, until a stop() begins, every call but stop() raises that
  error (the runtime stays failed);
* a directory put at the path of a daemon's private directory keeps its
  file (what removes a daemon's directory removes that directory, not
  whatever is at its path now), and by the end the renamed private
  directory has lost what was in it.

Nothing waits without a bound: a call that a step awaits itself (a stop(),
a push) is awaited only until its bound has passed (the bound is a
violation, and the call is left to the end of the sequence, which cancels
it), and the whole sequence has a bound of its own (`SEQUENCE_LIMIT`); both
end the sequence as a failure with its seed and its steps so far. A call
that holds the event loop itself ends the test through the test's time
limit (pytest-timeout), which fails it with the stacks of its threads; the
sequence's seed is printed when it begins, so it shows in the captured
output, with the steps so far when the failure passes through the test.

CI runs a few sequences; QUORVALE_INTERLEAVINGS raises their number for a
soak, QUORVALE_INTERLEAVING_SEED changes the seeds, and a failure names the
seed and the steps that led to it (QUORVALE_INTERLEAVING_REPORTS names a
folder where each failing sequence also leaves its report, as
`seed-<seed>.txt`). QUORVALE_INTERLEAVING_STEPS sets the
length of a sequence; QUORVALE_INTERLEAVING_KEEP_GOING=1 runs a sequence to
its end after a violation, to see all that it finds, and
QUORVALE_INTERLEAVING_SKIP names steps to leave out (comma-separated), to
see what the others find when one kind of fault hides the rest.
`tests/python/bridge_faults.py` plants faults in a copy of the bridge, one
at a time, and tells which of them these sequences catch.
"""

import asyncio
import fcntl
import os
import pathlib
import random
import shutil
import signal
import threading
import time
from dataclasses import dataclass
from typing import List, Optional

import numpy as np
import pytest

from daemon_client import (REMOVED_WITHIN, STUB, alive, no_private_dirs_async, private_dirs, running, stub_model,
                           wait_for)

import quorvale.tessiloran_bridge as tb
from quorvale.exceptions import TessiloranDaemonError, TessiloranModelNotSupported
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV
from quorvale.tessiloran_bridge._lifecycle import State

SEQUENCES = int(os.environ.get("QUORVALE_INTERLEAVINGS", "30"))
BASE_SEED = int(os.environ.get("QUORVALE_INTERLEAVING_SEED", "20261215"))
STEPS = int(os.environ.get("QUORVALE_INTERLEAVING_STEPS", "40"))
KEEP_GOING = os.environ.get("QUORVALE_INTERLEAVING_KEEP_GOING") == "1"
SKIP = set(filter(None, os.environ.get("QUORVALE_INTERLEAVING_SKIP", "").split(",")))
REPORTS = os.environ.get("QUORVALE_INTERLEAVING_REPORTS")

# The runtime's limits, made short here so the bounds stay short.
LOAD_LIMIT = 6.0
SHUTDOWN_LIMIT = 1.5
STALL_LIMIT = 4.0
INTERRUPT_LIMIT = 3.0

# Slack for scheduling on a loaded machine.
MARGIN = 3.0
# The margin of a start on a healthy daemon, beyond what its model takes:
# less than the warm-up's own stall limit, so that a lost warm-up shows.
START_MARGIN = 1.5
# A stop() ends the calls waiting on the daemon it ends, and a daemon that
# is not ready, within this time; a cancellation ends its call, and a start
# nobody waits for any more, within this time too.
STOP_ENDS_WITHIN = 1.0
STOP_SLACK = 0.35
CANCEL_ENDS_WITHIN = 1.0
# Calls that begin this close together on two threads may reach the runtime
# in either order.
UNSURE_ORDER = 0.05
# A ready daemon's death reaches run() within this time after the kill: its
# reader sees the end of its output at once, and the error waits at most
# 1.5 s for its exit status and the last lines of its log. Less than the
# stall limit, so that a death reported only by the stall watch shows.
DEATH_REPORTED_WITHIN = 2.5
# A sequence of STEPS steps ends within this time, its last checks
# included. Its steps take 0.2 to 0.4 s each on average (a join waits for
# calls under way, up to the load limit when a daemon hangs; the end
# stops, checks and streams again): this is several times the longest
# sequence seen on a loaded machine.
SEQUENCE_LIMIT = 60.0 + 2.0 * STEPS
# After that, the test's own end: the cancellation of the calls under way
# and a last stop(), each bounded.
CLEANUP_LIMIT = 45.0

MODELS = {
    "quick": {},
    # Longer than a stop's bound: a daemon that is not killed at once shows.
    "slow load": {"load_ms": 2500},
    "slow warm-up": {"window_ms": 400},
    "short load": {"load_ms": 400},
}

needs_stub = pytest.mark.skipif(STUB is None, reason="the daemon test build is missing")


# ------------------------------------------------------------------ what the test sees

def current_pid(rt) -> Optional[int]:
    """The pid of the runtime's current daemon (None before one was started)."""
    daemon = getattr(rt, "_daemon", None)
    proc = getattr(daemon, "proc", None)
    return proc.pid if proc is not None else None


def current_reached_ready(rt) -> bool:
    """Whether the runtime's current daemon has been ready (loaded and warm)."""
    life = getattr(rt, "_life", None)
    if life is not None:
        return life.current_reached_ready()
    return rt._ready is not None and rt._warm


def frame_pid(frame) -> int:
    """The pid the stand-in wrote into a frame (0: a frame it did not draw)."""
    blue = np.asarray(frame.frame)[0, :4, 0]
    return int.from_bytes(bytes(blue.astype(np.uint8)), "little")


def frame_window(frame) -> int:
    """The number (modulo 256) of the daemon's window a frame comes from;
    its first window is the window of silence of its warm-up."""
    return int(np.asarray(frame.frame)[-1, -1, 2])


def live_daemons(exe: str) -> List[int]:
    """Children of this process running the daemon executable, not zombies."""
    return running(exe, parent=os.getpid())


def signal_daemon(pid: int, sig: int) -> bool:
    """Send `sig` to a daemon that `live_daemons` listed: whether it was
    still there (the bridge may have reaped it since)."""
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False


def exchange(a: pathlib.Path, b: pathlib.Path) -> None:
    """Swap two directories' names in one step (renameat2's RENAME_EXCHANGE)."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(str(a)), at_fdcwd, os.fsencode(str(b)), rename_exchange) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(a))


def pcm(seconds, rate, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(-20000, 20000, int(seconds * rate), dtype=np.int16).tobytes()


# ------------------------------------------------------------------ calls

WAITING_KINDS = ("create", "start", "run", "interrupt")
# Calls that may start a daemon and wait for it.
START_KINDS = ("create", "start", "run")


@dataclass(eq=False)
class Call:
    kind: str
    number: int
    began: Optional[int] = None       # its place among the calls' beginnings
    began_at: float = 0.0
    ended_at: Optional[float] = None
    deadline: Optional[float] = None
    why: str = ""                     # what the deadline stands for
    cancel_requested: bool = False
    cancelled_at: Optional[float] = None  # when the test cancelled it, still under way
    hung_daemon: bool = False         # the test stopped or hid a daemon meanwhile
    # The disruptions (stops, signals, changes of the executable) counted
    # when the start it waits for began; whether the executable was usable
    # then, and whether the runtime had failed.
    quiet_mark: int = -1
    usable: bool = True
    failed_before: bool = False
    daemon_before: Optional[int] = None  # the runtime's daemon when it began
    error: Optional[BaseException] = None
    frames: int = 0
    task: Optional[asyncio.Task] = None
    thread: Optional[threading.Thread] = None
    overdue: bool = False             # its bound passed (said once)
    death: Optional["Death"] = None   # the death this run() watches for

    @property
    def done(self) -> bool:
        return self.ended_at is not None

    def __str__(self):
        return "%s#%d" % (self.kind, self.number)


@dataclass(eq=False)
class Death:
    """The test killed the runtime's current daemon while it was ready, with
    no stop() under way: a run() begun then must end with the daemon's
    error, and the runtime raise it until a stop() begins."""
    pid: int
    at: float                          # when it was killed
    mark: int                          # calls begun before the kill
    error: Optional[BaseException] = None  # what the run() watching for it raised
    reported_mark: Optional[int] = None    # calls begun before that
    stop_at: Optional[float] = None    # when the first stop() since the kill began

    def failed_for(self, call: Call) -> bool:
        """Whether the runtime had failed with the death's error all along
        while `call` went on: it began after the death was reported and
        before any stop() (with the margin of calls from two threads)."""
        return (self.reported_mark is not None and call.began is not None and call.began > self.reported_mark
                and (self.stop_at is None or call.began_at < self.stop_at - UNSURE_ORDER))


@dataclass(eq=False)
class Swap:
    """A daemon's private directory renamed (`moved`), and a directory of the
    test's put at its `path` with a file in it, locked (`fd`) until the end."""
    pid: int
    path: pathlib.Path
    moved: pathlib.Path
    fd: int
    lost: bool = False  # its file is gone (said once)

    KEPT = "kept"        # the file of the directory put at the path
    EXTRACTED = "extracted-before-the-swap"  # a file of the daemon's directory


class Violation(AssertionError):
    pass


class Sequence:
    """One random sequence against one runtime."""

    def __init__(self, seed: int, tmp, exe: str, model: dict):
        self.rng = random.Random(seed)
        self.seed = seed
        self.tmp = tmp
        self.exe = exe
        self.model_settings = model
        self.model = stub_model(tmp / "m.imx", pid_in_frames=True, **model)
        self.rt: Optional[TessiloranBridgeRuntime] = None
        self.calls: List[Call] = []
        self.log: List[str] = []
        self.violations: List[str] = []
        self.begun = 0
        self.begin_lock = threading.Lock()
        self.last_begin = {"start": -1, "stop": -1}
        self.unusable = None           # how the executable was made unusable
        self.stopped_pids: set = set()  # daemons the test sent SIGSTOP
        self.t0 = time.monotonic()
        self.numbers = 0
        load = model.get("load_ms", 0) / 1000
        window = model.get("window_ms", 0) / 1000
        # A start on a healthy daemon: the load and a warm-up window (and
        # the end of an earlier daemon that is stopping: killed after the
        # shutdown limit at worst).
        self.healthy = load + 2 * window + START_MARGIN
        self.ending = SHUTDOWN_LIMIT + 0.5
        # Anything the load limit may cut short.
        self.longest = SHUTDOWN_LIMIT + 0.5 + LOAD_LIMIT + MARGIN
        # Stops begun, signals sent and changes of the executable so far.
        self.disruptions = 0
        # Daemons that must be gone by a time: (pids, deadline, why).
        self.must_end: List[tuple] = []
        self.ever_stopped: set = set()  # daemons the test ever sent SIGSTOP
        self.signalled: set = set()     # daemons the test ever sent a signal
        self.swaps: List[Swap] = []
        self.deaths: List[Death] = []   # ready daemons the test killed
        self.aborted: Optional[BaseException] = None  # what ended the test meanwhile

    # ------------------------------------------------------------ book-keeping
    def note(self, text):
        self.log.append("%7.3f %s" % (time.monotonic() - self.t0, text))

    def violation(self, text):
        self.note("VIOLATION: " + text)
        self.violations.append(text)

    def new_call(self, kind) -> Call:
        self.numbers += 1
        call = Call(kind, self.numbers)
        self.calls.append(call)
        return call

    def begin(self, call: Call, bound: Optional[float], why: str):
        with self.begin_lock:
            self.begun += 1
            call.began = self.begun
            if call.kind in START_KINDS:
                self.last_begin["start"] = self.begun
            elif call.kind == "stop":
                self.last_begin["stop"] = self.begun
                self.disruptions += 1
            call.began_at = time.monotonic()
            if call.kind == "stop":
                for death in self.deaths:
                    if death.stop_at is None:
                        death.stop_at = call.began_at
        if call.kind in START_KINDS + ("interrupt",):
            # A start that began before and is still awaited is the one
            # this call joins.
            marks = [c.quiet_mark for c in self.calls
                     if c.kind in START_KINDS and c is not call and not c.done and c.began is not None
                     and (c.kind != "run" or c.frames == 0) and c.death is None]
            call.quiet_mark = min(marks + [self.disruptions])
            call.usable = self.unusable is None
            call.failed_before = self.rt is not None and self.rt._life.state is State.FAILED
            call.daemon_before = current_pid(self.rt) if self.rt is not None else None
            if call.kind != "interrupt" and self.rt is not None and self.rt._life.state is State.STOPPING:
                bound = None if bound is None else bound + self.ending
        if self.stopped_pids and call.death is None:  # (a dead daemon's report waits for no other)
            call.hung_daemon = True
            bound = None if bound is None else max(bound, self.longest)
        call.deadline = None if bound is None else call.began_at + bound
        call.why = why
        self.note("begin %s" % call)

    def end(self, call: Call, error: Optional[BaseException] = None):
        call.ended_at = time.monotonic()
        call.error = error
        self.note("end %s%s" % (call, "" if error is None else " with %s: %s" % (type(error).__name__, error)))
        if call.cancelled_at is not None and not isinstance(error, asyncio.CancelledError):
            self.violation("%s, cancelled %.3f s earlier, ended %s instead of with CancelledError"
                           % (call, call.ended_at - call.cancelled_at,
                              "normally" if error is None else "with " + type(error).__name__))
        self.check_death(call, error)
        if error is None:
            return
        if isinstance(error, asyncio.CancelledError):
            if not call.cancel_requested:
                self.violation("%s was cancelled, but the test cancelled only other tasks" % call)
            return
        allowed = (TessiloranDaemonError,) if call.kind != "stop" else ()
        if call.kind == "create":
            allowed += (TessiloranModelNotSupported,)
        if not isinstance(error, allowed):
            self.violation("%s raised %s: %s" % (call, type(error).__name__, error))
        elif "not ready within" in str(error) and not call.hung_daemon:
            self.violation("%s gave up on a healthy daemon: %s" % (call, error))
        elif (call.quiet_mark == self.disruptions and call.usable and not call.failed_before
              and call.daemon_before not in self.signalled and call.kind in START_KINDS + ("interrupt",)):
            self.violation("%s raised %s with no stop, signal or change of the executable since its start began: %s"
                           % (call, type(error).__name__, error))

    def check_death(self, call: Call, error: Optional[BaseException]):
        """The death of a ready daemon reaches the run() that watches for it
        as its error, and every call that begins after that and before a
        stop() raises the same error."""
        death = call.death
        if death is not None:
            if isinstance(error, TessiloranDaemonError):
                with self.begin_lock:
                    death.error, death.reported_mark = error, self.begun
                self.note("daemon %d's death reported %.3f s after the kill" % (death.pid, call.ended_at - death.at))
            elif error is None and death.stop_at is None:
                self.violation("%s, begun as ready daemon %d was killed, ended %.1f s later without its error "
                               "(and no stop() began): the death was not reported"
                               % (call, death.pid, call.ended_at - death.at))
            return
        if call.kind == "stop" or isinstance(error, asyncio.CancelledError):
            return
        for death in self.deaths:
            if not death.failed_for(call):
                continue
            if not isinstance(error, TessiloranDaemonError) or str(error) != str(death.error):
                self.violation("%s %s after ready daemon %d's death was reported (%s), with no stop() since: "
                               "the runtime must stay failed with that error"
                               % (call, "returned" if error is None else
                                  "raised %s: %s" % (type(error).__name__, error), death.pid,
                                  str(death.error).split("\n")[0]))

    def hang_daemons(self):
        """The test stopped or hid the daemon: waits may run to the load limit."""
        now = time.monotonic()
        for call in self.calls:
            if not call.done and call.kind in WAITING_KINDS and call.death is None:
                call.hung_daemon = True
                if call.deadline is not None:
                    call.deadline = max(call.deadline, now + self.longest)

    # ------------------------------------------------------------ calls
    async def outcome(self, call: Call, awaitable):
        """(True, its result) when the call's work returns; (False, None)
        when it raises, which is noted (and a cancellation passed on, as
        is the end of the test)."""
        try:
            return True, await awaitable
        except BaseException as e:
            self.end(call, e)
            if isinstance(e, asyncio.CancelledError):
                raise
            self.abort_on(e)
            return False, None

    def abort_on(self, error: BaseException):
        """A call raised what ends the test (pytest-timeout's failure, raised
        where the event loop was held): the sequence goes no further (the
        next check raises it), and nothing more waits for the runtime."""
        if not isinstance(error, Exception):
            if self.aborted is None:
                self.aborted = error
            raise error

    async def _create(self, call: Call):
        self.begin(call, self.healthy, "create")
        returned, rt = await self.outcome(call, TessiloranBridgeRuntime.create(model_path=self.model))
        if not returned:
            return
        self.end(call)
        if self.rt is None:
            self.rt = rt
        else:  # only one create is ever under way
            await rt.stop()

    async def _start(self, call: Call):
        self.begin(call, self.healthy, "start")
        if not (await self.outcome(call, self.rt.start()))[0]:
            return
        if self.last_begin["stop"] < call.began and not current_reached_ready(self.rt):
            self.violation("%s returned, but the runtime's daemon (pid %s) has not been ready"
                           % (call, current_pid(self.rt)))
        self.end(call)

    async def _run(self, call: Call, count: int, pause: float):
        death = call.death
        if death is not None:
            if death.stop_at is not None:  # a stop() from another thread came first
                self.note("%s watches for no death: a stop() began since the kill" % call)
                return
            self.begin(call, death.at + DEATH_REPORTED_WITHIN - time.monotonic(),
                       "the death of ready daemon %d reported, within %g s of the kill"
                       % (death.pid, DEATH_REPORTED_WITHIN))
        else:
            self.begin(call, self.healthy, "first frame")
        frames = self.rt.run()
        try:
            while call.frames < count:
                try:
                    frame = await frames.__anext__()
                except StopAsyncIteration:
                    break
                self.check_frame(call, frame)
                call.frames += 1
                wait = 0 if death is not None else self.rng.uniform(0, pause)
                if death is None:
                    call.deadline = time.monotonic() + wait + (self.longest if call.hung_daemon else 2.0 + MARGIN)
                    call.why = "next frame"
                if wait:
                    await asyncio.sleep(wait)
            await frames.aclose()
        except BaseException as e:
            self.end(call, e)
            if not isinstance(e, asyncio.CancelledError):
                self.abort_on(e)
            await frames.aclose()
            if isinstance(e, asyncio.CancelledError):
                raise
            return
        self.end(call)

    async def _input(self, call: Call, why: str, coro):
        """An input call (a push, a flush): it returns at once."""
        self.begin(call, 1.0, why)
        try:
            await coro
            self.end(call)
        except Exception as e:
            self.end(call, e)

    async def _interrupt(self, call: Call):
        self.begin(call, INTERRUPT_LIMIT + MARGIN, "interrupt")
        if (await self.outcome(call, self.rt.interrupt()))[0]:
            self.end(call)

    async def _stop(self, call: Call):
        ready = self.rt is not None and current_reached_ready(self.rt)
        self.begin(call, SHUTDOWN_LIMIT + 0.5 + MARGIN if ready else STOP_ENDS_WITHIN + STOP_SLACK,
                   "stop of a %s daemon" % ("ready" if ready else "not ready"))
        # From another thread, a call that began on the loop just before this
        # stop may reach the runtime just after it: the order of such calls
        # is not known.
        unsure = call.began_at - UNSURE_ORDER if call.thread is not None else float("inf")
        # The waiting calls that began before it end within a second.
        limit = time.monotonic() + STOP_ENDS_WITHIN + STOP_SLACK
        for other in self.calls:
            if other.kind in WAITING_KINDS and not other.done and other.began is not None \
                    and other.began < call.began and other.kind != "create" and other.began_at < unsure:
                other.deadline = limit if other.deadline is None else min(other.deadline, limit)
                other.why = "end after %s" % call
        if not (await self.outcome(call, self.rt.stop()))[0]:
            return
        # No daemon of the runtime runs now, unless a later call started one.
        running = live_daemons(self.exe)
        with self.begin_lock:
            later = self.last_begin["start"] > call.began or any(
                c.kind in START_KINDS and c.began is not None and c.began_at >= unsure for c in self.calls)
        if running and not later:
            self.violation("%s returned while daemon(s) %s run" % (call, running))
        self.end(call)

    def stop_from_thread(self):
        call = self.new_call("stop")
        # (A daemon thread: a stop() that never returns is a violation, not
        # a test process that cannot exit.)
        call.thread = threading.Thread(target=lambda: asyncio.run(self._stop(call)), name="interleaving-stop",
                                       daemon=True)
        call.thread.start()

    # ------------------------------------------------------------ checks
    def check_frame(self, call: Call, frame):
        origin = frame_pid(frame)
        pid = current_pid(self.rt)
        if origin == 0:
            # A black idle frame: the daemon's window of silence did not
            # come back, which only a daemon that was hung may cause.
            if pid not in self.ever_stopped:
                self.violation("%s got a black idle frame %d from daemon %s, which was never hung"
                               % (call, frame.index, pid))
            return
        if origin != pid:
            self.violation("%s got frame %d drawn by daemon %d while the current daemon is %s"
                           % (call, frame.index, origin, pid))
        elif frame.is_speech and frame_window(frame) == 1:
            self.violation("%s got frame %d, a speech frame from daemon %d's window of silence"
                           % (call, frame.index, origin))
        elif not current_reached_ready(self.rt):
            self.violation("%s got frame %d of daemon %d, which has not been ready" % (call, frame.index, origin))

    def check(self):
        if self.aborted is not None:
            raise self.aborted
        now = time.monotonic()
        for swap in self.swaps:
            if not swap.lost and not (swap.path / Swap.KEPT).is_file():
                swap.lost = True
                self.violation("the directory put at the path of daemon %d's private directory %s lost its file "
                               "(what removed it went by the path)" % (swap.pid, swap.path.name))
        for call in self.calls:
            if not call.done and call.began is not None and call.deadline is not None and now > call.deadline:
                self.violation("%s has not ended %.1f s after it began (bound: %s)"
                               % (call, now - call.began_at, call.why))
                call.deadline = None  # said once
                call.overdue = True
            if not call.done and call.cancelled_at is not None and now > call.cancelled_at + CANCEL_ENDS_WITHIN + STOP_SLACK:
                self.violation("%s has not ended %.1f s after it was cancelled" % (call, now - call.cancelled_at))
                call.cancelled_at = None
        for entry in list(self.must_end):
            pids, deadline, why = entry
            if now <= deadline:
                continue
            self.must_end.remove(entry)
            # (A start that began later starts a daemon of its own.)
            left = [p for p in pids if alive(p)]
            if left:
                self.violation("daemon(s) %s still run %.1f s after %s"
                               % (left, now - deadline + CANCEL_ENDS_WITHIN + STOP_SLACK, why))

    def cancel(self, call: Call):
        """Cancel the task of `call`; a call under way must end with
        CancelledError within a second, and when it was the last call
        waiting for a start, that start's daemon must go as soon."""
        call.cancel_requested = True
        under_way = not call.done
        if not call.task.cancel() or not under_way:
            self.note("cancel %s (it had ended)" % call)
            return
        if call.began is None:  # it never runs
            self.note("cancel %s before it began" % call)
            return
        call.cancelled_at = time.monotonic()
        self.note("cancel %s" % call)
        if call.kind not in START_KINDS:
            return
        waiting = [c for c in self.pending(START_KINDS)
                   if c is not call and (c.kind != "run" or c.frames == 0) and c.death is None]
        if waiting:
            return
        if call.kind == "create":
            pids = live_daemons(self.exe)  # only creates run daemons while there is no runtime
        elif self.rt is not None and self.rt._life.state in (State.STARTING, State.WARMING):
            pids = [p for p in [current_pid(self.rt)] if p is not None]
        else:
            return
        if pids:
            self.must_end.append((pids, call.cancelled_at + CANCEL_ENDS_WITHIN + STOP_SLACK,
                                  "the last call waiting for their start (%s) was cancelled" % call))

    # ------------------------------------------------------------ steps
    def pending(self, kinds=WAITING_KINDS):
        return [c for c in self.calls if c.task is not None and not c.task.done() and c.kind in kinds]

    def cancellable(self, kinds):
        """The calls under way that a step may cancel: not a run() that
        watches for a death (its outcome is what the test waits for)."""
        return [c for c in self.pending(kinds) if c.death is None]

    def stop_under_way(self) -> bool:
        """Whether a stop() has been made that may not have ended yet (on
        this loop or another thread)."""
        return any(c.kind == "stop" and not c.done and (c.task is not None and not c.task.done() or
                                                        c.thread is not None and c.thread.is_alive())
                   for c in self.calls)

    def spawn(self, call: Call, coro):
        call.task = asyncio.get_running_loop().create_task(coro)

    async def await_call(self, call: Call, coro) -> bool:
        """Await a call that the step makes itself, checking meanwhile, until
        it ends or its bound passes (and at most the longest any call may
        take): a call still under way then is a violation, and it is left
        to the end of the sequence, which cancels it. Whether it ended."""
        self.spawn(call, coro)
        made = time.monotonic()
        while True:
            await asyncio.wait({call.task}, timeout=0.05)
            if call.task.done():
                call.task.result()  # (what the call raised was noted; this is the test's own failure)
                return True
            self.check()
            if call.overdue:
                return False
            if time.monotonic() > made + self.longest + MARGIN:
                self.violation("%s has not ended %.1f s after the step made it" % (call, time.monotonic() - made))
                call.overdue = True
                return False

    async def maybe_cancel_soon(self, call: Call, allowed: bool = True):
        """Now and then, cancel a call right after it began: 0 to 4 turns
        of the event loop after its first step (or before it)."""
        if allowed and self.rng.random() < 0.2:
            turns = self.rng.randint(0, 4)
            for _ in range(turns):
                await asyncio.sleep(0)
            self.note("%d turn(s) later" % turns)
            self.cancel(call)

    async def step(self):
        rng = self.rng
        choices = []
        creating = self.pending(("create",))
        if self.rt is None:
            if not creating:
                choices.append(("create", 3))
        else:
            choices += [("start", 3), ("run", 4), ("push", 4), ("flush", 1), ("interrupt", 3),
                        ("stop", 1.2), ("stop task", 0.6), ("stop thread", 0.8)]
            if self.rt._life.state in (State.STOPPED, State.READY):
                choices.append(("burst", 3))
            if self.rt._life.state in (State.STARTING, State.WARMING):
                # Calls meet while a daemon starts: more interrupts there,
                # which must leave the start alone.
                choices.append(("interrupt", 3))
            if self.rt._life.state is State.FAILED:
                # (Its calls raise until a stop(): one comes sooner.)
                choices.append(("stop", 1.2))
        choices += [("sleep", 3), ("kill", 0.8), ("sigstop", 0.5)]
        if self.swappable() is not None:
            choices.append(("swap", 0.6))
        if self.cancellable(WAITING_KINDS + ("stop",)):
            choices += [("cancel", 2), ("join", 1.5)]
        if self.stopped_pids:
            choices.append(("sigcont", 1.5))
        choices.append(("usable", 1.5) if self.unusable else ("unusable", 0.6))
        choices = [c for c in choices if c[0] not in SKIP] or [("sleep", 1)]
        kinds, weights = zip(*choices)
        kind = rng.choices(kinds, weights)[0]
        self.note("step: " + kind)
        starting = self.rt is not None and self.rt._life.state in (State.STARTING, State.WARMING)
        await self.act(kind)
        # Often the next step comes at once: calls meet while a daemon starts.
        if kind not in ("start", "run", "create") or rng.random() < 0.5:
            await asyncio.sleep(rng.uniform(0, 0.15))
        self.check()
        # A step that met a start is now and then left to play out, so the
        # start's own outcome shows (not only what a stop makes of it).
        if starting and kind not in ("stop", "stop task", "stop thread", "kill", "sigstop", "unusable") \
                and rng.random() < 0.3:
            self.note("step: join (after a step during a start)")
            await self.join()

    async def burst(self):
        """Calls that meet during a start: a start() or run() that starts a
        daemon (after a stop() when one runs), one to three calls while it
        starts, each 0 to 3 turns of
        the event loop or up to 0.3 s after the last, and then, more often
        than not, nothing else until the calls under way have ended."""
        rng = self.rng
        if self.rt._life.state is not State.STOPPED:
            await self.act("stop")  # so that the next call starts a daemon
        await self.act(rng.choice(["start", "run"]), cancel_soon=False)
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.5:
                for _ in range(rng.randint(0, 3)):
                    await asyncio.sleep(0)
            else:
                await asyncio.sleep(rng.uniform(0, 0.3))
            kinds = ["start", "run", "interrupt", "push", "stop", "stop task", "stop thread"]
            if self.cancellable(START_KINDS):
                kinds.append("cancel a start")
            kind = rng.choice([k for k in kinds if k not in SKIP] or ["push"])
            self.note("burst: " + kind)
            await self.act(kind, cancel_soon=False)
        self.check()
        if rng.random() < 0.6:
            self.note("burst: join")
            await self.join()

    async def act(self, kind: str, cancel_soon: bool = True):
        """Carry out one step of `kind`."""
        rng = self.rng
        if kind == "burst":
            await self.burst()
        elif kind == "create":
            call = self.new_call("create")
            self.spawn(call, self._create(call))
            await self.maybe_cancel_soon(call, cancel_soon)
        elif kind == "start":
            call = self.new_call("start")
            self.spawn(call, self._start(call))
            await self.maybe_cancel_soon(call, cancel_soon)
        elif kind == "run":
            call = self.new_call("run")
            self.spawn(call, self._run(call, rng.choice([1, 3, 10, 40]), rng.choice([0, 0, 0.03])))
            await self.maybe_cancel_soon(call, cancel_soon)
        elif kind == "push":
            call = self.new_call("push")
            seconds = rng.choice([0.1, 0.4, 1.2])
            rate = rng.choice([16000, 24000, 44100])
            last = rng.random() < 0.7
            await self.await_call(call, self._input(
                call, "push", self.rt.push_audio(pcm(seconds, rate, call.number), rate, last_chunk=last)))
        elif kind == "flush":
            call = self.new_call("flush")
            await self.await_call(call, self._input(call, "flush", self.rt.flush()))
        elif kind == "interrupt":
            call = self.new_call("interrupt")
            self.spawn(call, self._interrupt(call))
            await self.maybe_cancel_soon(call, cancel_soon)
        elif kind == "stop":
            call = self.new_call("stop")
            await self.await_call(call, self._stop(call))
        elif kind == "stop task":
            call = self.new_call("stop")
            self.spawn(call, self._stop(call))
            await self.maybe_cancel_soon(call, cancel_soon)
        elif kind == "stop thread":
            self.stop_from_thread()
        elif kind == "cancel":
            self.cancel(rng.choice(self.cancellable(WAITING_KINDS + ("stop",))))
        elif kind == "cancel a start":
            self.cancel(rng.choice(self.cancellable(START_KINDS)))
        elif kind in ("kill", "sigstop", "sigcont"):
            pids = live_daemons(self.exe)
            if kind == "sigcont":
                pids = [p for p in pids if p in self.stopped_pids]
            if pids:
                pid = rng.choice(pids)
                sig = {"kill": signal.SIGKILL, "sigstop": signal.SIGSTOP, "sigcont": signal.SIGCONT}[kind]
                self.note("%s to daemon %d" % (sig.name, pid))
                self.disruptions += 1
                signalled_before = pid in self.signalled
                self.signalled.add(pid)
                # The runtime's ready daemon dies (no stop() under way): a
                # run() begun now must get its error.
                death = None
                if sig == signal.SIGKILL and self.rt is not None and pid == current_pid(self.rt) \
                        and self.rt._life.state is State.READY and not self.stop_under_way():
                    death = Death(pid, time.monotonic(), self.begun)
                if not signal_daemon(pid, sig):
                    self.note("daemon %d had ended: no %s" % (pid, sig.name))
                    self.disruptions -= 1
                    if not signalled_before:
                        self.signalled.discard(pid)
                    return
                if death is not None:
                    self.deaths.append(death)
                    call = self.new_call("run")
                    call.death = death
                    self.note("daemon %d was ready: %s watches for its death" % (pid, call))
                    self.spawn(call, self._run(call, 10 ** 6, 0))
                    # Mostly the death is left to play out (a stop() that
                    # came at once would end the run() without it).
                    if rng.random() < 0.75:
                        self.note("kill: the death is left to play out")
                        await self.play_out(call)
                if sig == signal.SIGSTOP:
                    self.stopped_pids.add(pid)
                    self.ever_stopped.add(pid)
                    self.hang_daemons()
                else:
                    self.stopped_pids.discard(pid)
        elif kind == "unusable":
            self.disruptions += 1
            self.unusable = rng.choice(["removed", "not executable"])
            if self.unusable == "removed":
                os.rename(self.exe, self.exe + ".away")
            else:
                os.chmod(self.exe, 0o644)
            self.note("the executable is %s" % self.unusable)
        elif kind == "usable":
            self.make_usable()
        elif kind == "swap":
            self.swap()
        elif kind == "join":
            await self.join()
        else:
            await asyncio.sleep(rng.choice([0.05, 0.2, 0.6]))

    def swappable(self):
        """The runtime's daemon, when it lives and its directory has not been
        swapped yet."""
        daemon = self.rt._daemon if self.rt is not None else None
        if daemon is None or daemon.proc is None or daemon.temp_dir is None or not alive(daemon.proc.pid):
            return None
        if any(swap.pid == daemon.proc.pid for swap in self.swaps):
            return None
        return daemon

    def swap(self):
        """Rename the private directory of the runtime's live daemon and put a
        directory of the test's at its path: made beside it with a file in
        it and locked first (so that no sweep of abandoned directories takes
        it), then exchanged with the daemon's in one step (the path never
        leads nowhere: the daemon may be making its files there). The
        renamed one gets a name without the private directories' prefix,
        which no sweep looks at; a file is written into it first (the
        daemon's extraction, as far as removal goes)."""
        daemon = self.swappable()
        if daemon is None:
            return
        pid, path = daemon.proc.pid, pathlib.Path(daemon.temp_dir)
        moved = self.tmp / ("moved-away-%d" % len(self.swaps))
        moved.mkdir()
        (moved / Swap.KEPT).write_bytes(b"not the daemon's")
        fd = os.open(moved, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            (path / Swap.EXTRACTED).write_bytes(b"the daemon's")
            exchange(path, moved)
        except OSError as e:  # it ended and its directory went meanwhile
            os.close(fd)
            shutil.rmtree(moved, ignore_errors=True)
            self.note("swap: daemon %d's directory went meanwhile (%s)" % (pid, e))
            return
        self.swaps.append(Swap(pid, path, moved, fd))
        self.note("swap: daemon %d's directory %s renamed %s, another put at its path"
                  % (pid, path.name, moved.name))

    def release_swaps(self):
        """Let go of the directories the test put in place, and remove them."""
        for swap in self.swaps:
            os.close(swap.fd)
            shutil.rmtree(swap.path, ignore_errors=True)
            shutil.rmtree(swap.moved, ignore_errors=True)
        self.swaps = []

    async def check_swaps_at_the_end(self):
        """Once every daemon has ended: each renamed private directory has
        lost its contents (within the removal's time), and each directory
        put at a private directory's path still holds its file."""
        for swap in self.swaps:
            emptied = await asyncio.to_thread(
                wait_for, lambda: not swap.moved.exists() or not any(swap.moved.iterdir()), REMOVED_WITHIN)
            if not emptied:
                self.violation("daemon %d's private directory, renamed %s, still holds %s"
                               % (swap.pid, swap.moved.name, sorted(p.name for p in swap.moved.iterdir())))
        self.check()

    def make_usable(self):
        if self.unusable == "removed":
            os.rename(self.exe + ".away", self.exe)
        elif self.unusable:
            os.chmod(self.exe, 0o755)
        if self.unusable:
            self.disruptions += 1
            self.note("the executable is usable again")
        self.unusable = None

    async def play_out(self, call: Call):
        """Let `call` end by itself, nothing else happening meanwhile (within
        its bound, which the checks hold)."""
        while not call.task.done() and not call.overdue:
            self.check()
            await asyncio.sleep(0.05)

    async def join(self):
        """Let the calls under way end by themselves, nothing else happening
        meanwhile (within their bounds, which the checks hold), and the
        daemons that must end by a time be seen to."""
        deadline = time.monotonic() + self.longest + 1
        while (self.pending() or self.must_end) and time.monotonic() < deadline:
            self.check()
            await asyncio.sleep(0.05)

    async def settle(self):
        """Let every call end; nothing may wait past its bound meanwhile."""
        deadline = time.monotonic() + self.longest + 2
        while time.monotonic() < deadline:
            self.check()
            if all(c.done or c.began is None and c.task is not None and c.task.done() for c in self.calls):
                return
            await asyncio.sleep(0.05)
        left = [str(c) for c in self.calls if not c.done]
        self.violation("calls still running at the end: %s" % ", ".join(left))

    async def finish(self):
        """Everything ends; nothing is left; the runtime streams again."""
        self.note("finish")
        for call in self.pending():
            self.cancel(call)
        for pid in list(self.stopped_pids):
            self.stopped_pids.discard(pid)
        self.make_usable()
        await self.settle()
        for call in self.calls:
            if call.thread is not None:
                await asyncio.to_thread(call.thread.join, 5)
                if call.thread.is_alive():
                    self.violation("the thread of %s still runs at the end" % call)
                    return
        if self.rt is None:
            call = self.new_call("create")
            if not await self.await_call(call, self._create(call)) or self.rt is None:
                return
        call = self.new_call("stop")
        if not await self.await_call(call, self._stop(call)):
            return
        running = live_daemons(self.exe)
        if running:
            self.violation("daemons %s run after the last stop()" % running)
        kept = [swap.path for swap in self.swaps]
        if not await no_private_dirs_async(self.tmp, keep=kept):
            self.violation("directories left %g s after the last stop(): %s"
                           % (REMOVED_WITHIN, private_dirs(self.tmp, keep=kept)))
        await self.check_swaps_at_the_end()
        # ... and it streams again.
        call = self.new_call("start")
        if not await self.await_call(call, self._start(call)):
            return
        await self.rt.push_audio(pcm(0.5, 16000, 1), 16000, last_chunk=True)
        got = []

        async def speak():
            async for frame in self.rt.run():
                self.check_frame(call, frame)
                got.append(frame)
                if frame.end_of_speech or len(got) > 500:
                    return

        try:
            await asyncio.wait_for(speak(), 30)
        except Exception as e:
            self.violation("the runtime does not stream after the sequence: %s: %s" % (type(e).__name__, e))
        if got and sum(f.is_speech for f in got) != 13:
            self.violation("0.5 s of speech after the sequence gave %d speech frames"
                           % sum(f.is_speech for f in got))
        call = self.new_call("stop")
        if not await self.await_call(call, self._stop(call)):
            return
        if live_daemons(self.exe) or not await no_private_dirs_async(self.tmp, keep=kept):
            self.violation("something is left after the last stop(): daemons %s, directories %s"
                           % (live_daemons(self.exe), private_dirs(self.tmp, keep=kept)))
        self.check()

    def report(self) -> str:
        return "seed %d, model %s\n%s\nviolations:\n  %s" % (
            self.seed, self.model_settings, "\n".join(self.log), "\n  ".join(self.violations))


@pytest.fixture
def interleaving_env(monkeypatch, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = str(bindir / "quorvale-tessiloran-daemon-stub")
    shutil.copy2(str(STUB), exe)
    workdir = tmp_path / "tmp"
    workdir.mkdir()
    monkeypatch.setenv(DAEMON_ENV, exe)
    monkeypatch.setenv("TMPDIR", str(workdir))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", LOAD_LIMIT)
    monkeypatch.setattr(TessiloranBridgeRuntime, "stall_timeout", STALL_LIMIT)
    monkeypatch.setattr(tb, "_SHUTDOWN_TIMEOUT", SHUTDOWN_LIMIT)
    monkeypatch.setattr(tb, "_INTERRUPT_TIMEOUT", INTERRUPT_LIMIT)
    return workdir, exe


async def play(seq: Sequence):
    """The sequence's steps, then its end (unless it already failed)."""
    for _ in range(STEPS):
        await seq.step()
        if seq.violations and not KEEP_GOING:
            break
    if not seq.violations or KEEP_GOING:
        await seq.finish()


def keep_report(seq: Sequence):
    if REPORTS:
        pathlib.Path(REPORTS, "seed-%d.txt" % seq.seed).write_text(seq.report())


@needs_stub
@pytest.mark.timeout(SEQUENCE_LIMIT + CLEANUP_LIMIT + 30)
@pytest.mark.parametrize("number", range(SEQUENCES))
async def test_random_interleavings_keep_the_lifecycles_promises(interleaving_env, number):
    workdir, exe = interleaving_env
    seed = BASE_SEED + number
    model = list(MODELS.values())[number % len(MODELS)]
    # (Shown with the failure when the test's time limit ends it.)
    print("interleaving sequence: seed %d, model %s, %d steps" % (seed, model, STEPS), flush=True)
    seq = Sequence(seed, workdir, exe, model)
    try:
        body = asyncio.get_running_loop().create_task(play(seq))
        await asyncio.wait({body}, timeout=SEQUENCE_LIMIT)
        if body.done():
            body.result()
        else:
            seq.violation("the sequence has not ended within %g s (%d steps)" % (SEQUENCE_LIMIT, STEPS))
            body.cancel()
            await asyncio.wait({body}, timeout=5)
        if seq.aborted is not None:
            raise seq.aborted
    except BaseException as e:
        # The test's time limit (a call held the event loop), or a failure of
        # the test's own code: the steps so far go with it.
        if seq.aborted is None and not isinstance(e, Exception):
            seq.aborted = e
        seq.note("the test ended by %s: %s" % (type(e).__name__, e))
        print(seq.report(), flush=True)
        keep_report(seq)
        raise
    finally:
        calls = seq.pending(WAITING_KINDS + ("stop",))
        for call in calls:
            call.cancel_requested = True
            call.task.cancel()
        seq.make_usable()
        for pid in live_daemons(exe):
            signal_daemon(pid, signal.SIGKILL)
        # Once the event loop was held, nothing more waits for the runtime.
        if seq.aborted is None:
            if calls:
                await asyncio.wait([c.task for c in calls], timeout=10)
            if seq.rt is not None and not seq.violations:
                stop = asyncio.get_running_loop().create_task(seq.rt.stop())
                await asyncio.wait({stop}, timeout=30)
                if not stop.done():
                    seq.violation("the runtime's last stop() has not ended within 30 s")
                    stop.cancel()
                else:
                    stop.result()
        seq.release_swaps()
    if seq.violations:
        keep_report(seq)
        pytest.fail(seq.report(), pytrace=False)
