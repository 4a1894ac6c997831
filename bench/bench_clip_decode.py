"""Clip decoding against the libraries a user would pick instead, run by hand:

    PYTHONPATH=src:build/dev-decode/python .venv/bin/python bench/bench_clip_decode.py [clip.mp4]

Without an argument it makes a 720p H.264 clip of 600 frames with the ffmpeg
command (in a temporary folder that is removed at the end). Every figure is
compared with peers measured in the same run; the peers are development
packages (requirements-dev.txt), and a missing one is reported and skipped.

- sequential decoding to BGR: MP4ClipReader.get_next and iter_video_frames
  against PyAV (`av`, automatic threading, to_ndarray("bgr24")), decord
  (VideoReader, RGB turned into BGR), OpenCV's VideoCapture and the `ffmpeg`
  command. Goals: at most 0.9x decord's time and 0.7x PyAV's.
- random access: MP4ClipReader.get(i) without the cache over a random index
  sequence against PyAV's seek-and-decode and decord's own indexing. Goal: at
  most PyAV's time.
- the reader's own paths: a cached forward pass against an uncached one
  (goal within 1.2x), opening without a frame count against opening with one,
  N readers on N threads (total frames per second), a backward step against
  one group of pictures, and a ping-pong pass over the cache.

Timings are the best of a few interleaved runs; on a shared machine they stay
noisy.
"""

from __future__ import annotations

import random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from quorvale.engine.clip_reader import MP4ClipReader, iter_video_frames

FRAMES = 600
GOP = 50
REPEATS = 3
RANDOM_GETS = 40


def make_clip(path: Path) -> Path:
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
         "-frames:v", str(FRAMES), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-g", str(GOP), "-threads", "3", str(path)],
        check=True,
    )
    return path


def optional(name):
    try:
        return __import__(name)
    except ImportError as e:
        print(f"(peer {name} not installed: {e}; skipped)")
        return None


av = optional("av")
decord = optional("decord")
cv2 = optional("cv2")


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def line(label, seconds, frames, ours=None, goal=None):
    text = f"{label:34s} {seconds:7.3f} s ({frames / seconds:6.1f} fps)"
    if ours is not None:
        text += f"  ours/this {ours / seconds:.2f}x"
        if goal is not None:
            text += f" (goal <= {goal}x: {'met' if ours / seconds <= goal else 'NOT met'})"
    print(text)


# --- sequential decoding -----------------------------------------------------

def get_next_pass(clip, n):
    r = MP4ClipReader(str(clip), frame_count=n)
    for _ in range(n):
        r.get_next()
    r.close()


def iterate_pass(clip):
    for _ in iter_video_frames(str(clip)):
        pass


def ffmpeg_pass(clip):
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(clip), "-map", "0:v:0", "-f", "rawvideo",
                    "-pix_fmt", "bgr24", "-y", "/dev/null"], check=True)


def pyav_pass(clip):
    with av.open(str(clip)) as c:
        s = c.streams.video[0]
        s.thread_type = "AUTO"
        for f in c.decode(s):
            f.to_ndarray(format="bgr24")


def decord_pass(clip):
    vr = decord.VideoReader(str(clip), ctx=decord.cpu(0))
    for _ in range(len(vr)):
        cv2.cvtColor(vr.next().asnumpy(), cv2.COLOR_RGB2BGR) if cv2 else vr.next().asnumpy()[..., ::-1].copy()


def opencv_pass(clip):
    cap = cv2.VideoCapture(str(clip))
    while True:
        ok, _ = cap.read()
        if not ok:
            break
    cap.release()


# --- random access --------------------------------------------------------------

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


def decord_random(clip, indices):
    vr = decord.VideoReader(str(clip), ctx=decord.cpu(0))
    for i in indices:
        vr[i].asnumpy()


def main():
    with tempfile.TemporaryDirectory(prefix="bench-clip-decode-") as tmp:
        clip = Path(sys.argv[1]) if len(sys.argv) > 1 else make_clip(Path(tmp) / "bench720.mp4")
        probe = MP4ClipReader(str(clip))
        n = probe.size()
        print(f"clip: {clip.name}, {probe.width}x{probe.height}, {n} frames")

        # Sequential decoding, interleaved so that every reader sees the same load.
        runs = {"get_next": lambda: get_next_pass(clip, n), "iter": lambda: iterate_pass(clip),
                "ffmpeg": lambda: ffmpeg_pass(clip)}
        if av:
            runs["pyav"] = lambda: pyav_pass(clip)
        if decord:
            runs["decord"] = lambda: decord_pass(clip)
        if cv2:
            runs["opencv"] = lambda: opencv_pass(clip)
        t = {k: float("inf") for k in runs}
        for _ in range(REPEATS + 1):
            for k, fn in runs.items():
                t[k] = min(t[k], best(fn, 1))
        ours = t["get_next"]
        print("\nsequential decoding to BGR (whole clip)")
        line("MP4ClipReader.get_next", ours, n)
        line("iter_video_frames", t["iter"], n)
        line("ffmpeg command to bgr24", t["ffmpeg"], n, ours)
        if av:
            line("PyAV (thread_type AUTO)", t["pyav"], n, ours, 0.7)
        if decord:
            line("decord (RGB -> BGR)", t["decord"], n, ours, 0.9)
        if cv2:
            line("OpenCV VideoCapture.read", t["opencv"], n, ours)

        # Random access, checked once against our own frames.
        indices = random.Random(7).choices(range(n), k=RANDOM_GETS)
        if av:
            mine = {}
            ours_random(clip, n, indices[:6], lambda i, img: mine.__setitem__(i, img))
            theirs = {}
            pyav_random(clip, indices[:6], lambda i, img: theirs.__setitem__(i, img))
            same = all(np.array_equal(mine[i], theirs[i]) for i in mine)
            print(f"\nrandom access get(i), {RANDOM_GETS} random indices (PyAV's frames equal ours: {same})")
        else:
            print(f"\nrandom access get(i), {RANDOM_GETS} random indices")
        ra = {"ours": lambda: ours_random(clip, n, indices)}
        if av:
            ra["pyav"] = lambda: pyav_random(clip, indices)
        if decord:
            ra["decord"] = lambda: decord_random(clip, indices)
        r = {k: float("inf") for k in ra}
        for _ in range(REPEATS):
            for k, fn in ra.items():
                r[k] = min(r[k], best(fn, 1))
        line("MP4ClipReader.get(i), no cache", r["ours"], RANDOM_GETS)
        if av:
            line("PyAV seek and decode", r["pyav"], RANDOM_GETS, r["ours"], 1.0)
        if decord:
            line("decord VideoReader[i]", r["decord"], RANDOM_GETS, r["ours"])

        print("\nthe reader's own paths")
        # Cached forward pass against an uncached one, over as many frames as fit under the cap.
        m = min(n, (1 << 30) // (probe.width * probe.height * 3))

        def forward(cache):
            rd = MP4ClipReader(str(clip), frame_count=m, cache_frames=cache)
            assert rd._cache_frames is cache
            t0 = time.perf_counter()
            for i in range(m):
                rd.get(i)
            took = time.perf_counter() - t0
            rd.close()
            return took

        unc = cac = float("inf")
        for _ in range(REPEATS):
            unc = min(unc, forward(False))
            cac = min(cac, forward(True))
        print(f"cache fill: forward pass of {m} frames {cac:.3f} s cached, {unc:.3f} s uncached, "
              f"ratio {cac / unc:.2f}x (goal <= 1.2x)")

        # Opening with and without a known frame count.
        def open_and_pass(count):
            t0 = time.perf_counter()
            rd = MP4ClipReader(str(clip), frame_count=count)
            opened = time.perf_counter() - t0
            for _ in range(n):
                rd.get_next()
            rd.close()
            return opened, time.perf_counter() - t0

        given = counted = (float("inf"), float("inf"))
        for _ in range(REPEATS):
            given = min(given, open_and_pass(n))
            counted = min(counted, open_and_pass(0))
        print(f"open + pass: frame count given {given[1]:.3f} s (open {given[0] * 1000:.1f} ms), counted "
              f"{counted[1]:.3f} s (open {counted[0] * 1000:.1f} ms), ratio {counted[1] / given[1]:.2f}x")

        # N readers on N threads.
        def readers(k):
            threads = [threading.Thread(target=get_next_pass, args=(clip, n)) for _ in range(k)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()

        one = None
        for k in (1, 2, 4):
            took = best(lambda: readers(k), 2)
            fps = k * n / took
            one = one or fps
            print(f"{k} reader(s) on {k} thread(s): {fps:7.1f} frames/s in total, {fps / one:.2f}x one reader")

        # Backward steps without the cache: from the end of one group of
        # pictures back into the middle of the previous one.
        rd = MP4ClipReader(str(clip), frame_count=n)
        targets = [(g * GOP + GOP - 1, (g - 1) * GOP + GOP // 2) for g in range(2, n // GOP)]
        steps, decoded = [], []
        for ahead, back in targets:
            rd.get(ahead)
            s0 = rd._decode_stats()
            t0 = time.perf_counter()
            rd.get(back)
            steps.append(time.perf_counter() - t0)
            s1 = rd._decode_stats()
            decoded.append(s1["decoded"] - s0["decoded"])
            assert s1["seeks"] - s0["seeks"] == 1 and s1["rewinds"] == s0["rewinds"]
        rd.close()
        per_gop = best(lambda: [None for _ in zip(range(GOP), iter_video_frames(str(clip)))], 2)
        step = sorted(steps)[len(steps) // 2]
        print(f"backward step (median): {step * 1000:.1f} ms, frames decoded {min(decoded)}..{max(decoded)} "
              f"(GOP {GOP}); forward decoding of one GOP from open: {per_gop * 1000:.1f} ms, "
              f"ratio {step / per_gop:.2f}x")

        # Ping-pong with the cache.
        c = MP4ClipReader(str(clip), frame_count=m, cache_frames=True)
        t0 = time.perf_counter()
        for i in range(m):
            c.get(i)
        first = time.perf_counter() - t0
        before = c._decode_stats()["decoded"]
        t0 = time.perf_counter()
        for i in range(m - 1, -1, -1):
            c.get(i)
        back = time.perf_counter() - t0
        assert c._decode_stats()["decoded"] == before
        print(f"ping-pong ({m} frames): forward pass {first:.3f} s, backward pass {back:.3f} s with no decoding, "
              f"ratio {back / first:.2f}x")
        c.close()
        probe.close()


if __name__ == "__main__":
    main()
