"""Frame generator: argument checks, index arithmetic, substitution, resizing,
batches and the facade.

Most tests drive `_PythonQuorvaleRuntime` with small stand-ins for the audio
encoder, the feature index and the clip data, put straight into the runtime's
attributes, so each behaviour is checked on its own.
"""

from __future__ import annotations

import io
import threading

import numpy as np
import pytest
from loguru import logger

import quorvale.lib.generator as gen

Runtime = gen._PythonQuorvaleRuntime
Generator = gen.QuorvaleGenerator

ARG_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


# ---------------------------------------------------------------------------
# Stand-ins.


class FakeEncoder:
    """Embeds a chunk as itself (chunks are cluster numbers in these tests)."""

    def __init__(self):
        self.calls = []

    def encode(self, chunk):
        self.calls.append(("encode", chunk))
        return chunk

    def encode_batch(self, chunks):
        self.calls.append(("encode_batch", list(chunks)))
        return np.asarray(chunks, dtype=np.int64)

    def load(self, path):
        self.calls.append(("load", path))


class FakeIndex:
    def __init__(self, num_clusters=8):
        self.num_clusters = num_clusters
        self.calls = []

    def find_nearest(self, embedding):
        return int(embedding)

    def find_nearest_batch(self, embeddings):
        return np.asarray(embeddings, dtype=np.int64)

    def load_from_h5(self, path):
        self.calls.append(("load_from_h5", path))

    def set_features(self, features):
        self.calls.append(("set_features", features))


class FakeClip:
    """Clip data that answers with the (frame, cluster, clusters) it was asked for."""

    def __init__(self, num_frames=100, lip_sync=True, shape=None, name=""):
        self.num_frames = num_frames
        self._lip_sync = lip_sync
        self.shape = shape  # (h, w) of the frames handed out, or None for 1 x 1
        self.name = name
        self.lip_sync_reads = 0
        self.calls = []
        self._lock = threading.Lock()

    @property
    def has_lip_sync(self):
        self.lip_sync_reads += 1
        return self._lip_sync

    def _frame(self, *values):
        if self.shape is None:
            return np.array([[list(values) + [0] * (3 - len(values))]], dtype=np.int64)
        frame = np.zeros(self.shape + (3,), dtype=np.uint8)
        return frame

    def get_blended_frame(self, frame_idx, cluster_idx, num_clusters):
        with self._lock:
            self.calls.append(("blend", frame_idx, cluster_idx, num_clusters))
        return self._frame(int(frame_idx), int(cluster_idx), int(num_clusters))

    def get_original_frame(self, frame_idx):
        with self._lock:
            self.calls.append(("original", frame_idx))
        return self._frame(int(frame_idx))


def blended(frame):
    """(frame index, cluster index, clusters) that a FakeClip frame stands for."""
    return tuple(int(v) for v in frame[0, 0])


@pytest.fixture
def rt():
    r = Runtime()
    r._audio_encoder = FakeEncoder()
    r._audio_features = FakeIndex()
    return r


@pytest.fixture
def logs():
    records = []
    sink_id = logger.add(lambda m: records.append((m.record["level"].name, m.record["message"])),
                         level="DEBUG", format="{message}")
    yield records
    logger.remove(sink_id)


def warnings_of(records):
    return [msg for level, msg in records if level == "WARNING"]


# ---------------------------------------------------------------------------
# Module surface.


def test_module_names_and_class_attributes():
    for name in ("os", "np", "logger", "RUNTIME_VERSION", "CompressionType", "LoadingMode", "decode_image",
                 "encode_image", "resize_image", "AudioEncoder", "AudioFeatureIndex", "LipFormat", "ClipData",
                 "MP4ClipReader", "_parse_compression_type", "_parse_loading_mode"):
        assert hasattr(gen, name), name
    assert gen.np is np and gen.logger is logger
    assert Generator.CompressionType is gen.CompressionType
    assert Generator.CompressionType.JPEG == gen.CompressionType.JPEG
    assert Runtime._runtime_version == gen.RUNTIME_VERSION


def test_runtime_version_is_looked_up_at_call_time(monkeypatch):
    assert Runtime.get_runtime_version() == gen.RUNTIME_VERSION
    monkeypatch.setattr(gen, "RUNTIME_VERSION", "9.9.9")
    assert Runtime.get_runtime_version() == "9.9.9"
    assert Runtime().get_runtime_version() == "9.9.9"
    assert Generator.get_runtime_version() == "9.9.9"
    monkeypatch.setattr(gen, "RUNTIME_VERSION", None)
    assert Generator.get_runtime_version() is None
    monkeypatch.setattr(gen, "RUNTIME_VERSION", 3)
    with pytest.raises(TypeError, match="Expected str, got int"):
        Runtime.get_runtime_version()


def test_runtime_construction_builds_its_parts(monkeypatch):
    made = []

    class Enc:
        def __init__(self, *args, **kwargs):
            made.append(("encoder", args, kwargs))

    class Idx:
        def __init__(self, *args, **kwargs):
            made.append(("index", args, kwargs))

    monkeypatch.setattr(gen, "AudioEncoder", Enc)
    monkeypatch.setattr(gen, "AudioFeatureIndex", Idx)
    r = Runtime("model.onnx", 2.7)
    assert made == [("encoder", ("model.onnx",), {}), ("index", (), {})]
    assert isinstance(r._audio_encoder, Enc) and isinstance(r._audio_features, Idx)
    assert r._output_size == 2 and r._clip_data == {}
    assert not hasattr(r, "_warned_videos") and not hasattr(r, "_fallback_frame_idx")
    made.clear()
    r = Runtime()
    assert made[0] == ("encoder", ("",), {}) and r._output_size == -1


# ---------------------------------------------------------------------------
# Argument checks.

class StrSub(str):
    pass


RUNTIME_ARG_CASES = [
    ("process_audio", (0, 1, 0), "video_name", "str", "int"),
    ("process_audio", (0, StrSub("a"), 0), "video_name", "str", "StrSub"),
    ("process_audio", (0, "a", "3"), "frame_idx", "int", "str"),
    ("process_audio", (0, "a", None), "frame_idx", "int", "NoneType"),
    ("process_audio_batch", ((0,), "a", [0]), "mel_chunks", "list", "tuple"),
    ("process_audio_batch", ([0], b"a", [0]), "video_name", "str", "bytes"),
    ("process_audio_batch", ([0], "a", np.array([0])), "frame_indices", "list", "numpy.ndarray"),
    ("process_audio_batch", ([0], "a", [0], "2"), "max_workers", "int", "str"),
    ("get_original_frame", (None, 0), "video_name", "str", "NoneType"),
    ("get_original_frame", ("a", [1]), "frame_idx", "int", "list"),
    ("get_num_frames", (b"a",), "video_name", "str", "bytes"),
    ("set_audio_encoder", (None,), "path", "str", "NoneType"),
    ("set_output_size", ("512",), "output_size", "int", "str"),
    ("add_video", (1, "v.mp4", "d.h5", ""), "video_name", "str", "int"),
    ("add_video", ("a", None, "d.h5", ""), "video_path", "str", "NoneType"),
    ("add_video", ("a", "v.mp4", "d.h5", b""), "avatar_data_path", "str", "bytes"),
    ("add_video", ("a", "v.mp4", "d.h5", "", None, None, "2"), "thread_count", "int", "str"),
]


@pytest.mark.parametrize("method,args,name,expected,got", RUNTIME_ARG_CASES)
def test_runtime_argument_checks(rt, method, args, name, expected, got):
    with pytest.raises(TypeError) as info:
        getattr(rt, method)(*args)
    assert str(info.value) == ARG_MSG.format(name, expected, got)
    assert rt._audio_encoder.calls == []  # refused before anything else happens


FACADE_ARG_CASES = [
    ("process_audio", (0, 1, 0), "video_name", "str", "int"),
    ("process_audio", (0, "a", "0"), "frame_idx", "int", "str"),
    ("process_audio_batch", ([0], "a", (0,)), "frame_indices", "list", "tuple"),
    ("process_audio_batch", ([0], "a", [0], None), "max_workers", "int", "NoneType"),
    ("get_original_frame", ("a", "0"), "frame_idx", "int", "str"),
    ("get_num_frames", (StrSub("a"),), "video_name", "str", "StrSub"),
    ("set_audio_encoder", (None,), "audio_encoder_path", "str", "NoneType"),
    ("set_output_size", (None,), "output_size", "int", "NoneType"),
    ("add_video", ("a", "v.mp4", "d.h5", None), "avatar_data_path", "str", "NoneType"),
    ("add_video", ("a", "v.mp4", "d.h5", "", "JPEG", "SYNC", object()), "thread_count", "int", "object"),
]


@pytest.mark.parametrize("method,args,name,expected,got", FACADE_ARG_CASES)
def test_facade_argument_checks(method, args, name, expected, got):
    g = Generator()
    g._generator = RecordingRuntime()
    with pytest.raises(TypeError) as info:
        getattr(g, method)(*args)
    assert str(info.value) == ARG_MSG.format(name, expected, got)
    assert g._generator.calls == []


@pytest.mark.parametrize("kwargs,name,expected,got", [
    ({"audio_encoder_path": None}, "audio_encoder_path", "str", "NoneType"),
    ({"audio_encoder_path": 5}, "audio_encoder_path", "str", "int"),
    ({"output_size": "512"}, "output_size", "int", "str"),
])
def test_runtime_constructor_argument_checks(kwargs, name, expected, got):
    with pytest.raises(TypeError) as info:
        Runtime(**kwargs)
    assert str(info.value) == ARG_MSG.format(name, expected, got)


@pytest.mark.parametrize("kwargs,name,expected,got", [
    ({"audio_encoder_path": 5}, "audio_encoder_path", "str", "int"),
    ({"audio_encoder_path": b"m.onnx"}, "audio_encoder_path", "str", "bytes"),
    ({"output_size": object()}, "output_size", "int", "object"),
])
def test_facade_constructor_argument_checks(kwargs, name, expected, got):
    with pytest.raises(TypeError) as info:
        Generator(**kwargs)
    assert str(info.value) == ARG_MSG.format(name, expected, got)


@pytest.mark.parametrize("given,used", [(2.9, 2), (True, 1), (-0.5, 0), (np.int32(7), 7), (np.float64(3.99), 3)])
def test_numbers_for_integer_parameters_are_converted(rt, given, used):
    rt._clip_data["a"] = FakeClip(num_frames=0)
    assert blended(rt.process_audio(1, "a", given))[0] == used


def test_arity_errors_use_the_interpreters_wording(rt):
    with pytest.raises(TypeError, match=r"process_audio\(\) takes exactly 3 positional arguments \(2 given\)"):
        rt.process_audio(0, "a")
    with pytest.raises(TypeError, match="unexpected keyword argument 'frame'"):
        rt.process_audio(0, "a", frame=1)
    rt._clip_data["a"] = FakeClip(num_frames=0)
    assert blended(rt.process_audio(mel_chunk=3, video_name="a", frame_idx=4)) == (4, 3, 8)


# ---------------------------------------------------------------------------
# process_audio: one chunk, one frame.


def test_process_audio_uses_encoder_index_and_clip_in_order(rt):
    clip = FakeClip(num_frames=100)
    rt._clip_data["a"] = clip
    frame = rt.process_audio(5, "a", 17)
    assert blended(frame) == (17, 5, 8)
    assert rt._audio_encoder.calls == [("encode", 5)]
    assert clip.calls == [("blend", 17, 5, 8)]
    assert rt._fallback_frame_idx == 0


@pytest.mark.parametrize("num_frames,requested,served", [
    (100, 250, 50),
    (100, -1, 99),
    (100, -100, 0),
    (100, -250, 50),
    (100, 99, 99),
    (100, 100, 0),
    (7, 10**15 + 3, (10**15 + 3) % 7),
    (7, -(10**15), -(10**15) % 7),
    (1, 12345, 0),
    (0, 250, 250),    # no frames known: passed on unchanged
    (0, -3, -3),
    (-1, 42, 42),
])
def test_frame_index_wraps_modulo_clip_length(rt, num_frames, requested, served):
    rt._clip_data["a"] = FakeClip(num_frames=num_frames)
    assert blended(rt.process_audio(0, "a", requested))[0] == served


def test_frame_index_outside_64_bits_is_refused(rt):
    rt._clip_data["a"] = FakeClip(num_frames=10)
    with pytest.raises(OverflowError):
        rt.process_audio(0, "a", 2**70)


def test_errors_of_collaborators_propagate(rt):
    class Boom(Exception):
        pass

    class BadClip(FakeClip):
        def get_blended_frame(self, *a):
            raise Boom("blend failed")

    rt._clip_data["a"] = BadClip()
    with pytest.raises(Boom, match="blend failed"):
        rt.process_audio(0, "a", 0)

    def bad_encode(chunk):
        raise ValueError("bad chunk")

    rt._audio_encoder.encode = bad_encode
    with pytest.raises(ValueError, match="bad chunk"):
        rt.process_audio(0, "a", 0)


# ---------------------------------------------------------------------------
# Substitution (lip-sync fallback).


@pytest.fixture
def table(rt):
    """a: no lip-sync, b: lip-sync with 3 frames, c: lip-sync with 5 frames."""
    rt._clip_data["a"] = FakeClip(num_frames=10, lip_sync=False, name="a")
    rt._clip_data["b"] = FakeClip(num_frames=3, name="b")
    rt._clip_data["c"] = FakeClip(num_frames=5, name="c")
    return rt


def test_missing_video_plays_first_lip_sync_video_frame_by_frame(table, logs):
    served = [blended(table.process_audio(2, "x", idx))[0] for idx in (40, 40, -5, 1000, 7)]
    assert served == [0, 1, 2, 0, 1]
    assert [c[0:2] for c in table._clip_data["b"].calls] == [("blend", i) for i in served]
    assert table._clip_data["c"].calls == [] and table._clip_data["a"].calls == []
    assert warnings_of(logs) == ["Video 'x' not found, using fallback 'b'"]
    assert table._warned_videos == {"x"}


def test_video_without_lip_sync_is_substituted_and_warned_once(table, logs):
    for _ in range(3):
        table.process_audio(0, "a", 9)
    table.process_audio(0, "y", 9)
    assert warnings_of(logs) == [
        "Video 'a' has no lip-sync data, using fallback 'b'",
        "Video 'y' not found, using fallback 'b'",
    ]
    assert table._clip_data["a"].calls == []


def test_serving_the_requested_video_restarts_the_substitute_sequence(table):
    assert [blended(table.process_audio(0, "x", 0))[0] for _ in range(2)] == [0, 1]
    assert blended(table.process_audio(0, "c", 3))[0] == 3
    assert table._fallback_frame_idx == 0
    assert blended(table.process_audio(0, "x", 0))[0] == 0


def test_no_lip_sync_video_raises_without_touching_state(rt, logs):
    with pytest.raises(RuntimeError, match="^No video with lip-sync capability found$"):
        rt.process_audio(0, "x", 0)
    rt._clip_data["a"] = FakeClip(lip_sync=False)
    with pytest.raises(RuntimeError, match="^No video with lip-sync capability found$"):
        rt.process_audio(0, "a", 0)
    assert logs == []
    assert not hasattr(rt, "_warned_videos") and not hasattr(rt, "_fallback_frame_idx")


def test_substitute_is_asked_twice_for_lip_sync(rt, logs):
    class Flaky(FakeClip):
        @property
        def has_lip_sync(self):
            self.lip_sync_reads += 1
            return self.lip_sync_reads == 1

    rt._clip_data["f"] = Flaky()
    with pytest.raises(RuntimeError, match="No video with lip-sync capability found"):
        rt.process_audio(0, "x", 0)
    assert rt._clip_data["f"].lip_sync_reads == 2
    assert logs == []


@pytest.mark.parametrize("frames", [1, 0])
def test_tiny_substitute_keeps_counter_at_zero(rt, frames):
    rt._clip_data["s"] = FakeClip(num_frames=frames)
    assert [blended(rt.process_audio(0, "x", 9))[0] for _ in range(3)] == [0, 0, 0]
    assert rt._fallback_frame_idx == 0


def test_replaced_substitute_never_gets_an_index_past_its_end(table):
    # The counter runs up on a long substitute ...
    table._clip_data["b"] = FakeClip(num_frames=100, name="b-long")
    for _ in range(57):
        table.process_audio(0, "x", 0)
    assert table._fallback_frame_idx == 57
    # ... which is then replaced by a 10-frame clip under the same name.
    table._clip_data["b"] = FakeClip(num_frames=10, name="b-short")
    served = [blended(table.process_audio(0, "x", 0))[0] for _ in range(4)]
    assert served == [7, 8, 9, 0]
    assert list(table._clip_data) == ["a", "b", "c"]


def test_a_counter_set_from_outside_is_wrapped_too(table):
    table._fallback_frame_idx = -4
    assert blended(table.process_audio(0, "x", 0))[0] == 2  # -4 mod 3
    assert table._fallback_frame_idx == 0


def test_substitution_waits_for_clips_in_table_order(rt):
    order = []

    class Tracking(FakeClip):
        @property
        def has_lip_sync(self):
            order.append(self.name)
            return self._lip_sync

    for name, lip in (("p", False), ("q", False), ("r", True), ("s", True)):
        rt._clip_data[name] = Tracking(lip_sync=lip, name=name)
    rt.process_audio(0, "zz", 0)
    assert order == ["p", "q", "r", "r"]


# ---------------------------------------------------------------------------
# Resizing to the output width.


@pytest.mark.parametrize("output_size,frame_hw,expected", [
    (-1, (720, 1280), None),
    (0, (720, 1280), None),
    (512, (720, 1280), (512, 288)),
    (512, (1080, 1920), (512, 288)),
    (512, (999, 512), None),          # already the output width, whatever its height
    (256, (720, 1280), (256, 144)),
    (1024, (300, 512), (1024, 600)),  # upscaling
    (3, (5, 10), (3, 2)),             # 1.5 rounds to 2
    (1, (5, 2), (1, 2)),              # 2.5 rounds to 2 (half to even)
    (1, (7, 2), (1, 4)),              # 3.5 rounds to 4
    (500, (333, 1000), (500, 166)),   # 166.5 rounds to 166
    (100, (1, 3), (100, 33)),         # 33.33
])
def test_output_size_rounding(rt, monkeypatch, output_size, frame_hw, expected):
    calls = []

    def fake_resize(image, width, height):
        calls.append((image.shape[:2], width, height))
        return np.zeros((height, width, 3), np.uint8)

    monkeypatch.setattr(gen, "resize_image", fake_resize)
    rt._clip_data["a"] = FakeClip(shape=frame_hw)
    rt.set_output_size(output_size)
    frame = rt.process_audio(0, "a", 0)
    if expected is None:
        assert calls == []
        assert frame.shape[:2] == frame_hw
    else:
        assert calls == [(frame_hw, expected[0], expected[1])]
        assert frame.shape[:2] == (expected[1], expected[0])
    original = rt.get_original_frame("a", 0)
    assert original.shape[:2] == (frame_hw if expected is None else (expected[1], expected[0]))


def test_output_size_attribute_is_read_per_call(rt, monkeypatch):
    monkeypatch.setattr(gen, "resize_image", lambda im, w, h: np.zeros((h, w, 3), np.uint8))
    rt._clip_data["a"] = FakeClip(shape=(720, 1280))
    rt._output_size = 640
    assert rt.process_audio(0, "a", 0).shape == (360, 640, 3)


def test_resize_uses_the_image_helper(rt):
    rt._clip_data["a"] = FakeClip(shape=(72, 128))
    rt.set_output_size(64)
    frame = rt.process_audio(0, "a", 0)
    assert frame.shape == (36, 64, 3) and frame.dtype == np.uint8


# ---------------------------------------------------------------------------
# add_video.


class RecordingClipData:
    made = []

    def __init__(self, **kwargs):
        if kwargs.get("video_path") == "broken.mp4":
            raise RuntimeError("cannot load")
        self.kwargs = kwargs
        RecordingClipData.made.append(self)


@pytest.fixture
def clip_data_class(monkeypatch):
    RecordingClipData.made = []
    monkeypatch.setattr(gen, "ClipData", RecordingClipData)
    return RecordingClipData


def test_add_video_builds_clip_data_with_keywords(rt, clip_data_class):
    reader, avatar = object(), object()
    buf = io.BytesIO(b"face data")
    rt.add_video("v", "v.mp4", buf, "avatars/time-first.mp4", "CT", "LM", 3.0,
                 original_frame_reader=reader, avatar_reader=avatar)
    (clip,) = clip_data_class.made
    assert clip.kwargs == {
        "video_path": "v.mp4", "clip_data_path": buf, "avatar_data_path": "avatars/time-first.mp4",
        "lip_format": gen.LipFormat.TIME_FIRST, "compression_type": "CT", "loading_mode": "LM",
        "thread_count": 3, "original_frame_reader": reader, "avatar_reader": avatar,
    }
    assert rt._clip_data["v"] is clip


def test_add_video_defaults_and_empty_avatar_path(rt, clip_data_class, monkeypatch):
    def no_detect(path):
        raise AssertionError("detect must not be called for an empty path")

    monkeypatch.setattr(gen.LipFormat, "detect", staticmethod(no_detect))
    rt.add_video("v", "v.mp4", "d.h5", "")
    kw = clip_data_class.made[0].kwargs
    assert kw["lip_format"] == gen.LipFormat.NONE
    assert kw["compression_type"] == gen.CompressionType.JPEG
    assert kw["loading_mode"] == gen.LoadingMode.ASYNC
    assert kw["thread_count"] == 0
    assert kw["original_frame_reader"] is None and kw["avatar_reader"] is None


def test_add_video_failures_leave_the_table_alone(rt, clip_data_class):
    rt.add_video("v", "v.mp4", "d.h5", "")
    first = rt._clip_data["v"]
    with pytest.raises(RuntimeError, match="cannot load"):
        rt.add_video("v", "broken.mp4", "d.h5", "")
    with pytest.raises(RuntimeError, match="Unknown avatar data format: avatar.mp4"):
        rt.add_video("w", "v.mp4", "d.h5", "avatar.mp4")
    assert rt._clip_data == {"v": first}


def test_re_adding_a_name_keeps_its_place(rt, clip_data_class):
    for name in ("a", "b", "c"):
        rt.add_video(name, name + ".mp4", "d.h5", "")
    rt.add_video("a", "a2.mp4", "d.h5", "")
    assert list(rt._clip_data) == ["a", "b", "c"]
    assert rt._clip_data["a"].kwargs["video_path"] == "a2.mp4"


def test_add_video_readers_are_keyword_only(rt, clip_data_class):
    with pytest.raises(TypeError):
        rt.add_video("v", "v.mp4", "d.h5", "", "CT", "LM", 0, object())


# ---------------------------------------------------------------------------
# Set-up operations.


def test_set_audio_encoder_and_features(rt):
    rt.set_audio_encoder("enc.onnx")
    assert rt._audio_encoder.calls == [("load", "enc.onnx")]
    rt.set_audio_feature(StrSub("feat.h5"))
    feats = np.arange(6, dtype=np.float64).reshape(2, 3)
    rt.set_audio_feature(feats)
    (_, path), (_, arr) = rt._audio_features.calls
    assert path == "feat.h5"
    assert arr.dtype == np.float32 and np.array_equal(arr, feats)


# ---------------------------------------------------------------------------
# Batches.


def test_empty_batch_does_not_call_the_encoder(rt):
    assert rt.process_audio_batch([], "x", []) == []
    assert rt._audio_encoder.calls == []


@pytest.mark.parametrize("workers", [1, 2, 4, 8])
def test_batch_equals_sequential_results_in_order(rt, workers):
    rt._clip_data["a"] = FakeClip(num_frames=10)
    chunks = [i % 8 for i in range(37)]
    indices = [3 * i - 20 for i in range(37)]
    sequential = [blended(rt.process_audio(c, "a", i)) for c, i in zip(chunks, indices)]
    rt._audio_encoder.calls.clear()
    batch = rt.process_audio_batch(chunks, "a", indices, workers)
    assert type(batch) is list
    assert [blended(f) for f in batch] == sequential
    assert rt._audio_encoder.calls == [("encode_batch", chunks)]


@pytest.mark.parametrize("workers,chunks,pooled", [(8, 1, False), (1, 6, False), (0, 6, False), (2, 6, True)])
def test_pool_only_for_several_workers_and_chunks(rt, monkeypatch, workers, chunks, pooled):
    import concurrent.futures as cf

    made = []
    real = cf.ThreadPoolExecutor

    def spy(*args, **kwargs):
        made.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(cf, "ThreadPoolExecutor", spy)
    rt._clip_data["a"] = FakeClip(num_frames=10)
    frames = rt.process_audio_batch(list(range(chunks)), "a", list(range(chunks)), workers)
    assert [blended(f)[:2] for f in frames] == [(i, i) for i in range(chunks)]
    assert made == ([((), {"max_workers": workers})] if pooled else [])


def test_pool_runs_items_on_several_threads(rt):
    seen = set()
    barrier = threading.Barrier(2, timeout=5)

    class Slow(FakeClip):
        def get_blended_frame(self, f, c, n):
            seen.add(threading.get_ident())
            barrier.wait()  # two items must be in flight at once
            return super().get_blended_frame(f, c, n)

    rt._clip_data["a"] = Slow(num_frames=10)
    rt.process_audio_batch([0, 1, 2, 3], "a", [0, 1, 2, 3], 2)
    assert len(seen) == 2 and threading.get_ident() not in seen


def test_batch_substitution_keeps_caller_indices_and_logs_nothing(table, logs):
    table.process_audio(0, "x", 0)
    logs.clear()
    counter = table._fallback_frame_idx
    frames = table.process_audio_batch([1, 2, 3], "nobody", [4, -1, 2], 2)
    assert [blended(f)[:2] for f in frames] == [(1, 1), (2, 2), (2, 3)]  # modulo b's 3 frames
    assert logs == []
    assert table._fallback_frame_idx == counter
    assert "nobody" not in table._warned_videos


def test_batch_for_video_without_frames_uses_index_zero(rt):
    rt._clip_data["a"] = FakeClip(num_frames=0)
    frames = rt.process_audio_batch([1, 2], "a", [5, -3])
    assert [blended(f)[0] for f in frames] == [0, 0]


def test_batch_without_lip_sync_video_raises(rt):
    rt._clip_data["a"] = FakeClip(lip_sync=False)
    with pytest.raises(RuntimeError, match="No video with lip-sync capability found"):
        rt.process_audio_batch([1], "a", [0])


@pytest.mark.parametrize("workers", [1, 3])
def test_batch_with_too_few_indices_fails_at_the_first_missing_one(rt, workers):
    rt._clip_data["a"] = FakeClip(num_frames=10)
    with pytest.raises(IndexError):
        rt.process_audio_batch([0, 1, 2, 3], "a", [0, 1], workers)
    assert [c[1] for c in rt._clip_data["a"].calls][:2] == [0, 1]
    # Extra indices are ignored.
    assert len(rt.process_audio_batch([0, 1], "a", [0, 1, 2, 3], workers)) == 2


@pytest.mark.parametrize("workers", [1, 4])
def test_batch_raises_the_first_failure_in_index_order(rt, workers):
    class Failing(FakeClip):
        def get_blended_frame(self, f, c, n):
            if f in (3, 5):
                raise ValueError(f"bad frame {f}")
            return super().get_blended_frame(f, c, n)

    rt._clip_data["a"] = Failing(num_frames=10)
    with pytest.raises(ValueError, match="bad frame 3"):
        rt.process_audio_batch(list(range(8)), "a", list(range(8)), workers)


def test_batch_resizes_each_frame(rt, monkeypatch):
    monkeypatch.setattr(gen, "resize_image", lambda im, w, h: np.zeros((h, w, 3), np.uint8))
    rt._clip_data["a"] = FakeClip(shape=(720, 1280))
    rt.set_output_size(512)
    frames = rt.process_audio_batch([0, 1, 2], "a", [0, 1, 2], 2)
    assert [f.shape for f in frames] == [(288, 512, 3)] * 3


# ---------------------------------------------------------------------------
# get_original_frame and get_num_frames.


def test_get_original_frame_wraps_the_callers_index(rt):
    rt._clip_data["a"] = FakeClip(num_frames=100)
    assert blended(rt.get_original_frame("a", 250))[0] == 50
    assert blended(rt.get_original_frame("a", -1))[0] == 99


def test_get_original_frame_substitutes_first_video_even_without_lip_sync(table, logs):
    frames = [blended(table.get_original_frame("x", i))[0] for i in (12, 13, -1)]
    assert frames == [2, 3, 9]  # modulo a's 10 frames, caller's indices
    assert warnings_of(logs) == ["Video 'x' not found for original frame, using fallback 'a'"]
    # A name already warned about is not warned about again by process_audio.
    table.process_audio(0, "x", 0)
    assert len(warnings_of(logs)) == 1
    # A video in the table is used itself, lip-sync or not.
    assert table.get_original_frame("a", 4)[0, 0, 0] == 4


def test_get_original_frame_on_empty_table(rt, logs):
    with pytest.raises(RuntimeError, match="^Video not found: x$"):
        rt.get_original_frame("x", 0)
    assert logs == []


def test_process_audio_warning_silences_get_original_frame(table, logs):
    table.process_audio(0, "x", 0)
    table.get_original_frame("x", 0)
    assert warnings_of(logs) == ["Video 'x' not found, using fallback 'b'"]


def test_get_num_frames(rt):
    rt._clip_data["a"] = FakeClip(num_frames=np.int64(42))
    assert rt.get_num_frames("a") == 42 and type(rt.get_num_frames("a")) is int
    assert rt.get_num_frames("missing") == -1


# ---------------------------------------------------------------------------
# Enum parsers.


@pytest.mark.parametrize("given,expected", [
    ("JPEG", "JPEG"), ("NONE", "NONE"), ("LZ4", "LZ4"), ("TEMP_FILE", "TEMP_FILE"),
    (StrSub("LZ4"), "LZ4"),
])
def test_parse_compression_type_names(given, expected):
    assert gen._parse_compression_type(given) is getattr(gen.CompressionType, expected)


@pytest.mark.parametrize("given", ["jpeg", "Jpeg", "", "JPEG "])
def test_parse_compression_type_rejects_unknown_names(given):
    with pytest.raises(ValueError) as info:
        gen._parse_compression_type(given)
    assert str(info.value) == "Invalid compression type: " + given


@pytest.mark.parametrize("given", [3, None, 2.5])
def test_parse_compression_type_passes_other_values(given):
    assert gen._parse_compression_type(given) is given


def test_parsers_return_members_unchanged():
    for m in gen.CompressionType:
        assert gen._parse_compression_type(m) is m
    for m in gen.LoadingMode:
        assert gen._parse_loading_mode(m) is m


@pytest.mark.parametrize("name", ["SYNC", "ASYNC", "ON_DEMAND"])
def test_parse_loading_mode_names(name):
    assert gen._parse_loading_mode(name) is getattr(gen.LoadingMode, name)


@pytest.mark.parametrize("given", ["async", "Sync", 1, None, ("SYNC",)])
def test_parse_loading_mode_unknown_raises_key_error_with_the_value(given):
    with pytest.raises(KeyError) as info:
        gen._parse_loading_mode(given)
    assert info.value.args == (given,)


def test_parse_loading_mode_unhashable_raises_type_error():
    with pytest.raises(TypeError):
        gen._parse_loading_mode(["SYNC"])


# ---------------------------------------------------------------------------
# Facade.


class RecordingRuntime:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return method


@pytest.fixture
def facade():
    g = Generator()
    g._generator = RecordingRuntime()
    return g


def test_facade_add_video_parses_enums_and_forwards(facade):
    buf = io.BytesIO(b"x")
    reader = object()
    facade.add_video("v", "v.mp4", buf, "", "LZ4", "SYNC", 2.0, avatar_reader=reader)
    assert facade._generator.calls == [(
        "add_video",
        ("v", "v.mp4", buf, "", gen.CompressionType.LZ4, gen.LoadingMode.SYNC, 2),
        {"original_frame_reader": None, "avatar_reader": reader},
    )]
    facade._generator.calls.clear()
    facade.add_video("v", "v.mp4", "d.h5", "")
    assert facade._generator.calls[0][1][4:6] == (gen.CompressionType.JPEG, gen.LoadingMode.ASYNC)


@pytest.mark.parametrize("ct,lm,error", [("jpeg", "SYNC", ValueError), ("JPEG", "sync", KeyError),
                                         ("jpeg", "sync", ValueError)])  # compression is parsed first
def test_facade_add_video_rejects_bad_names_before_forwarding(facade, ct, lm, error):
    with pytest.raises(error):
        facade.add_video("v", "v.mp4", "d.h5", "", ct, lm)
    assert facade._generator.calls == []


def test_facade_forwards_each_method(facade):
    g = facade._generator
    facade.set_audio_encoder("e.onnx")
    facade.set_output_size(3.5)
    facade.process_audio("mel", "v", 2.2)
    facade.get_original_frame("v", True)
    facade.set_audio_feature("f.h5")
    facade.set_audio_feature(np.ones((2, 2), np.float64))
    assert [c[:2] for c in g.calls[:5]] == [
        ("set_audio_encoder", ("e.onnx",)), ("set_output_size", (3,)), ("process_audio", ("mel", "v", 2)),
        ("get_original_frame", ("v", 1)), ("set_audio_feature", ("f.h5",)),
    ]
    assert g.calls[5][1][0].dtype == np.float32


def test_facade_batch_result_must_be_a_list_or_none(facade):
    facade._generator.result = [1]
    assert facade.process_audio_batch([], "v", []) == [1]
    assert facade._generator.calls[-1][1] == ([], "v", [], 1)
    facade._generator.result = None
    assert facade.process_audio_batch([], "v", [], 3) is None
    facade._generator.result = (1,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        facade.process_audio_batch([], "v", [])


def test_facade_get_num_frames_converts_with_int(facade):
    facade._generator.result = np.float32(12.7)
    assert facade.get_num_frames("v") == 12


def test_facade_with_real_runtime_round_trip(monkeypatch):
    g = Generator(None, 512)
    rt = g._generator
    assert isinstance(rt, Runtime) and rt._output_size == 512
    rt._audio_encoder, rt._audio_features = FakeEncoder(), FakeIndex()
    rt._clip_data["a"] = FakeClip(num_frames=4)
    rt._output_size = -1
    assert blended(g.process_audio(3, "a", 6)) == (2, 3, 8)
    assert [blended(f) for f in g.process_audio_batch([1, 2], "a", [5, 6], 2)] == [(1, 1, 8), (2, 2, 8)]
    assert g.get_num_frames("a") == 4 and g.get_num_frames("b") == -1


# Construction of the facade: the encoder file test and error wrapping.


class QuietEncoder:
    paths = []

    def __init__(self, path):
        QuietEncoder.paths.append(path)


@pytest.fixture
def quiet_encoder(monkeypatch):
    QuietEncoder.paths = []
    monkeypatch.setattr(gen, "AudioEncoder", QuietEncoder)
    return QuietEncoder


@pytest.mark.parametrize("path", [None, ""])
def test_facade_without_encoder_path_logs_nothing(quiet_encoder, logs, path):
    g = Generator(path)
    assert quiet_encoder.paths == [""]
    assert logs == []
    assert g._generator._output_size == -1


def test_facade_missing_or_directory_encoder_path(tmp_path, quiet_encoder):
    for path in (str(tmp_path / "missing.onnx"), str(tmp_path)):
        with pytest.raises(FileNotFoundError) as info:
            Generator(path)
        assert str(info.value) == "Audio encoder model not found: " + path
    assert quiet_encoder.paths == []


def test_facade_empty_encoder_file(tmp_path, quiet_encoder):
    path = tmp_path / "empty.onnx"
    path.write_bytes(b"")
    with pytest.raises(ValueError) as info:
        Generator(str(path))
    assert str(info.value) == f"Audio encoder model is empty (0 bytes): {path}"
    assert quiet_encoder.paths == []


@pytest.mark.parametrize("size,text", [(5_120_000, "5000.0"), (1, "0.0"), (52, "0.1"), (1024 * 1024, "1024.0")])
def test_facade_validated_encoder_is_logged(tmp_path, quiet_encoder, logs, size, text):
    path = tmp_path / "enc.onnx"
    with open(path, "wb") as f:
        f.truncate(size)
    Generator(str(path), 256)
    assert logs == [("DEBUG", f"Audio encoder model validated: {path} ({text} KB)")]
    assert quiet_encoder.paths == [str(path)]


def test_facade_wraps_runtime_construction_errors(tmp_path, monkeypatch, logs):
    class Broken:
        def __init__(self, path):
            raise OSError("illegal instruction")

    monkeypatch.setattr(gen, "AudioEncoder", Broken)
    with pytest.raises(RuntimeError) as info:
        Generator(None)
    assert str(info.value) == (
        "ONNX audio encoder initialization failed: illegal instruction. This may indicate CPU "
        "incompatibility with the INT8 quantized model. Check that the deployment environment supports "
        "the required instruction set.")
    assert isinstance(info.value.__cause__, OSError)
    assert logs == [("ERROR", "Failed to initialize runtime with audio encoder 'None': illegal instruction")]


def test_facade_with_an_invalid_model_file(tmp_path, logs):
    path = tmp_path / "garbage.onnx"
    path.write_bytes(b"this is not an onnx model")
    with pytest.raises(RuntimeError, match="^ONNX audio encoder initialization failed: ") as info:
        Generator(str(path))
    assert info.value.__cause__ is not None
    levels = [level for level, _ in logs]
    assert levels == ["DEBUG", "ERROR"]
    assert logs[1][1].startswith(f"Failed to initialize runtime with audio encoder '{path}': ")


def test_facade_does_not_wrap_keyboard_interrupt(monkeypatch):
    class Interrupted:
        def __init__(self, path):
            raise KeyboardInterrupt

    monkeypatch.setattr(gen, "AudioEncoder", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        Generator()


# ---------------------------------------------------------------------------
# Names and paths that are not valid UTF-8 (surrogate escapes, as os.fsdecode
# gives them) are ordinary texts: they are looked up, handed on and quoted in
# messages unchanged.

ODD = "caf\udce9"  # b"caf\xe9" decoded with surrogateescape


@pytest.mark.parametrize("call,level,message", [
    (lambda r: r.process_audio(0, ODD, 0), "WARNING", f"Video '{ODD}' not found, using fallback 'b'"),
    (lambda r: r.get_original_frame(ODD, 0), "WARNING",
     f"Video '{ODD}' not found for original frame, using fallback 'a'"),
])
def test_odd_video_names_are_warned_about_verbatim(table, logs, call, level, message):
    call(table)
    assert [(lv, m) for lv, m in logs if lv == level] == [(level, message)]
    assert table._warned_videos == {ODD}


def test_odd_video_names_are_used_as_table_keys(rt, clip_data_class):
    rt.add_video(ODD, ODD + ".mp4", ODD + ".h5", "")
    assert list(rt._clip_data) == [ODD]
    assert clip_data_class.made[0].kwargs["video_path"] == ODD + ".mp4"
    rt._clip_data[ODD] = FakeClip(num_frames=4)
    assert blended(rt.process_audio(1, ODD, 6)) == (2, 1, 8)
    assert rt.get_num_frames(ODD) == 4
    assert [blended(f) for f in rt.process_audio_batch([1], ODD, [5])] == [(1, 1, 8)]


def test_odd_name_on_empty_table(rt):
    with pytest.raises(RuntimeError) as info:
        rt.get_original_frame(ODD, 0)
    assert str(info.value) == "Video not found: " + ODD


def test_odd_compression_name_is_quoted_in_the_error():
    with pytest.raises(ValueError) as info:
        gen._parse_compression_type(ODD)
    assert str(info.value) == "Invalid compression type: " + ODD


def test_odd_avatar_path_goes_to_detect_unchanged(rt, clip_data_class, monkeypatch):
    seen = []
    monkeypatch.setattr(gen.LipFormat, "detect", staticmethod(lambda p: seen.append(p) or "time-first"))
    rt.add_video("v", "v.mp4", "d.h5", ODD + "-time-first.bin")
    assert seen == [ODD + "-time-first.bin"]
    assert clip_data_class.made[0].kwargs["avatar_data_path"] == ODD + "-time-first.bin"


@pytest.mark.parametrize("make,error,text", [
    (lambda d: str(d / ODD), FileNotFoundError, "Audio encoder model not found: {}"),
    (lambda d: (d / ODD).write_bytes(b"") and None or str(d / ODD), ValueError,
     "Audio encoder model is empty (0 bytes): {}"),
])
def test_facade_quotes_odd_encoder_paths(tmp_path, quiet_encoder, make, error, text):
    try:
        path = make(tmp_path)
    except UnicodeEncodeError:
        pytest.skip("the file system refuses non-UTF-8 names")
    with pytest.raises(error) as info:
        Generator(path)
    assert str(info.value) == text.format(path)
    assert quiet_encoder.paths == []


def test_facade_logs_and_wraps_with_an_odd_encoder_path(tmp_path, monkeypatch, logs):
    path = tmp_path / ODD
    try:
        path.write_bytes(b"x" * 2048)
    except UnicodeEncodeError:
        pytest.skip("the file system refuses non-UTF-8 names")

    class Broken:
        def __init__(self, p):
            raise ValueError("bad model " + p)

    monkeypatch.setattr(gen, "AudioEncoder", Broken)
    with pytest.raises(RuntimeError) as info:
        Generator(str(path))
    assert str(info.value).startswith(f"ONNX audio encoder initialization failed: bad model {path}. ")
    assert logs == [
        ("DEBUG", f"Audio encoder model validated: {path} (2.0 KB)"),
        ("ERROR", f"Failed to initialize runtime with audio encoder '{path}': bad model {path}"),
    ]


# ---------------------------------------------------------------------------
# Exactness of the batch and the facade.


def test_batch_asks_the_substitute_once_for_lip_sync(rt):
    rt._clip_data["a"] = FakeClip(num_frames=10, lip_sync=False)
    rt._clip_data["b"] = FakeClip(num_frames=10)
    rt.process_audio_batch([1, 2], "a", [0, 1], 2)
    # a: as the requested video, then on the walk; b: on the walk only.
    assert (rt._clip_data["a"].lip_sync_reads, rt._clip_data["b"].lip_sync_reads) == (2, 1)


def test_batch_substitute_is_not_asked_a_second_time(rt):
    class Flaky(FakeClip):
        @property
        def has_lip_sync(self):
            self.lip_sync_reads += 1
            return self.lip_sync_reads == 1

    rt._clip_data["f"] = Flaky(num_frames=10)
    frames = rt.process_audio_batch([3], "x", [12])
    assert [blended(f) for f in frames] == [(2, 3, 8)]
    assert rt._clip_data["f"].lip_sync_reads == 1


class PositionIndexed:
    """Cluster indices that are indexable by position but are not a sequence."""

    def __init__(self, values):
        self._values = values

    def __getitem__(self, i):
        return self._values[i]


@pytest.mark.parametrize("clusters", [
    lambda n: np.arange(n, dtype=np.int64)[::-1] % 8,
    lambda n: [float((n - 1 - i) % 8) + 0.7 for i in range(n)],
    lambda n: {i: (n - 1 - i) % 8 for i in range(n)},
    lambda n: PositionIndexed([np.int32((n - 1 - i) % 8) for i in range(n)]),
])
@pytest.mark.parametrize("workers", [1, 3])
def test_batch_cluster_indices_by_position(rt, clusters, workers):
    n = 5
    rt._audio_features.find_nearest_batch = lambda emb: clusters(n)
    rt._clip_data["a"] = FakeClip(num_frames=10)
    frames = rt.process_audio_batch(list(range(n)), "a", list(range(n)), workers)
    assert [blended(f) for f in frames] == [(i, (n - 1 - i) % 8, 8) for i in range(n)]


@pytest.mark.parametrize("call", [
    lambda r: r.process_audio(0, "a", 1),
    lambda r: r.get_original_frame("a", 1),
    lambda r: r.process_audio_batch([0], "a", [1])[0],
])
@pytest.mark.parametrize("output_size", [-1, 0, 1])
def test_frames_are_handed_out_without_a_copy(rt, call, output_size):
    frame = np.zeros((1, 1, 3), np.uint8)
    clip = FakeClip(num_frames=4)
    clip.get_blended_frame = lambda *a: frame
    clip.get_original_frame = lambda *a: frame
    rt._clip_data["a"] = clip
    rt.set_output_size(output_size)  # 1: already the output width
    assert call(rt) is frame


def test_batch_reads_the_output_width_while_it_runs(rt, monkeypatch):
    monkeypatch.setattr(gen, "resize_image", lambda im, w, h: np.zeros((h, w, 3), np.uint8))

    class Shrinking(FakeClip):
        def get_blended_frame(self, f, c, n):
            rt._output_size = 64 if f else 32  # set by the first item for the later ones
            return np.zeros((72, 128, 3), np.uint8)

    rt._clip_data["a"] = Shrinking(num_frames=10)
    rt.set_output_size(16)
    frames = rt.process_audio_batch([0, 1, 2], "a", [0, 1, 2])
    assert [f.shape[1] for f in frames] == [32, 64, 64]


def test_facade_has_one_instance_attribute(quiet_encoder):
    g = Generator("", 300)
    assert list(vars(g)) == ["_generator"]
    assert isinstance(g._generator, Runtime) and g._generator._output_size == 300


def test_facade_builds_and_asks_the_modules_runtime_class(monkeypatch, logs):
    made = []

    class Stand(RecordingRuntime):
        def __init__(self, *args):
            super().__init__()
            made.append(args)

        @staticmethod
        def get_runtime_version():
            return "7.7"

    monkeypatch.setattr(gen, "_PythonQuorvaleRuntime", Stand)
    g = Generator(None, 2.5)
    assert made == [("", 2)] and isinstance(g._generator, Stand)
    assert Generator.get_runtime_version() == "7.7"

    class Failing:
        def __init__(self, *args):
            raise MemoryError("no room")

    monkeypatch.setattr(gen, "_PythonQuorvaleRuntime", Failing)
    with pytest.raises(RuntimeError) as info:
        Generator()
    error = info.value
    assert str(error).startswith("ONNX audio encoder initialization failed: no room. This may indicate")
    assert isinstance(error.__cause__, MemoryError)
    assert error.__context__ is error.__cause__ and error.__suppress_context__
    assert logs[-1] == ("ERROR", "Failed to initialize runtime with audio encoder 'None': no room")


# ---------------------------------------------------------------------------
# With the real clip data, encoder and feature index.


class CropReader:
    """Avatar frames in memory, frame-major (frame f, cluster c at f * clusters + c)."""

    def __init__(self, crops):
        self._crops = crops
        self._height, self._width = crops.shape[1:3]
        self.width, self.height = self._width, self._height
        self.closed = False

    def get(self, index):
        return self._crops[index]

    def size(self):
        return len(self._crops)

    def close(self):
        self.closed = True


REAL_W, REAL_H, REAL_FRAMES, REAL_CLUSTERS = 96, 64, 5, 6
REAL_BOX = (40, 16, 72, 48)  # x1, y1, x2, y2: a 32 x 32 face box


def _cluster_colour(frame, cluster):
    return np.array([(40 * cluster + 7 * frame) % 256, 200 - 20 * cluster, 30 + 9 * frame], np.uint8)


@pytest.fixture(scope="module")
def real_assets(tmp_path_factory):
    import shutil
    import subprocess

    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg command is not installed")
    import h5py

    from quorvale.engine import _imaging
    from quorvale.tools import make_audio_encoder as tool

    d = tmp_path_factory.mktemp("generator")
    video = str(d / "original.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={REAL_W}x{REAL_H}:rate=25", "-frames:v", str(REAL_FRAMES),
                    "-pix_fmt", "yuv420p", video], check=True)
    face = str(d / "face.h5")
    x1, y1, x2, y2 = REAL_BOX
    mask = np.full((y2 - y1, x2 - x1, 3), 255, np.uint8)
    with h5py.File(face, "w") as f:
        f.attrs["frame_wh"] = np.array([REAL_W, REAL_H], np.int32)
        f.create_dataset("face_coords", data=np.tile(np.array(REAL_BOX, np.int32), (REAL_FRAMES, 1)))
        ds = f.create_dataset("face_masks", (REAL_FRAMES,), dtype=h5py.vlen_dtype(np.uint8))
        for i in range(REAL_FRAMES):
            ds[i] = np.frombuffer(_imaging.encode_jpeg(mask), np.uint8)
    crops = np.empty((REAL_FRAMES * REAL_CLUSTERS, y2 - y1, x2 - x1, 3), np.uint8)
    for fi in range(REAL_FRAMES):
        for c in range(REAL_CLUSTERS):
            crops[fi * REAL_CLUSTERS + c] = _cluster_colour(fi, c)
    encoder = str(d / "encoder.onnx")
    tool.write_audio_encoder(encoder)
    features = str(d / "features.h5")
    tool.write_cluster_features(encoder, features, REAL_CLUSTERS)
    rng = np.random.default_rng(7)
    protos = tool.prototype_mels(REAL_CLUSTERS)
    mels = [protos[c] + rng.normal(0, 0.2, protos.shape[1:]).astype(np.float32) for c in range(REAL_CLUSTERS)]
    return {"video": video, "face": face, "crops": crops, "encoder": encoder, "features": features,
            "mels": mels}


@pytest.fixture
def real_generator(real_assets):
    g = Generator(real_assets["encoder"])
    g.set_audio_feature(real_assets["features"])
    g.add_video("plain", real_assets["video"], real_assets["face"], "", "NONE", "SYNC")
    g.add_video("talk", real_assets["video"], real_assets["face"], "", "NONE", "SYNC",
                avatar_reader=CropReader(real_assets["crops"]))
    return g


def _box_colour(frame):
    x1, y1, x2, y2 = REAL_BOX
    return frame[y1 + 4:y2 - 4, x1 + 4:x2 - 4].reshape(-1, 3).mean(axis=0).round().astype(int)


def test_real_chunks_pick_their_cluster_and_blend_it(real_generator, real_assets):
    for cluster, mel in enumerate(real_assets["mels"]):
        frame = real_generator.process_audio(mel, "talk", cluster + REAL_FRAMES)  # wraps to `cluster`
        assert frame.shape == (REAL_H, REAL_W, 3) and frame.dtype == np.uint8
        want = _cluster_colour(cluster % REAL_FRAMES, cluster).astype(int)
        assert np.abs(_box_colour(frame) - want).max() <= 2, cluster


def test_real_fallback_and_original_frames(real_generator, real_assets, logs):
    mel = real_assets["mels"][2]
    frames = [real_generator.process_audio(mel, "plain", 3) for _ in range(REAL_FRAMES + 1)]
    # "plain" cannot lip-sync: "talk" plays frame by frame from 0.
    for i, frame in enumerate(frames):
        want = _cluster_colour(i % REAL_FRAMES, 2).astype(int)
        assert np.abs(_box_colour(frame) - want).max() <= 2, i
    assert warnings_of(logs) == ["Video 'plain' has no lip-sync data, using fallback 'talk'"]
    original = real_generator.get_original_frame("plain", -1)
    assert original.shape == (REAL_H, REAL_W, 3)
    assert real_generator.get_num_frames("talk") == REAL_FRAMES


@pytest.mark.parametrize("workers", [1, 3])
def test_real_batch_equals_sequential(real_generator, real_assets, workers):
    real_generator.set_output_size(48)
    mels = real_assets["mels"] * 3
    indices = list(range(-4, -4 + len(mels)))
    sequential = [real_generator.process_audio(m, "talk", i) for m, i in zip(mels, indices)]
    batch = real_generator.process_audio_batch(mels, "talk", indices, workers)
    assert len(batch) == len(sequential)
    for a, b in zip(batch, sequential):
        assert a.shape == (32, 48, 3)
        np.testing.assert_array_equal(a, b)


def test_real_async_video_from_a_buffer_is_waited_for(real_assets):
    g = Generator(real_assets["encoder"])
    g.set_audio_feature(real_assets["features"])
    with open(real_assets["face"], "rb") as f:
        face = io.BytesIO(f.read())
    reader = CropReader(real_assets["crops"])
    g.add_video("talk", real_assets["video"], face, "", "NONE", avatar_reader=reader)  # ASYNC by default
    frame = g.process_audio(real_assets["mels"][4], "talk", 1)  # waits for loading
    assert np.abs(_box_colour(frame) - _cluster_colour(1, 4).astype(int)).max() <= 2
    assert g.get_num_frames("talk") == REAL_FRAMES
    # Replacing the video releases the old clip data, which closes its readers.
    g.add_video("talk", real_assets["video"], real_assets["face"], "", "NONE", "SYNC",
                avatar_reader=CropReader(real_assets["crops"]))
    import gc

    gc.collect()
    assert reader.closed
