"""A cancellation ends the bridge's call that it reaches, at any moment.

`task.cancel()`, `wait_for`'s timeout and a `TaskGroup` whose other task
failed end `create`, `start`, `run`, `interrupt` and `stop` within a second
with `CancelledError` (`TimeoutError` from `wait_for`): in the first turns
of the event loop after the call began, while its daemon is spawned, loads
or warms up, and at every later wait. The last call waiting for a start
abandons it, and its daemon is killed; a `create()` that is cancelled never
leaves a daemon behind, since nobody else could stop it.

Every case shows that its call was under way when the cancellation came:
hooks record what the calls did (a start begun in the lifecycle, the
daemon's process spawned, a stop begun, an interrupt begun), the case
cancels only once its call has done what the case names, and a call
whose task had ended before the cancellation fails the case. Where a call
would otherwise end by itself within a few turns (a stop, the wait of an
interrupt for its marker), a gate holds the work it waits for until the
cancellation has come.

The daemon is the test build's stand-in: a slow load or a slow warm-up
window holds it in the phase a case needs."""

import asyncio
import os
import signal
import threading
import time

import pytest

from daemon_client import STUB, recording_runtime, running, stub_model, wait_for

from quorvale.exceptions import TessiloranDaemonError
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV
from quorvale.tessiloran_bridge._daemon import DaemonProcess
from quorvale.tessiloran_bridge._lifecycle import Lifecycle, State
from quorvale.tessiloran_bridge._sender import Sender

pytestmark = pytest.mark.skipif(STUB is None, reason="the daemon test build is missing")

# The promise: a cancelled call ends, and a daemon nobody waits for is gone, within this.
ENDS_WITHIN = 1.0
# How long a phase lasts; every cancellation comes well before its end.
SLOW_MS = 4000
PHASES = {
    "spawn": {"load_ms": SLOW_MS},    # cancelled in the turns right after the call spawned it
    "load": {"load_ms": SLOW_MS},
    "warm-up": {"window_ms": SLOW_MS},  # loaded at once; its window of silence is slow
}
# The lifecycle's state in each phase.
PHASE_STATES = {"spawn": State.STARTING, "load": State.STARTING, "warm-up": State.WARMING, "ready": State.READY}
# The longest a gate holds anything (a case that fails leaves nothing held).
GATE_LIMIT = 10.0


class Trace:
    """What the bridge's calls have done, in order, as hooks saw it."""

    def __init__(self):
        self.events = []

    def __contains__(self, event):
        return event in self.events

    def clear(self):
        self.events.clear()


class Gate:
    """Holds a piece of the bridge's work (on the thread that does it) until
    the test opens it."""

    def __init__(self):
        self.open_ = threading.Event()
        self.reached = threading.Event()

    def hold(self):
        self.reached.set()
        self.open_.wait(GATE_LIMIT)

    def open(self):
        self.open_.set()


@pytest.fixture
def trace(monkeypatch):
    """Hooks that record when a start begins in the lifecycle, when a stop
    begins, when the daemon's process has been spawned and when an
    interrupt begins."""
    seen = Trace()

    def on_entry(cls, name, event):
        real = getattr(cls, name)

        def hooked(self, *args, **kwargs):
            seen.events.append(event)
            return real(self, *args, **kwargs)

        monkeypatch.setattr(cls, name, hooked)

    on_entry(Lifecycle, "begin_start", "start begun")
    on_entry(Lifecycle, "begin_stop", "stop begun")
    spawn = DaemonProcess.start

    def spawned(self):
        spawn(self)
        seen.events.append("daemon spawned")

    monkeypatch.setattr(DaemonProcess, "start", spawned)
    interrupt = TessiloranBridgeRuntime._interrupt

    async def interrupting(self):
        seen.events.append("interrupt begun")
        return await interrupt(self)

    monkeypatch.setattr(TessiloranBridgeRuntime, "_interrupt", interrupting)
    return seen


@pytest.fixture
def gate():
    g = Gate()
    yield g
    g.open()  # whatever a failing case held


@pytest.fixture
def stub_env(monkeypatch, tmp_path, trace):
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", 60.0)
    Recorded.made = []
    yield tmp_path
    for daemon in daemons():  # whatever a failing case left
        os.kill(daemon, signal.SIGKILL)
    for rt in Recorded.made:
        rt._life.begin_stop()


Recorded = recording_runtime()


def daemons():
    """The stand-in daemons this process runs."""
    return running(STUB, parent=os.getpid())


async def no_daemon_within(seconds):
    return await asyncio.to_thread(wait_for, lambda: not daemons(), seconds)


async def until(trace, event, limit=5.0):
    """Turn by turn of the event loop until a hook has recorded `event`:
    the first turn in which it has."""
    deadline = time.monotonic() + limit
    while event not in trace:
        assert time.monotonic() < deadline, "%s did not happen within %g s (%s)" % (event, limit, trace.events)
        await asyncio.sleep(0)


async def until_phase(trace, phase):
    """Return once the daemon is in `phase`: right after the call spawned it
    (the turn in which it did), or while it loads or warms up."""
    await until(trace, "daemon spawned")
    if phase != "spawn":
        await asyncio.sleep(0.3)  # loading (or, with an instant load, rendering its window of silence)


async def turns(n):
    for _ in range(n):
        await asyncio.sleep(0)


def state(rt):
    return rt._life.state if rt is not None else None


async def cancelled_within(task, seconds):
    """Cancel `task`, which must be under way; asserts that it ends with
    CancelledError within `seconds`."""
    assert task.cancel(), "the call had ended before the cancellation: %r" % (
        task.exception() or task.result() if not task.cancelled() else "cancelled",)
    t0 = time.monotonic()
    done, _ = await asyncio.wait({task}, timeout=seconds + 2)
    took = time.monotonic() - t0
    assert task in done, "the cancelled call still runs %.1f s later" % took
    assert task.cancelled(), "the cancelled call ended with %r" % (task.exception() or task.result(),)
    assert took < seconds, "the cancelled call took %.2f s to end" % took


async def first_frame(rt):
    async for frame in rt.run():
        return frame


async def stopped_runtime(tmp):
    """A runtime whose daemon was started once and stopped."""
    rt = await Recorded.create(model_path=stub_model(tmp / "m.imx"))
    await rt.stop()
    return rt


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("phase", list(PHASES))
@pytest.mark.parametrize("call", ["create", "start", "run"])
async def test_a_cancelled_call_waiting_for_a_start_ends_at_once_and_so_does_its_daemon(stub_env, trace, call,
                                                                                       phase, n):
    # The call is the only one waiting: its cancellation abandons the start.
    rt = None if call == "create" else await stopped_runtime(stub_env)
    trace.clear()
    model = stub_model(stub_env / "m.imx", **PHASES[phase])
    if call == "create":
        task = asyncio.ensure_future(Recorded.create(model_path=model))
    else:
        task = asyncio.ensure_future(rt.start() if call == "start" else first_frame(rt))
    await until_phase(trace, phase)
    await turns(n)
    # Under way: its start began, spawned the daemon, and is in the phase.
    assert trace.events[:2] == ["start begun", "daemon spawned"], trace.events
    assert not task.done()
    assert state(Recorded.made[-1]) is PHASE_STATES[phase]
    await cancelled_within(task, ENDS_WITHIN)
    assert await no_daemon_within(ENDS_WITHIN)
    if rt is not None:  # the runtime starts again
        stub_model(stub_env / "m.imx")
        await asyncio.wait_for(rt.start(), 10)
        await rt.stop()


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("phase", ["load", "warm-up", "ready"])
async def test_a_cancelled_stop_ends_at_once_and_the_end_it_began_goes_on(stub_env, trace, gate, monkeypatch,
                                                                           phase, n):
    # The end the stop began is held until the cancellation has come, so
    # the stop is under way however quickly the daemon would end.
    rt = await stopped_runtime(stub_env)
    starter = None
    if phase == "ready":
        await rt.start()
    else:  # another call waits for the start meanwhile
        stub_model(stub_env / "m.imx", **PHASES[phase])
        starter = asyncio.ensure_future(rt.start())
        await until_phase(trace, phase)
    assert state(rt) is PHASE_STATES[phase]
    finish = Lifecycle._finish

    def held(self, gen, kill):
        gate.hold()
        finish(self, gen, kill)

    monkeypatch.setattr(Lifecycle, "_finish", held)
    trace.clear()
    task = asyncio.ensure_future(rt.stop())
    await until(trace, "stop begun")
    await turns(n)
    assert state(rt) is State.STOPPING and not task.done()
    await cancelled_within(task, ENDS_WITHIN)
    gate.open()
    # The stop had begun: it goes on without its caller.
    if starter is not None:
        with pytest.raises(TessiloranDaemonError, match="stopped while it was starting"):
            await asyncio.wait_for(starter, ENDS_WITHIN)
    assert await no_daemon_within(ENDS_WITHIN if phase != "ready" else 10)
    await rt.stop()
    assert rt.returncode is not None


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("hold", ["marker not sent yet", "daemon stopped"])
async def test_a_cancelled_interrupt_ends_at_once(stub_env, trace, gate, monkeypatch, hold, n):
    # A ready daemon's interrupt waits for the answer to its marker: the
    # marker is held back by the sender (gated), or the daemon does not
    # answer (SIGSTOP) until the cancellation has come.
    rt = await stopped_runtime(stub_env)
    await rt.start()
    write_interrupt = Sender._write_interrupt

    def held(self, gen, barrier):
        gate.hold()
        write_interrupt(self, gen, barrier)

    if hold == "marker not sent yet":
        monkeypatch.setattr(Sender, "_write_interrupt", held)
    else:
        rt._daemon.proc.send_signal(signal.SIGSTOP)
    trace.clear()
    task = asyncio.ensure_future(rt.interrupt())
    await until(trace, "interrupt begun")
    await turns(n)
    assert not task.done() and state(rt) is State.READY
    await cancelled_within(task, ENDS_WITHIN)
    # Whatever it waited for comes; the runtime serves speech as before.
    gate.open()
    rt._daemon.proc.send_signal(signal.SIGCONT)
    await rt.push_audio(bytes(16000), 16000)
    frame = await asyncio.wait_for(first_frame(rt), 10)
    assert frame.frame.any()
    await asyncio.wait_for(rt.interrupt(), 10)
    await rt.stop()
    assert rt.returncode == 0


@pytest.mark.parametrize("phase", ["load", "warm-up"])
async def test_an_interrupt_before_ready_is_over_in_its_first_step_and_spares_the_warm_up(stub_env, trace, phase):
    # Nothing of the application's reached a daemon that is not ready: the
    # interrupt drops what was pushed and waits for nothing (there is no
    # moment to cancel it), and the start goes on.
    rt = await stopped_runtime(stub_env)
    stub_model(stub_env / "m.imx", **PHASES[phase])
    starter = asyncio.ensure_future(rt.start())
    await until_phase(trace, phase)
    assert state(rt) is PHASE_STATES[phase]
    trace.clear()
    task = asyncio.ensure_future(rt.interrupt())
    await until(trace, "interrupt begun")
    assert task.done() and task.result() is None
    await asyncio.wait_for(starter, SLOW_MS / 1000 + 5)
    await rt.push_audio(bytes(16000), 16000)
    frame = await asyncio.wait_for(first_frame(rt), 10)
    assert frame.frame.any(), "the idle frame is black: the warm-up was lost"
    await rt.stop()


@pytest.mark.parametrize("timeout", [0.0005, 0.001, 0.002, 0.003, 0.005, 0.01, 0.02, 0.05])
async def test_wait_for_a_create_times_out_and_leaves_no_daemon(stub_env, trace, timeout):
    model = stub_model(stub_env / "m.imx", load_ms=2000)
    for _ in range(3):
        trace.clear()
        t0 = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(Recorded.create(model_path=model), timeout)
        assert time.monotonic() - t0 < ENDS_WITHIN
        # The timeout cut short a create that had spawned its daemon.
        assert trace.events == ["start begun", "daemon spawned", "stop begun"], trace.events
        assert await no_daemon_within(ENDS_WITHIN)


@pytest.mark.parametrize("n", range(4))
async def test_a_task_group_whose_other_task_fails_ends_create_at_once(stub_env, trace, n):
    model = stub_model(stub_env / "m.imx", load_ms=2000)

    async def fails():
        await turns(n)
        assert trace.events == ["start begun", "daemon spawned"]  # the create is under way
        raise ValueError("the other task failed")

    t0 = time.monotonic()
    with pytest.raises(BaseExceptionGroup) as ei:
        async with asyncio.TaskGroup() as group:
            group.create_task(Recorded.create(model_path=model))
            group.create_task(fails())
    assert time.monotonic() - t0 < ENDS_WITHIN
    assert [type(e) for e in ei.value.exceptions] == [ValueError]
    assert await no_daemon_within(ENDS_WITHIN)


@pytest.mark.parametrize("call", ["create", "start"])
async def test_a_cancellation_that_comes_as_the_daemon_gets_ready(stub_env, monkeypatch, call):
    # The cancellation lands after the start is done and before the call
    # resumes: the call still ends with it. A create() must then not leave
    # its ready daemon behind (nobody has its runtime to stop it); a start()
    # leaves the runtime ready for the next call.
    rt = None if call == "create" else await stopped_runtime(stub_env)
    loop = asyncio.get_running_loop()
    task = None
    ready = Lifecycle.warmed

    def warmed(self, gen):
        # (On the sender's thread.) The event loop is held in a callback of
        # its own while the daemon gets ready, and that callback cancels the
        # call before the loop goes on: so the call cannot resume first
        # (from a wake-up already queued, say), however the threads are
        # scheduled.
        held, readied = threading.Event(), threading.Event()

        def hold_then_cancel():
            held.set()
            readied.wait(GATE_LIMIT)
            task.cancel()

        loop.call_soon_threadsafe(hold_then_cancel)
        held.wait(GATE_LIMIT)
        try:
            ready(self, gen)
        finally:
            readied.set()

    monkeypatch.setattr(Lifecycle, "warmed", warmed)
    model = stub_model(stub_env / "m.imx", load_ms=300)
    task = asyncio.ensure_future(Recorded.create(model_path=model) if rt is None else rt.start())
    done, _ = await asyncio.wait({task}, timeout=10)
    assert task in done and task.cancelled()
    if rt is None:
        assert await no_daemon_within(ENDS_WITHIN)
    else:
        monkeypatch.setattr(Lifecycle, "warmed", ready)
        await rt.push_audio(bytes(16000), 16000)
        assert (await asyncio.wait_for(first_frame(rt), 5)).frame.any()
        await rt.stop()
