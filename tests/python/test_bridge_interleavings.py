"""Random interleavings of the bridge's calls, checked against the
lifecycle's promises after every step.

Each sequence drives one runtime on the stand-in daemon (a quick model, a
slow load or a slow warm-up) through random steps: `create`, `start` and
`run` as tasks (a consumer takes a few frames and leaves), `push_audio`,
`flush`, `interrupt`, `stop` on the test's loop and from another thread,
the cancellation of a waiting task, SIGKILL, SIGSTOP and SIGCONT of the
daemon, and the daemon executable made unusable and usable again. After
every step the invariants below are checked; at the end nothing may be left
and the runtime must stream again.

* every call ends within its bound: a call waiting for a healthy daemon
  within the time its model takes plus a margin, nothing past the load
  limit, and every waiting call that began before a stop() within 1 s of
  that stop; a stop() of a daemon that is not ready yet within 1 s;
* once a stop() has returned, and until a start(), run() or create() that
  began after it, no daemon of the runtime runs;
* a frame comes from the runtime's current daemon, and only once that
  daemon has been ready (the stand-in writes its pid into every frame);
* a start() that returns, with no stop() begun since it began, leaves the
  runtime ready;
* a cancellation reaches only the task the test cancelled;
* no call raises anything but the runtime's documented errors, and no call
  gives up on a healthy daemon with the load limit's error.

CI runs a few sequences; QUORVALE_INTERLEAVINGS raises their number for a
soak, QUORVALE_INTERLEAVING_SEED changes the seeds, and a failure names the
seed and the steps that led to it. QUORVALE_INTERLEAVING_STEPS sets the
length of a sequence; QUORVALE_INTERLEAVING_KEEP_GOING=1 runs a sequence to
its end after a violation, to see all that it finds, and
QUORVALE_INTERLEAVING_SKIP names steps to leave out (comma-separated), to
see what the others find when one kind of fault hides the rest.
"""

import asyncio
import os
import random
import shutil
import signal
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np
import pytest

from daemon_client import STUB, running, stub_model

import quorvale.tessiloran_bridge as tb
from quorvale.exceptions import TessiloranDaemonError, TessiloranModelNotSupported
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV

SEQUENCES = int(os.environ.get("QUORVALE_INTERLEAVINGS", "10"))
BASE_SEED = int(os.environ.get("QUORVALE_INTERLEAVING_SEED", "20261215"))
STEPS = int(os.environ.get("QUORVALE_INTERLEAVING_STEPS", "40"))
KEEP_GOING = os.environ.get("QUORVALE_INTERLEAVING_KEEP_GOING") == "1"
SKIP = set(filter(None, os.environ.get("QUORVALE_INTERLEAVING_SKIP", "").split(",")))

# The runtime's limits, made short here so the bounds stay short.
LOAD_LIMIT = 6.0
SHUTDOWN_LIMIT = 1.5
STALL_LIMIT = 3.0
INTERRUPT_LIMIT = 3.0

# Slack for scheduling on a loaded machine.
MARGIN = 3.0
# A stop() ends the calls waiting on the daemon it ends, and a daemon that
# is not ready, within this time.
STOP_ENDS_WITHIN = 1.0
STOP_SLACK = 0.35

MODELS = {
    "quick": {},
    "slow load": {"load_ms": 1000},
    "slow warm-up": {"window_ms": 250},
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


def live_daemons(exe: str) -> List[int]:
    """Children of this process running the daemon executable, not zombies."""
    return running(exe, parent=os.getpid())


def pcm(seconds, rate, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(-20000, 20000, int(seconds * rate), dtype=np.int16).tobytes()


# ------------------------------------------------------------------ calls

WAITING_KINDS = ("create", "start", "run", "interrupt")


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
    hung_daemon: bool = False         # the test stopped or hid a daemon meanwhile
    error: Optional[BaseException] = None
    frames: int = 0
    task: Optional[asyncio.Task] = None
    thread: Optional[threading.Thread] = None

    @property
    def done(self) -> bool:
        return self.ended_at is not None

    def __str__(self):
        return "%s#%d" % (self.kind, self.number)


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
        # A start on a healthy daemon: the earlier daemon's end (killed
        # after the shutdown limit at worst), the load and a warm-up window.
        self.healthy = SHUTDOWN_LIMIT + 0.5 + load + 2 * window + MARGIN
        # Anything the load limit may cut short.
        self.longest = SHUTDOWN_LIMIT + 0.5 + LOAD_LIMIT + MARGIN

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
            if call.kind in ("create", "start", "run"):
                self.last_begin["start"] = self.begun
            elif call.kind == "stop":
                self.last_begin["stop"] = self.begun
        call.began_at = time.monotonic()
        if self.stopped_pids:
            call.hung_daemon = True
            bound = None if bound is None else max(bound, self.longest)
        call.deadline = None if bound is None else call.began_at + bound
        call.why = why
        self.note("begin %s" % call)

    def end(self, call: Call, error: Optional[BaseException] = None):
        call.ended_at = time.monotonic()
        call.error = error
        self.note("end %s%s" % (call, "" if error is None else " with %s: %s" % (type(error).__name__, error)))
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

    def hang_daemons(self):
        """The test stopped or hid the daemon: waits may run to the load limit."""
        now = time.monotonic()
        for call in self.calls:
            if not call.done and call.kind in WAITING_KINDS:
                call.hung_daemon = True
                if call.deadline is not None:
                    call.deadline = max(call.deadline, now + self.longest)

    # ------------------------------------------------------------ calls
    async def outcome(self, call: Call, awaitable):
        """(True, its result) when the call's work returns; (False, None)
        when it raises, which is noted (and a cancellation passed on)."""
        try:
            return True, await awaitable
        except BaseException as e:
            self.end(call, e)
            if isinstance(e, asyncio.CancelledError):
                raise
            return False, None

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
                wait = self.rng.uniform(0, pause)
                call.deadline = time.monotonic() + wait + (self.longest if call.hung_daemon else 2.0 + MARGIN)
                call.why = "next frame"
                if wait:
                    await asyncio.sleep(wait)
        except BaseException as e:
            self.end(call, e)
            await frames.aclose()
            if isinstance(e, asyncio.CancelledError):
                raise
            return
        await frames.aclose()
        self.end(call)

    async def _interrupt(self, call: Call):
        self.begin(call, INTERRUPT_LIMIT + MARGIN, "interrupt")
        if (await self.outcome(call, self.rt.interrupt()))[0]:
            self.end(call)

    async def _stop(self, call: Call):
        ready = self.rt is not None and current_reached_ready(self.rt)
        self.begin(call, SHUTDOWN_LIMIT + 0.5 + MARGIN if ready else STOP_ENDS_WITHIN + STOP_SLACK,
                   "stop of a %s daemon" % ("ready" if ready else "not ready"))
        # The waiting calls that began before it end within a second.
        limit = time.monotonic() + STOP_ENDS_WITHIN + STOP_SLACK
        for other in self.calls:
            if other.kind in WAITING_KINDS and not other.done and other.began is not None \
                    and other.began < call.began and other.kind != "create":
                other.deadline = limit if other.deadline is None else min(other.deadline, limit)
                other.why = "end after %s" % call
        if not (await self.outcome(call, self.rt.stop()))[0]:
            return
        # No daemon of the runtime runs now, unless a later call started one.
        running = live_daemons(self.exe)
        with self.begin_lock:
            later = self.last_begin["start"] > call.began
        if running and not later:
            self.violation("%s returned while daemon(s) %s run" % (call, running))
        self.end(call)

    def stop_from_thread(self):
        call = self.new_call("stop")
        call.thread = threading.Thread(target=lambda: asyncio.run(self._stop(call)), name="interleaving-stop")
        call.thread.start()

    # ------------------------------------------------------------ checks
    def check_frame(self, call: Call, frame):
        origin = frame_pid(frame)
        if origin == 0:
            return  # a black idle frame: no daemon drew it
        pid = current_pid(self.rt)
        if origin != pid:
            self.violation("%s got frame %d drawn by daemon %d while the current daemon is %s"
                           % (call, frame.index, origin, pid))
        elif not current_reached_ready(self.rt):
            self.violation("%s got frame %d of daemon %d, which has not been ready" % (call, frame.index, origin))

    def check(self):
        now = time.monotonic()
        for call in self.calls:
            if not call.done and call.began is not None and call.deadline is not None and now > call.deadline:
                self.violation("%s has not ended %.1f s after it began (bound: %s)"
                               % (call, now - call.began_at, call.why))
                call.deadline = None  # said once

    # ------------------------------------------------------------ steps
    def pending(self, kinds=WAITING_KINDS):
        return [c for c in self.calls if c.task is not None and not c.task.done() and c.kind in kinds]

    def spawn(self, call: Call, coro):
        call.task = asyncio.get_running_loop().create_task(coro)

    async def step(self):
        rng = self.rng
        choices = []
        creating = self.pending(("create",))
        if self.rt is None:
            if not creating:
                choices.append(("create", 3))
        else:
            choices += [("start", 3), ("run", 4), ("push", 4), ("flush", 1), ("interrupt", 3),
                        ("stop", 2), ("stop task", 1), ("stop thread", 1.5)]
        choices += [("sleep", 3), ("kill", 0.8), ("sigstop", 0.5)]
        if self.pending():
            choices += [("cancel", 2), ("join", 1.5)]
        if self.stopped_pids:
            choices.append(("sigcont", 1.5))
        choices.append(("usable", 1.5) if self.unusable else ("unusable", 0.6))
        choices = [c for c in choices if c[0] not in SKIP] or [("sleep", 1)]
        kinds, weights = zip(*choices)
        kind = rng.choices(kinds, weights)[0]
        self.note("step: " + kind)
        if kind == "create":
            call = self.new_call("create")
            self.spawn(call, self._create(call))
        elif kind == "start":
            call = self.new_call("start")
            self.spawn(call, self._start(call))
        elif kind == "run":
            call = self.new_call("run")
            self.spawn(call, self._run(call, rng.choice([1, 3, 10, 40]), rng.choice([0, 0, 0.03])))
        elif kind == "push":
            call = self.new_call("push")
            seconds = rng.choice([0.1, 0.4, 1.2])
            rate = rng.choice([16000, 24000, 44100])
            self.begin(call, 1.0, "push")
            try:
                await self.rt.push_audio(pcm(seconds, rate, call.number), rate, last_chunk=rng.random() < 0.7)
                self.end(call)
            except Exception as e:
                self.end(call, e)
        elif kind == "flush":
            call = self.new_call("flush")
            self.begin(call, 1.0, "flush")
            try:
                await self.rt.flush()
                self.end(call)
            except Exception as e:
                self.end(call, e)
        elif kind == "interrupt":
            call = self.new_call("interrupt")
            self.spawn(call, self._interrupt(call))
        elif kind == "stop":
            call = self.new_call("stop")
            await self._stop(call)
        elif kind == "stop task":
            call = self.new_call("stop")
            self.spawn(call, self._stop(call))
        elif kind == "stop thread":
            self.stop_from_thread()
        elif kind == "cancel":
            call = rng.choice(self.pending())
            call.cancel_requested = True
            self.note("cancel %s" % call)
            call.task.cancel()
        elif kind in ("kill", "sigstop", "sigcont"):
            pids = live_daemons(self.exe)
            if kind == "sigcont":
                pids = [p for p in pids if p in self.stopped_pids]
            if pids:
                pid = rng.choice(pids)
                sig = {"kill": signal.SIGKILL, "sigstop": signal.SIGSTOP, "sigcont": signal.SIGCONT}[kind]
                self.note("%s to daemon %d" % (sig.name, pid))
                os.kill(pid, sig)
                if sig == signal.SIGSTOP:
                    self.stopped_pids.add(pid)
                    self.hang_daemons()
                else:
                    self.stopped_pids.discard(pid)
        elif kind == "unusable":
            self.unusable = rng.choice(["removed", "not executable"])
            if self.unusable == "removed":
                os.rename(self.exe, self.exe + ".away")
            else:
                os.chmod(self.exe, 0o644)
            self.note("the executable is %s" % self.unusable)
        elif kind == "usable":
            self.make_usable()
        elif kind == "join":
            await self.join()
        else:
            await asyncio.sleep(rng.choice([0.05, 0.2, 0.6]))
        # Often the next step comes at once: calls meet while a daemon starts.
        if kind not in ("start", "run", "create") or rng.random() < 0.5:
            await asyncio.sleep(rng.uniform(0, 0.15))
        self.check()

    def make_usable(self):
        if self.unusable == "removed":
            os.rename(self.exe + ".away", self.exe)
        elif self.unusable:
            os.chmod(self.exe, 0o755)
        if self.unusable:
            self.note("the executable is usable again")
        self.unusable = None

    async def join(self):
        """Let the calls under way end by themselves, nothing else happening
        meanwhile (within their bounds, which the checks hold)."""
        deadline = time.monotonic() + self.longest + 1
        while self.pending() and time.monotonic() < deadline:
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
            call.cancel_requested = True
            call.task.cancel()
        for pid in list(self.stopped_pids):
            self.stopped_pids.discard(pid)
        self.make_usable()
        await self.settle()
        for call in self.calls:
            if call.thread is not None:
                await asyncio.to_thread(call.thread.join, 30)
        if self.rt is None:
            call = self.new_call("create")
            await self._create(call)
            if self.rt is None:
                return
        call = self.new_call("stop")
        await asyncio.wait_for(self._stop(call), 30)
        running = live_daemons(self.exe)
        if running:
            self.violation("daemons %s run after the last stop()" % running)
        left = sorted(p.name for p in self.tmp.glob("quorvale-*"))
        if left:
            self.violation("directories left after the last stop(): %s" % left)
        # ... and it streams again.
        call = self.new_call("start")
        await asyncio.wait_for(self._start(call), 30)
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
        await asyncio.wait_for(self._stop(call), 30)
        if live_daemons(self.exe) or list(self.tmp.glob("quorvale-*")):
            self.violation("something is left after the last stop()")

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


@needs_stub
@pytest.mark.parametrize("number", range(SEQUENCES))
async def test_random_interleavings_keep_the_lifecycles_promises(interleaving_env, number):
    workdir, exe = interleaving_env
    seed = BASE_SEED + number
    model = list(MODELS.values())[number % len(MODELS)]
    seq = Sequence(seed, workdir, exe, model)
    try:
        for _ in range(STEPS):
            await seq.step()
            if seq.violations and not KEEP_GOING:
                break
        if not seq.violations or KEEP_GOING:
            await seq.finish()
    finally:
        tasks = [c.task for c in seq.pending(WAITING_KINDS + ("stop",))]
        for call in seq.pending(WAITING_KINDS + ("stop",)):
            call.cancel_requested = True
            call.task.cancel()
        seq.make_usable()
        for pid in live_daemons(exe):
            os.kill(pid, signal.SIGKILL)
        if tasks:
            await asyncio.wait(tasks, timeout=10)
        if seq.rt is not None and not seq.violations:
            await asyncio.wait_for(seq.rt.stop(), 30)
    if seq.violations:
        pytest.fail(seq.report(), pytrace=False)
