"""Benchmark of the Tessiloran daemon bridge on a tiny generative model.

1. Window latency: from the push of one full window (1.32 s of speech) to
   its first frame out of `run()` through the bridge and the daemon, against
   the same window pushed into the facade in process (the
   `daemon_window_bench` program of the build tree, same model, same run).
   Goal: the protocol and the bridge add < 10 %.
2. Frames per second through the bridge for 20 s of speech pushed at once,
   with a fast consumer (takes frames as they come) and a slow one (sleeps
   40 ms per frame, a real-time player).

    .venv/bin/python bench/bench_tessiloran_bridge.py [model.imx] [--latent-size N]

Needs the installed daemon (`pip install .`) or $QUORVALE_TESSILORAN_DAEMON,
and daemon_window_bench of a build tree ($QUORVALE_DAEMON_BUILD_DIR, build/test
or build/dev-*).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from loguru import logger

from quorvale.stream_runtime import AsyncQuorvale

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from build_programs import find_daemon_program  # noqa: E402


def window_bench_program():
    try:
        return find_daemon_program("daemon_window_bench")
    except SystemExit as e:
        print(e)
        return None


def in_process(model: str, windows: int):
    prog = window_bench_program()
    if prog is None:
        return None
    out = subprocess.run([str(prog), model, str(windows + 1)], check=True, capture_output=True, text=True)
    times = [float(line.split()[2]) for line in out.stdout.splitlines() if line.startswith("window ")]
    return times[1:]  # the first one warms up


def speech(seconds: float, rate: int = 24000) -> bytes:
    t = np.arange(int(seconds * rate)) / rate
    x = 0.3 * np.sin(2 * np.pi * 180 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t))
    return (x * 32767).astype("<i2").tobytes()


async def bridge_latency(model: str, windows: int):
    rt = await AsyncQuorvale.create(model_path=model)
    window = speech(1.32)
    times = []
    it = rt.run().__aiter__()
    try:
        for _ in range(windows + 1):
            t0 = time.perf_counter()
            await rt.push_audio(window, 24000, last_chunk=True)
            first = None
            while True:
                f = await it.__anext__()
                if f.is_speech and first is None:
                    first = time.perf_counter() - t0
                if f.end_of_speech:
                    break
            times.append(first)
    finally:
        await it.aclose()
        await rt.stop()
    return times[1:]


async def throughput(model: str, seconds: float, per_frame_sleep: float):
    rt = await AsyncQuorvale.create(model_path=model)
    await rt.push_audio(speech(seconds), 24000, last_chunk=True)
    n = 0
    t_first = t_last = None
    try:
        async for f in rt.run():
            if f.is_speech:
                n += 1
                t_last = time.perf_counter()
                t_first = t_first or t_last
            if per_frame_sleep:
                await asyncio.sleep(per_frame_sleep)
            if f.end_of_speech:
                break
    finally:
        await rt.stop()
    return n, n / max(1e-9, t_last - t_first)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", nargs="?")
    ap.add_argument("--latent-size", type=int, default=2, help="tiny model: latent cells per side")
    ap.add_argument("--windows", type=int, default=6, help="windows per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()
    logger.remove()
    logger.add(sys.stderr, level="WARNING")
    with tempfile.TemporaryDirectory(prefix="bench-tessiloran-") as tmp:
        model = args.model
        if not model:
            from quorvale.tools.make_tessiloran_model import build_tessiloran_model

            model = os.path.join(tmp, "tiny.imx")
            build_tessiloran_model(model, seed=0, latent_size=(args.latent_size, args.latent_size))
        # Alternate the two in rounds, so that a change in the machine's load
        # touches both alike.
        base, bridged = [], []
        for _ in range(args.rounds):
            base += in_process(model, args.windows) or []
            bridged += asyncio.run(bridge_latency(model, args.windows))
        med_b = statistics.median(bridged)
        print("window latency through the bridge: median %.1f ms (min %.1f, max %.1f) over %d windows"
              % (med_b * 1e3, min(bridged) * 1e3, max(bridged) * 1e3, len(bridged)))
        if base:
            med_i = statistics.median(base)
            print("window in process (facade):        median %.1f ms (min %.1f, max %.1f)"
                  % (med_i * 1e3, min(base) * 1e3, max(base) * 1e3))
            print("bridge / in process: %.3f (overhead %+.1f %%, %+.1f ms; goal < 10 %%)"
                  % (med_b / med_i, (med_b / med_i - 1) * 100, (med_b - med_i) * 1e3))
        else:
            print("daemon_window_bench not found: no in-process baseline")
        for label, sleep in (("fast consumer", 0.0), ("slow consumer (40 ms per frame)", 0.04)):
            n, fps = asyncio.run(throughput(model, args.seconds, sleep))
            print("%s: %d speech frames at %.1f fps (%.1fx real time)" % (label, n, fps, fps / 25))


if __name__ == "__main__":
    main()
