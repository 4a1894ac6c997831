"""Frame generator throughput: process_audio and process_audio_batch.

Run by hand (needs the ffmpeg command):
    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_generator.py [--seconds 2] [--repeat 3]

Setup: a 1280 x 720 original clip (16 frames, decoded once when loaded SYNC and
kept uncompressed),
a 256 x 256 face box with one JPEG mask per frame, 64 clusters of 256 x 256
mouth crops, the int8 ONNX encoder of quorvale.tools.make_audio_encoder, and
512-pixel output (512 x 288).

1. One thread: frames per second of `process_audio` (encoder + nearest
   cluster + blend + resize) against a straightforward NumPy implementation of
   the same steps in the same run (encoder maths, nearest cluster, masked
   blend, bilinear resize, all in NumPy; its masks are decoded up front since
   NumPy has no JPEG decoder). Goal: >= 400 frames/s and >= 2x NumPy. Also
   shows, for information, the NumPy steps with the resize of
   quorvale.engine.image_ops (OpenCV) in place of the NumPy one.
2. `process_audio_batch` of 64 chunks with 1, 2 and 4 workers.
   Goal: >= 1.7x at 2 workers over 1.

OpenCV runs its resize on its own worker threads by default, so "one thread"
is only true with --opencv-threads 1 (the benchmark then sets OpenCV's thread
count through cv::setNumThreads in the loaded OpenCV core library).

Prints the best of --repeat runs of each measurement. The machine may be
shared; treat single figures with care.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

W, H = 1280, 720
CROP = 256
BOX = (512, 232, 512 + CROP, 232 + CROP)  # x1, y1, x2, y2
NUM_FRAMES = 16
NUM_CLUSTERS = 64
OUTPUT = 512


class CropReader:
    """Mouth crops in memory (frame-major: frame f, cluster c at f * 64 + c)."""

    def __init__(self, crops):
        self._crops = crops
        self._height, self._width = crops.shape[1:3]
        self.width, self.height = self._width, self._height

    def get(self, index):
        return self._crops[index]

    def size(self):
        return len(self._crops)

    def close(self):
        pass


def make_fixture(tmp):
    import h5py

    from quorvale.engine import _imaging
    from quorvale.tools import make_audio_encoder as tool

    # Not ".mp4": the clip data then decodes the clip once at loading and keeps
    # its frames (uncompressed here), so the measurement covers compositing,
    # not video decoding.
    video = os.path.join(tmp, "original.mkv")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25",
                    "-frames:v", str(NUM_FRAMES), "-pix_fmt", "yuv420p", video], check=True)
    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:CROP, 0:CROP]
    ellipse = (((xx - CROP / 2) / (CROP * 0.45)) ** 2 + ((yy - CROP / 2) / (CROP * 0.4)) ** 2)
    base_mask = np.clip((1.2 - ellipse) * 255, 0, 255).astype(np.uint8)
    masks = []
    for f in range(NUM_FRAMES):
        m = np.roll(base_mask, f % 5, axis=0)
        masks.append(np.frombuffer(_imaging.encode_jpeg(np.repeat(m[:, :, None], 3, axis=2)), np.uint8))
    face = os.path.join(tmp, "face.h5")
    with h5py.File(face, "w") as f:
        f.attrs["frame_wh"] = np.array([W, H], np.int32)
        f.create_dataset("face_coords", data=np.tile(np.array(BOX, np.int32), (NUM_FRAMES, 1)))
        dt = h5py.vlen_dtype(np.uint8)
        ds = f.create_dataset("face_masks", (NUM_FRAMES,), dtype=dt)
        for i, m in enumerate(masks):
            ds[i] = m
    crops = rng.integers(0, 256, (NUM_FRAMES * NUM_CLUSTERS, CROP, CROP, 3), dtype=np.uint8)
    encoder = os.path.join(tmp, "encoder.onnx")
    tool.write_audio_encoder(encoder)
    features = os.path.join(tmp, "features.h5")
    tool.write_cluster_features(encoder, features, NUM_CLUSTERS)
    return video, face, crops, encoder, features


# ---------------------------------------------------------------------------
# NumPy baseline of the same steps.


class NumpyGenerator:
    def __init__(self, frames_raw, masks, crops, features, output):
        from quorvale.tools import make_audio_encoder as tool

        self.w_q, self.w_scale = tool.projection_weights()
        self.w_q32 = self.w_q.astype(np.int32)
        self.features = features.astype(np.float32)
        self.frames_raw = frames_raw  # bytes of each raw frame, like an uncompressed store
        self.masks = [m.astype(np.float32) / 255.0 for m in masks]
        self.crops = crops
        self.output = output

    def encode(self, mel):
        e = mel.mean(axis=1)
        s = max(float(np.abs(e).max()), 1e-12) / 127.0
        q = np.clip(np.rint(e / s), -127, 127).astype(np.int32)
        return (q @ self.w_q32).astype(np.float32) * np.float32(s * self.w_scale)

    def nearest(self, emb):
        return int(((self.features - emb) ** 2).sum(axis=1).argmin())

    @staticmethod
    def resize_bilinear(img, out_w, out_h):
        h, w = img.shape[:2]
        ys = (np.arange(out_h, dtype=np.float32) + 0.5) * (h / out_h) - 0.5
        xs = (np.arange(out_w, dtype=np.float32) + 0.5) * (w / out_w) - 0.5
        y0 = np.clip(np.floor(ys).astype(np.int64), 0, h - 1)
        x0 = np.clip(np.floor(xs).astype(np.int64), 0, w - 1)
        y1 = np.minimum(y0 + 1, h - 1)
        x1 = np.minimum(x0 + 1, w - 1)
        wy = np.clip(ys - y0, 0, 1)[:, None, None].astype(np.float32)
        wx = np.clip(xs - x0, 0, 1)[None, :, None].astype(np.float32)
        # Gather the needed rows first (uint8), then the columns, then mix.
        r0, r1 = img[y0], img[y1]
        top = r0[:, x0] * (1 - wx) + r0[:, x1] * wx
        bot = r1[:, x0] * (1 - wx) + r1[:, x1] * wx
        return (top * (1 - wy) + bot * wy + 0.5).astype(np.uint8)

    def process_audio(self, mel, frame_idx, resize=None):
        cluster = self.nearest(self.encode(mel))
        frame_idx %= NUM_FRAMES
        frame = np.frombuffer(self.frames_raw[frame_idx], np.uint8).reshape(H, W, 3).copy()
        crop = self.crops[frame_idx * NUM_CLUSTERS + cluster].astype(np.float32)
        m = self.masks[frame_idx]
        x1, y1, x2, y2 = BOX
        roi = frame[y1:y2, x1:x2].astype(np.float32)
        frame[y1:y2, x1:x2] = (crop * m + roi * (1.0 - m) + 0.5).astype(np.uint8)
        out_h = round(H * (self.output / W))
        return (resize or self.resize_bilinear)(frame, self.output, out_h)


# ---------------------------------------------------------------------------


def set_opencv_threads(n):
    """cv::setNumThreads(n) in the process's OpenCV core library; returns the
    previous count, or None when the library is not found."""
    import ctypes
    import ctypes.util

    for name in ("libopencv_core.so.406", "libopencv_core.so", ctypes.util.find_library("opencv_core")):
        if not name:
            continue
        try:
            lib = ctypes.CDLL(name)
            get_fn, set_fn = lib._ZN2cv13getNumThreadsEv, lib._ZN2cv13setNumThreadsEi
        except (OSError, AttributeError):
            continue
        get_fn.restype = ctypes.c_int
        set_fn.argtypes = [ctypes.c_int]
        before = get_fn()
        set_fn(n)
        return before
    return None


def fps(fn, count, seconds, repeat):
    best = 0.0
    for _ in range(repeat):
        done = 0
        t0 = time.perf_counter()
        while True:
            fn(done)
            done += count
            elapsed = time.perf_counter() - t0
            if elapsed >= seconds:
                break
        best = max(best, done / elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one run (default 2 s)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best counts")
    parser.add_argument("--batch", type=int, default=64, help="chunks per batch (default 64)")
    parser.add_argument("--opencv-threads", type=int, default=None,
                        help="set OpenCV's own thread count (1: truly one thread per frame)")
    args = parser.parse_args()
    if shutil.which("ffmpeg") is None:
        sys.exit("bench_generator: the ffmpeg command is needed")

    from loguru import logger

    from quorvale.engine import CompressionType, LoadingMode
    from quorvale.lib.generator import QuorvaleGenerator
    from quorvale.tools import make_audio_encoder as tool

    logger.remove()
    if args.opencv_threads is not None:
        import quorvale.engine.image_ops  # noqa: F401  (loads OpenCV)

        before = set_opencv_threads(args.opencv_threads)
        print(f"OpenCV threads: {before} -> {args.opencv_threads}" if before is not None
              else "OpenCV core library not found; thread count unchanged")
    tmp = tempfile.mkdtemp(prefix="bench-generator-")
    try:
        video, face, crops, encoder, features = make_fixture(tmp)
        gen = QuorvaleGenerator(encoder, OUTPUT)
        gen.set_audio_feature(features)
        gen.add_video("v", video, face, "", CompressionType.NONE, LoadingMode.SYNC,
                      avatar_reader=CropReader(crops))
        rt = gen._generator

        rng = np.random.default_rng(1)
        protos = tool.prototype_mels(NUM_CLUSTERS)
        mels = [protos[i % NUM_CLUSTERS] + rng.normal(0, 0.3, protos.shape[1:]).astype(np.float32)
                for i in range(256)]
        sample = gen.process_audio(mels[0], "v", 0)
        assert sample.shape == (288, 512, 3), sample.shape

        # Baseline inputs: the same original frames and masks.
        clip = rt._clip_data["v"]
        frames_raw = [clip.get_original_frame(i).tobytes() for i in range(NUM_FRAMES)]
        from quorvale.engine.compression import decode_jpeg
        import h5py

        with h5py.File(face, "r") as f:
            masks = [decode_jpeg(bytes(m)) for m in f["face_masks"][()]]
        feats = np.asarray(rt._audio_features.features)
        base = NumpyGenerator(frames_raw, masks, crops, feats, OUTPUT)
        # Same clusters picked by both (sanity).
        same = sum(base.nearest(base.encode(m)) == rt._audio_features.find_nearest(rt._audio_encoder.encode(m))
                   for m in mels[:64])

        n_mels = len(mels)

        def run_ours(start):
            i = start % n_mels
            gen.process_audio(mels[i], "v", start)

        def run_numpy(start):
            i = start % n_mels
            base.process_audio(mels[i], start)

        from quorvale.engine.image_ops import resize_image

        def run_numpy_cv(start):
            i = start % n_mels
            base.process_audio(mels[i], start, resize=resize_image)

        ours = fps(run_ours, 1, args.seconds, args.repeat)
        numpy_fps = fps(run_numpy, 1, args.seconds, args.repeat)
        mixed_fps = fps(run_numpy_cv, 1, args.seconds, args.repeat)
        print(f"process_audio, 1 thread, {W}x{H} original, {CROP}x{CROP} crop, {NUM_CLUSTERS} clusters, "
              f"{OUTPUT}-px output ({same}/64 clusters agree with NumPy)")
        print(f"  generator : {ours:8.1f} frames/s ({1e3 / ours:.2f} ms/frame)")
        print(f"  NumPy     : {numpy_fps:8.1f} frames/s ({1e3 / numpy_fps:.2f} ms/frame)")
        print(f"  ratio     : {ours / numpy_fps:8.2f}x   (goal >= 400 frames/s and >= 2x)")
        print(f"  for information, NumPy with the OpenCV resize helper: {mixed_fps:.1f} frames/s "
              f"(generator {ours / mixed_fps:.2f}x)")

        batch_mels = mels[: args.batch]
        indices = list(range(args.batch))
        base_fps = None
        print(f"process_audio_batch, {args.batch} chunks")
        for workers in (1, 2, 4):
            def run_batch(start, workers=workers):
                gen.process_audio_batch(batch_mels, "v", indices, workers)

            f = fps(run_batch, args.batch, args.seconds, args.repeat)
            base_fps = base_fps or f
            print(f"  {workers} worker(s): {f:8.1f} frames/s  speed-up {f / base_fps:.2f}x")
        print("  (goal: >= 1.7x at 2 workers)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
