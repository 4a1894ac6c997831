"""Per-video face data: the HDF5 loader, its records and LipFormat."""

import dataclasses
import io
import os
import resource
import threading

import h5py
import numpy as np
import pytest

from clipdata_helpers import face_data_bytes, mask_jpeg, write_face_data

from quorvale.engine import clip_data
from quorvale.engine.clip_data import BoundingBox, LipFormat, VideoInferenceData, load_video_inference_data

COORDS = [[1, 2, 11, 22], [3, 4, 13, 24], [5, 6, 15, 26]]
MASKS = [b"\xff\xd8mask-0\x00\x01", b"\xff\xd8mask-1\x00\x02\x03", b"\xff\xd8mask-2"]


def test_loads_boxes_masks_and_size(tmp_path):
    path = str(tmp_path / "v.h5")
    write_face_data(path, (640, 360), COORDS, MASKS)
    data = load_video_inference_data(path)
    assert isinstance(data, VideoInferenceData)
    assert data.frame_wh == (640, 360)
    assert all(type(v) is int for v in data.frame_wh)
    assert data.face_coords == [BoundingBox(*row) for row in COORDS]
    assert data.face_masks == MASKS
    assert all(type(m) is bytes for m in data.face_masks)
    # Fields keep the array library's scalar type of the stored table.
    assert isinstance(data.face_coords[0].x1, np.int32)


def test_path_and_memory_give_equal_records_whatever_the_position(tmp_path):
    path = tmp_path / "v.h5"
    write_face_data(str(path), (64, 48), COORDS, MASKS)
    raw = path.read_bytes()
    bio = io.BytesIO(raw)
    bio.seek(17)
    from_memory = load_video_inference_data(bio)
    assert from_memory == load_video_inference_data(str(path))
    assert load_video_inference_data(h5_path=path) == from_memory  # path objects too
    # The stream is neither moved nor closed, and stays writeable.
    assert not bio.closed and bio.tell() == 17
    bio.write(b"x")

    class Sub(io.BytesIO):
        pass

    assert load_video_inference_data(Sub(raw)) == from_memory


@pytest.mark.parametrize("kind", ["vlen", "vlen-bytes", "fixed", "opaque", "table"])
def test_every_mask_storage_type(tmp_path, kind):
    masks = [b"\xff\xd8abc", b"\xff\xd8defgh", b"\xff"]
    if kind == "vlen-bytes":
        masks = [m.replace(b"\0", b"") for m in masks]
    path = str(tmp_path / "v.h5")
    write_face_data(path, (8, 8), COORDS, masks, mask_kind=kind)
    got = load_video_inference_data(path).face_masks
    if kind in ("opaque", "table"):
        width = max(map(len, masks))
        assert got == [m.ljust(width, b"\0") for m in masks]
    else:
        assert got == masks


@pytest.mark.parametrize("dtype", ["i2", "u1", "i8", "u4", "f4"])
def test_coordinate_element_types(tmp_path, dtype):
    path = str(tmp_path / "v.h5")
    write_face_data(path, (8, 8), COORDS, MASKS, coords_dtype=dtype)
    boxes = load_video_inference_data(path).face_coords
    assert [[b.x1, b.y1, b.x2, b.y2] for b in boxes] == COORDS
    assert boxes[0].x1.dtype == np.dtype(dtype)


def test_float_frame_size_truncates_and_extra_elements_are_ignored(tmp_path):
    path = str(tmp_path / "v.h5")
    write_face_data(path, (512.9, 288.0, 3.0), COORDS, MASKS)
    assert load_video_inference_data(path).frame_wh == (512, 288)


def test_zero_frames_and_unequal_lengths(tmp_path):
    path = str(tmp_path / "v.h5")
    write_face_data(path, (10, 20), [], [])
    data = load_video_inference_data(path)
    assert (data.face_coords, data.face_masks, data.frame_wh) == ([], [], (10, 20))
    write_face_data(path, (10, 20), COORDS, MASKS[:1])
    data = load_video_inference_data(path)
    assert len(data.face_coords) == 3 and len(data.face_masks) == 1


@pytest.mark.parametrize(
    "frame_wh, coords, masks, error",
    [
        (None, COORDS, MASKS, KeyError),  # no frame_wh attribute, datasets present
        ((640,), COORDS, MASKS, IndexError),
        ((640, 360), None, MASKS, KeyError),
        ((640, 360), COORDS, None, KeyError),
        ((640, 360), [[1, 2, 3, 4, 5]], MASKS, TypeError),  # five values per row
        ((640, 360), [[1, 2, 3]], MASKS, TypeError),
    ],
)
def test_loader_errors(tmp_path, frame_wh, coords, masks, error):
    path = str(tmp_path / "v.h5")
    write_face_data(path, frame_wh, coords, masks)
    with pytest.raises(error):
        load_video_inference_data(path)


@pytest.mark.parametrize("coords, masks", [(COORDS, MASKS), (COORDS, MASKS[:1]), ([], [])])
def test_counts_read_like_the_loader(tmp_path, coords, masks):
    path = tmp_path / "v.h5"
    write_face_data(str(path), (64, 48), coords, masks)
    expected = (len(coords), len(masks))
    assert clip_data._face_data_counts(str(path)) == expected
    bio = io.BytesIO(path.read_bytes())
    bio.seek(5)
    assert clip_data._face_data_counts(bio) == expected and bio.tell() == 5


@pytest.mark.parametrize(
    "frame_wh, coords, masks, error",
    [
        (None, COORDS, MASKS, KeyError),
        ((640,), COORDS, MASKS, IndexError),
        ((640, 360), None, MASKS, KeyError),
        ((640, 360), COORDS, None, KeyError),
        ((640, 360), [[1, 2, 3, 4, 5]], MASKS, TypeError),
    ],
)
def test_counts_fail_like_the_loader(tmp_path, frame_wh, coords, masks, error):
    path = str(tmp_path / "v.h5")
    write_face_data(path, frame_wh, coords, masks)
    with pytest.raises(error):
        clip_data._face_data_counts(path)


def test_open_errors_and_no_hdf5_error_printing(tmp_path, capfd):
    with pytest.raises(FileNotFoundError):
        load_video_inference_data(str(tmp_path / "missing.h5"))
    junk = tmp_path / "junk.h5"
    junk.write_bytes(b"not an hdf5 file" * 100)
    with pytest.raises(OSError):
        load_video_inference_data(str(junk))
    with pytest.raises(OSError):
        load_video_inference_data(io.BytesIO(b"not an hdf5 file" * 100))
    with pytest.raises(OSError):
        load_video_inference_data(io.BytesIO())
    with pytest.raises(TypeError):
        load_video_inference_data(12)
    out, err = capfd.readouterr()
    assert "HDF5" not in out + err


class _FsPath:
    """An os.PathLike object that is neither str nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __repr__(self):  # the same in every process (test ids must be)
        return "_FsPath(%r)" % (self.path,)


@pytest.mark.parametrize("form", [str, os.fsencode, _FsPath, lambda p: _FsPath(os.fsencode(p))],
                         ids=["str", "bytes", "pathlike-str", "pathlike-bytes"])
def test_every_path_form_opens_its_file(tmp_path, form):
    path = os.path.join(os.fsdecode(bytes(tmp_path)), "odd-\udcff.h5")  # not valid UTF-8 on disk
    write_face_data(os.fsencode(path), (64, 48), COORDS, MASKS)
    assert load_video_inference_data(form(path)) == load_video_inference_data(os.fsencode(path))


@pytest.mark.parametrize("bad", [12, bytearray(b"v.h5"), _FsPath(3)], ids=repr)
def test_non_paths_are_refused(bad):
    with pytest.raises(TypeError, match=r"str(, | or )bytes"):
        load_video_inference_data(bad)


@pytest.mark.parametrize("form", [str, os.fsencode], ids=["str", "bytes"])
def test_paths_with_a_nul_byte_are_refused(tmp_path, form):
    # Cut at the NUL, the name would open another file that exists.
    cut = tmp_path / "v.h5"
    write_face_data(str(cut), (64, 48), COORDS, MASKS)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        load_video_inference_data(form(str(cut) + "\0.other"))


def test_truncated_files_fail_cleanly(tmp_path):
    raw = face_data_bytes((64, 48), COORDS * 50, MASKS * 50)
    for cut in range(0, len(raw), max(1, len(raw) // 60)):
        try:
            load_video_inference_data(io.BytesIO(raw[:cut]))
        except (OSError, KeyError, RuntimeError, TypeError, IndexError):
            pass


def test_hostile_declared_sizes_are_refused(tmp_path):
    path = str(tmp_path / "huge.h5")
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [64, 48]
        f.create_dataset("face_coords", shape=(2**40, 4), dtype="i8", chunks=(1024, 4))
        f.create_dataset("face_masks", (3,), dtype=h5py.vlen_dtype(np.uint8))
    with pytest.raises(RuntimeError, match="too large"):
        load_video_inference_data(path)
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [64, 48]
        f.create_dataset("face_coords", data=np.zeros((1, 4), "i4"))
        f.create_dataset("face_masks", shape=(2**40,), dtype=h5py.vlen_dtype(np.uint8), chunks=(1024,))
    with pytest.raises(RuntimeError, match="too many"):
        load_video_inference_data(path)
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [64, 48]
        f.create_dataset("face_coords", data=np.zeros((1, 4), "i4"))
        f.create_dataset("face_masks", shape=(100,), dtype="S67108864", chunks=(1,))
    with pytest.raises(RuntimeError, match="too large"):
        load_video_inference_data(path)
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [64, 48]
        f.create_dataset("face_coords", shape=(2**21, 4), dtype="i4", chunks=(1024, 4))
        f.create_dataset("face_masks", (3,), dtype=h5py.vlen_dtype(np.uint8))
    with pytest.raises(RuntimeError, match="too many rows"):
        load_video_inference_data(path)


def test_concurrent_loads_agree(tmp_path):
    path = str(tmp_path / "v.h5")
    write_face_data(path, (64, 48), COORDS * 40, [mask_jpeg(8, 8)] * 120)
    expected = load_video_inference_data(path)
    raw = open(path, "rb").read()
    results, errors = [], []

    def work(k):
        try:
            for _ in range(5):
                results.append(load_video_inference_data(path if k % 2 else io.BytesIO(raw)))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(r == expected for r in results) and len(results) == 40


def test_records_are_plain_data_classes():
    box = BoundingBox(1, 2, x2=3, y2=4)
    assert dataclasses.is_dataclass(box) and [f.name for f in dataclasses.fields(BoundingBox)] == ["x1", "y1", "x2", "y2"]
    assert box == BoundingBox(1, 2, 3, 4) and box != BoundingBox(1, 2, 3, 5)
    assert repr(box) == "BoundingBox(x1=1, y1=2, x2=3, y2=4)"
    box.x1 = 9  # mutable
    with pytest.raises(TypeError):
        hash(box)
    with pytest.raises(TypeError):
        BoundingBox(1, 2, 3)
    data = VideoInferenceData([box], [b"m"], (4, 5))
    assert [f.name for f in dataclasses.fields(VideoInferenceData)] == ["face_coords", "face_masks", "frame_wh"]
    assert data == VideoInferenceData(face_coords=[BoundingBox(9, 2, 3, 4)], face_masks=[b"m"], frame_wh=(4, 5))
    assert BoundingBox.__module__ == clip_data.__name__


@pytest.mark.parametrize(
    "path, expected",
    [
        ("", "none"),
        ("/avatars/a_time-first.mp4", "time-first"),
        ("/avatars/a_feature-first.mp4", "feature-first"),
        ("/time-first/b_feature-first.bin", "feature-first"),
        ("/data/time-first/clip.bin", "time-first"),
        # Undecodable bytes of a file name (surrogateescape) are still text.
        ("/data/\udcff/a_time-first.bin", "time-first"),
        ("/data/\udcfe_feature-first/time-first.bin", "feature-first"),
    ],
)
def test_lip_format_detect(path, expected):
    assert LipFormat.detect(path) == expected
    assert LipFormat.detect(avatar_data_path=path) == expected


@pytest.mark.parametrize("path", ["/data/Time-First/clip.bin", "/data/\udcff/clip.bin", "feature_first"])
def test_lip_format_unknown_names_the_whole_path(path):
    with pytest.raises(RuntimeError) as e:
        LipFormat.detect(path)
    assert str(e.value) == "Unknown avatar data format: " + path


def test_lip_format_constants_and_errors():
    assert (LipFormat.TIME_FIRST, LipFormat.FEATURE_FIRST, LipFormat.NONE) == ("time-first", "feature-first", "none")
    with pytest.raises(RuntimeError) as e:
        LipFormat.detect("/data/Time-First/clip.bin")
    assert str(e.value) == "Unknown avatar data format: /data/Time-First/clip.bin"

    class S(str):
        pass

    for bad, name in [(None, "NoneType"), (S("time-first"), "S"), (b"time-first", "bytes")]:
        with pytest.raises(TypeError) as e:
            LipFormat.detect(bad)
        assert str(e.value) == f"Argument 'avatar_data_path' has incorrect type (expected str, got {name})"


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("claim", [0x7FFFFFFF, 0xFFFFFFFF, (64 << 20) + 1])
def test_hostile_mask_lengths_are_refused_before_reading(tmp_path, chunked, in_memory, claim):
    from quorvale.engine._facedata import compute_mask_bbox

    path = tmp_path / "v.h5"
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [8, 8]
        f.create_dataset("face_coords", data=np.zeros((3, 4), "i4"))
        ds = f.create_dataset("face_masks", (3,), dtype=h5py.vlen_dtype(np.uint8), chunks=(2,) if chunked else None)
        for i in range(3):
            ds[i] = np.full(100 + i, i, np.uint8)
    with h5py.File(path, "r") as f:
        ds = f["face_masks"]
        offset = ds.id.get_chunk_info(0).byte_offset if chunked else ds.id.get_offset()
    raw = bytearray(path.read_bytes())
    second = offset + 16  # the descriptor of element 1: 4-byte length, 8-byte heap address, 4-byte index
    assert raw[second:second + 4] == (101).to_bytes(4, "little")
    raw[second:second + 4] = claim.to_bytes(4, "little")
    path.write_bytes(bytes(raw))
    source = (lambda: io.BytesIO(bytes(raw))) if in_memory else (lambda: str(path))
    with pytest.raises(RuntimeError, match="too large"):
        load_video_inference_data(source())
    with pytest.raises(RuntimeError, match="too large"):
        compute_mask_bbox(source(), 8, 8)
    # Refused before anything of the claimed size was allocated (peak below 2 GiB).
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss < 2 * 1024 * 1024


def _vlen_masks_file(path):
    """Three variable-length masks (100, 101, 102 bytes); returns (raw bytes, descriptor table offset)."""
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [8, 8]
        f.create_dataset("face_coords", data=np.zeros((3, 4), "i4"))
        ds = f.create_dataset("face_masks", (3,), dtype=h5py.vlen_dtype(np.uint8))
        for i in range(3):
            ds[i] = np.full(100 + i, i, np.uint8)
    with h5py.File(path, "r") as f:
        offset = f["face_masks"].id.get_offset()
    return bytearray(path.read_bytes()), offset


def _heap_objects(raw, addr):
    """(index, position of the size field) of each object of the global heap collection at `addr`."""
    assert raw[addr:addr + 4] == b"GCOL"
    end = addr + int.from_bytes(raw[addr + 8:addr + 16], "little")
    p, out = addr + 16, []
    while p + 16 <= end:
        index = int.from_bytes(raw[p:p + 2], "little")
        size = int.from_bytes(raw[p + 8:p + 16], "little")
        out.append((index, p + 8))
        if index == 0:
            break
        p += 16 + (size + 7) // 8 * 8
    return out


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("damage, message", [
    ("missing_index", "missing heap object"),
    ("free_space_index", "missing heap object"),
    ("object_larger_than_length", "larger than its length"),
    ("object_beyond_collection", "heap is corrupt"),
    ("wrapping_object_size", "heap is corrupt"),
    ("empty_free_space", "heap is corrupt"),
    ("collection_beyond_file", "beyond the end of the file"),
    ("address_outside_file", "outside the file's heap"),
])
def test_damaged_mask_heap_is_refused_before_reading(tmp_path, in_memory, damage, message):
    from quorvale.engine._facedata import compute_mask_bbox

    path = tmp_path / "v.h5"
    raw, table = _vlen_masks_file(path)
    second = table + 16  # element 1: 4-byte length, 8-byte heap address, 4-byte index
    addr = int.from_bytes(raw[second + 4:second + 12], "little")
    index = int.from_bytes(raw[second + 12:second + 16], "little")
    objects = dict(_heap_objects(raw, addr))
    if damage == "missing_index":
        raw[second + 12:second + 16] = (999).to_bytes(4, "little")
    elif damage == "free_space_index":
        raw[second + 12:second + 16] = (0).to_bytes(4, "little")
    elif damage == "object_larger_than_length":
        raw[objects[index]:objects[index] + 8] = (102).to_bytes(8, "little")
    elif damage == "object_beyond_collection":
        raw[objects[index]:objects[index] + 8] = (1 << 40).to_bytes(8, "little")
    elif damage == "wrapping_object_size":
        raw[objects[index]:objects[index] + 8] = (2**64 - 1).to_bytes(8, "little")
    elif damage == "empty_free_space":
        raw[objects[0]:objects[0] + 8] = (0).to_bytes(8, "little")
    elif damage == "collection_beyond_file":
        raw[addr + 8:addr + 16] = (len(raw) * 2).to_bytes(8, "little")
    else:
        raw[second + 4:second + 12] = (len(raw) + 4096).to_bytes(8, "little")
    path.write_bytes(bytes(raw))
    source = (lambda: io.BytesIO(bytes(raw))) if in_memory else (lambda: str(path))
    with pytest.raises(OSError, match=message):
        load_video_inference_data(source())
    with pytest.raises(OSError, match=message):
        compute_mask_bbox(source(), 8, 8)


@pytest.mark.parametrize("in_memory", [False, True])
def test_compact_masks_must_hold_what_their_shape_needs(tmp_path, in_memory):
    path = tmp_path / "v.h5"
    table = np.arange(3 * 16, dtype=np.uint8).reshape(3, 16)
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [8, 8]
        f.create_dataset("face_coords", data=np.zeros((3, 4), "i4"))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        ds = h5py.h5d.create(f.id, b"face_masks", h5py.h5t.NATIVE_UINT8, h5py.h5s.create_simple((3, 16)), dcpl=dcpl)
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, table)
    raw = bytearray(path.read_bytes())
    assert load_video_inference_data(str(path)).face_masks == [bytes(row) for row in table]
    # The layout message: version 3, class 0 (compact), 2-byte size, then the data.
    at = raw.find(bytes([3, 0]) + (48).to_bytes(2, "little") + table.tobytes()[:8])
    assert at > 0
    raw[at + 2:at + 4] = (8).to_bytes(2, "little")
    path.write_bytes(bytes(raw))
    with pytest.raises(OSError, match="does not match its shape"):
        load_video_inference_data(io.BytesIO(bytes(raw)) if in_memory else str(path))


def test_mask_table_without_columns_gives_empty_masks(tmp_path):
    path = str(tmp_path / "v.h5")
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [8, 8]
        f.create_dataset("face_coords", data=np.zeros((3, 4), "i4"))
        f.create_dataset("face_masks", data=np.zeros((3, 0), np.uint8))
    assert load_video_inference_data(path).face_masks == [b"", b"", b""]


def _u64(raw, at):
    return int.from_bytes(raw[at:at + 8], "little")


def _root_group_fields(raw):
    """Positions of the root group's structures in a file with the original superblock (8-byte sizes)."""
    assert raw[:8] == b"\x89HDF\r\n\x1a\n" and raw[8] == 0 and raw[13] == 8 and raw[14] == 8
    header = _u64(raw, 64)  # superblock: 24 bytes, four addresses, then the root entry (name offset, header, ...)
    btree, heap = _u64(raw, 80), _u64(raw, 88)  # the root entry's scratch pad
    assert raw[header] == 1 and raw[btree:btree + 4] == b"TREE" and raw[heap:heap + 4] == b"HEAP"
    chunk, size = header + 16, int.from_bytes(raw[header + 8:header + 12], "little")
    continuation = None
    p = chunk
    while p + 8 <= chunk + size:
        if int.from_bytes(raw[p:p + 2], "little") == 0x10:
            continuation = p + 8
        p += 8 + int.from_bytes(raw[p + 2:p + 4], "little")
    child = btree + 8 + 16 + 8  # after signature, type, level, count, two siblings and the first key
    snod = _u64(raw, child)
    assert raw[snod:snod + 4] == b"SNOD"
    return {"continuation": continuation, "heap_data": heap + 24, "btree_child": child,
            "link_header": snod + 8 + 8, "link_name": snod + 8}


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("field, value, message", [
    ("heap_data", 2**64 - 1, "name heap lies outside the file"),
    ("heap_data", 2**63, "name heap lies outside the file"),
    ("heap_data", 1 << 40, "name heap lies outside the file"),
    ("continuation", 2**64 - 1, "header lies outside the file"),
    ("btree_child", 2**64 - 1, "index lies outside the file"),
    ("link_header", 2**64 - 16, "points outside the file"),
    ("link_name", 1 << 20, "lies outside its heap"),
])
def test_root_group_structures_outside_the_file_are_refused(tmp_path, in_memory, field, value, message):
    raw = bytearray(face_data_bytes((64, 48), COORDS, MASKS))
    at = _root_group_fields(raw)[field]
    assert at is not None
    raw[at:at + 8] = value.to_bytes(8, "little")
    path = tmp_path / "v.h5"
    path.write_bytes(bytes(raw))
    with pytest.raises(OSError, match=message):
        load_video_inference_data(io.BytesIO(bytes(raw)) if in_memory else str(path))


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("damage, message", [
    ("zero_chunk_dimension", "chunk size is zero"),
    ("zero_chunk_rank", "chunk rank does not match its shape"),
    ("chunk_rank_above_shape", "chunk rank does not match its shape"),
])
def test_chunked_layout_that_would_divide_by_zero_is_refused(tmp_path, in_memory, damage, message):
    path = tmp_path / "v.h5"
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [8, 8]
        f.create_dataset("face_coords", data=np.zeros((6, 4), "i4"))
        ds = f.create_dataset("face_masks", (6,), dtype=h5py.vlen_dtype(np.uint8), chunks=(2,))
        for i in range(6):
            ds[i] = np.full(10, i, np.uint8)
    raw = bytearray(path.read_bytes())
    # Layout message version 3, class 2 (chunked), rank 2, an 8-byte address, then 4-byte dimensions
    # (2 elements, 16-byte descriptors).
    dims = raw.find((2).to_bytes(4, "little") + (16).to_bytes(4, "little"))
    at = dims - 11
    assert raw[at:at + 3] == bytes([3, 2, 2])
    if damage == "zero_chunk_dimension":
        raw[dims:dims + 4] = bytes(4)
    elif damage == "zero_chunk_rank":
        raw[at + 2] = 0
    else:
        raw[at + 2] = 3
    path.write_bytes(bytes(raw))
    with pytest.raises(OSError, match=message):
        load_video_inference_data(io.BytesIO(bytes(raw)) if in_memory else str(path))


def _link_messages(raw):
    """(type, position of the flags byte) of the messages in the first chunk of each root link's header."""
    snod = _u64(raw, _root_group_fields(raw)["btree_child"])
    out = []
    for i in range(int.from_bytes(raw[snod + 6:snod + 8], "little")):
        header = _u64(raw, snod + 8 + i * 40 + 8)
        assert raw[header] == 1
        p, end = header + 16, header + 16 + int.from_bytes(raw[header + 8:header + 12], "little")
        while p + 8 <= end:
            out.append((int.from_bytes(raw[p:p + 2], "little"), p + 4))
            p += 8 + int.from_bytes(raw[p + 2:p + 4], "little")
    return out


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("damage, message", [
    ("shared_heap", "shared-message heap the file does not have"),
    ("shared_elsewhere", "shared message points outside the file"),
])
def test_shared_messages_the_file_cannot_hold_are_refused(tmp_path, in_memory, damage, message):
    raw = bytearray(face_data_bytes((64, 48), COORDS, MASKS, mask_kind="table"))
    fill = [flags for kind, flags in _link_messages(raw) if kind == 0x05]  # fill value messages
    assert fill
    for flags in fill:
        raw[flags] |= 0x02  # stored elsewhere: the data is a shared-message reference
        data = flags + 4
        if damage == "shared_heap":
            raw[data:data + 2] = bytes([3, 1])  # version 3, kind 1: the shared-message heap
        else:
            raw[data:data + 10] = bytes([3, 2]) + (2**64 - 8).to_bytes(8, "little")  # another header, far away
    path = tmp_path / "v.h5"
    path.write_bytes(bytes(raw))
    with pytest.raises(OSError, match=message):
        load_video_inference_data(io.BytesIO(bytes(raw)) if in_memory else str(path))
