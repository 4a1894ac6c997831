"""Benchmark of ClipData.get_blended_frame (run by hand).

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_clip_data.py

A 1280x720 original frame, a 256x256 avatar crop and a 256x256 JPEG mask per
frame; every call uses another frame index, so every mask is decoded. Three
set-ups:

  reader   original frames from the whole-clip reader (it hands out copies),
           frame size = native size: copy + mask decode + blend
  stored   original frames kept as JPEG (CompressionType.JPEG): frame decode
           + mask decode + blend
  scaled   face data at 640x360 under a 1280x720 reader: resize down, blend,
           and the final scale-up to the native size

The parts (JPEG decode, blend, resize) are timed alone on the same inputs
through the image helpers, and given as shares of the whole call. Then eight
threads blend on one ClipData and their throughput is compared with one
thread's.
"""

import io
import os
import shutil
import subprocess
import tempfile
import threading
import time

import h5py
import numpy as np

from quorvale.engine import _imaging
from quorvale.engine.clip_data import ClipData, LipFormat
from quorvale.engine.compression import decode_jpeg, encode_image
from quorvale.engine.enums import CompressionType, LoadingMode
from quorvale.engine.image_ops import blend_face_region, resize_image

W, H, FACE, N = 1280, 720, 256, 48
rng = np.random.default_rng(1)


class CopyReader:
    def __init__(self, frames):
        self.frames = frames
        self._height, self._width = frames[0].shape[:2]

    def get(self, i):
        return self.frames[i].copy()

    def size(self):
        return len(self.frames)

    def close(self):
        pass


def frame(h, w, i):
    """A smooth picture with some detail, as a video frame would be."""
    yy, xx = np.mgrid[0:h, 0:w]
    f = np.empty((h, w, 3), np.uint8)
    f[..., 0] = (xx * 255 // max(1, w - 1) + i * 5) % 256
    f[..., 1] = yy * 255 // max(1, h - 1)
    f[..., 2] = ((xx // 16 + yy // 16 + i) % 2) * 60 + 100
    f += rng.integers(0, 4, size=f.shape, dtype=np.uint8)
    return f


def clip_reader(frames):
    """The whole-clip reader over a lossless clip of `frames` (a CopyReader without ffmpeg)."""
    if shutil.which("ffmpeg") is None:
        return CopyReader(frames)
    from quorvale.engine.clip_reader import ClipReader

    tmp = tempfile.mkdtemp(prefix="bench-clip-data-")
    try:
        path = os.path.join(tmp, "original.mkv")
        h, w = frames[0].shape[:2]
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}",
                        "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgr0", path],
                       input=b"".join(f.tobytes() for f in frames), check=True)
        return ClipReader(path, "", 0)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def mask(i, size):
    yy, xx = np.mgrid[0:size, 0:size]
    r = np.hypot(yy - size / 2, xx - size / 2)
    m = np.clip(255 - (r - size / 3) * 8, 0, 255).astype(np.uint8)
    m = np.repeat(m[:, :, None], 3, axis=2)
    m[0, 0] = i % 256
    return _imaging.encode_jpeg(m, 90)


def face_data(wh, face):
    bio = io.BytesIO()
    x1, y1 = (wh[0] - face) // 2, (wh[1] - face) // 3
    with h5py.File(bio, "w") as f:
        f.attrs["frame_wh"] = wh
        f.create_dataset("face_coords", data=np.array([[x1, y1, x1 + face, y1 + face]] * N, "i4"))
        ds = f.create_dataset("face_masks", (N,), dtype=h5py.vlen_dtype(np.uint8))
        for i in range(N):
            ds[i] = np.frombuffer(mask(i, face), np.uint8)
    return bio


def build(kind):
    avatars = CopyReader([frame(FACE, FACE, 100 + k) for k in range(N * 2)])
    if kind == "scaled":
        originals = CopyReader([frame(H, W, i) for i in range(N)])
        return ClipData(video_path="v.mp4", clip_data_path=face_data((W // 2, H // 2), FACE // 2),
                        avatar_data_path="", lip_format=LipFormat.FEATURE_FIRST,
                        compression_type=CompressionType.NONE, loading_mode=LoadingMode.SYNC,
                        original_frame_reader=originals, avatar_reader=avatars)
    if kind == "reader":
        originals = clip_reader([frame(H, W, i) for i in range(N)])
        return ClipData(video_path="v.mp4", clip_data_path=face_data((W, H), FACE), avatar_data_path="",
                        lip_format=LipFormat.FEATURE_FIRST, compression_type=CompressionType.NONE,
                        loading_mode=LoadingMode.SYNC, original_frame_reader=originals, avatar_reader=avatars)
    # stored: the frames are kept as JPEG, as a SYNC load of a plain clip does
    cd = ClipData(video_path="v.mp4", clip_data_path=face_data((W, H), FACE), avatar_data_path="",
                  lip_format=LipFormat.FEATURE_FIRST, compression_type=CompressionType.JPEG,
                  loading_mode=LoadingMode.SYNC, original_frame_reader=CopyReader([frame(H, W, 0)]),
                  avatar_reader=avatars)
    cd._frames = [encode_image(frame(H, W, i), CompressionType.JPEG) for i in range(N)]
    cd._original_frame_reader = None
    return cd


def per_call(fn, seconds=1.0):
    fn(0)
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn(n)
        n += 1
    return (time.perf_counter() - start) / n


def parts(kind):
    face = FACE // 2 if kind == "scaled" else FACE
    masks = [mask(i, face) for i in range(8)]
    out = {"mask decode": per_call(lambda n: decode_jpeg(masks[n % 8]), 0.5)}
    if kind == "stored":
        jpg = [encode_image(frame(H, W, i), CompressionType.JPEG) for i in range(4)]
        from quorvale.engine.compression import decode_image

        out["frame decode"] = per_call(lambda n: decode_image(jpg[n % 4], CompressionType.JPEG), 0.5)
    fh, fw = (H // 2, W // 2) if kind == "scaled" else (H, W)
    target = frame(fh, fw, 1)
    crop = frame(face, face, 2)
    m = decode_jpeg(masks[0])
    out["blend"] = per_call(lambda n: blend_face_region(target, 100, 50, face, face, crop, m), 0.5)
    if kind == "scaled":
        big = frame(H, W, 3)
        small = frame(H // 2, W // 2, 4)
        out["resize"] = per_call(lambda n: resize_image(big, W // 2, H // 2), 0.5) + \
            per_call(lambda n: resize_image(small, W, H), 0.5)
    return out


def throughput(cd, threads, seconds=2.0):
    count = [0] * threads
    stop = time.perf_counter() + seconds

    def work(k):
        i = k
        while time.perf_counter() < stop:
            cd.get_blended_frame(i % N, i % 2, 2)
            i += threads
            count[k] += 1

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    start = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(count) / (time.perf_counter() - start)


def main():
    print(f"get_blended_frame, {W}x{H} original, {FACE}x{FACE} crop and mask, CPU count {os.cpu_count()}")
    base = frame(H, W, 0)
    copy_cost = per_call(lambda n: base.copy(), 0.5)
    print(f"baseline: copy of one {W}x{H} frame {copy_cost * 1e3:.3f} ms")
    for kind in ("reader", "stored", "scaled"):
        cd = build(kind)
        total = per_call(lambda n: cd.get_blended_frame(n % N, n % 2, 2), 1.5)
        p = parts(kind)
        shares = ", ".join(f"{k} {v * 1e3:.3f} ms ({v / total:.0%})" for k, v in p.items())
        br = p["blend"] + p.get("resize", 0.0)
        print(f"[{kind:6}] one call {total * 1e3:.3f} ms ({total / copy_cost:.1f}x a frame copy); {shares}; "
              f"blend+resize {br * 1e3:.3f} ms")
    cd = build("reader")
    one = throughput(cd, 1)
    eight = throughput(cd, 8)
    print(f"[reader] reader: {type(cd._original_frame_reader).__name__}")
    print(f"[reader] threads: 1 -> {one:.0f} frames/s, 8 -> {eight:.0f} frames/s, ratio {eight / one:.2f}x")
    serial = [cd.get_blended_frame(i, i % 2, 2).tobytes() for i in range(N)]
    results = [None] * N

    def redo(k):
        for i in range(k, N, 8):
            results[i] = cd.get_blended_frame(i, i % 2, 2).tobytes()

    ts = [threading.Thread(target=redo, args=(k,)) for k in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(f"[reader] eight threads byte-identical to serial: {results == serial}")


if __name__ == "__main__":
    main()
