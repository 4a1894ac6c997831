"""Frame sequences of both runtime lines for one sentence, as a consumer
that queues every frame (a file writer) sees them.

For each line (in-process on a small demo avatar, generative through the
daemon on a tiny model built here) and each way of pushing (in 100 ms pieces
at real-time pace, all at once), prints the run-length sequence of the
frames up to the end of the speech (i = idle frames, S = speech frames,
t = frames of the response that carry no speech, such as the silence that
completes the last window), the speech frames against the speech's length,
and how much longer the output from the first speech frame to the end mark
lasts than the speech.

  PYTHONPATH=src:build/dev-me/python .venv/bin/python bench/bench_frame_pacing.py \
      [--seconds 6.87] [--line both|inprocess|generative] [--repeat 3] [--latent-size 8]
"""

import argparse
import asyncio
import functools
import os
import shutil
import sys
import tempfile
import time

import numpy as np


def sentence(seconds, rate=16000, seed=7):
    """Speech-like audio: noise shaped into syllables."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) ** 0.5
    x = 0.3 * envelope * rng.standard_normal(n)
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16).tobytes()


def runs(frames):
    out = []
    for f in frames:
        c = "S" if f.is_speech else ("t" if f.extra.get("response") is not None else "i")
        if out and out[-1][0] == c:
            out[-1][1] += 1
        else:
            out.append([c, 1])
    return " ".join("%s%d" % (c, n) for c, n in out)


async def one_pass(rt, data, rate, mode):
    piece = 2 * rate // 10
    frames = []

    async def speak():
        if mode == "all at once":
            await rt.push_audio(data, rate, last_chunk=True)
            return
        t0 = time.monotonic()
        for k, i in enumerate(range(0, len(data), piece)):
            delay = t0 + k * 0.1 - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            await rt.push_audio(data[i:i + piece], rate, last_chunk=i + piece >= len(data))

    task = asyncio.create_task(speak())
    async for f in rt.run():
        frames.append(f)
        if f.end_of_speech:
            break
    await task
    return frames


def report(line, mode, frames, seconds):
    speech = sum(f.is_speech for f in frames)
    first = next(i for i, f in enumerate(frames) if f.is_speech)
    out = (len(frames) - first) / 25.0
    print("%-11s %-13s speech frames %d (speech %.2f s = %.1f frames)  output from first speech "
          "frame %.2f s (+%.2f s)" % (line, mode, speech, seconds, seconds * 25, out, out - seconds))
    print("    " + runs(frames))


def tiny_generative_model(folder, latent_size=2):
    from quorvale.tools.make_tessiloran_model import build_tessiloran_model

    path = os.path.join(folder, "tiny.imx")
    build_tessiloran_model(path, seed=0, latent_size=(latent_size, latent_size))
    return path


def demo_avatar(folder):
    from quorvale.tools.make_demo_avatar import build_demo_avatar

    path = os.path.join(folder, "avatar.imx")
    build_demo_avatar(path, num_frames=8, size=128, num_clusters=4, clusters="levels")
    return path


async def line_runs(line, build_model, seconds, repeat):
    from quorvale.stream_runtime import AsyncQuorvale

    tmp = tempfile.mkdtemp(prefix="pacing-bench-")
    try:
        rt = await AsyncQuorvale.create(model_path=build_model(tmp))
        try:
            await rt.load_data_async()
            data = sentence(seconds)
            for _ in range(repeat):
                for mode in ("real time", "all at once"):
                    report(line, mode, await one_pass(rt, data, 16000, mode), seconds)
        finally:
            await rt.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=6.87)
    ap.add_argument("--line", choices=("both", "inprocess", "generative"), default="both")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--latent-size", type=int, default=2,
                    help="latent size of the tiny generative model (frames are 32 times as large)")
    args = ap.parse_args()
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    if args.line in ("both", "inprocess"):
        asyncio.run(line_runs("in-process", demo_avatar, args.seconds, args.repeat))
    if args.line in ("both", "generative"):
        model = functools.partial(tiny_generative_model, latent_size=args.latent_size)
        asyncio.run(line_runs("generative", model, args.seconds, args.repeat))
    return 0


if __name__ == "__main__":
    sys.exit(main())
