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
