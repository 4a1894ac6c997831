"""Compositing benchmark: blend + resize of an avatar crop into a 720p frame, JPEG decode.

Run by hand:
    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_blend.py [--threads N]

Prints the time per call of the native helpers and of a baseline doing the
same work, measured in the same run, and their ratio: a plain NumPy
implementation for blending and resizing, OpenCV's own imdecode for JPEG.

The composited frame (the crop fitted to the face box and blended through the
mask, then the frame scaled to the 512-pixel output) is also compared with the
OpenCV pipeline a user would write for the same steps at equal output quality
(`cv2.resize`, bilinear when enlarging and area averaging when shrinking,
`cv2.blendLinear` through the mask). Goal: at most 0.4x its time (median of 5 interleaved runs). OpenCV's
Python package (`cv2`) is a development package (requirements-dev.txt); when
it is missing that comparison is skipped.
"""

import argparse
import os
import sys
import threading
import time

import numpy as np

from quorvale.engine import _imaging
from quorvale.engine.compression import decode_jpeg
from quorvale.engine.image_ops import blend_face_region, resize_image

FRAME_W, FRAME_H = 1280, 720
CROP = 256
BOX = (512, 200, 248, 264)  # x1, y1, width, height: the crop needs fitting


def smooth(h, w, c=3, seed=0):
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    planes = [127 + 100 * np.sin((x + seed) / 17.0) * np.cos(y / 23.0),
              127 + 120 * np.cos((x + y) / 31.0 + seed),
              20 + x * 180.0 / max(w - 1, 1) + y * 50.0 / max(h - 1, 1)]
    return np.clip(np.stack(planes[:c], axis=-1), 0, 255).astype(np.uint8)


def numpy_resize_bilinear(img, w, h):
    """Bilinear resize in NumPy (pixel centres aligned, edges clamped)."""
    src_h, src_w = img.shape[:2]

    def taps(n_dst, n_src):
        s = np.clip((np.arange(n_dst) + 0.5) * n_src / n_dst - 0.5, 0, n_src - 1)
        i0 = np.floor(s).astype(np.intp)
        i1 = np.minimum(i0 + 1, n_src - 1)
        return i0, i1, (s - i0).astype(np.float32)

    x0, x1, fx = taps(w, src_w)
    y0, y1, fy = taps(h, src_h)
    a = img.astype(np.float32)
    rows = a[y0] * (1 - fy)[:, None, None] + a[y1] * fy[:, None, None]
    out = rows[:, x0] * (1 - fx)[None, :, None] + rows[:, x1] * fx[None, :, None]
    return (out + 0.5).astype(np.uint8)


def numpy_blend(frame, x1, y1, w, h, crop, mask):
    if crop.shape[0] != h or crop.shape[1] != w:
        crop = numpy_resize_bilinear(crop, w, h)
    m = mask.astype(np.uint16)
    region = frame[y1:y1 + h, x1:x1 + w]
    region[...] = ((crop.astype(np.uint16) * m + region.astype(np.uint16) * (255 - m) + 127) // 255).astype(np.uint8)


def per_call(fn, min_time=0.5, min_calls=20):
    """Median seconds per call over batches that together run at least min_time."""
    fn()
    samples = []
    start = time.perf_counter()
    calls = 0
    while time.perf_counter() - start < min_time or calls < min_calls:
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
        calls += 1
    return float(np.median(samples))


def threaded_throughput(fn, threads, seconds=1.0):
    """Calls per second of fn run on `threads` threads at once."""
    counts = [0] * threads
    stop = threading.Event()

    def loop(i):
        while not stop.is_set():
            fn()
            counts[i] += 1

    ts = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in ts:
        t.join()
    return sum(counts) / seconds


OUT_W, OUT_H = 512, 288


def composited_frame_against_opencv(frame, crop, mask_jpeg, box):
    """One composited output frame, ours against the OpenCV pipeline of the same steps."""
    try:
        import cv2
    except ImportError as e:
        print(f"(peer cv2 not installed: {e}; composited frame comparison skipped)")
        return
    x1, y1, w, h = box

    def ours():
        work = frame.copy()
        mask = decode_jpeg(mask_jpeg)
        blend_face_region(work, x1, y1, w, h, crop, mask)
        return resize_image(work, OUT_W, OUT_H)

    def shrinking(src_w, src_h, dst_w, dst_h):
        return cv2.INTER_AREA if dst_w <= src_w and dst_h <= src_h else cv2.INTER_LINEAR

    def opencv():
        work = frame.copy()
        mask = cv2.imdecode(np.frombuffer(mask_jpeg, np.uint8), cv2.IMREAD_GRAYSCALE)
        fitted = cv2.resize(crop, (w, h), interpolation=shrinking(crop.shape[1], crop.shape[0], w, h))
        alpha = mask.astype(np.float32) * np.float32(1 / 255)
        region = work[y1:y1 + h, x1:x1 + w]
        region[...] = cv2.blendLinear(fitted, region, alpha, 1 - alpha)
        return cv2.resize(work, (OUT_W, OUT_H), interpolation=shrinking(frame.shape[1], frame.shape[0], OUT_W, OUT_H))

    a, b = ours(), opencv()
    diff = np.abs(a.astype(np.int16) - b.astype(np.int16))
    mse = float((diff.astype(np.float64) ** 2).mean())
    psnr = 10 * np.log10(255 ** 2 / mse) if mse else float("inf")
    t_ours, t_cv, ratios = [], [], []
    for _ in range(5):  # interleaved; the reference is measured right before ours each time
        t_cv.append(per_call(opencv, 0.3))
        t_ours.append(per_call(ours, 0.3))
        ratios.append(t_ours[-1] / t_cv[-1])
    med = float(np.median(ratios))
    print(f"\ncomposited frame ({crop.shape[1]}x{crop.shape[0]} crop into a {w}x{h} box of {frame.shape[1]}x"
          f"{frame.shape[0]}, mask decode, {OUT_W}x{OUT_H} output): ours {np.median(t_ours) * 1e3:.3f} ms, OpenCV "
          f"pipeline {np.median(t_cv) * 1e3:.3f} ms; outputs differ by at most {int(diff.max())} levels, "
          f"PSNR {psnr:.1f} dB; load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"ROW composited frame vs OpenCV pipeline (time) median {med:.2f}x (min {min(ratios):.2f}, "
          f"max {max(ratios):.2f}; {len(ratios)} runs) goal <= 0.4x: {'met' if med <= 0.4 else 'NOT met'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_args()

    frame = smooth(FRAME_H, FRAME_W, seed=1)
    crop = smooth(CROP, CROP, seed=2)
    x1, y1, w, h = BOX
    mask_gray = np.clip(smooth(h, w, 1, seed=3)[:, :, 0].astype(int) * 2 - 60, 0, 255).astype(np.uint8)
    mask_jpeg = _imaging.encode_jpeg(mask_gray)
    mask = decode_jpeg(mask_jpeg)
    crop_jpeg = _imaging.encode_jpeg(crop, 90)
    work = frame.copy()

    rows = []

    def row(name, native, baseline):
        rows.append((name, per_call(native), per_call(baseline)))

    # The compositing step as the clip data runs it: fit the crop to the box and blend it.
    row(f"blend+resize {CROP}x{CROP} crop -> {w}x{h} box in {FRAME_W}x{FRAME_H}",
        lambda: blend_face_region(work, x1, y1, w, h, crop, mask),
        lambda: numpy_blend(work, x1, y1, w, h, crop, mask))
    fitted = resize_image(crop, w, h)
    row(f"blend only ({w}x{h}, crop already box-sized)",
        lambda: blend_face_region(work, x1, y1, w, h, fitted, mask),
        lambda: numpy_blend(work, x1, y1, w, h, fitted, mask))
    row(f"resize only {CROP}x{CROP} -> {w}x{h}",
        lambda: resize_image(crop, w, h),
        lambda: numpy_resize_bilinear(crop, w, h))
    row(f"JPEG decode {CROP}x{CROP} crop ({len(crop_jpeg)} B) [vs cv::imdecode]",
        lambda: decode_jpeg(crop_jpeg), lambda: _imaging.opencv_imdecode(crop_jpeg))
    row(f"JPEG decode {w}x{h} mask ({len(mask_jpeg)} B) [vs cv::imdecode]",
        lambda: decode_jpeg(mask_jpeg), lambda: _imaging.opencv_imdecode(mask_jpeg))
    row(f"resize frame {FRAME_W}x{FRAME_H} -> 512x288 (output size)",
        lambda: resize_image(frame, 512, 288), lambda: numpy_resize_bilinear(frame, 512, 288))

    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}, {os.cpu_count()} CPUs")
    print(f"{'operation (baseline: NumPy unless noted)':66s} {'ours ms':>9s} {'base ms':>9s} {'speed-up':>9s}")
    for name, t_native, t_base in rows:
        print(f"{name:66s} {t_native * 1e3:9.3f} {t_base * 1e3:9.3f} {t_base / t_native:8.1f}x")

    goal = rows[0][1] * 1e3
    print(f"\nblend+resize: {goal:.3f} ms per frame (goal < 0.5 ms: {'met' if goal < 0.5 else 'NOT met'})")

    composited_frame_against_opencv(frame, crop, mask_jpeg, (x1, y1, w, h))

    # Several threads compositing at once (the GIL is released inside the helpers).
    frames = [frame.copy() for _ in range(args.threads)]
    local = threading.local()

    def composite():
        i = getattr(local, "i", None)
        if i is None:
            i = local.i = threading.get_ident() % len(frames)
        m = decode_jpeg(mask_jpeg)
        blend_face_region(frames[i], x1, y1, w, h, crop, m)

    one = threaded_throughput(composite, 1)
    many = threaded_throughput(composite, args.threads)
    print(f"mask decode + blend+resize: 1 thread {one:.0f}/s, {args.threads} threads {many:.0f}/s "
          f"(scaling {many / one:.2f}x)")


if __name__ == "__main__":
    main()
