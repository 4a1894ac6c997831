"""Clip decoding throughput, run by hand:

    PYTHONPATH=src:build/dev-decode/python .venv/bin/python bench/bench_clip_decode.py [clip.mp4]

Without an argument it makes a 720p H.264 clip of 600 frames with the ffmpeg
command. Every figure is compared with a baseline measured in the same run:

- sequential decoding to BGR with MP4ClipReader.get_next (and iter_video_frames)
  against `ffmpeg -i clip -map 0:v:0 -f rawvideo -pix_fmt bgr24 -y /dev/null`;
- two readers on two threads against one reader;
- a step backward without the cache (one key-frame seek and the frames up to
  the target) against forward decoding of one group of pictures;
- a ping-pong pass with the frame cache against the first, decoding pass.

Timings are the best of a few runs; on a shared machine they stay noisy.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from quorvale.engine.clip_reader import MP4ClipReader, iter_video_frames

FRAMES = 600
GOP = 50
REPEATS = 3


def make_clip(path: Path) -> Path:
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=25",
         "-frames:v", str(FRAMES), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-g", str(GOP), "-threads", "3", str(path)],
        check=True,
    )
    return path


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def ffmpeg_baseline(clip):
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(clip), "-map", "0:v:0", "-f", "rawvideo",
                    "-pix_fmt", "bgr24", "-y", "/dev/null"], check=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        clip = Path(sys.argv[1]) if len(sys.argv) > 1 else make_clip(Path(tmp) / "bench720.mp4")
        probe = MP4ClipReader(str(clip))
        n = probe.size()
        print(f"clip: {clip.name}, {probe.width}x{probe.height}, {n} frames")

        def get_next_pass():
            r = MP4ClipReader(str(clip), frame_count=n)
            for _ in range(n):
                r.get_next()
            r.close()

        def iterate_pass():
            for _ in iter_video_frames(str(clip)):
                pass

        # Interleaved, so that the baseline and the readers see the same load.
        base = seq = it = float("inf")
        for _ in range(REPEATS + 2):
            base = min(base, best(lambda: ffmpeg_baseline(clip), 1))
            seq = min(seq, best(get_next_pass, 1))
            it = min(it, best(iterate_pass, 1))
        print(f"ffmpeg command to bgr24:      {base:7.3f} s  ({n / base:6.1f} fps)")
        print(f"MP4ClipReader.get_next:       {seq:7.3f} s  ({n / seq:6.1f} fps)  ratio {seq / base:.2f}x")
        print(f"iter_video_frames:            {it:7.3f} s  ({n / it:6.1f} fps)  ratio {it / base:.2f}x")

        def two_threads():
            threads = [threading.Thread(target=get_next_pass) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        one = two = float("inf")
        for _ in range(REPEATS):
            one = min(one, best(get_next_pass, 1))
            two = min(two, best(two_threads, 1))
        print(f"two readers on two threads:   {two:7.3f} s for 2x{n} frames; "
              f"throughput {2 * one / two:.2f}x of one reader ({one:.3f} s)")

        # Backward steps without the cache: from the end of one group of
        # pictures back into the middle of the previous one.
        r = MP4ClipReader(str(clip), frame_count=n)
        targets = [(g * GOP + GOP - 1, (g - 1) * GOP + GOP // 2) for g in range(2, n // GOP)]
        steps, decoded = [], []
        for ahead, back in targets:
            r.get(ahead)
            s0 = r._decode_stats()
            t = time.perf_counter()
            r.get(back)
            steps.append(time.perf_counter() - t)
            s1 = r._decode_stats()
            decoded.append(s1["decoded"] - s0["decoded"])
            assert s1["seeks"] - s0["seeks"] == 1 and s1["rewinds"] == s0["rewinds"]
        r.close()
        per_gop = best(lambda: [None for _ in zip(range(GOP), iter_video_frames(str(clip)))], 2)
        step = sorted(steps)[len(steps) // 2]
        print(f"backward step (median):       {step * 1000:7.1f} ms, frames decoded {min(decoded)}..{max(decoded)} "
              f"(GOP {GOP}); forward decoding of one GOP from open: {per_gop * 1000:.1f} ms, "
              f"ratio {step / per_gop:.2f}x")

        # Ping-pong with the cache, over as many frames as fit under the cap.
        m = min(n, (1 << 30) // (probe.width * probe.height * 3))
        c = MP4ClipReader(str(clip), frame_count=m, cache_frames=True)
        assert c._cache_frames
        t = time.perf_counter()
        for i in range(m):
            c.get(i)
        first = time.perf_counter() - t
        before = c._decode_stats()["decoded"]
        t = time.perf_counter()
        for i in range(m - 1, -1, -1):
            c.get(i)
        back = time.perf_counter() - t
        assert c._decode_stats()["decoded"] == before
        print(f"cache ({m} frames): forward pass {first:.3f} s, backward pass {back:.3f} s with no decoding, "
              f"ratio {back / first:.2f}x")
        c.close()
        probe.close()


if __name__ == "__main__":
    main()
