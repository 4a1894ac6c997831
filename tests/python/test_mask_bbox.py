"""Union box of a video's face masks (compute_mask_bbox)."""

import io
import struct

import numpy as np
import pytest

from clipdata_helpers import face_data_bytes, mask_jpeg, solid, write_face_data

from quorvale.engine import _imaging, clip_reader, compression
from quorvale.engine._facedata import compute_mask_bbox


def raw_mask(pixels):
    """A mask stored as raw pixels, for the pixel-exact fake decoder below."""
    h, w, c = pixels.shape
    return b"RAW" + struct.pack("<3I", h, w, c) + np.ascontiguousarray(pixels, np.uint8).tobytes()


def raw_decode(data):
    assert type(data) is bytes and data
    h, w, c = struct.unpack("<3I", data[3:15])
    return np.frombuffer(data[15:], np.uint8).reshape(h, w, c).copy()


@pytest.fixture
def exact_decode(monkeypatch):
    calls = []

    def decode(data):
        calls.append(data)
        return raw_decode(data)

    monkeypatch.setattr(compression, "decode_jpeg", decode)
    return calls


def masks_file(masks, frame_wh=(100, 100)):
    return io.BytesIO(face_data_bytes(frame_wh, [[0, 0, 1, 1]] * len(masks), masks))


def with_pixels(h, w, points, value=(255, 255, 255)):
    m = np.zeros((h, w, 3), np.uint8)
    for r, c in points:
        m[r, c] = value
    return m


def test_reexported_lazily_by_clip_reader():
    assert clip_reader.compute_mask_bbox is compute_mask_bbox


def test_single_pixel_with_default_padding(exact_decode):
    data = masks_file([raw_mask(with_pixels(100, 100, [(20, 10)]))])
    assert compute_mask_bbox(data, 100, 100) == (0, 4, 27, 37)
    assert len(exact_decode) == 1


def test_tight_union_without_padding(exact_decode):
    masks = [raw_mask(with_pixels(60, 80, [(5, 30), (40, 33)])), raw_mask(with_pixels(60, 80, [(12, 7), (20, 70)]))]
    box = compute_mask_bbox(masks_file(masks), 100, 100, padding=0)
    assert box == (7, 5, 71, 41)
    assert all(type(v) is int for v in box)


@pytest.mark.parametrize(
    "points, frame, padding, expected",
    [
        ([(3, 99)], (100, 100), 0, (99, 3, 100, 4)),  # last column of a frame-wide mask
        ([(3, 99)], (100, 100), 5, (94, 0, 100, 9)),
        ([(10, 60), (10, 90)], (50, 100), 8, (42, 2, 50, 19)),  # columns beyond the frame
        ([(30, 30), (40, 50)], (100, 100), -5, (35, 35, 46, 36)),  # negative padding narrows
        ([(30, 30)], (100, 100), -5, (35, 35, 26, 26)),  # ... without a further check
        ([(30, 30)], (100, 100), 2**63 - 1, (0, 0, 100, 100)),  # no wrap-around at the 64-bit limits
        ([(30, 30)], (100, 100), -2**63, (2**63 + 30, 2**63 + 30, 31 - 2**63, 31 - 2**63)),
        ([(30, 30)], (2**63 - 1, 2**63 - 1), 2**63 - 1, (0, 0, 2**63 - 1, 2**63 - 1)),
        ([(30, 30)], (2**70, 2**70), 2**70, (0, 0, 2**70, 2**70)),  # any size, as int() gives it
        ([(30, 30)], (100, 100), -2**70, (2**70 + 30, 2**70 + 30, 31 - 2**70, 31 - 2**70)),
        ([(30, 30)], (-5, 100), 0, (0, 30, -5, 31)),  # a frame edge below the mask's wins
    ],
)
def test_padding_and_clamping(exact_decode, points, frame, padding, expected):
    data = masks_file([raw_mask(with_pixels(100, 100, points))])
    assert compute_mask_bbox(data, frame[0], frame[1], padding) == expected


def test_any_non_zero_channel_counts_and_empty_entries_are_skipped(exact_decode):
    masks = [b"", raw_mask(np.zeros((50, 50, 3), np.uint8)), raw_mask(with_pixels(50, 50, [(7, 9)], (0, 0, 1)))]
    assert compute_mask_bbox(masks_file(masks), 100, 100, 0) == (9, 7, 10, 8)
    assert len(exact_decode) == 2  # the empty entry is never decoded


@pytest.mark.parametrize("masks", [[], [b""], [b"", raw_mask(np.zeros((8, 8, 3), np.uint8))]])
def test_no_non_zero_pixels(exact_decode, masks):
    with pytest.raises(RuntimeError) as e:
        compute_mask_bbox(masks_file(masks), 100, 100)
    assert str(e.value) == "No non-zero mask pixels found"


@pytest.mark.parametrize("kind", ["vlen", "fixed", "opaque", "table"])
def test_real_jpeg_masks_in_every_storage(tmp_path, kind):
    # Blocks aligned to the 8x8 JPEG grid decode without ringing.
    a = np.zeros((64, 64, 3), np.uint8)
    a[16:32, 8:24] = 255
    b = np.zeros((64, 64, 3), np.uint8)
    b[40:48, 48:56] = 200
    masks = [_imaging.encode_jpeg(a, 100), _imaging.encode_jpeg(b, 100)]
    path = str(tmp_path / "m.h5")
    write_face_data(path, (64, 64), [[0, 0, 1, 1]] * 2, masks, mask_kind=kind)
    assert compute_mask_bbox(path, 64, 64, 0) == (8, 16, 56, 48)
    assert compute_mask_bbox(path, 64.9, 64, 2.5) == (6, 14, 58, 50)


def test_errors(tmp_path):
    with pytest.raises(OSError):
        compute_mask_bbox(str(tmp_path / "missing.h5"), 10, 10)
    no_masks = tmp_path / "n.h5"
    write_face_data(str(no_masks), (8, 8), [[0, 0, 1, 1]], None)
    with pytest.raises(KeyError):
        compute_mask_bbox(str(no_masks), 10, 10)
    with pytest.raises(RuntimeError):  # the decoder's own error for a broken mask
        compute_mask_bbox(masks_file([b"\xff\xd8 not really a jpeg"]), 10, 10)
    for args, name, got in [(("10", 10), "frame_w", "str"), ((10, None, "x"), "frame_h", "NoneType"),
                            ((10, 10, "x"), "padding", "str")]:
        with pytest.raises(TypeError) as e:
            compute_mask_bbox(masks_file([mask_jpeg(8, 8)]), *args)
        assert str(e.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"


def test_bytesio_position_is_irrelevant_and_stream_stays_open():
    data = masks_file([mask_jpeg(16, 16)])
    data.seek(0, io.SEEK_END)
    assert compute_mask_bbox(data, 100, 100, 0) == (0, 0, 16, 16)
    assert not data.closed


def test_masks_of_other_sizes_use_their_own_coordinates():
    m = solid(24, 40, (0, 0, 0))
    m[8:16, 32:40] = 255
    data = masks_file([_imaging.encode_jpeg(m, 100), mask_jpeg(8, 8)])
    assert compute_mask_bbox(data, 100, 100, 0) == (0, 0, 40, 16)
