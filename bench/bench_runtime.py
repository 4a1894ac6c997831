"""Benchmark of the asynchronous runtime on the demo avatar.

1. Latency: push_audio of the first 40 ms of speech -> first speaking frame
   out of run() (goal < 60 ms), against the bare cost of one frame (features +
   generator call) measured in the same run.
2. Sustained speed: speech pushed at once, frames per second out of run() as
   a multiple of real time (goal >= 10x), against the bare generator loop;
   and how long stop() takes while the producer is busy (goal < 1 s).

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_runtime.py [avatar.imx]
"""

from __future__ import annotations

import asyncio
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
from loguru import logger

from quorvale import audio as qa
from quorvale.stream_runtime import AsyncQuorvale
from quorvale.tools.make_demo_avatar import build_demo_avatar, synthetic_speech

FPS = 25


def speech_pcm(seconds: float) -> bytes:
    x = synthetic_speech(seconds)[: int(seconds * 16000)]
    return qa.float_to_pcm16(x)


async def latency(model: str, rounds: int = 20):
    rt = await AsyncQuorvale.create(model_path=model)
    await rt.load_data_async()
    pcm = qa.float_to_pcm16(0.4 * np.sin(2 * np.pi * 200 * np.arange(640) / 16000))
    got = asyncio.Queue()

    async def consume():
        async for f in rt.run():
            if f.is_speech:
                await got.put((time.perf_counter(), f))

    task = asyncio.create_task(consume())
    await asyncio.sleep(0.3)  # idle frames flowing
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        await rt.push_audio(pcm, 16000, False)
        t1, f = await got.get()
        out.append((t1 - t0) * 1e3)
        await rt.flush()
        while not f.end_of_speech:
            _, f = await got.get()
        await asyncio.sleep(0.05)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await rt.stop()
    return out


def bare_frame_cost(model: str, n: int = 200):
    """Features for one frame plus one generator call, without the runtime."""
    from quorvale.runtime import Quorvale

    rt = Quorvale(model_path=model)
    rt.load_data()
    gen = rt._generator
    name = rt.video_graph.speaking_video
    x = qa.pcm16_to_float(speech_pcm(n / FPS + 0.1))
    t0 = time.perf_counter()
    feats = qa.features_for_audio(x, 16000)[:n]
    t_feat = time.perf_counter() - t0
    t0 = time.perf_counter()
    for i, fr in enumerate(feats):
        gen.process_audio(fr.mel, name, i)
    t_gen = time.perf_counter() - t0
    rt.cleanup()
    return (t_feat + t_gen) / len(feats) * 1e3, len(feats) / (t_feat + t_gen)


async def sustained(model: str, seconds: float = 20.0):
    rt = await AsyncQuorvale.create(model_path=model)
    await rt.load_data_async()
    pcm = speech_pcm(seconds)
    n_expected = int(np.ceil(len(pcm) / 2 / 640))
    await rt.push_audio(pcm, 16000)
    n = 0
    t0 = None
    async for f in rt.run():
        if not f.is_speech:
            continue
        if t0 is None:
            t0 = time.perf_counter()
            n0 = 1
        n += 1
        if f.end_of_speech:
            break
    dt = time.perf_counter() - t0
    fps = (n - n0) / dt
    # stop() while the producer is busy with a long utterance
    await rt.push_audio(pcm, 16000)
    k = 0
    async for f in rt.run():
        k += 1
        if k == 50:
            break
    t1 = time.perf_counter()
    await rt.stop()
    stop_s = time.perf_counter() - t1
    return n, n_expected, fps, stop_s


def main() -> int:
    logger.remove()
    logger.add(sys.stderr, level="WARNING")
    tmp = None
    if len(sys.argv) > 1:
        model = sys.argv[1]
    else:
        tmp = tempfile.mkdtemp(prefix="quorvale-bench-")
        model = os.path.join(tmp, "demo_avatar.imx")
    try:
        if tmp:
            build_demo_avatar(model)
        return report(model)
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


def report(model: str) -> int:
    bare_ms, bare_fps = bare_frame_cost(model)
    lat = asyncio.run(latency(model))
    n, n_exp, fps, stop_s = asyncio.run(sustained(model))
    med = statistics.median(lat)
    p90 = sorted(lat)[int(0.9 * (len(lat) - 1))]
    print("avatar: %s" % model)
    print("bare frame cost (features + generator): %.2f ms/frame, %.0f frames/s" % (bare_ms, bare_fps))
    print("latency push_audio(40 ms) -> first speaking frame: median %.1f ms, p90 %.1f ms, max %.1f ms"
          % (med, p90, max(lat)))
    print("  ratio to goal (60 ms): %.2f   ratio to bare frame cost: %.1fx" % (med / 60.0, med / bare_ms))
    print("sustained: %d/%d frames, %.0f frames/s = %.1fx real time (goal >= 10x)"
          % (n, n_exp, fps, fps / FPS))
    print("  ratio to bare generator loop: %.2f" % (fps / bare_fps))
    print("stop() while streaming: %.3f s (goal < 1 s)" % stop_s)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
