"""Clip decoding against PyAV, on a decode-bound clip and an easy one, run by hand:

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_clip_decode.py
        [--repeat 3] [--only decode-bound|easy] [--clip extra.mp4] [--extra]

It makes two 1280x720 H.264 clips with the ffmpeg command, in a temporary
folder removed at the end:
- decode-bound: testsrc2 with strong per-frame noise, x264's default preset,
  a key frame every 250 frames, 15 s (about 64 MB): decoding fills the cores;
- easy: plain testsrc2, preset veryfast, a key frame every 50 frames, 600
  frames: decoding is cheap and conversion to BGR weighs as much.
`--clip` adds a clip of your own (GOP unknown).

Rows, each a ratio per run against PyAV (`av`, thread_type AUTO, the
reference measured again right before ours in every run), printed as the
median with min and max over the runs:
- sequential: MP4ClipReader.get_next and iter_video_frames over the whole
  clip against PyAV's decode + to_ndarray("bgr24"), as time ratios (goal
  <= 0.8x);
- random: MP4ClipReader.get(i) without the cache over 40 random indices
  against PyAV's seek to the key frame before i and decode up to it (goal
  <= 0.7x); the frames of both are checked equal first;
- readers: two readers on two threads against one reader, as the ratio of
  frames per second (goal >= 1.5x on the easy clip, >= 1.0x on the
  decode-bound one);
- cache: a cached forward pass of get(i) against an uncached one, as a time
  ratio (goal <= 1.2x).
`--extra` adds the reader's own paths (opening without a frame count, a
backward step within the cache, a ping-pong pass) on the easy clip.

Every line with a goal starts with "ROW". The load average is printed at the
start and the end: on a busy machine the figures only show a direction.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from quorvale.engine.clip_reader import MP4ClipReader, iter_video_frames

RANDOM_GETS = 40

CLIPS = {
    # name: (ffmpeg arguments after the input, GOP, reader goal)
    "decode-bound": (["-vf", "noise=alls=25:allf=t+u", "-t", "15", "-c:v", "libx264", "-g", "250"], 250, 1.0),
    "easy": (["-frames:v", "600", "-c:v", "libx264", "-preset", "veryfast", "-g", "50"], 50, 1.5),
}

SEQUENTIAL_GOAL = 0.8
RANDOM_GOAL = 0.7
CACHE_GOAL = 1.2


def make_clip(path: Path, args) -> Path:
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", *args,
         "-pix_fmt", "yuv420p", "-threads", "3", str(path)],
        check=True,
    )
    return path


try:
    import av
except ImportError as e:  # the peer is a development package
    av = None
    print(f"(peer PyAV not installed: {e}; the rows against it are skipped)")


def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def row(clip, label, ratios, goal, at_most=True):
    med = statistics.median(ratios)
    met = med <= goal if at_most else med >= goal
    sign = "<=" if at_most else ">="
    print(f"ROW {clip:12s} {label:44s} median {med:5.2f}x (min {min(ratios):.2f}, max {max(ratios):.2f}; "
          f"{len(ratios)} runs) goal {sign} {goal}x: {'met' if met else 'NOT met'}", flush=True)


def info(label, seconds, frames):
    print(f"     {label:57s} median {statistics.median(seconds):7.3f} s "
          f"({frames / statistics.median(seconds):6.1f} frames/s)", flush=True)


# --- the passes --------------------------------------------------------------

def get_next_pass(clip, n):
    r = MP4ClipReader(str(clip), frame_count=n)
    for _ in range(n):
        r.get_next()
    r.close()


def iterate_pass(clip):
    for _ in iter_video_frames(str(clip)):
        pass


def pyav_pass(clip):
    with av.open(str(clip)) as c:
        s = c.streams.video[0]
        s.thread_type = "AUTO"
        for f in c.decode(s):
            f.to_ndarray(format="bgr24")


def pyav_random(clip, indices, check=None):
    """What a PyAV user writes for frame i: seek to the key frame before it, decode up to it."""
    with av.open(str(clip)) as c:
        s = c.streams.video[0]
        s.thread_type = "AUTO"
        tb, rate = float(s.time_base), float(s.average_rate)
        for i in indices:
            target = int(round(i / rate / tb))
            c.seek(target, stream=s, backward=True)
            for f in c.decode(s):
                if f.pts is not None and f.pts >= target:
                    img = f.to_ndarray(format="bgr24")
                    if check is not None:
                        check(i, img)
                    break


def ours_random(clip, n, indices, check=None):
    r = MP4ClipReader(str(clip), frame_count=n)
    for i in indices:
        img = r.get(i)
        if check is not None:
            check(i, img)
    r.close()


def readers(clip, n, k):
    threads = [threading.Thread(target=get_next_pass, args=(clip, n)) for _ in range(k)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


def forward(clip, m, cache):
    rd = MP4ClipReader(str(clip), frame_count=m, cache_frames=cache)
    t0 = time.perf_counter()
    for i in range(m):
        rd.get(i)
    took = time.perf_counter() - t0
    rd.close()
    return took


# --- one clip -------------------------------------------------------------------

def bench_clip(name, clip, gop, reader_goal, repeat):
    probe = MP4ClipReader(str(clip))
    n, w, h = probe.size(), probe.width, probe.height
    probe.close()
    print(f"\n== {name}: {clip.name}, {w}x{h}, {n} frames, GOP {gop or '?'}, "
          f"{clip.stat().st_size / 1e6:.1f} MB; load average {load()}", flush=True)

    # Sequential decoding to BGR.
    if av:
        seq, it, ref = [], [], []
        for _ in range(repeat):
            a = timed(lambda: pyav_pass(clip))
            b = timed(lambda: get_next_pass(clip, n))
            a2 = timed(lambda: pyav_pass(clip))
            c = timed(lambda: iterate_pass(clip))
            ref += [a, a2]
            seq.append(b / a)
            it.append(c / a2)
        info("PyAV decode + to_ndarray(bgr24)", ref, n)
        row(name, "sequential get_next / PyAV (time)", seq, SEQUENTIAL_GOAL)
        row(name, "sequential iter_video_frames / PyAV (time)", it, SEQUENTIAL_GOAL)

    # Random access.
    indices = random.Random(7).choices(range(n), k=RANDOM_GETS)
    if av:
        mine, theirs = {}, {}
        ours_random(clip, n, indices[:6], lambda i, img: mine.__setitem__(i, img))
        pyav_random(clip, indices[:6], lambda i, img: theirs.__setitem__(i, img))
        same = all(np.array_equal(mine[i], theirs[i]) for i in mine)
        ratios, ref = [], []
        for _ in range(repeat):
            a = timed(lambda: pyav_random(clip, indices))
            b = timed(lambda: ours_random(clip, n, indices))
            ref.append(a)
            ratios.append(b / a)
        info(f"PyAV seek + decode, {RANDOM_GETS} random indices (frames equal ours: {same})", ref, RANDOM_GETS)
        row(name, f"random get(i) x{RANDOM_GETS} / PyAV seek+decode (time)", ratios, RANDOM_GOAL)

    # Two readers on two threads against one.
    ratios, one = [], []
    for _ in range(repeat):
        t1 = timed(lambda: readers(clip, n, 1))
        t2 = timed(lambda: readers(clip, n, 2))
        one.append(t1)
        ratios.append(2 * t1 / t2)
    info("one reader, get_next over the clip", one, n)
    row(name, "two readers / one reader (frames per second)", ratios, reader_goal, at_most=False)

    # A cached forward pass against an uncached one, over as many frames as fit under the cap.
    m = min(n, (1 << 30) // (w * h * 3))
    ratios = []
    for _ in range(repeat):
        unc = forward(clip, m, False)
        cac = forward(clip, m, True)
        ratios.append(cac / unc)
    row(name, f"cached forward pass of {m} / uncached (time)", ratios, CACHE_GOAL)
    return n


def extra(clip, n, gop):
    """The reader's own paths, for reference."""
    print("\n-- the reader's own paths (easy clip)")

    def open_and_pass(count):
        t0 = time.perf_counter()
        rd = MP4ClipReader(str(clip), frame_count=count)
        opened = time.perf_counter() - t0
        for _ in range(n):
            rd.get_next()
        rd.close()
        return opened, time.perf_counter() - t0

    given = min(open_and_pass(n) for _ in range(3))
    counted = min(open_and_pass(0) for _ in range(3))
    print(f"open + pass: frame count given {given[1]:.3f} s (open {given[0] * 1000:.1f} ms), counted "
          f"{counted[1]:.3f} s (open {counted[0] * 1000:.1f} ms), ratio {counted[1] / given[1]:.2f}x")

    # Backward steps without the cache: from the end of one group of pictures
    # back into the middle of the previous one.
    rd = MP4ClipReader(str(clip), frame_count=n)
    steps, decoded = [], []
    for g in range(2, n // gop):
        rd.get(g * gop + gop - 1)
        s0 = rd._decode_stats()
        steps.append(timed(lambda: rd.get((g - 1) * gop + gop // 2)))
        decoded.append(rd._decode_stats()["decoded"] - s0["decoded"])
    rd.close()
    per_gop = min(timed(lambda: [None for _ in zip(range(gop), iter_video_frames(str(clip)))]) for _ in range(2))
    step = statistics.median(steps)
    print(f"backward step (median): {step * 1000:.1f} ms, frames decoded {min(decoded)}..{max(decoded)} "
          f"(GOP {gop}); forward decoding of one GOP from open: {per_gop * 1000:.1f} ms, ratio {step / per_gop:.2f}x")

    m = min(n, (1 << 30) // (1280 * 720 * 3))
    c = MP4ClipReader(str(clip), frame_count=m, cache_frames=True)
    first = timed(lambda: [c.get(i) for i in range(m)])
    before = c._decode_stats()["decoded"]
    back = timed(lambda: [c.get(i) for i in range(m - 1, -1, -1)])
    assert c._decode_stats()["decoded"] == before
    print(f"ping-pong ({m} frames): forward pass {first:.3f} s, backward pass {back:.3f} s with no decoding, "
          f"ratio {back / first:.2f}x")
    c.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per row (>= 3)")
    parser.add_argument("--only", choices=sorted(CLIPS), help="one of the generated clips only")
    parser.add_argument("--clip", type=Path, help="a clip of your own, benched as well")
    parser.add_argument("--extra", action="store_true", help="also the reader's own paths")
    args = parser.parse_args()
    repeat = max(3, args.repeat)
    print(f"{os.cpu_count()} CPUs, load average {load()}; PyAV {av.__version__ if av else 'missing'}")
    with tempfile.TemporaryDirectory(prefix="bench-clip-decode-") as tmp:
        for name, (ff_args, gop, reader_goal) in CLIPS.items():
            if args.only and name != args.only:
                continue
            t0 = time.perf_counter()
            clip = make_clip(Path(tmp) / f"{name}.mp4", ff_args)
            print(f"(made the {name} clip in {time.perf_counter() - t0:.1f} s)", flush=True)
            n = bench_clip(name, clip, gop, reader_goal, repeat)
            if args.extra and name == "easy":
                extra(clip, n, gop)
        if args.clip:
            bench_clip("own", args.clip, 0, 1.0, repeat)
    print(f"\nload average at the end {load()}")


if __name__ == "__main__":
    main()
