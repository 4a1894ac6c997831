"""Fixture builders for the clip-data tests: face data files, clips and fake readers.

Colours encode indices, so a wrong index shows up as a wrong colour:
original frame i is filled with ``original_colour(i)``, avatar frame k with
``avatar_colour(k)``.
"""

import contextlib
import io
import os
import shutil
import subprocess
import threading

import h5py
import numpy as np

from quorvale.engine import _imaging


def original_colour(i):
    return (i % 251, (i * 7) % 251, 200)


def avatar_colour(k):
    return (k % 251, 100, (k * 3) % 251)


def solid(h, w, colour):
    frame = np.empty((h, w, 3), np.uint8)
    frame[:] = colour
    return frame


def mask_jpeg(h, w, value=255):
    """A JPEG face mask of one flat value (decodes back exactly)."""
    return _imaging.encode_jpeg(solid(h, w, (value, value, value)), 100)


def write_face_data(target, frame_wh, coords, masks, mask_kind="vlen", coords_dtype="i4"):
    """Write a per-video data file to a path or an io.BytesIO.

    ``mask_kind``: "vlen" (variable-length uint8 sequences), "vlen-bytes"
    (variable-length byte strings), "fixed" (fixed-size byte strings),
    "opaque" (fixed-size opaque blobs) or "table" (a 2-D uint8 table).
    """
    with h5py.File(target, "w") as f:
        if frame_wh is not None:
            f.attrs["frame_wh"] = np.asarray(frame_wh)
        if coords is not None:
            f.create_dataset("face_coords", data=np.asarray(coords, dtype=coords_dtype).reshape(-1, 4)
                             if len(coords) == 0 else np.asarray(coords, dtype=coords_dtype))
        if masks is None:
            return
        n = len(masks)
        if mask_kind == "vlen":
            ds = f.create_dataset("face_masks", (n,), dtype=h5py.vlen_dtype(np.uint8))
            for i, m in enumerate(masks):
                ds[i] = np.frombuffer(m, np.uint8)
        elif mask_kind == "vlen-bytes":
            ds = f.create_dataset("face_masks", (n,), dtype=h5py.special_dtype(vlen=bytes))
            for i, m in enumerate(masks):
                ds[i] = m
        elif mask_kind == "fixed":
            size = max(1, max((len(m) for m in masks), default=1))
            f.create_dataset("face_masks", data=np.array(masks, dtype=f"S{size}"))
        elif mask_kind == "opaque":
            size = max(1, max((len(m) for m in masks), default=1))
            f.create_dataset("face_masks", data=np.array([m.ljust(size, b"\0") for m in masks], dtype=f"V{size}"))
        elif mask_kind == "table":
            size = max(1, max((len(m) for m in masks), default=1))
            table = np.zeros((n, size), np.uint8)
            for i, m in enumerate(masks):
                table[i, : len(m)] = np.frombuffer(m, np.uint8)
            f.create_dataset("face_masks", data=table)
        else:
            raise ValueError(mask_kind)


def face_data_bytes(*args, **kwargs):
    bio = io.BytesIO()
    write_face_data(bio, *args, **kwargs)
    return bio.getvalue()


def simple_face_data(n, frame_wh=(64, 48), box=(8, 8, 24, 24)):
    """n frames, the same face box each, flat 255 masks of the box size."""
    x1, y1, x2, y2 = box
    coords = [list(box)] * n
    masks = [mask_jpeg(y2 - y1, x2 - x1)] * n
    return frame_wh, coords, masks


def have_ffmpeg():
    return shutil.which("ffmpeg") is not None


def write_clip(path, frames, codec=None):
    """Encode BGR frames losslessly (ffv1 for .mkv/.avi, x264 RGB for .mp4)."""
    h, w = frames[0].shape[:2]
    ext = str(path).lower().rsplit(".", 1)[-1]
    if codec is None:
        codec = ["-c:v", "libx264rgb", "-qp", "0", "-pix_fmt", "bgr24", "-f", "mp4"] if ext == "mp4" else \
            ["-c:v", "ffv1", "-pix_fmt", "bgr0", "-f", "matroska" if ext == "mkv" else "avi"]
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}", "-r", "25",
           "-i", "-", *codec, str(path)]
    subprocess.run(cmd, input=b"".join(np.ascontiguousarray(f).tobytes() for f in frames), check=True)
    return str(path)


def clip_frames(n, h=48, w=64):
    return [solid(h, w, original_colour(i)) for i in range(n)]


class FakeReader:
    """A FrameReader that records its calls.

    ``mode``: "copy" hands out copies, "readonly" hands out its own read-only
    arrays, "shared" hands out its own writeable arrays (like a cache).
    """

    def __init__(self, frames, native=None, mode="copy", close_error=None):
        self.frames = [np.array(f) for f in frames]
        if mode == "readonly":
            for f in self.frames:
                f.flags.writeable = False
        self.mode = mode
        self.calls = []
        self.closed = 0
        self.close_error = close_error
        self.lock = threading.Lock()
        if native is not None:
            self._width, self._height = native

    def get(self, index):
        with self.lock:
            self.calls.append(("get", index))
        n = len(self.frames)
        i = index + n if index < 0 else index
        if i < 0 or i >= n:
            raise IndexError(f"Frame index {i} out of range [0, {n})")
        return self.frames[i].copy() if self.mode == "copy" else self.frames[i]

    def size(self):
        return len(self.frames)

    def close(self):
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error

    def gets(self):
        return [c[1] for c in self.calls if c[0] == "get"]


def avatar_reader(count, h=16, w=16, **kw):
    return FakeReader([solid(h, w, avatar_colour(k)) for k in range(count)], **kw)


@contextlib.contextmanager
def watch_fifo(path):
    """Records whether anyone opened the named pipe `path` for reading.

    A reader blocked on the pipe is released by opening it for writing (and
    closing it straight away), so a reader that follows the pipe fails the
    test instead of hanging it.
    """
    opened = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # nobody is reading
                stop.wait(0.005)
                continue
            opened.append(True)
            os.close(fd)

    t = threading.Thread(target=watch, daemon=True)
    t.start()
    try:
        yield opened
    finally:
        stop.set()
        t.join()
