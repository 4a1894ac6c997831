"""Image codec and compositing helpers: quorvale.engine.compression, image_ops, enums."""

import os
import stat
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import quorvale.engine as engine
from quorvale.engine import _imaging
from quorvale.engine.compression import (
    CompressionType,
    cleanup_temp_dir,
    create_temp_dir,
    decode_image,
    decode_jpeg,
    encode_image,
)
from quorvale.engine.enums import LoadingMode
from quorvale.engine.image_ops import blend_face_region, resize_image

RNG = np.random.default_rng(20261214)


def smooth_frame(h, w, c=3, seed=0):
    """A smooth colour image (JPEG-friendly) whose pixels still encode position."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    planes = [
        127 + 100 * np.sin((x + 3 * seed) / 17.0) * np.cos(y / 23.0),
        127 + 120 * np.cos((x + y) / 31.0 + seed),
        20 + x * 180.0 / max(w - 1, 1) + y * 50.0 / max(h - 1, 1),
        127 + 90 * np.sin(y / 11.0 + seed),
    ]
    return np.clip(np.stack(planes[:c], axis=-1), 0, 255).astype(np.uint8)


def noise(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.fixture
def temp_dir():
    path = create_temp_dir()
    yield path
    cleanup_temp_dir(path)


def ffmpeg_encode(frame, path):
    """Encode one BGR frame to an image file with the ffmpeg command (an independent encoder)."""
    h, w = frame.shape[:2]
    extra = []
    if path.endswith(".jpg"):
        extra = ["-pix_fmt", "yuvj444p", "-q:v", "2"]
    elif path.endswith(".webp"):
        extra = ["-lossless", "1"]
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}", "-i", "-",
         "-frames:v", "1", *extra, path],
        input=frame.tobytes(), check=True)
    with open(path, "rb") as f:
        return f.read()


def set_sof_size(jpeg, width, height):
    """Rewrite the frame size in a JPEG's SOF0 header (a hostile header)."""
    data = bytearray(jpeg)
    i = data.index(b"\xff\xc0")
    data[i + 5:i + 7] = height.to_bytes(2, "big")
    data[i + 7:i + 9] = width.to_bytes(2, "big")
    return bytes(data)


# --------------------------------------------------------------------------
# Enumerations and package exports


def test_enums_and_reexports():
    assert [m.name for m in CompressionType] == ["NONE", "JPEG", "LZ4", "TEMP_FILE"]
    assert [m.name for m in LoadingMode] == ["SYNC", "ASYNC", "ON_DEMAND"]
    assert engine.CompressionType is CompressionType
    assert engine.LoadingMode is LoadingMode
    assert isinstance(CompressionType.JPEG, CompressionType)
    assert CompressionType.TEMP_FILE != CompressionType.LZ4
    # Members equal only themselves: a number or a name is not a member.
    assert CompressionType.JPEG != 1 and LoadingMode.SYNC != 0 and CompressionType.JPEG != "JPEG"
    assert CompressionType["TEMP_FILE"] is CompressionType.TEMP_FILE and LoadingMode["ON_DEMAND"] is LoadingMode.ON_DEMAND
    assert isinstance(engine.RUNTIME_VERSION, str) and engine.RUNTIME_VERSION


def test_package_import_loads_no_native_module():
    code = ("import sys, quorvale.engine as e; e.CompressionType.JPEG; e.LoadingMode.SYNC; "
            "print([m for m in sys.modules if m.startswith('quorvale.engine._') or m == 'numpy'])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "[]"


# --------------------------------------------------------------------------
# Stored forms: encode_image / decode_image

SHAPES = [(72, 96, 3), (33, 17, 3), (40, 50), (40, 50, 1), (8, 8, 4)]


@pytest.mark.parametrize("ctype", list(CompressionType), ids=lambda c: c.name)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_round_trip(ctype, shape, temp_dir):
    if ctype is CompressionType.JPEG and len(shape) == 3 and shape[2] == 4:
        pytest.skip("JPEG keeps one or three channels")
    c = shape[2] if len(shape) == 3 else 1
    frame = smooth_frame(shape[0], shape[1], c, seed=3).reshape(shape)
    stored = encode_image(frame, ctype, temp_dir=temp_dir if ctype is CompressionType.TEMP_FILE else "")
    assert type(stored) is bytes
    out = decode_image(stored, ctype)
    assert out.shape == frame.shape and out.dtype == np.uint8
    assert out.flags.writeable and out.flags.c_contiguous
    if ctype is CompressionType.JPEG:
        err = np.abs(out.astype(np.int16) - frame.astype(np.int16))
        assert err.mean() < 3.0 and err.max() <= 48
    else:
        np.testing.assert_array_equal(out, frame)
    # Each decode is a fresh array: writing one changes neither the stored form nor a later decode.
    out[...] = 0
    np.testing.assert_array_equal(decode_image(stored, ctype), decode_image(stored, ctype))
    assert decode_image(stored, ctype).any()


@pytest.mark.parametrize("ctype", [CompressionType.NONE, CompressionType.LZ4, CompressionType.TEMP_FILE],
                         ids=lambda c: c.name)
def test_lossless_forms_keep_noise_and_non_contiguous_frames(ctype, temp_dir):
    base = noise((64, 90, 3), 5)
    for frame in (base, base[::2, 1::3], base[:, ::-1], np.asfortranarray(base)):
        out = decode_image(encode_image(frame, ctype, temp_dir=temp_dir), ctype)
        np.testing.assert_array_equal(out, frame)


def test_jpeg_stored_form_matches_its_decoder():
    frame = smooth_frame(64, 64)
    stored = encode_image(frame, CompressionType.JPEG)
    np.testing.assert_array_equal(decode_image(stored, CompressionType.JPEG), decode_jpeg(stored[16:]))


def test_stored_sizes_reflect_the_codec():
    frame = smooth_frame(120, 160)
    raw = len(encode_image(frame, CompressionType.NONE))
    assert raw >= frame.nbytes
    assert len(encode_image(frame, CompressionType.JPEG)) < raw / 3
    flat = np.full((120, 160, 3), 77, np.uint8)
    assert len(encode_image(flat, CompressionType.LZ4)) < flat.nbytes / 50


def test_temp_file_form_lives_in_the_owner_directory(temp_dir):
    frame = noise((20, 30, 3), 7)
    stored = [encode_image(frame, CompressionType.TEMP_FILE, temp_dir=temp_dir) for _ in range(3)]
    files = sorted(os.listdir(temp_dir))
    assert len(files) == 3 and len(set(stored)) == 3
    for name in files:
        st = os.stat(os.path.join(temp_dir, name))
        assert stat.S_IMODE(st.st_mode) == 0o600
        assert st.st_size < 200 + frame.nbytes * 2
    # The frame lives in its file: once the file is gone the stored form no longer decodes.
    os.remove(os.path.join(temp_dir, files[0]))
    errors = 0
    for s in stored:
        try:
            decode_image(s, CompressionType.TEMP_FILE)
        except FileNotFoundError:
            errors += 1
    assert errors == 1


@pytest.mark.parametrize("temp", ["", None, 5])
def test_temp_file_needs_a_directory(temp):
    with pytest.raises(ValueError):
        encode_image(noise((4, 4, 3), 1), CompressionType.TEMP_FILE, temp_dir=temp)


def test_temp_file_into_missing_directory_raises_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        encode_image(noise((4, 4, 3), 1), CompressionType.TEMP_FILE, temp_dir=str(tmp_path / "gone"))


@pytest.mark.parametrize("bad", ["JPEG", "jpeg", 1, 3, 7, None, 1.0, True, LoadingMode.ASYNC], ids=repr)
def test_invalid_compression_type(bad):
    frame = noise((4, 4, 3), 1)
    with pytest.raises(ValueError, match="Invalid compression type: "):
        encode_image(frame, bad)
    stored = encode_image(frame, CompressionType.NONE)
    with pytest.raises(ValueError, match="Invalid compression type: "):
        decode_image(stored, bad)


def test_decode_with_another_member_is_refused():
    stored = encode_image(noise((8, 8, 3), 2), CompressionType.LZ4)
    for other in (CompressionType.NONE, CompressionType.JPEG, CompressionType.TEMP_FILE):
        with pytest.raises(ValueError, match="another compression type"):
            decode_image(stored, other)


@pytest.mark.parametrize("frame, error", [
    ("not an array", TypeError),
    (b"\x00" * 12, TypeError),
    (np.zeros((4, 4, 3), np.float32), TypeError),
    (np.zeros((4, 4, 3, 1), np.uint8), ValueError),
    (np.zeros(12, np.uint8), ValueError),
    (np.zeros((4, 4, 5), np.uint8), ValueError),
    (np.zeros((0, 4, 3), np.uint8), ValueError),
], ids=["str", "bytes", "float32", "rank4", "rank1", "5ch", "empty"])
def test_encode_refuses_non_frames(frame, error):
    with pytest.raises(error):
        encode_image(frame, CompressionType.NONE)


def test_jpeg_refuses_four_channels():
    with pytest.raises(ValueError):
        encode_image(noise((8, 8, 4), 1), CompressionType.JPEG)


def _corruptions():
    frame = noise((16, 24, 3), 3)
    raw = encode_image(frame, CompressionType.NONE)
    lz4 = encode_image(frame, CompressionType.LZ4)
    jpg = encode_image(frame, CompressionType.JPEG)
    huge = bytearray(raw)
    huge[8:16] = (60000).to_bytes(4, "little") + (60000).to_bytes(4, "little")
    cases = {
        "empty": (b"", CompressionType.NONE),
        "short": (raw[:10], CompressionType.NONE),
        "bad magic": (b"XXXX" + raw[4:], CompressionType.NONE),
        "raw truncated": (raw[:-1], CompressionType.NONE),
        "raw extended": (raw + b"\0", CompressionType.NONE),
        "huge header": (bytes(huge), CompressionType.NONE),
        "zero width": (raw[:8] + bytes(4) + raw[12:], CompressionType.NONE),
        "bad channels": (raw[:5] + b"\x09" + raw[6:], CompressionType.NONE),
        "lz4 truncated": (lz4[:-5], CompressionType.LZ4),
        "lz4 garbage": (lz4[:16] + bytes(RNG.integers(0, 256, len(lz4) - 16, dtype=np.uint8)), CompressionType.LZ4),
        "jpeg truncated": (jpg[: len(jpg) // 2], CompressionType.JPEG),
        "jpeg wrong size": (jpg[:8] + (17).to_bytes(4, "little") + jpg[12:], CompressionType.JPEG),
    }
    return cases


@pytest.mark.parametrize("name", list(_corruptions()))
def test_malformed_stored_forms_raise(name):
    data, ctype = _corruptions()[name]
    with pytest.raises(RuntimeError):
        decode_image(data, ctype)


def test_temp_file_form_checks_its_file(temp_dir):
    stored = encode_image(noise((16, 16, 3), 4), CompressionType.TEMP_FILE, temp_dir=temp_dir)
    path = stored[16:].decode()
    with open(path, "r+b") as f:
        f.truncate(40)
    with pytest.raises(RuntimeError):
        decode_image(stored, CompressionType.TEMP_FILE)
    # A stored form naming some other file is refused by its content check.
    other = os.path.join(temp_dir, "other")
    with open(other, "wb") as f:
        f.write(b"hello world, not a frame" * 4)
    with pytest.raises(RuntimeError):
        decode_image(stored[:16] + other.encode(), CompressionType.TEMP_FILE)


# --------------------------------------------------------------------------
# decode_jpeg


@pytest.mark.parametrize("subsample", [True, False], ids=["420", "444"])
@pytest.mark.parametrize("size", [(64, 64), (37, 53), (1, 1), (720, 1280)], ids=str)
def test_decode_jpeg_equals_opencv(size, subsample):
    frame = smooth_frame(*size, seed=1)
    data = _imaging.encode_jpeg(frame, 90, subsample)
    out = decode_jpeg(data)
    assert out.shape == (*size, 3) and out.dtype == np.uint8 and out.flags.writeable
    # Same library family underneath: the decode must match OpenCV's bit for bit.
    np.testing.assert_array_equal(out, _imaging.opencv_imdecode(data))
    assert np.abs(out.astype(int) - frame).mean() < 3


def test_decode_grayscale_jpeg_gives_three_equal_channels():
    gray = smooth_frame(40, 60, 1)[:, :, 0]
    out = decode_jpeg(_imaging.encode_jpeg(gray))
    assert out.shape == (40, 60, 3)
    np.testing.assert_array_equal(out[:, :, 0], out[:, :, 1])
    np.testing.assert_array_equal(out[:, :, 0], out[:, :, 2])
    assert np.abs(out[:, :, 0].astype(int) - gray).max() <= 3


@pytest.mark.ffmpeg
def test_decode_jpeg_from_an_independent_encoder(tmp_path):
    frame = smooth_frame(48, 80, seed=2)
    data = ffmpeg_encode(frame, str(tmp_path / "f.jpg"))
    out = decode_jpeg(data)
    np.testing.assert_array_equal(out, _imaging.opencv_imdecode(data))
    assert np.abs(out.astype(int) - frame).mean() < 3


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
                         ids=["bytes", "bytearray", "memoryview", "ndarray"])
def test_decode_jpeg_accepts_byte_buffers(wrap):
    data = _imaging.encode_jpeg(smooth_frame(16, 16))
    np.testing.assert_array_equal(decode_jpeg(wrap(data)), decode_jpeg(data))


def test_decode_jpeg_results_are_independent():
    data = _imaging.encode_jpeg(smooth_frame(16, 16))
    a, b = decode_jpeg(data), decode_jpeg(data)
    assert not np.shares_memory(a, b)


def _bad_jpegs():
    good = _imaging.encode_jpeg(smooth_frame(64, 64))
    return {
        "empty": b"",
        "garbage": bytes(range(256)),
        "soi only": b"\xff\xd8\xff",
        "header only": good[:120],
        "truncated": good[: len(good) // 2],
        "corrupt scan": good[:400] + bytes(64) + good[464:],
        "png": _imaging.encode_png(smooth_frame(8, 8)),
        "huge header": set_sof_size(good, 65000, 65000),
        "zero size": set_sof_size(good, 0, 64),
    }


@pytest.mark.parametrize("name", list(_bad_jpegs()))
def test_decode_jpeg_failures_raise(name):
    with pytest.raises(RuntimeError, match="Failed to decode JPEG"):
        decode_jpeg(_bad_jpegs()[name])


@pytest.mark.parametrize("arg", ["text", None, 5, np.zeros(4, np.float64)], ids=repr)
def test_decode_jpeg_type_errors(arg):
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected bytes, got "):
        decode_jpeg(arg)


# --------------------------------------------------------------------------
# Other formats through OpenCV


@pytest.mark.ffmpeg
@pytest.mark.parametrize("ext", [".png", ".webp"])
def test_decode_any_lossless_formats(ext, tmp_path):
    frame = noise((30, 44, 3), 9)
    data = ffmpeg_encode(frame, str(tmp_path / ("f" + ext)))
    np.testing.assert_array_equal(_imaging.decode_any(data), frame)


def test_decode_any_refuses_hostile_and_unknown_data():
    png = bytearray(_imaging.encode_png(smooth_frame(8, 8)))
    png[16:24] = (100000).to_bytes(4, "big") + (100000).to_bytes(4, "big")
    for data in (bytes(png), b"BM" + bytes(60), b"", b"RIFF\0\0\0\0WEBPVP8 " + bytes(20)):
        with pytest.raises(RuntimeError):
            _imaging.decode_any(data)
        assert _imaging.opencv_imdecode(data) is None


# --------------------------------------------------------------------------
# resize_image


def bilinear_reference(img, w, h):
    """OpenCV's INTER_LINEAR sampling (pixel centres aligned, edges clamped), in floating point."""
    src_h, src_w = img.shape[:2]

    def taps(n_dst, n_src):
        s = (np.arange(n_dst) + 0.5) * n_src / n_dst - 0.5
        i0 = np.floor(s).astype(int)
        f = s - i0
        f[i0 < 0] = 0
        i0[i0 < 0] = 0
        hi = i0 >= n_src - 1
        i0[hi] = n_src - 1
        f[hi] = 0
        return i0, np.minimum(i0 + 1, n_src - 1), f

    x0, x1, fx = taps(w, src_w)
    y0, y1, fy = taps(h, src_h)
    a = img.astype(np.float64)
    rows = a[y0] * (1 - fy)[:, None, None] + a[y1] * fy[:, None, None]
    out = rows[:, x0] * (1 - fx)[None, :, None] + rows[:, x1] * fx[None, :, None]
    return out


def area_reference(img, w, h):
    """Area averaging (each output pixel is the mean of the source area it covers)."""
    def weights(n_dst, n_src):
        m = np.zeros((n_dst, n_src))
        scale = n_src / n_dst
        for d in range(n_dst):
            lo, hi = d * scale, (d + 1) * scale
            for s in range(int(np.floor(lo)), min(int(np.ceil(hi)), n_src)):
                m[d, s] = max(0.0, min(hi, s + 1) - max(lo, s))
        return m / scale

    wy, wx = weights(h, img.shape[0]), weights(w, img.shape[1])
    return np.einsum("ys,sxc->yxc", wy, np.einsum("xs,ysc->yxc", wx, img.astype(np.float64)))


def shrink_reference(img, w, h):
    """Shrinking by k >= 2 on both sides: k x k block means (rounded), then bilinear for the rest."""
    kx, ky = img.shape[1] // w, img.shape[0] // h
    if img.shape[1] % kx or img.shape[0] % ky:
        return area_reference(img, w, h)
    blocks = img.reshape(img.shape[0] // ky, ky, img.shape[1] // kx, kx, -1).astype(np.float64)
    mid = np.floor(blocks.mean(axis=(1, 3)) + 0.5)
    return bilinear_reference(mid, w, h)


@pytest.mark.parametrize("src, dst, ref", [
    ((48, 64), (100, 75), bilinear_reference),    # up both
    ((48, 64), (30, 96), bilinear_reference),     # mixed: one side shrinks
    ((256, 256), (243, 270), bilinear_reference),  # crop to a slightly different box
    ((100, 100), (60, 60), bilinear_reference),   # shrink by less than 2
    ((48, 64), (32, 24), area_reference),          # exact 2x down: block means
    ((90, 120), (50, 37), shrink_reference),       # 2x blocks, then bilinear
    ((91, 121), (40, 30), area_reference),         # sides not divisible: area averaging
    ((720, 1280), (512, 288), shrink_reference),   # output-size scaling
    ((720, 1280), (320, 180), area_reference),     # exact 4x down
], ids=lambda v: getattr(v, "__name__", str(v)))  # the same in every process (test ids must be)
def test_resize_matches_reference(src, dst, ref):
    img = smooth_frame(*src, seed=4)
    out = resize_image(img, *dst)
    assert out.shape == (dst[1], dst[0], 3) and out.dtype == np.uint8
    expected = ref(img, *dst)
    assert np.abs(out.astype(np.float64) - expected).max() <= 1.0


@pytest.mark.parametrize("interp, ref", [(1, bilinear_reference), (2, area_reference)], ids=["linear", "area"])
def test_resize_explicit_filters(interp, ref):
    img = noise((90, 120, 3), 4)
    out = _imaging.resize(img, 50, 37, interp)
    assert np.abs(out.astype(np.float64) - ref(img, 50, 37)).max() <= 1.0


def test_resize_same_size_copies_and_keeps_rank():
    img = noise((20, 30, 3), 1)
    out = resize_image(img, 30, 20)
    np.testing.assert_array_equal(out, img)
    assert not np.shares_memory(out, img)
    gray = noise((20, 30), 2)
    assert resize_image(gray, 15, 10).shape == (10, 15)
    assert resize_image(noise((20, 30, 4), 3), 60, 40).shape == (40, 60, 4)


def test_resize_strided_input():
    img = noise((40, 60, 3), 8)
    view = img[::2, ::-1]
    np.testing.assert_array_equal(resize_image(view, 60, 20), resize_image(np.ascontiguousarray(view), 60, 20))


@pytest.mark.parametrize("w, h", [(0, 10), (10, 0), (-5, 10), (16385, 10), (10, 2 ** 40), (2 ** 64, 10), (10, -2 ** 80)])
def test_resize_refuses_bad_sizes(w, h):
    with pytest.raises(ValueError):
        resize_image(noise((8, 8, 3), 1), w, h)


def test_resize_refuses_empty_and_non_images():
    with pytest.raises(ValueError):
        resize_image(np.zeros((0, 8, 3), np.uint8), 4, 4)
    with pytest.raises(TypeError):
        resize_image([[1, 2], [3, 4]], 4, 4)


# --------------------------------------------------------------------------
# blend_face_region


def blend_reference(frame, x1, y1, w, h, crop, mask):
    out = frame.copy()
    m = mask.astype(np.int64)
    if m.ndim == 2:
        m = m[:, :, None]
    region = out[y1:y1 + h, x1:x1 + w].astype(np.int64)
    out[y1:y1 + h, x1:x1 + w] = (crop.astype(np.int64) * m + region * (255 - m) + 127) // 255
    return out


@pytest.mark.parametrize("mask_kind", ["bgr", "2d", "1ch"])
@pytest.mark.parametrize("box", [(10, 20, 64, 48), (0, 0, 160, 120), (159, 119, 1, 1), (96, 72, 64, 48)], ids=str)
def test_blend_matches_numpy_reference(box, mask_kind):
    frame = noise((120, 160, 3), 11)
    x1, y1, w, h = box
    crop = noise((h, w, 3), 12)
    mask = {"bgr": noise((h, w, 3), 13), "2d": noise((h, w), 14), "1ch": noise((h, w, 1), 15)}[mask_kind]
    expected = blend_reference(frame, x1, y1, w, h, crop, mask)
    assert blend_face_region(frame, x1, y1, w, h, crop, mask) is None
    np.testing.assert_array_equal(frame, expected)


def test_blend_mask_extremes_and_jpeg_masks():
    frame = noise((50, 60, 3), 1)
    crop = noise((20, 30, 3), 2)
    full, empty = np.full((20, 30, 3), 255, np.uint8), np.zeros((20, 30, 3), np.uint8)
    f = frame.copy()
    blend_face_region(f, 5, 6, 30, 20, crop, full)
    np.testing.assert_array_equal(f[6:26, 5:35], crop)
    f = frame.copy()
    blend_face_region(f, 5, 6, 30, 20, crop, empty)
    np.testing.assert_array_equal(f, frame)
    # A mask as the clip data decodes it: decode_jpeg of a JPEG-encoded grey mask.
    mask = decode_jpeg(_imaging.encode_jpeg(smooth_frame(20, 30, 1)[:, :, 0]))
    f = frame.copy()
    blend_face_region(f, 5, 6, 30, 20, crop, mask)
    np.testing.assert_array_equal(f, blend_reference(frame, 5, 6, 30, 20, crop, mask))


@pytest.mark.parametrize("crop_shape", [(256, 256, 3), (40, 40, 3), (1, 1, 3)], ids=str)
def test_blend_brings_crop_to_the_box_size(crop_shape):
    frame = noise((300, 400, 3), 3)
    crop = smooth_frame(*crop_shape[:2], seed=5)
    mask = noise((120, 100, 3), 4)
    fitted = _imaging.resize(crop, 100, 120, _imaging.INTER_LINEAR)
    expected = blend_reference(frame, 50, 60, 100, 120, fitted, mask)
    blend_face_region(frame, 50, 60, 100, 120, crop, mask)
    np.testing.assert_array_equal(frame, expected)
    # The crop is fitted bilinearly.
    assert np.abs(fitted - bilinear_reference(crop, 100, 120)).max() <= 1.0


def test_blend_into_strided_frame_views():
    base = noise((80, 120, 3), 6)
    crop, mask = noise((10, 20, 3), 7), noise((10, 20, 3), 8)
    for make in (lambda a: a[::2, ::3], lambda a: a[:, ::-1], lambda a: a[10:70, 5:100], np.asfortranarray):
        arr = base.copy()
        view = make(arr) if make is not np.asfortranarray else np.asfortranarray(arr)
        expected = blend_reference(np.ascontiguousarray(view), 3, 4, 20, 10, crop, mask)
        blend_face_region(view, 3, 4, 20, 10, crop, mask)
        np.testing.assert_array_equal(view, expected)
        if make is not np.asfortranarray:
            # Only the view's box changed in the underlying frame.
            outside = base.copy()
            make(outside)[...] = view
            np.testing.assert_array_equal(arr, outside)


def test_blend_with_crop_and_mask_aliasing_the_frame():
    frame = noise((60, 60, 3), 9)
    crop = frame[5:25, 30:50]        # overlaps the box written below
    mask = frame[10:30, 15:35]
    expected = blend_reference(frame, 20, 15, 20, 20, crop.copy(), mask.copy())
    blend_face_region(frame, 20, 15, 20, 20, crop, mask)
    np.testing.assert_array_equal(frame, expected)


def test_blend_empty_box_writes_nothing():
    frame = noise((30, 40, 3), 1)
    before = frame.copy()
    blend_face_region(frame, 5, 5, 0, 0, np.zeros((0, 0, 3), np.uint8), np.zeros((0, 0, 3), np.uint8))
    blend_face_region(frame, 40, 30, 0, 0, noise((4, 4, 3), 2), np.zeros((0, 0, 3), np.uint8))
    np.testing.assert_array_equal(frame, before)


BIG = 2 ** 62


@pytest.mark.parametrize("x1, y1, w, h, mask_shape, crop_shape", [
    (-1, 0, 20, 10, (10, 20, 3), (10, 20, 3)),          # left of the frame
    (0, -1, 20, 10, (10, 20, 3), (10, 20, 3)),          # above the frame
    (21, 0, 20, 10, (10, 20, 3), (10, 20, 3)),          # x1 + w = W + 1
    (0, 21, 20, 10, (10, 20, 3), (10, 20, 3)),          # y1 + h = H + 1
    (39, 29, 2, 2, (2, 2, 3), (2, 2, 3)),               # corner overhang
    (0, 0, 41, 10, (10, 41, 3), (10, 41, 3)),           # wider than the frame
    (0, 0, -20, 10, (10, 20, 3), (10, 20, 3)),          # negative width
    (0, 0, 20, -10, (10, 20, 3), (10, 20, 3)),          # negative height
    (BIG, 0, 20, 10, (10, 20, 3), (10, 20, 3)),         # huge corner
    (2 ** 63 - 1, 0, 1, 1, (1, 1, 3), (1, 1, 3)),      # x1 + w overflows 64 bits
    (0, 0, 2 ** 32 + 20, 10, (10, 20, 3), (10, 20, 3)),  # width wraps in 32 bits
    (0, 0, 20, 10, (20, 10, 3), (10, 20, 3)),           # mask rows/columns swapped
    (0, 0, 20, 10, (10, 19, 3), (10, 20, 3)),           # mask one column short
    (0, 0, 20, 10, (11, 20, 3), (10, 20, 3)),           # mask one row long
    (0, 0, 20, 10, (0, 0, 3), (10, 20, 3)),             # missing mask
    (0, 0, 20, 10, (10, 20, 2), (10, 20, 3)),           # mask with two channels
    (0, 0, 20, 10, (10, 20, 3), (10, 20, 1)),           # grey crop into a colour frame
    (0, 0, 20, 10, (10, 20, 3), (0, 20, 3)),            # empty crop
], ids=lambda v: str(v))
def test_blend_rejects_hostile_input_without_writing(x1, y1, w, h, mask_shape, crop_shape):
    frame = noise((30, 40, 3), 21)
    before = frame.copy()
    with pytest.raises(RuntimeError):
        blend_face_region(frame, x1, y1, w, h, noise(crop_shape, 22), noise(mask_shape, 23))
    np.testing.assert_array_equal(frame, before)


@pytest.mark.parametrize("x1", [2 ** 64, -2 ** 70, 1e30, float("inf")], ids=repr)
def test_blend_refuses_coordinates_beyond_64_bits(x1):
    frame = noise((30, 40, 3), 21)
    before = frame.copy()
    with pytest.raises(RuntimeError, match=r"does not fit in the 40x30 frame"):
        blend_face_region(frame, x1, 0, 20, 10, noise((10, 20, 3), 1), noise((10, 20, 3), 2))
    np.testing.assert_array_equal(frame, before)


def test_blend_box_error_message_names_the_box():
    frame = noise((30, 40, 3), 21)
    with pytest.raises(RuntimeError, match=r"x1=30, y1=5, width=20, height=10\) does not fit in the 40x30 frame"):
        blend_face_region(frame, 30, 5, 20, 10, noise((10, 20, 3), 1), noise((10, 20, 3), 2))


def test_blend_refuses_read_only_frames_and_wrong_types():
    frame = noise((30, 40, 3), 1)
    frame.flags.writeable = False
    crop, mask = noise((10, 20, 3), 2), noise((10, 20, 3), 3)
    with pytest.raises(ValueError, match="writeable"):
        blend_face_region(frame, 0, 0, 20, 10, crop, mask)
    frame = noise((30, 40, 3), 1)
    with pytest.raises(TypeError, match=r"Argument 'x1' has incorrect type \(expected int, got str\)"):
        blend_face_region(frame, "0", 0, 20, 10, crop, mask)
    with pytest.raises(TypeError, match=r"Argument 'mask' has incorrect type"):
        blend_face_region(frame, 0, 0, 20, 10, crop, None)
    with pytest.raises(TypeError, match=r"Argument 'avatar_frame' has incorrect type"):
        blend_face_region(frame, 0, 0, 20, 10, crop.astype(np.float32), mask)
    # Floats convert as int() does.
    expected = blend_reference(frame, 1, 2, 20, 10, crop, mask)
    blend_face_region(frame, 1.9, 2.2, 20.0, 10, crop, mask)
    np.testing.assert_array_equal(frame, expected)


def test_blend_and_decode_from_many_threads_match_serial():
    frames = [noise((120, 160, 3), 100 + i) for i in range(8)]
    crop = smooth_frame(64, 64, seed=6)
    jpeg = _imaging.encode_jpeg(smooth_frame(48, 56, 1)[:, :, 0])
    serial = []
    for f in frames:
        f = f.copy()
        blend_face_region(f, 30, 40, 56, 48, crop, decode_jpeg(jpeg))
        serial.append(f)
    results = [None] * len(frames)

    def work(i):
        for _ in range(20):
            f = frames[i].copy()
            blend_face_region(f, 30, 40, 56, 48, crop, decode_jpeg(jpeg))
            results[i] = f

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(results, serial):
        np.testing.assert_array_equal(a, b)


# --------------------------------------------------------------------------
# Temporary directories


def test_temp_dir_is_private_and_unpredictable():
    a, b = create_temp_dir(), create_temp_dir()
    try:
        assert a and b and a != b
        for path in (a, b):
            st = os.lstat(path)
            assert stat.S_ISDIR(st.st_mode)
            assert stat.S_IMODE(st.st_mode) == 0o700
            assert st.st_uid == os.getuid()
            assert os.path.dirname(path) == tempfile.gettempdir()
    finally:
        cleanup_temp_dir(a)
        cleanup_temp_dir(b)


def test_cleanup_removes_the_directory_with_its_frames():
    path = create_temp_dir()
    frame = noise((10, 10, 3), 1)
    stored = encode_image(frame, CompressionType.TEMP_FILE, temp_dir=path)
    os.makedirs(os.path.join(path, "sub", "deeper"))
    with open(os.path.join(path, "sub", "deeper", "x"), "wb") as f:
        f.write(b"x")
    assert cleanup_temp_dir(path) is True
    assert not os.path.exists(path)
    with pytest.raises(FileNotFoundError):
        decode_image(stored, CompressionType.TEMP_FILE)
    assert cleanup_temp_dir(path) is False  # already gone: nothing to do, no error


def test_cleanup_leaves_symlinked_targets_alone(tmp_path):
    outside = tmp_path / "keep"
    outside.mkdir()
    (outside / "precious").write_bytes(b"data")
    path = create_temp_dir()
    os.symlink(outside, os.path.join(path, "link"))
    assert cleanup_temp_dir(path) is True
    assert (outside / "precious").read_bytes() == b"data"


@pytest.mark.parametrize("make", ["foreign", "empty", "none"])
def test_cleanup_refuses_directories_it_did_not_make(make):
    if make == "foreign":
        path = tempfile.mkdtemp()
        try:
            assert cleanup_temp_dir(path) is False
            assert os.path.isdir(path)
        finally:
            os.rmdir(path)
    else:
        assert cleanup_temp_dir("" if make == "empty" else None) is False


def test_directories_left_by_their_owners_go_at_exit():
    code = ("import os; from quorvale.engine.compression import create_temp_dir; p = create_temp_dir(); "
            "open(os.path.join(p, 'frame'), 'wb').close(); print(p)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    path = out.stdout.strip()
    assert path.startswith(tempfile.gettempdir()) and not os.path.exists(path)


# --------------------------------------------------------------------------
# The native module's calling conventions


def test_native_functions_take_their_arguments_by_keyword():
    frame = smooth_frame(16, 24)
    jpeg = _imaging.encode_jpeg(image=frame, quality=90, subsample=False)
    np.testing.assert_array_equal(_imaging.decode_jpeg(data=jpeg), _imaging.decode_jpeg(jpeg))
    np.testing.assert_array_equal(_imaging.decode_any(data=jpeg), _imaging.opencv_imdecode(data=jpeg))
    stored = _imaging.store(frame=frame, codec=_imaging.CODEC_LZ4)
    assert _imaging.stored_codec(stored=stored) == _imaging.CODEC_LZ4
    np.testing.assert_array_equal(_imaging.load(stored=stored, codec=None), frame)
    assert _imaging.resize(image=frame, width=12, height=8, interpolation=_imaging.INTER_AREA).shape == (8, 12, 3)
    target = frame.copy()
    _imaging.blend_face_region(frame=target, x1=0, y1=0, face_width=4, face_height=4,
                               avatar_frame=frame[:4, :4], mask=np.full((4, 4), 255, np.uint8))
    np.testing.assert_array_equal(target, frame)


@pytest.mark.parametrize("call, message", [
    (lambda: _imaging.decode_jpeg(), r"decode_jpeg\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda: _imaging.encode_png(1, 2), r"encode_png\(\) takes exactly 1 positional argument \(2 given\)"),
    (lambda: _imaging.resize(np.zeros((2, 2), np.uint8), 1, 1, 0, 5), r"resize\(\) takes at most 4 positional"),
    (lambda: _imaging.load(b"", kodec=1), r"load\(\) got an unexpected keyword argument 'kodec'"),
    (lambda: _imaging.store(np.zeros((2, 2), np.uint8), 0, codec=0),
     r"store\(\) got multiple values for keyword argument 'codec'"),
], ids=["missing", "extra", "too many", "unknown keyword", "twice"])
def test_native_functions_refuse_wrong_arity(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_argument_buffers_are_released_also_after_errors():
    # A bytearray cannot change size while a buffer of it is held.
    data = bytearray(_imaging.encode_jpeg(smooth_frame(8, 8)))
    decode_jpeg(data)
    data.extend(b"\0")
    data[:] = b"not a jpeg"
    with pytest.raises(RuntimeError):
        decode_jpeg(data)
    data.extend(b"\0")
    import array
    pixels = array.array("B", bytes(12))  # one dimension: refused after its buffer was taken
    with pytest.raises(ValueError, match="dimension"):
        resize_image(pixels, 2, 2)
    pixels.append(0)


@pytest.mark.parametrize("bad, error, message", [
    (2 ** 64, ValueError, r"Argument 'quality' must be in 1\.\.100, got 18446744073709551616"),
    (float("inf"), ValueError, r"must be in 1\.\.100, got inf"),
    (0, ValueError, r"must be in 1\.\.100, got 0"),
    ("95", TypeError, r"Argument 'quality' has incorrect type \(expected int, got str\)"),
], ids=["huge", "inf", "zero", "text"])
def test_integer_arguments_out_of_range(bad, error, message):
    with pytest.raises(error, match=message):
        _imaging.encode_jpeg(smooth_frame(8, 8), bad)
    assert len(_imaging.encode_jpeg(smooth_frame(8, 8), 90.7)) > 0  # floats convert as int() does
