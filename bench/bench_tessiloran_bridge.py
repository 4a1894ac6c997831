"""Benchmark of the Tessiloran daemon bridge on a tiny generative model.

1. Window latency: from the push of one full window (1.32 s of speech) to
   its first frame out of `run()` through the bridge and the daemon, against
   the same window pushed into the facade in process (the
   `daemon_window_bench` program of the build tree, same model, same run).
   Goal: the protocol and the bridge add < 10 %.
2. Frames per second through the bridge for 20 s of speech pushed at once
   (`--seconds`), with a fast consumer (takes frames as they come) and a slow
   one (sleeps 40 ms per frame, a real-time player); and the reply's wall
   time from the push to its end of speech against the speech's own length,
   with the idle frames the frame loop showed between its speech frames
   (where a window was not ready in time). Against the windows' own time in
   process (1. above), this tells what the bridge adds to a reply at real
   size: pass the real-size model (`bench_daemon_load.py --keep-model`).
3. Long pushes (``--long 1,60,300``): 16 kHz speech handed to one
   `push_audio` call, each case in a fresh process: time from the push to
   the first speech frame out of `run()`, and the growth of the process's
   peak resident size (VmHWM, reset just before the push; the PCM itself is
   made before the reset) until 250 speech frames have come out. Rounds
   interleave the lengths and compare each with the 1 s push of the same
   round. Goal: 300 s within 1.2x the first-frame time of 1 s, < 20 MB growth.
   Also printed: the bridge process's CPU time from the push to the first
   frame (all its threads), steadier than wall time on a busy machine.
   Measured on the tiny model on a shared 8-core machine (load average about
   25, so figures for direction only): converting a push whole before
   sending it, 300 s took 1.6 s to the first frame (x51 the 1 s push), 1.3 s
   of CPU and +99 MB; converting it 100 ms at a time as it is sent, 35 ms
   (x1.06, median of 5 rounds), 22 ms of CPU and +2.2 MB.

    .venv/bin/python bench/bench_tessiloran_bridge.py [model.imx] [--latent-size N]
    .venv/bin/python bench/bench_tessiloran_bridge.py --long 1,60,300 [--rounds 3]

Needs the installed daemon (`pip install .`) or $QUORVALE_TESSILORAN_DAEMON,
and daemon_window_bench of a build tree ($QUORVALE_DAEMON_BUILD_DIR, build/test
or build/dev-*).
"""

from __future__ import annotations

import argparse
import asyncio
import json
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
from peak_rss import reset_peak_rss, status_kb  # noqa: E402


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


async def throughput(model: str, seconds: float, per_frame_sleep: float) -> dict:
    """One reply of `seconds` of speech pushed at once: its speech frames,
    their rate, the reply's wall time from the push to its end_of_speech,
    and the idle frames shown between its first and its last speech frame
    (the frame loop keeps 25 fps: while the next window is not ready, the
    last frame is shown again)."""
    rt = await AsyncQuorvale.create(model_path=model)
    n = idle_between = idle_since = 0
    t_first = t_last = None
    try:
        it = rt.run().__aiter__()
        t0 = time.perf_counter()
        await rt.push_audio(speech(seconds), 24000, last_chunk=True)
        while True:
            f = await it.__anext__()
            if f.is_speech:
                n += 1
                t_last = time.perf_counter()
                t_first = t_first or t_last
                idle_between += idle_since
                idle_since = 0
            elif t_first is not None:
                idle_since += 1
            if per_frame_sleep:
                await asyncio.sleep(per_frame_sleep)
            if f.end_of_speech:
                break
        wall = time.perf_counter() - t0
        await it.aclose()
    finally:
        await rt.stop()
    return {"frames": n, "fps": n / max(1e-9, t_last - t_first), "wall": wall,
            "idle_between": idle_between}


async def long_push(model: str, seconds: float, frames_after: int = 250) -> dict:
    """One long push in this process: first-frame time and peak growth."""
    rt = await AsyncQuorvale.create(model_path=model)
    try:
        it = rt.run().__aiter__()
        # One short response first, so both paths are warm.
        await rt.push_audio(speech(0.5, 16000), 16000, last_chunk=True)
        while not (await it.__anext__()).end_of_speech:
            pass
        pcm = speech(seconds, 16000)
        rss0 = status_kb("VmRSS")
        exact = reset_peak_rss()
        if not exact:
            rss0 = status_kb("VmHWM")
        c0 = time.process_time()
        t0 = time.perf_counter()
        await rt.push_audio(pcm, 16000, last_chunk=True)
        first = cpu = None
        n = 0
        while True:
            f = await it.__anext__()
            if not f.is_speech:
                if f.end_of_speech:
                    break
                continue
            n += 1
            if first is None:
                first = time.perf_counter() - t0
                cpu = time.process_time() - c0
            if n > frames_after or f.end_of_speech:
                break
        peak = status_kb("VmHWM")
        await it.aclose()
    finally:
        await rt.stop()
    return {"seconds": seconds, "pcm_mb": len(pcm) / 1e6, "first_ms": first * 1e3, "cpu_ms": cpu * 1e3,
            "growth_mb": max(0, peak - rss0) / 1024.0, "exact": exact}


def _long_push_in_child(model: str, seconds: float) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), model, "--child", str(seconds)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def long_pushes(model: str, lengths, rounds: int):
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    runs = {s: [] for s in lengths}
    ratios = {s: [] for s in lengths[1:]}
    for _ in range(rounds):
        this = {s: _long_push_in_child(model, s) for s in lengths}  # the reference first
        for s in lengths:
            runs[s].append(this[s])
        for s in lengths[1:]:
            ratios[s].append(this[s]["first_ms"] / this[lengths[0]]["first_ms"])
    print("speech pushed at once (16 kHz) through the bridge, %d rounds, fresh process per case" % rounds)
    print("%8s %8s %28s %28s %28s" % ("speech", "PCM", "first frame ms (med min max)",
                                      "bridge CPU ms until then", "peak growth MB (med min max)"))
    for s in lengths:
        first = [r["first_ms"] for r in runs[s]]
        cpu = [r["cpu_ms"] for r in runs[s]]
        growth = [r["growth_mb"] for r in runs[s]]
        print("%7.0fs %6.1fMB %10.1f %8.1f %8.1f %10.1f %8.1f %8.1f %10.1f %8.1f %8.1f%s"
              % (s, runs[s][0]["pcm_mb"], statistics.median(first), min(first), max(first),
                 statistics.median(cpu), min(cpu), max(cpu),
                 statistics.median(growth), min(growth), max(growth),
                 "" if all(r["exact"] for r in runs[s]) else "  (peak not reset: upper bound)"))
    for s in lengths[1:]:
        r = ratios[s]
        print("  first frame %.0f s / %.0f s: median x%.2f (min %.2f, max %.2f; goal <= 1.2 for 300 s)"
              % (s, lengths[0], statistics.median(r), min(r), max(r)))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", nargs="?")
    ap.add_argument("--latent-size", type=int, default=2, help="tiny model: latent cells per side")
    ap.add_argument("--windows", type=int, default=6, help="windows per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--long", help="long pushes only: speech lengths in seconds, comma-separated (1,60,300)")
    ap.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()
    logger.remove()
    logger.add(sys.stderr, level="WARNING")
    if args.child is not None:
        print(json.dumps(asyncio.run(long_push(args.model, args.child))))
        return
    with tempfile.TemporaryDirectory(prefix="bench-tessiloran-") as tmp:
        model = args.model
        if not model:
            from quorvale.tools.make_tessiloran_model import build_tessiloran_model

            model = os.path.join(tmp, "tiny.imx")
            build_tessiloran_model(model, seed=0, latent_size=(args.latent_size, args.latent_size))
        if args.long:
            long_pushes(model, [float(s) for s in args.long.split(",") if s.strip()], args.rounds)
            return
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
            r = asyncio.run(throughput(model, args.seconds, sleep))
            print("%s: %d speech frames at %.1f fps (%.1fx real time); the reply of %.1f s of speech took "
                  "%.2f s from the push to its end (x%.2f its speech), %d idle frames between its speech frames"
                  % (label, r["frames"], r["fps"], r["fps"] / 25, args.seconds, r["wall"],
                     r["wall"] / args.seconds, r["idle_between"]))


if __name__ == "__main__":
    main()
