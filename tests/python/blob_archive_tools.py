"""Writing blob archives ("QJPG") and encoding test frames, for tests and benchmarks.

Frames are encoded without the package: PNG with zlib, lossless WebP through
libwebp and JPEG through libjpeg-turbo (both loaded with ctypes).
"""

import ctypes
import ctypes.util
import struct
import zlib

import numpy as np

BLOB_HEADER_SIZE = 24


# ---------------------------------------------------------------------------
# Scrambling and archive layout


def scramble(data, pos, key):
    """XOR ``data`` with ``key`` repeated, as bytes at archive positions ``pos``..."""
    buf = np.frombuffer(bytes(data), dtype=np.uint8)
    if buf.size == 0:
        return b""
    k = np.frombuffer(key, dtype=np.uint8)
    idx = (np.arange(buf.size, dtype=np.int64) + pos) % k.size
    return (buf ^ k[idx]).tobytes()


def header_bytes(frame_count, width, height, data_offset, *, magic=b"QJPG", version=1, quality=90):
    return magic + struct.pack("<HIHHBBQ", version, frame_count, width, height, quality, 0, data_offset)


def plain_archive(blobs, width, height, *, gap=0, quality=90):
    """Unscrambled archive bytes: header, offset table, ``gap`` filler bytes, entries."""
    data_offset = BLOB_HEADER_SIZE + 8 * len(blobs) + gap
    offsets, pos = [], data_offset
    for b in blobs:
        offsets.append(pos)
        pos += len(b)
    table = struct.pack(f"<{len(blobs)}Q", *offsets)
    return header_bytes(len(blobs), width, height, data_offset, quality=quality) + table + b"\xee" * gap + b"".join(blobs)


def write_archive(path, blobs, width, height, key, *, lead=b"", tail=b"", gap=0):
    """Write a scrambled archive, optionally embedded between ``lead`` and ``tail``.

    Returns ``(base_offset, size)``, the archive's byte range in the file.
    """
    archive = scramble(plain_archive(blobs, width, height, gap=gap), 0, key)
    with open(path, "wb") as f:
        f.write(lead + archive + tail)
    return len(lead), len(archive)


# ---------------------------------------------------------------------------
# Test frames whose content encodes their index


BANDS = 5  # base-4 digits of the index, one per horizontal band of 8 rows


def index_frame(index, width=24, height=8 * BANDS):
    """A BGR frame whose bands spell ``index`` in base 4 (robust to JPEG)."""
    frame = np.empty((height, width, 3), np.uint8)
    rows = height // BANDS
    for band in range(BANDS):
        digit = (index >> (2 * band)) & 3
        v = 32 + 64 * digit
        frame[band * rows:(band + 1) * rows] = (v, 255 - v, 128)
    frame[BANDS * rows:] = (0, 0, 0)
    return frame


def frame_index(frame):
    """Read back the index written by ``index_frame`` (also after lossy coding)."""
    rows = frame.shape[0] // BANDS
    index = 0
    for band in range(BANDS):
        v = float(frame[band * rows + 2:(band + 1) * rows - 2, :, 0].mean())
        digit = int(round((v - 32) / 64))
        index |= max(0, min(3, digit)) << (2 * band)
    return index


# ---------------------------------------------------------------------------
# Encoders


def encode_png(frame):
    """PNG bytes of a BGR frame (8-bit RGB, no filtering)."""
    h, w = frame.shape[:2]
    rgb = np.ascontiguousarray(frame[:, :, ::-1])
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def _load(name, soname):
    path = ctypes.util.find_library(name) or soname
    try:
        return ctypes.CDLL(path)
    except OSError:
        return None


_webp = _load("webp", "libwebp.so.7")
_tj = _load("turbojpeg", "libturbojpeg.so.0")

if _webp is not None:
    _webp.WebPEncodeLosslessBGR.restype = ctypes.c_size_t
    _webp.WebPEncodeLosslessBGR.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_void_p)]
    _webp.WebPFree.argtypes = [ctypes.c_void_p]

if _tj is not None:
    _tj.tjInitCompress.restype = ctypes.c_void_p
    _tj.tjInitDecompress.restype = ctypes.c_void_p
    _tj.tjDestroy.argtypes = [ctypes.c_void_p]
    _tj.tjFree.argtypes = [ctypes.c_void_p]
    _tj.tjCompress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_ulong),
                                ctypes.c_int, ctypes.c_int, ctypes.c_int]
    _tj.tjDecompressHeader3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong,
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    _tj.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]

HAVE_WEBP = _webp is not None
HAVE_TURBOJPEG = _tj is not None
_TJPF_BGR = 1
_TJSAMP_420 = 2


def encode_webp(frame):
    """Lossless WebP bytes of a BGR frame."""
    frame = np.ascontiguousarray(frame)
    h, w = frame.shape[:2]
    out = ctypes.c_void_p()
    n = _webp.WebPEncodeLosslessBGR(frame.ctypes.data, w, h, w * 3, ctypes.byref(out))
    if n == 0:
        raise RuntimeError("WebP encoding failed")
    try:
        return ctypes.string_at(out.value, n)
    finally:
        _webp.WebPFree(out)


def encode_jpeg(frame, quality=90):
    """JPEG bytes (4:2:0) of a BGR frame, encoded with libjpeg-turbo."""
    frame = np.ascontiguousarray(frame)
    h, w = frame.shape[:2]
    handle = _tj.tjInitCompress()
    buf, size = ctypes.c_void_p(), ctypes.c_ulong(0)
    try:
        if _tj.tjCompress2(handle, frame.ctypes.data, w, w * 3, h, _TJPF_BGR, ctypes.byref(buf), ctypes.byref(size),
                           _TJSAMP_420, quality, 0) != 0:
            raise RuntimeError("JPEG encoding failed")
        return ctypes.string_at(buf.value, size.value)
    finally:
        if buf.value:
            _tj.tjFree(buf)
        _tj.tjDestroy(handle)


class TurboDecoder:
    """Plain libjpeg-turbo decoding into a new BGR array (one handle, one thread)."""

    def __init__(self):
        self._handle = _tj.tjInitDecompress()

    def __call__(self, data):
        w, h, sub, cs = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        if _tj.tjDecompressHeader3(self._handle, data, len(data), ctypes.byref(w), ctypes.byref(h),
                                   ctypes.byref(sub), ctypes.byref(cs)) != 0:
            raise RuntimeError("not a JPEG image")
        out = np.empty((h.value, w.value, 3), np.uint8)
        if _tj.tjDecompress2(self._handle, data, len(data), out.ctypes.data, w.value, w.value * 3, h.value,
                             _TJPF_BGR, 0) != 0:
            raise RuntimeError("JPEG decoding failed")
        return out

    def close(self):
        if self._handle:
            _tj.tjDestroy(self._handle)
            self._handle = None

    def __del__(self):
        self.close()
