"""Benchmark: long speech pushed at once into the asynchronous runtime.

For 1 s, 60 s and 600 s of 16 kHz speech handed to one `push_audio` call,
it measures on the demo avatar:

* time to first frame: `push_audio` -> first speaking frame out of `run()`;
* peak memory: growth of the process's peak resident size (VmHWM, reset just
  before the push) while the speech is taken in and the first 250 speaking
  frames (10 s of video) come out. The pushed PCM itself is allocated before
  the reset and is not counted; its size is printed beside the figure.

Each run is a fresh process, so one case's peak cannot hide another's;
every length runs `--repeat` times and the medians are printed. The ratios compare 60 s and 600 s with 1 s of the same run: a
runtime whose memory and start-up do not depend on how much speech is
queued stays near 1.0. With `--save FILE` the figures are written as JSON;
`--compare FILE` prints the ratios of this run to a saved one.

On an 8-core development machine (shared, medians of 3 runs), featurizing
all pending speech in one go gave 31 ms / 4.2 MB for 1 s, 699 ms / 304 MB for
60 s and 6.5 s / 3043 MB for 600 s; featurizing in bounded pieces gives about
40-70 ms and 2-6 MB for all three.

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_long_speech.py \
        [--model avatar.imx] [--seconds 1,60,600] [--save out.json] [--compare before.json]
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from peak_rss import reset_peak_rss, status_kb

FPS = 25
FRAMES_AFTER_FIRST = 250


async def _one_case(model: str, seconds: float) -> dict:
    from loguru import logger

    from quorvale import audio as qa
    from quorvale.stream_runtime import AsyncQuorvale
    from quorvale.tools.make_demo_avatar import synthetic_speech

    logger.remove()
    logger.add(sys.stderr, level="WARNING")
    n = int(seconds * 16000)
    pcm = qa.float_to_pcm16(synthetic_speech(seconds)[:n])
    expected = -(-n // 640)

    rt = await AsyncQuorvale.create(model_path=model)
    await rt.load_data_async()
    loop = asyncio.get_running_loop()
    warm = loop.create_future()
    first = loop.create_future()
    done = loop.create_future()
    speech = 0

    async def consume():
        nonlocal speech
        async for f in rt.run():
            if not f.is_speech:
                continue
            if not warm.done():
                if f.end_of_speech:
                    warm.set_result(None)
                continue
            speech += 1
            if speech == 1:
                first.set_result(time.perf_counter())
            if speech == min(expected, 1 + FRAMES_AFTER_FIRST) or f.end_of_speech:
                done.set_result(time.perf_counter())
                return

    task = asyncio.create_task(consume())
    # Warm up: a short speech through the whole path, then idle frames.
    await rt.push_audio(qa.float_to_pcm16(synthetic_speech(0.4, seed=1)[:6400]), 16000)
    await asyncio.wait_for(warm, 60)
    await asyncio.sleep(0.3)
    rss0 = status_kb("VmRSS")
    exact = reset_peak_rss()
    if not exact:
        rss0 = status_kb("VmHWM")
    t0 = time.perf_counter()
    await rt.push_audio(pcm, 16000)
    t_first = await asyncio.wait_for(first, 600)
    await asyncio.wait_for(done, 600)
    peak = status_kb("VmHWM")
    await task
    await rt.stop()
    return {
        "seconds": seconds,
        "pcm_mb": len(pcm) / 1e6,
        "first_frame_ms": (t_first - t0) * 1e3,
        "peak_growth_mb": max(0, peak - rss0) / 1024.0,
        "frames": speech,
        "peak_exact": exact,
    }


def _run_case_in_child(model: str, seconds: float) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--model", model, "--child", str(seconds)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", help="avatar container (default: a fresh demo avatar)")
    ap.add_argument("--seconds", default="1,60,600", help="speech lengths, comma-separated")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per length (fresh processes); medians are printed")
    ap.add_argument("--save", help="write the figures to this JSON file")
    ap.add_argument("--compare", help="print ratios to the figures saved in this JSON file")
    ap.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child is not None:
        print(json.dumps(asyncio.run(_one_case(args.model, args.child))))
        return 0

    model = args.model
    if not model:
        from quorvale.tools.make_demo_avatar import build_demo_avatar

        tmp = tempfile.mkdtemp(prefix="quorvale-bench-")
        atexit.register(shutil.rmtree, tmp, ignore_errors=True)  # the folder goes, however the run ends
        model = os.path.join(tmp, "demo_avatar.imx")
        build_demo_avatar(model, clusters="levels")
    lengths = [float(s) for s in args.seconds.split(",") if s.strip()]
    results = []
    for s in lengths:
        runs = [_run_case_in_child(model, s) for _ in range(max(1, args.repeat))]
        mid = sorted(runs, key=lambda r: r["first_frame_ms"])[len(runs) // 2]
        mid["peak_growth_mb"] = sorted(r["peak_growth_mb"] for r in runs)[len(runs) // 2]
        mid["repeats"] = len(runs)
        results.append(mid)

    print("speech pushed at once (16 kHz), demo avatar %s, median of %d runs"
          % (model, max(1, args.repeat)))
    print("%8s %9s %16s %18s %8s" % ("speech", "PCM", "first frame", "peak growth", "frames"))
    for r in results:
        print("%7.0fs %7.1fMB %13.1f ms %15.1f MB %8d%s"
              % (r["seconds"], r["pcm_mb"], r["first_frame_ms"], r["peak_growth_mb"],
                 r["frames"], "" if r["peak_exact"] else "  (peak not reset: upper bound)"))
    base = results[0]
    for r in results[1:]:
        print("  %.0f s vs %.0f s: first frame x%.2f, peak growth x%.2f"
              % (r["seconds"], base["seconds"], r["first_frame_ms"] / max(base["first_frame_ms"], 1e-9),
                 r["peak_growth_mb"] / max(base["peak_growth_mb"], 1e-3)))
    if args.compare:
        with open(args.compare) as f:
            before = {r["seconds"]: r for r in json.load(f)}
        for r in results:
            b = before.get(r["seconds"])
            if b is None:
                continue
            print("  %.0f s against %s: first frame %.1f -> %.1f ms (x%.3f), "
                  "peak growth %.1f -> %.1f MB (x%.3f)"
                  % (r["seconds"], os.path.basename(args.compare), b["first_frame_ms"],
                     r["first_frame_ms"], r["first_frame_ms"] / max(b["first_frame_ms"], 1e-9),
                     b["peak_growth_mb"], r["peak_growth_mb"],
                     r["peak_growth_mb"] / max(b["peak_growth_mb"], 1e-3)))
    if args.save:
        with open(args.save, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
