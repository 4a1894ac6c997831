"""Small video clips for tests, made with the ffmpeg command.

Each frame carries its own index as a pattern of black and white 8x8 blocks
(bit i of the index is block i, row by row), so a decoded frame can be
identified without trusting any decoder; `reference_frames` returns what the
ffmpeg command itself decodes, for byte-exact comparisons.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

import numpy as np

BLOCK = 8
INDEX_BITS = 10


def pattern_frame(index: int, width: int, height: int) -> np.ndarray:
    """A BGR frame whose blocks spell `index`, over a slowly moving gradient."""
    y, x = np.mgrid[0:height, 0:width]
    base = ((x * 3 + y * 2 + index * 5) % 64 + 96).astype(np.uint8)
    frame = np.stack([base, np.roll(base, 7, axis=1), np.roll(base, 13, axis=0)], axis=-1)
    cols = width // BLOCK
    for bit in range(INDEX_BITS):
        r, c = divmod(bit, cols)
        value = 235 if (index >> bit) & 1 else 16
        frame[r * BLOCK : (r + 1) * BLOCK, c * BLOCK : (c + 1) * BLOCK] = value
    return frame


def frame_index(frame: np.ndarray) -> int:
    """The index that `pattern_frame` wrote into `frame`."""
    height, width = frame.shape[:2]
    cols = width // BLOCK
    index = 0
    for bit in range(INDEX_BITS):
        r, c = divmod(bit, cols)
        block = frame[r * BLOCK + 2 : (r + 1) * BLOCK - 2, c * BLOCK + 2 : (c + 1) * BLOCK - 2]
        if block.mean() > 128:
            index |= 1 << bit
    return index


def make_clip(
    path: Path | str,
    frames: int = 30,
    width: int = 64,
    height: int = 48,
    *,
    gop: int = 10,
    bframes: int = 2,
    fps: int = 25,
    pix_fmt: str = "yuv420p",
    x264: str = "",
    extra: tuple[str, ...] = (),
) -> Path:
    """Encode `frames` pattern frames with libx264 into `path` (format from its extension)."""
    path = Path(path)
    raw = b"".join(pattern_frame(i, width, height).tobytes() for i in range(frames))
    params = f"keyint={gop}:min-keyint={gop}:scenecut=0:bframes={bframes}" + (f":{x264}" if x264 else "")
    cmd = [
        "ffmpeg", "-v", "error", "-y",
        "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}", "-r", str(fps), "-i", "-",
        "-c:v", "libx264", "-preset", "veryfast", "-qp", "4", "-pix_fmt", pix_fmt,
        "-x264-params", params, *extra, str(path),
    ]
    subprocess.run(cmd, input=raw, check=True)
    return path


def without_samples(mp4: bytes) -> bytes:
    """The same MP4 clip with an empty sample table: its video stream yields
    no frame."""
    data = bytearray(mp4)
    at = data.index(b"stsz")
    data[at + 12: at + 16] = bytes(4)  # the sample count
    return bytes(data)


def make_audio_only(path: Path | str) -> Path:
    path = Path(path)
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5",
         "-c:a", "aac", str(path)],
        check=True,
    )
    return path


def make_random_bytes(path: Path | str, size: int = 4096, seed: int = 7) -> Path:
    path = Path(path)
    path.write_bytes(np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8).tobytes())
    return path


def reference_frames(path: Path | str) -> np.ndarray:
    """Every frame of the first video stream as the ffmpeg command decodes it (n x h x w x 3, BGR)."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
         "-of", "csv=p=0", str(path)],
        check=True, capture_output=True, text=True,
    ).stdout.split()[0]
    width, height = (int(v) for v in probe.split(",")[:2])
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:v:0", "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
        check=True, capture_output=True,
    ).stdout
    return np.frombuffer(out, np.uint8).reshape(-1, height, width, 3)


def embed(clip: Path | str, container: Path | str, prefix: int = 1001, suffix: int = 517) -> tuple[int, int]:
    """Write `clip` into `container` between random filler bytes; returns (offset, size)."""
    data = Path(clip).read_bytes()
    rng = np.random.default_rng(prefix + suffix)
    head = rng.integers(0, 256, prefix, dtype=np.uint8).tobytes()
    tail = rng.integers(0, 256, suffix, dtype=np.uint8).tobytes()
    Path(container).write_bytes(head + data + tail)
    return prefix, len(data)


def xor_scramble(data: bytes, key: bytes) -> bytes:
    """Position-keyed XOR from position 0 (its own inverse)."""
    arr = np.frombuffer(data, np.uint8)
    stream = np.frombuffer((key * (len(data) // len(key) + 1))[: len(data)], np.uint8)
    return (arr ^ stream).tobytes()


def ffmpeg_available() -> bool:
    from shutil import which

    return which("ffmpeg") is not None and which("ffprobe") is not None


__all__ = [
    "embed", "ffmpeg_available", "frame_index", "make_audio_only", "make_clip", "make_random_bytes",
    "pattern_frame", "reference_frames", "xor_scramble",
]
