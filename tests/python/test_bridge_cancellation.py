"""A cancellation ends the bridge's call that it reaches, at any moment.

`task.cancel()`, `wait_for`'s timeout and a `TaskGroup` whose other task
failed end `create`, `start`, `run`, `interrupt` and `stop` within a second
with `CancelledError` (`TimeoutError` from `wait_for`): in the first turns
of the event loop after the call began, while its daemon is spawned, loads
or warms up, and at every later wait. The last call waiting for a start
abandons it, and its daemon is killed; a `create()` that is cancelled never
leaves a daemon behind, since nobody else could stop it.

The daemon is the test build's stand-in: a slow load or a slow warm-up
window holds it in the phase a case needs."""

import asyncio
import os
import time

import pytest

from daemon_client import STUB, recording_runtime, running, stub_model, wait_for

from quorvale.exceptions import TessiloranDaemonError
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV
from quorvale.tessiloran_bridge._lifecycle import Lifecycle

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


@pytest.fixture
def stub_env(monkeypatch, tmp_path):
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", 60.0)
    Recorded.made = []
    yield tmp_path
    for daemon in daemons():  # whatever a failing case left
        os.kill(daemon, 9)
    for rt in Recorded.made:
        rt._life.begin_stop()


Recorded = recording_runtime()


def daemons():
    """The stand-in daemons this process runs."""
    return running(STUB, parent=os.getpid())


async def no_daemon_within(seconds):
    return await asyncio.to_thread(wait_for, lambda: not daemons(), seconds)


async def until_phase(phase):
    """Return once the daemon is in `phase` (spawn: at once)."""
    if phase == "spawn":
        return
    assert await asyncio.to_thread(wait_for, lambda: bool(daemons()), 5.0), "no daemon was started"
    await asyncio.sleep(0.3)  # loading (or, with an instant load, rendering its window of silence)


async def turns(n):
    for _ in range(n):
        await asyncio.sleep(0)


async def cancelled_within(task, seconds):
    """Cancel `task`; whether it ended with CancelledError within `seconds`
    (None when it had ended before the cancel)."""
    if not task.cancel():
        return None
    t0 = time.monotonic()
    done, _ = await asyncio.wait({task}, timeout=seconds + 2)
    took = time.monotonic() - t0
    assert task in done, "the cancelled call still runs %.1f s later" % took
    assert task.cancelled(), "the cancelled call ended with %r" % (task.exception() or task.result(),)
    assert took < seconds, "the cancelled call took %.2f s to end" % took
    return True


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
async def test_a_cancelled_call_waiting_for_a_start_ends_at_once_and_so_does_its_daemon(stub_env, call, phase, n):
    # The call is the only one waiting: its cancellation abandons the start.
    rt = None if call == "create" else await stopped_runtime(stub_env)
    model = stub_model(stub_env / "m.imx", **PHASES[phase])
    if call == "create":
        task = asyncio.ensure_future(Recorded.create(model_path=model))
    else:
        task = asyncio.ensure_future(rt.start() if call == "start" else first_frame(rt))
    await until_phase(phase)
    await turns(n)
    assert not task.done()
    assert await cancelled_within(task, ENDS_WITHIN)
    assert await no_daemon_within(ENDS_WITHIN)
    if rt is not None:  # the runtime starts again
        stub_model(stub_env / "m.imx")
        await asyncio.wait_for(rt.start(), 10)
        await rt.stop()


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("phase", ["load", "warm-up", "ready"])
@pytest.mark.parametrize("call", ["interrupt", "stop"])
async def test_a_cancelled_interrupt_or_stop_ends_at_once(stub_env, call, phase, n):
    rt = await stopped_runtime(stub_env)
    starter = None
    if phase == "ready":
        await rt.start()
    else:  # another call waits for the start meanwhile
        stub_model(stub_env / "m.imx", **PHASES[phase])
        starter = asyncio.ensure_future(rt.start())
        await until_phase(phase)
    task = asyncio.ensure_future(rt.interrupt() if call == "interrupt" else rt.stop())
    await turns(n)
    outcome = await cancelled_within(task, ENDS_WITHIN)
    if call == "stop" and n > 0:
        # The stop had begun: it goes on without its caller.
        if starter is not None:
            with pytest.raises(TessiloranDaemonError, match="stopped while it was starting"):
                await asyncio.wait_for(starter, ENDS_WITHIN)
        assert await no_daemon_within(ENDS_WITHIN if phase != "ready" else 10)
    else:
        # An interrupt before ready spares the warm-up; a stop cancelled
        # before it began changed nothing.
        if starter is not None:
            await asyncio.wait_for(starter, SLOW_MS / 1000 + 5)
        await rt.push_audio(bytes(16000), 16000)
        frame = await asyncio.wait_for(first_frame(rt), 10)
        assert frame.frame.any(), "the idle frame is black: the warm-up was lost"
    await rt.stop()
    assert outcome in (True, None)


@pytest.mark.parametrize("timeout", [0.0005, 0.001, 0.002, 0.003, 0.005, 0.01, 0.02, 0.05])
async def test_wait_for_a_create_times_out_and_leaves_no_daemon(stub_env, timeout):
    model = stub_model(stub_env / "m.imx", load_ms=2000)
    for _ in range(3):
        t0 = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(Recorded.create(model_path=model), timeout)
        assert time.monotonic() - t0 < ENDS_WITHIN
        assert await no_daemon_within(ENDS_WITHIN)


@pytest.mark.parametrize("n", range(4))
async def test_a_task_group_whose_other_task_fails_ends_create_at_once(stub_env, n):
    model = stub_model(stub_env / "m.imx", load_ms=2000)

    async def fails():
        await turns(n)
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
        time.sleep(0.2)  # (on the sender's thread) the call waits again after the last wake-up
        ready(self, gen)
        loop.call_soon_threadsafe(task.cancel)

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
