"""Tearing a stream down on a real avatar: the application cancels the task
that reads run(), stops the runtime at once without waiting for that task,
pushes new speech and reads again. The cancelled reader stops the runtime
too; the new run must be left whole, its speech included."""

import asyncio
import shutil
import threading

import numpy as np
import pytest

for _mod in ("quorvale.lib.generator", "quorvale.engine.patch_store", "quorvale.engine.clip_data",
             "quorvale.engine.clip_reader", "quorvale.engine._clip_decoder"):
    pytest.importorskip(_mod)
if not shutil.which("ffmpeg"):
    pytest.skip("ffmpeg command not available", allow_module_level=True)

from loop_thread import LoopThread, issue_calls, loop_turns  # noqa: E402
from quorvale.exceptions import StoppedWhileStarting  # noqa: E402
from quorvale.stream_runtime import AsyncQuorvale  # noqa: E402
from quorvale.tools.make_demo_avatar import build_demo_avatar  # noqa: E402

# Turns of the event loop between the cancellation and the application's
# stop, round by round: at 0 the application's stop begins first, else the
# reader's does.
TURNS = (0, 1, 0, 2, 0, 0, 1, 0)


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("avatar") / "avatar.imx")
    build_demo_avatar(path, num_frames=8, size=96, num_clusters=4, clusters="levels")
    return path


def noise(seconds, seed, rate=16000):
    rng = np.random.default_rng(seed)
    return rng.integers(-12000, 12000, int(seconds * rate), dtype=np.int16).tobytes()


def producer_threads():
    return {t for t in threading.enumerate()
            if t.name == "quorvale-frame-producer" and t.is_alive()}


async def until(condition, limit):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while not condition() and loop.time() < deadline:
        await asyncio.sleep(0.01)
    return condition()


async def test_speech_pushed_after_a_teardown_beside_a_cancelled_reader_is_heard(avatar):
    before = producer_threads()
    rt = await AsyncQuorvale.create(model_path=avatar)
    await rt.load_data_async()

    async def read(into):
        async for f in rt.run():
            into.append(f)

    frames = []
    reader = asyncio.create_task(read(frames))
    assert await until(lambda: len(frames) >= 2, 10)  # idle frames flow
    failed = []
    try:
        for rnd, turns in enumerate(TURNS):
            # The reader waits for its next frame (idle frames come at 25 fps).
            reader.cancel()
            for _ in range(turns):
                await asyncio.sleep(0)
            await rt.stop()
            pcm = noise(0.2, seed=rnd)
            await rt.push_audio(pcm, 16000, last_chunk=True)
            frames = []
            reader = asyncio.create_task(read(frames))
            await until(lambda: any(f.end_of_speech for f in frames) or reader.done(), 5)
            talk = [f for f in frames if f.is_speech]
            # 0.2 s at 16 kHz: five speech frames, the last one marked.
            if (b"".join(f.audio for f in talk) != pcm or len(talk) != 5
                    or not talk[-1].end_of_speech or reader.done()):
                failed.append((rnd, len(frames), len(talk)))
    finally:
        reader.cancel()
        await asyncio.wait({reader}, timeout=5)
        await rt.stop()
    assert failed == [], "rounds without their speech (round, frames, speech frames): %r" % failed
    assert producer_threads() - before == set()


def all_orders(n):
    if n == 0:
        return [()]
    return [rest + (call,) for rest in all_orders(n - 1) for call in ("start", "run", "stop")]


@pytest.mark.parametrize("where", ["tasks", "every other one on another thread's loop"])
@pytest.mark.parametrize("calls", all_orders(3) + all_orders(4), ids="-".join)
async def test_the_last_of_overlapping_calls_decides_what_runs(avatar, calls, where):
    # A run streams (a reader takes its idle frames) when start(), run() and
    # stop() calls come one right after the other, overlapping each other's
    # waits (the calls of one task come in one turn of the loop; those of
    # another thread's loop each once the calls before have begun). Once
    # they are over: after a last start() or run() one producer runs and the
    # speech pushed next is streamed whole; after a last stop() no producer
    # runs, the model's readers are released, and the speech pushed next is
    # streamed whole by a new run().
    before = producer_threads()
    rt = await AsyncQuorvale.create(model_path=avatar)
    await rt.load_data_async()
    readers, heard, waits = [], [], []

    async def read():
        async for f in rt.run():
            heard.append(f)

    async def call(kind):
        if kind == "stop":
            await rt.stop()
        elif kind == "start":
            try:
                await rt.start()
            except StoppedWhileStarting:
                pass
        else:
            await read()

    readers.append(asyncio.ensure_future(read()))
    assert await until(lambda: len(heard) >= 2, 30)  # idle frames flow
    other = LoopThread() if where != "tasks" else None
    try:
        await issue_calls(calls, call, other, lambda: loop_turns(1 if other is not None else 0), readers, waits)
        if waits:
            done, pending = await asyncio.wait(waits, timeout=30)
            assert not pending, "calls still waiting 30 s after the last one came"
            for f in done:
                f.result()
        if calls[-1] == "stop":
            assert await until(lambda: all(r.done() for r in readers), 30)
            for r in readers:
                r.result()
            assert await until(lambda: producer_threads() - before == set(), 30)
            assert not rt._running and rt._generator is None  # readers released
            readers.append(asyncio.ensure_future(read()))
        else:
            if calls[-1] == "start":
                readers.append(asyncio.ensure_future(read()))
            assert await until(lambda: rt._running and len(producer_threads() - before) == 1, 30)
        pcm = noise(0.2, seed=len(calls))
        heard.clear()
        await rt.push_audio(pcm, 16000, last_chunk=True)
        # (Readers of one run share its frames, each frame reaching one of
        # them: the frames are heard in the order of the run's output, and
        # the last of them may come in before the one before it.)
        assert await until(lambda: any(f.end_of_speech for f in heard)
                           and sum(f.is_speech for f in heard) >= 5, 30)
        talk = sorted((f for f in heard if f.is_speech), key=lambda f: f.index)
        assert len(talk) == 5 and b"".join(f.audio for f in talk) == pcm and talk[-1].end_of_speech
        assert len(producer_threads() - before) == 1
    finally:
        for r in readers:
            r.cancel()
        await asyncio.wait(readers + waits, timeout=10)
        if other is not None:
            other.close()
        await rt.stop()
    assert await until(lambda: producer_threads() - before == set(), 30)
