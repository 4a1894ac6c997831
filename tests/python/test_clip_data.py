"""ClipData: loading modes, frame access, compositing and destruction."""

import gc
import io
import os
import stat
import sys
import threading
import time

import numpy as np
import pytest

from clipdata_helpers import (
    FakeReader,
    avatar_colour,
    avatar_reader,
    clip_frames,
    face_data_bytes,
    mask_jpeg,
    original_colour,
    simple_face_data,
    solid,
    write_clip,
    write_face_data,
)

from quorvale.engine import clip_data, compression
from quorvale.engine.clip_data import ClipData, LipFormat
from quorvale.engine.enums import CompressionType, LoadingMode

SYNC, ASYNC, ON_DEMAND = LoadingMode.SYNC, LoadingMode.ASYNC, LoadingMode.ON_DEMAND
BOX = (8, 8, 24, 24)  # 16 x 16 face box


def face_data(n, frame_wh=(64, 48), box=BOX, masks=None):
    wh, coords, default_masks = simple_face_data(n, frame_wh, box)
    return io.BytesIO(face_data_bytes(wh, coords, default_masks if masks is None else masks))


def make(video_path="clip.avi", clip_data_path="", avatar_data_path="", lip_format=LipFormat.NONE,
         compression_type=CompressionType.NONE, loading_mode=SYNC, **kw):
    return ClipData(video_path=video_path, clip_data_path=clip_data_path, avatar_data_path=avatar_data_path,
                    lip_format=lip_format, compression_type=compression_type, loading_mode=loading_mode, **kw)


class FrameSource:
    """Stands in for iter_video_frames: yields synthetic frames, records its calls."""

    def __init__(self, frames, gate=None, error=None):
        self.frames = frames
        self.calls = []
        self.gate = gate
        self.error = error

    def __call__(self, video_path, key="", thread_count=0, max_frames=-1):
        self.calls.append((video_path, key, thread_count, max_frames))
        if self.gate is not None:
            self.gate.wait(10)
        if self.error is not None:
            raise self.error
        for i, f in enumerate(self.frames):
            if 0 <= max_frames <= i:
                return
            yield f


@pytest.fixture
def frames_source(monkeypatch):
    def install(frames, **kw):
        src = FrameSource(frames, **kw)
        monkeypatch.setattr(clip_data, "iter_video_frames", src)
        return src

    return install


class Recorder:
    """Stands in for a reader class: records constructor calls, builds fake readers."""

    def __init__(self, build):
        self.calls = []
        self.build = build
        self.made = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        r = self.build()
        self.made.append(r)
        return r


def unraisable_messages(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


# ---------------------------------------------------------------------------
# Construction


def test_argument_checks_come_first_and_name_the_argument(monkeypatch):
    class S(str):
        pass

    cases = [
        (dict(video_path=None), "video_path", "str", "NoneType"),
        (dict(video_path=b"x"), "video_path", "str", "bytes"),
        (dict(avatar_data_path=S("a")), "avatar_data_path", "str", "S"),
        (dict(lip_format=None), "lip_format", "str", "NoneType"),
        (dict(thread_count="2"), "thread_count", "int", "str"),
    ]
    seen = unraisable_messages(monkeypatch)
    reader = FakeReader([solid(4, 4, (1, 2, 3))])
    for kw, name, expected, got in cases:
        with pytest.raises(TypeError) as e:
            make(original_frame_reader=reader, **kw)
        assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    gc.collect()
    assert reader.closed == 0 and not seen  # nothing was taken over, nothing to report


@pytest.mark.parametrize(
    "kw",
    [
        dict(video_path="/clips/\udcff.avi"),  # a file name with undecodable bytes
        dict(avatar_data_path="/avatars/\udcfe"),
        dict(lip_format="time-\udcff"),
    ],
)
def test_texts_with_surrogates_are_texts(kw):
    reader = FakeReader(clip_frames(2))
    avatars = avatar_reader(2)
    cd = make(original_frame_reader=reader, avatar_reader=avatars, **kw)
    name, value = next(iter(kw.items()))
    assert getattr(cd, "_" + name) == value and cd.num_frames == 2 and cd.has_lip_sync


@pytest.mark.parametrize("given, stored", [(2.0, 2), (-1.5, -1), (True, 1), (np.int16(3), 3), (2**70, 2**70)])
def test_thread_count_is_stored_as_int_gives_it(given, stored):
    cd = make(thread_count=given, original_frame_reader=FakeReader(clip_frames(1)))
    assert cd._thread_count == stored and type(cd._thread_count) is int


def test_attributes_after_construction(frames_source):
    frames_source(clip_frames(3))
    cd = make(thread_count=2.9)
    assert cd._video_path == "clip.avi" and cd._clip_data_path == "" and cd._avatar_data_path == ""
    assert cd._lip_format == "none" and cd._compression_type is CompressionType.NONE and cd._loading_mode is SYNC
    assert cd._thread_count == 2 and type(cd._thread_count) is int
    assert cd._original_frame_reader is None and cd._provided_avatar_reader is None
    assert len(cd._frames) == 3 and cd._data is None and cd._avatar_reader is None
    assert cd._cached_mask_idx == -1 and cd._cached_mask is None
    assert cd._mask_lock.acquire(blocking=False) and not cd._mask_lock.acquire(blocking=False)
    cd._mask_lock.release()
    assert cd._temp_dir == "" and cd._loading_thread is None and cd._loaded.is_set()
    assert not hasattr(cd, "_on_demand_cache")


def test_positional_construction_and_unknown_mode_loads_nothing(frames_source):
    src = frames_source(clip_frames(3))
    reader = FakeReader(clip_frames(2))
    cd = ClipData("v.avi", "", "", "none", CompressionType.NONE, "SYNC", 0, original_frame_reader=reader)
    assert not cd._loaded.is_set() and src.calls == [] and cd._frames == []
    assert cd.num_frames == 2 and cd.has_lip_sync is False  # nothing waits
    with pytest.raises(TypeError):
        ClipData("v.avi", "", "", "none", CompressionType.NONE, SYNC, 0, reader)  # keyword-only


# ---------------------------------------------------------------------------
# Loading: stored frames


@pytest.mark.parametrize("ctype", list(CompressionType))
def test_sync_stores_every_frame_in_each_compression(frames_source, ctype):
    src = frames_source(clip_frames(5))
    cd = make(clip_data_path=face_data(5), compression_type=ctype)
    assert src.calls == [("clip.avi", "", 0, 5)]
    assert len(cd._frames) == 5 and all(type(f) is bytes for f in cd._frames)
    for i in range(5):
        f = cd.get_original_frame(i)
        assert f.shape == (48, 64, 3)
        assert np.abs(f.astype(int) - original_colour(i)).max() <= (3 if ctype is CompressionType.JPEG else 0)
    if ctype is CompressionType.TEMP_FILE:
        assert stat.S_IMODE(os.stat(cd._temp_dir).st_mode) == 0o700
        assert len(os.listdir(cd._temp_dir)) == 5


def test_frames_are_resized_to_the_data_size_and_empty_frames_skipped(frames_source):
    frames_source([solid(30, 40, original_colour(0)), solid(48, 64, original_colour(1))])
    cd = make(clip_data_path=face_data(2))
    assert [cd.get_original_frame(i).shape for i in range(2)] == [(48, 64, 3)] * 2
    frames = [solid(30, 40, original_colour(0)), np.zeros((0, 0, 3), np.uint8), solid(48, 64, original_colour(1))]
    frames_source(frames)
    assert len(make()._frames) == 2  # skipped, not counted
    frames_source(frames)
    with pytest.raises(RuntimeError) as e:
        make(clip_data_path=face_data(3))
    assert str(e.value) == "Video contains 2 frames, but video data contains 3 face coordinates"


def test_without_face_data_frames_keep_their_size_and_count(frames_source):
    src = frames_source([solid(10 + i, 20, original_colour(i)) for i in range(4)])
    for empty in ("", None):
        cd = make(clip_data_path=empty)
        assert cd._data is None and src.calls[-1][3] == -1
        assert [cd.get_original_frame(i).shape[0] for i in range(4)] == [10, 11, 12, 13]


def test_more_frames_than_boxes_stores_the_first_ones(frames_source):
    frames_source(clip_frames(9))
    cd = make(clip_data_path=face_data(4))
    assert cd.num_frames == 4
    assert tuple(cd.get_original_frame(3)[0, 0]) == original_colour(3)


@pytest.mark.parametrize("index", [100, -1])
def test_stored_frame_index_out_of_range(frames_source, index):
    frames_source(clip_frames(100, 4, 4))
    cd = make()
    with pytest.raises(RuntimeError) as e:
        cd.get_original_frame(index)
    assert str(e.value) == f"Frame index out of range: {index}"


@pytest.mark.parametrize("wh", [(0, 0), (-2, 48), (64, 20000)])
def test_invalid_frame_size_is_refused_before_anything_is_sized(frames_source, wh):
    src = frames_source(clip_frames(2))
    with pytest.raises(RuntimeError, match="Invalid frame size"):
        make(clip_data_path=face_data(2, frame_wh=wh))
    assert src.calls == []


@pytest.mark.parametrize("stored, error", [(b"raw", None), (None, None), (bytearray(b"x"), "bytearray"), (7, "int")])
def test_stored_frame_must_be_bytes_or_none(frames_source, stored, error):
    frames_source(clip_frames(1, 4, 4))
    cd = make()
    cd._frames = [stored]
    if error is None:
        assert cd._get_frame_data(0) is stored
    else:
        with pytest.raises(TypeError, match=f"bytes.*{error}"):
            cd._get_frame_data(0)


@pytest.mark.parametrize("size, expected", [(5, 5), (5.9, 5), (np.int64(3), 3), ("5", TypeError)])
def test_num_frames_converts_the_reader_size(size, expected):
    class Sized(FakeReader):
        def size(self):
            return size

    cd = make(original_frame_reader=Sized(clip_frames(1)))
    if expected is TypeError:
        with pytest.raises(TypeError):
            cd.num_frames
    else:
        assert cd.num_frames == expected and type(cd.num_frames) is int


# ---------------------------------------------------------------------------
# Loading: readers


def test_mp4_paths_get_a_sequential_reader(monkeypatch, frames_source):
    src = frames_source(clip_frames(3))
    rec = Recorder(lambda: FakeReader(clip_frames(3)))
    monkeypatch.setattr(clip_data, "MP4ClipReader", rec)
    cd = make(video_path="a.mp4", clip_data_path=face_data(3))
    assert rec.calls == [(("a.mp4",), {"frame_count": 3})] and cd._original_frame_reader is rec.made[0]
    make(video_path="b.mp4")
    assert rec.calls[-1] == (("b.mp4",), {"frame_count": 0})
    assert src.calls == [] and cd._frames == []
    make(video_path="c.MP4")  # not taken for MP4: decoded and stored
    assert len(rec.calls) == 2 and src.calls[0][0] == "c.MP4"


def test_supplied_reader_is_never_replaced_and_nothing_is_decoded(monkeypatch, frames_source):
    src = frames_source(clip_frames(3))
    rec = Recorder(lambda: FakeReader([]))
    monkeypatch.setattr(clip_data, "MP4ClipReader", rec)
    reader = FakeReader(clip_frames(7))
    for path in ("x.mp4", "x.avi", "/does/not/exist.qvtensor"):
        cd = make(video_path=path, clip_data_path=face_data(3), original_frame_reader=reader)
        assert cd._original_frame_reader is reader and cd.num_frames == 7
    assert src.calls == [] and rec.calls == []


def test_avatar_reader_rules(monkeypatch, frames_source):
    frames_source(clip_frames(1))
    rec = Recorder(lambda: avatar_reader(4))
    monkeypatch.setattr(clip_data, "ClipReader", rec)
    supplied = avatar_reader(4)
    cd = make(avatar_data_path="/a/time-first.bin", avatar_reader=supplied)
    assert cd._avatar_reader is supplied and cd.has_lip_data() and rec.calls == []
    cd = make(avatar_data_path="/a/time-first.bin", thread_count=3)
    key = clip_data.ENCRYPT_KEY
    assert rec.calls == [(("/a/time-first.bin", key.decode() if isinstance(key, bytes) else key, 3), {})]
    assert cd._avatar_reader is rec.made[0]
    cd = make()
    assert cd._avatar_reader is None and not cd.has_lip_data() and cd.has_lip_sync is False


# ---------------------------------------------------------------------------
# ASYNC and ON_DEMAND


def test_async_waits_for_stored_frames(frames_source):
    gate = threading.Event()
    frames_source(clip_frames(3), gate=gate)
    cd = make(clip_data_path=face_data(3), loading_mode=ASYNC)
    assert cd._loading_thread.daemon and not cd._loaded.is_set()
    assert cd.num_frames == 0 and not cd.has_lip_data()
    threading.Timer(0.2, gate.set).start()
    start = time.monotonic()
    frame = cd.get_original_frame(0)
    assert time.monotonic() - start >= 0.1
    assert tuple(frame[0, 0]) == original_colour(0) and cd.num_frames == 3


def test_async_with_a_reader_answers_at_once(monkeypatch):
    gate = threading.Event()
    real = clip_data.load_video_inference_data
    monkeypatch.setattr(clip_data, "load_video_inference_data", lambda p: (gate.wait(10), real(p))[1])
    reader = FakeReader([solid(10, 10, (1, 2, 3))])
    cd = make(clip_data_path=face_data(3), loading_mode=ASYNC, original_frame_reader=reader)
    try:
        assert cd.get_original_frame(0).shape == (10, 10, 3)  # the reader's own size until data is loaded
    finally:
        gate.set()
    assert cd.has_lip_sync is False and cd.get_original_frame(0).shape == (48, 64, 3)


def test_async_mp4_reader_installed_by_the_load_is_used(monkeypatch, frames_source):
    gate = threading.Event()
    rec = Recorder(lambda: (gate.wait(10), FakeReader(clip_frames(3)))[1])
    monkeypatch.setattr(clip_data, "MP4ClipReader", rec)
    cd = make(video_path="a.mp4", clip_data_path=face_data(3), loading_mode=ASYNC)
    threading.Timer(0.1, gate.set).start()
    assert tuple(cd.get_original_frame(2)[0, 0]) == original_colour(2)


def test_async_failure_is_reported_and_raised_from_frame_access(monkeypatch, frames_source):
    reports = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reports.append(args.exc_value))
    src = frames_source(clip_frames(3))
    supplied = avatar_reader(3)
    bad = io.BytesIO(b"definitely not hdf5")
    cd = make(clip_data_path=bad, loading_mode=ASYNC, avatar_reader=supplied)
    assert cd._loaded.wait(5)
    cd._loading_thread.join(5)
    assert cd._data is None and cd._avatar_reader is None and src.calls == []
    assert len(reports) == 1 and isinstance(reports[0], OSError)
    for call in (lambda: cd.get_original_frame(0), lambda: cd.get_blended_frame(0, 0, 1),
                 lambda: cd._get_frame_data(0)):
        with pytest.raises(RuntimeError, match="Clip data failed to load") as e:
            call()
        assert e.value.__cause__ is reports[0]
        del e
    del call
    assert cd.num_frames == 0 and cd.has_lip_sync is False
    del cd
    gc.collect()
    assert supplied.closed == 1  # supplied but never installed: still closed


def test_async_count_mismatch_keeps_data_and_frames(monkeypatch, frames_source):
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    frames_source(clip_frames(2))
    cd = make(clip_data_path=face_data(3), loading_mode=ASYNC, avatar_reader=avatar_reader(3))
    assert cd._loaded.wait(5)
    cd._loading_thread.join(5)
    assert cd._data is not None and len(cd._frames) == 2 and cd._avatar_reader is None


def test_on_demand_decodes_on_first_access_and_caches(monkeypatch):
    reader = FakeReader(clip_frames(8, 24, 32))
    rec = Recorder(lambda: reader)
    monkeypatch.setattr(clip_data, "ClipReader", rec)
    cd = make(video_path="v.mp4", clip_data_path=face_data(8), loading_mode=ON_DEMAND)
    assert cd._on_demand_reader is None and cd._on_demand_cache == {} and rec.calls == []
    assert cd.num_frames == 8 and cd._original_frame_reader is None
    f = cd.get_original_frame(5)
    assert f.shape == (48, 64, 3) and tuple(f[0, 0]) == original_colour(5)
    assert rec.calls == [(("v.mp4", "", 1), {})] and reader.gets() == [5]
    cd.get_original_frame(5)
    assert reader.gets() == [5]
    a, b = cd.get_original_frame(-1), cd.get_original_frame(7)
    assert set(cd._on_demand_cache) == {5, -1, 7} and np.array_equal(a, b)
    with pytest.raises(IndexError):
        cd.get_original_frame(8)
    assert 8 not in cd._on_demand_cache


def test_on_demand_zero_frame_size_keeps_frames_as_they_are(monkeypatch):
    monkeypatch.setattr(clip_data, "ClipReader", Recorder(lambda: FakeReader(clip_frames(2, 24, 32))))
    cd = make(clip_data_path=face_data(2, frame_wh=(0, 0)), loading_mode=ON_DEMAND)
    assert cd.get_original_frame(1).shape == (24, 32, 3)


# ---------------------------------------------------------------------------
# Avatar frames


@pytest.mark.parametrize(
    "fmt, size, f, c, n, expected",
    [
        ("time-first", 10, 0, 3, 4, 7),
        ("time-first", 10, 2, 1, 4, 4),
        ("time-first", 12, 1, 2, 4, 7),
        ("feature-first", 40, 5, 2, 4, 22),
        ("none", 40, 5, 2, 4, 22),
        ("feature-first", 40, 5, 2, 0, 2),  # frame-major uses the cluster alone
        ("time-first", 10, 1, -1, 4, -2),  # floor division, then a negative index from the end
    ],
)
def test_avatar_index_arithmetic(frames_source, fmt, size, f, c, n, expected):
    frames_source(clip_frames(1, 4, 4))
    reader = avatar_reader(size)
    cd = make(lip_format=fmt, avatar_reader=reader)
    out = cd.get_avatar_frame(f, c, n)
    assert reader.gets() == [expected]
    assert tuple(out[0, 0]) == avatar_colour(expected % size)


@pytest.mark.parametrize(
    "method, args, name",
    [
        ("get_avatar_frame", ("a", "b", "c"), "frame_idx"),
        ("get_avatar_frame", (0, None, "c"), "cluster_idx"),
        ("get_blended_frame", ("a", "b", "c"), "frame_idx"),
        ("get_blended_frame", (0, 1, "c"), "num_clusters"),
        ("_read_video_frames", ("a", "b", "c"), "frame_width"),
        ("_read_video_frames", (1, [], None), "frame_height"),
    ],
)
def test_the_first_bad_integer_argument_is_named(frames_source, method, args, name):
    frames_source(clip_frames(1, 4, 4))
    cd = make(avatar_reader=avatar_reader(4))
    with pytest.raises(TypeError) as e:
        getattr(cd, method)(*args)
    assert str(e.value).startswith(f"Argument '{name}' has incorrect type (expected int, got ")


BIG = 2**70


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda cd: cd.get_original_frame(BIG), IndexError, f"Frame index {BIG} out of range [0, 3)"),
        (lambda cd: cd.get_original_frame(float(BIG)), IndexError, f"Frame index {BIG} out of range [0, 3)"),
        (lambda cd: cd._get_frame_data(-BIG), RuntimeError, f"Frame index out of range: {-BIG}"),
        (lambda cd: cd.get_avatar_frame(0, BIG, 1), IndexError, f"Frame index {BIG} out of range [0, 6)"),
        (lambda cd: cd.get_avatar_frame(1, 1, BIG), IndexError, f"Frame index {BIG + 1} out of range [0, 6)"),
        (lambda cd: cd._get_mask(BIG), IndexError, None),
    ],
)
def test_indices_beyond_64_bits_follow_the_usual_rules(call, error, message):
    """Integer arguments are taken as int() gives them, of any size."""
    cd = make(clip_data_path=face_data(3), original_frame_reader=FakeReader(clip_frames(3)),
              avatar_reader=avatar_reader(6))
    with pytest.raises(error) as e:
        call(cd)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("args", [(2**63, 1, 1), (1, -2**63 - 1, 1), (1, 1, 2.0**64)])
def test_sizes_beyond_64_bits_overflow(frames_source, args):
    frames_source(clip_frames(1, 4, 4))
    cd = make()
    with pytest.raises(OverflowError, match="^int too big to convert$"):
        cd._read_video_frames(*args)


def test_avatar_errors(frames_source):
    frames_source(clip_frames(1, 4, 4))
    cd = make(lip_format="time-first", avatar_reader=avatar_reader(10))
    with pytest.raises(ZeroDivisionError):
        cd.get_avatar_frame(0, 1, 0)
    assert tuple(cd.get_avatar_frame(1, 0, 10.7)[0, 0]) == avatar_colour(1)
    with pytest.raises(IndexError):
        cd.get_avatar_frame(10, 0, 1)
    with pytest.raises(TypeError) as e:
        cd.get_avatar_frame(0, "1", 2)
    assert str(e.value) == "Argument 'cluster_idx' has incorrect type (expected int, got str)"
    with pytest.raises(RuntimeError, match="^Avatar reader not initialized$"):
        make().get_avatar_frame(0, 0, 1)


# ---------------------------------------------------------------------------
# Masks


def test_mask_cache(monkeypatch):
    decodes = []
    real = clip_data.decode_jpeg
    monkeypatch.setattr(clip_data, "decode_jpeg", lambda b: (decodes.append(b), real(b))[1])
    masks = [mask_jpeg(16, 16, 10 * i) for i in range(10)]
    cd = make(clip_data_path=face_data(10, masks=masks), original_frame_reader=FakeReader(clip_frames(10)))
    m7 = cd._get_mask(7)
    assert cd._get_mask(7) is m7 and len(decodes) == 1 and cd._cached_mask_idx == 7
    cd._get_mask(8)
    cd._get_mask(7)
    assert len(decodes) == 3 and m7.shape == (16, 16, 3) and int(m7[0, 0, 0]) == 70


def test_empty_mask_bytes_and_mask_size_mismatch():
    masks = [mask_jpeg(96, 120)] * 4
    masks[3] = b""
    wh, coords, _ = simple_face_data(4, (200, 150), (10, 20, 130, 116))
    data = io.BytesIO(face_data_bytes(wh, coords, masks))
    cd = make(clip_data_path=data, original_frame_reader=FakeReader(clip_frames(4, 150, 200)),
              avatar_reader=avatar_reader(4, 96, 120))
    empty = cd._get_mask(3)
    assert empty.shape == (0, 0, 3) and empty.dtype == np.uint8 and cd._cached_mask is empty
    with pytest.raises(RuntimeError) as e:
        cd.get_blended_frame(3, 0, 1)
    assert str(e.value) == "Mask size does not match face region size: 0 != 120 or 0 != 96"
    no_data = make(original_frame_reader=FakeReader(clip_frames(1)))
    assert no_data._get_mask(0).shape == (0, 0, 3) and no_data._cached_mask_idx == -1


# ---------------------------------------------------------------------------
# Compositing


def blended_setup(n=6, mode="copy", native=None, frame_wh=(64, 48), box=BOX, lip_format="feature-first",
                  clusters=2, **kw):
    h, w = frame_wh[1], frame_wh[0]
    reader = FakeReader(clip_frames(n, h, w), mode=mode, native=native)
    bw, bh = box[2] - box[0], box[3] - box[1]
    avatars = avatar_reader(n * clusters, bh, bw)
    cd = make(clip_data_path=face_data(n, frame_wh, box), original_frame_reader=reader, avatar_reader=avatars,
              lip_format=lip_format, **kw)
    return cd, reader, avatars


def test_blend_puts_the_crop_inside_the_box_only():
    cd, reader, avatars = blended_setup()
    out = cd.get_blended_frame(3, 1, 2)
    x1, y1, x2, y2 = BOX
    assert avatars.gets() == [7]
    assert (out[y1:y2, x1:x2] == avatar_colour(7)).all()
    outside = out.copy()
    outside[y1:y2, x1:x2] = original_colour(3)
    assert (outside == original_colour(3)).all()


@pytest.mark.parametrize("mode", ["readonly", "shared"])
def test_frames_held_by_the_reader_are_not_written(mode):
    cd, reader, _ = blended_setup(mode=mode)
    before = [f.copy() for f in reader.frames]
    out = cd.get_blended_frame(2, 0, 2)
    assert out.flags.writeable and out is not reader.frames[2]
    assert all(np.array_equal(a, b) for a, b in zip(before, reader.frames))


def test_a_private_frame_is_blended_in_place():
    cd, reader, _ = blended_setup()
    seen = []

    class Spy:
        """Hands out the fake reader's copies and remembers which objects it handed out."""

        def get(self, i):
            frame = reader.get(i)
            seen.append(id(frame))
            return frame

        def size(self):
            return reader.size()

        def close(self):
            reader.close()

    cd._original_frame_reader = Spy()
    out = cd.get_blended_frame(1, 0, 2)
    assert seen == [id(out)]  # no copy of a frame nobody else holds


@pytest.mark.parametrize("box", [(-1, 8, 15, 24), (56, 8, 72, 24), (8, 40, 24, 56)])
def test_box_outside_the_frame_is_refused_without_writing(box):
    cd, reader, _ = blended_setup(box=box, mode="shared")
    # Nothing may reach the frame the reader hands out even if it were blended in place.
    with pytest.raises(RuntimeError):
        cd.get_blended_frame(1, 0, 2)
    assert (reader.frames[1] == original_colour(1)).all()


@pytest.mark.parametrize(
    "frame_wh, native, expected",
    [
        ((400, 300), (800, 600), (600, 800)),
        ((800, 600), (800, 600), (600, 800)),
        ((900, 500), (800, 600), (600, 800)),
        ((400, 300), None, (300, 400)),
        ((400, 300), (0, 600), (300, 400)),
    ],
)
def test_final_size_rule(frame_wh, native, expected):
    cd, reader, _ = blended_setup(n=2, frame_wh=frame_wh, native=native)
    assert cd.get_blended_frame(1, 1, 2).shape[:2] == expected
    assert cd.get_original_frame(1).shape[:2] == (frame_wh[1], frame_wh[0])


def test_hostile_native_size_is_refused():
    cd, _, _ = blended_setup(n=2, native=(100000, 100000))
    with pytest.raises(RuntimeError, match="unsupported frame size"):
        cd.get_blended_frame(0, 0, 2)


def test_blend_without_avatar_reader_reads_the_frame_first():
    reader = FakeReader(clip_frames(2))
    cd = make(clip_data_path=face_data(2), original_frame_reader=reader)
    with pytest.raises(RuntimeError, match="^Avatar reader not initialized$"):
        cd.get_blended_frame(1, 0, 1)
    assert reader.gets() == [1]


def test_stored_frames_blend(frames_source):
    frames_source(clip_frames(4))
    cd = make(clip_data_path=face_data(4), avatar_reader=avatar_reader(8), lip_format="time-first",
              compression_type=CompressionType.LZ4)
    out = cd.get_blended_frame(1, 1, 2)  # cluster-major: 1 * 8 // 2 + 1 = 5
    assert (out[8:24, 8:24] == avatar_colour(5)).all() and tuple(out[0, 0]) == original_colour(1)
    assert (cd.get_original_frame(1) == original_colour(1)).all()  # the stored frame is untouched


def test_eight_threads_match_a_serial_run():
    n, clusters = 24, 3
    cd, _, _ = blended_setup(n=n, clusters=clusters, frame_wh=(320, 240), box=(40, 30, 168, 158), native=(640, 480))
    jobs = [(f, c) for f in range(n) for c in range(clusters)] * 3
    serial = [cd.get_blended_frame(f, c, clusters).tobytes() for f, c in jobs]
    results = [None] * len(jobs)

    def work(k):
        for j in range(k, len(jobs), 8):
            results[j] = cd.get_blended_frame(*jobs[j], clusters).tobytes()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


# ---------------------------------------------------------------------------
# Destruction


def test_destruction_closes_readers_and_removes_the_temp_dir():
    cd, reader, avatars = blended_setup(compression_type=CompressionType.TEMP_FILE)
    temp_dir = cd._temp_dir
    assert os.path.isdir(temp_dir) and stat.S_IMODE(os.stat(temp_dir).st_mode) == 0o700
    del cd
    gc.collect()
    assert reader.closed == 1 and avatars.closed == 1 and not os.path.exists(temp_dir)
    for _ in range(5):  # objects made and dropped one after another
        make(original_frame_reader=reader)
    assert reader.closed == 6


def test_failed_sync_load_still_cleans_up(frames_source, monkeypatch):
    frames_source(clip_frames(2))
    made = []
    real = compression.create_temp_dir
    monkeypatch.setattr(clip_data, "create_temp_dir", lambda: (made.append(real()), made[-1])[1])
    supplied = avatar_reader(2)
    with pytest.raises(RuntimeError, match="Video contains 2 frames"):
        make(clip_data_path=face_data(3), compression_type=CompressionType.TEMP_FILE, avatar_reader=supplied)
    gc.collect()
    assert made and not os.path.exists(made[0]) and supplied.closed == 1


def test_every_clean_up_step_runs_and_each_failure_is_reported(monkeypatch):
    seen = unraisable_messages(monkeypatch)
    reader = FakeReader(clip_frames(2), close_error=OSError("original close failed"))
    avatars = avatar_reader(2, close_error=ValueError("avatar close failed"))
    cd = make(clip_data_path=face_data(2), original_frame_reader=reader, avatar_reader=avatars,
              compression_type=CompressionType.TEMP_FILE)
    temp_dir = cd._temp_dir

    def failing_cleanup(path):
        raise PermissionError("cleanup failed")

    monkeypatch.setattr(clip_data, "cleanup_temp_dir", failing_cleanup)
    del cd
    gc.collect()
    assert reader.closed == 1 and avatars.closed == 1
    assert [type(e) for e in seen] == [ValueError, OSError, PermissionError]
    assert not os.path.exists(temp_dir)


# ---------------------------------------------------------------------------
# Real clips (ffmpeg)


@pytest.mark.ffmpeg
@pytest.mark.parametrize("mode", [SYNC, ASYNC, ON_DEMAND])
@pytest.mark.parametrize("ext", ["mkv", "mp4"])
def test_real_clip_in_every_mode(tmp_path, mode, ext):
    n = 6
    path = write_clip(tmp_path / f"clip.{ext}", clip_frames(n))
    avatar_path = write_clip(tmp_path / "avatar_feature-first.mkv",
                             [solid(16, 16, avatar_colour(k)) for k in range(n * 2)])
    data = tmp_path / "face.h5"
    write_face_data(str(data), *simple_face_data(n))
    cd = ClipData(video_path=path, clip_data_path=str(data), avatar_data_path=avatar_path,
                  lip_format=LipFormat.detect(avatar_path), compression_type=CompressionType.JPEG,
                  loading_mode=mode, thread_count=0)
    assert cd.has_lip_sync and cd.num_frames == n
    for f in range(n):
        out = cd.get_blended_frame(f, 1, 2)
        assert out.shape == (48, 64, 3)
        assert np.abs(out[0, 0].astype(int) - original_colour(f)).max() <= 3
        assert np.abs(out[16, 16].astype(int) - avatar_colour(f * 2 + 1)).max() <= 3
    if ext == "mp4" and mode != ON_DEMAND:
        assert cd._original_frame_reader is not None and cd._frames == []


@pytest.mark.ffmpeg
def test_scrambled_clips_with_the_default_key(tmp_path):
    from quorvale.engine import clip_reader

    def scramble(plain, name):
        out = tmp_path / name
        with open(out, "wb") as f:
            clip_reader._write_xor_encrypted(f, 0, open(plain, "rb").read(), clip_reader.ENCRYPT_KEY)
        return str(out)

    n = 4
    video = scramble(write_clip(tmp_path / "v.mkv", clip_frames(n)), "v.qvtensor")
    avatars = scramble(write_clip(tmp_path / "a.mkv", [solid(16, 16, avatar_colour(k)) for k in range(n * 3)]),
                       "avatar_time-first.qvtensor")
    cd = make(video_path=video, clip_data_path=face_data(n), avatar_data_path=avatars,
              lip_format=LipFormat.detect(avatars), compression_type=CompressionType.LZ4)
    assert len(cd._frames) == n and cd.has_lip_sync
    out = cd.get_blended_frame(2, 2, 3)  # cluster-major: 2 * 12 // 3 + 2 = 10
    assert tuple(out[0, 0]) == original_colour(2) and tuple(out[16, 16]) == avatar_colour(10)
