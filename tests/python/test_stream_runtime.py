"""AsyncQuorvale: the frame pump and model routing, over a fake base runtime."""

import asyncio
import json
import queue
import struct
import sys
import threading
import time

import pytest
from loguru import logger

from quorvale.api import VideoControl
from quorvale.exceptions import TessiloranModelNotSupported
from quorvale.runtime import Quorvale
from quorvale import stream_runtime as sr
from quorvale.stream_runtime import AsyncQuorvale, _STREAM_END

ARG_ERR = "Argument '{}' has incorrect type (expected {}, got {})"


class FakeBase(Quorvale):
    """Stands in for the base runtime: `frames` is what run() returns."""

    def __init__(self, **kw):
        Quorvale.__init__(self, input_buffer_size=kw["input_buffer_size"])
        self.base_kwargs = kw
        self.frames = []
        self.run_error = None
        self.cleanups = 0
        self.set_model_calls = []
        self.set_model_error = None
        self.load_data_calls = 0
        self.load_data_error = None
        self.run_calls = []

    def set_model(self, model_path):
        self.set_model_calls.append(model_path)
        if self.set_model_error:
            raise self.set_model_error
        self.video_graph = object()

    def load_data(self):
        self.load_data_calls += 1
        if self.load_data_error:
            raise self.load_data_error

    def run(self, out_buffer_empty=None, idle_timeout=None):
        self.run_calls.append((out_buffer_empty, idle_timeout))
        if self.run_error:
            raise self.run_error
        frames = self.frames
        return frames() if callable(frames) else frames

    def cleanup(self, wait=1.0):
        self.cleanups += 1


class Pumped(AsyncQuorvale, FakeBase):
    pass


@pytest.fixture
def logs():
    messages = []
    sink = logger.add(lambda m: messages.append((m.record["level"].name, m.record["message"])),
                      level="DEBUG")
    yield messages
    logger.remove(sink)


async def collect(rt, **kw):
    return [f async for f in rt.run(**kw)]


# ------------------------------------------------------------------ constructor

def test_constructor_builds_base_without_model_and_sets_state():
    rt = Pumped(model_path="m.imx", input_buffer_size=3, output_buffer_size=4,
                num_threads=2.7, batch_workers=True)
    assert rt.base_kwargs == {"input_buffer_size": 3, "model_path": None,
                              "num_threads": 2, "batch_workers": 1}
    assert rt._model_path == "m.imx"
    assert rt._frame_queue.maxsize == 4
    assert rt._thread is None and rt._running is False and rt._loop is None
    assert not rt._stop_event.is_set()
    assert rt.set_model_calls == []


def test_load_model_calls_base_set_model_synchronously():
    rt = Pumped(model_path="m.imx", load_model=True)
    assert rt.set_model_calls == ["m.imx"]


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"output_buffer_size": "6"}, "output_buffer_size", "int", "str"),
    ({"input_buffer_size": None}, "input_buffer_size", "int", "NoneType"),
    ({"num_threads": [1]}, "num_threads", "int", "list"),
    ({"model_path": 5}, "model_path", "str", "int"),
    ({"model_path": b"m"}, "model_path", "str", "bytes"),
])
def test_constructor_argument_types(kw, name, expected, got):
    with pytest.raises(TypeError) as ei:
        Pumped(**kw)
    assert str(ei.value) == ARG_ERR.format(name, expected, got)


def test_float_capacity_truncates_and_zero_is_unbounded():
    assert Pumped(output_buffer_size=6.9)._frame_queue.maxsize == 6
    assert Pumped(output_buffer_size=0)._frame_queue.maxsize == 0


# ------------------------------------------------------------------ inputs

async def test_push_audio_push_and_flush_feed_the_input_buffer():
    rt = Pumped()
    await rt.push_audio(b"\x00\x01" * 10, 16000.0)
    await rt.push_audio(b"\x00\x00", 8000, False)
    ctl = VideoControl(end_of_speech=True)
    await rt.push(ctl)
    await rt.flush()
    items = [rt._input_buffer.get(0) for _ in range(4)]
    assert items[0].audio == b"\x00\x01" * 10 and items[0].sample_rate == 16000
    assert items[0].last_chunk is True
    assert items[1].last_chunk is False and items[1].sample_rate == 8000
    assert items[2] is ctl
    assert items[3].end_of_speech is True and items[3].audio is None
    assert rt._thread is None  # nothing started


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("args, name, expected, got", [
    (("abc", 16000), "data", "bytes", "str"),
    ((bytearray(b"ab"), 16000), "data", "bytes", "bytearray"),
    ((BytesSub(b"ab"), 16000), "data", "bytes", "BytesSub"),
    ((None, 16000), "data", "bytes", "NoneType"),
    ((b"ab", "16000"), "sample_rate", "int", "str"),
])
async def test_push_audio_argument_types(args, name, expected, got):
    rt = Pumped()
    with pytest.raises(TypeError) as ei:
        await rt.push_audio(*args)
    assert str(ei.value).startswith(ARG_ERR.format(name, expected, got))


# ------------------------------------------------------------------ the pump

async def test_frames_flow_then_stream_ends(logs):
    rt = Pumped(output_buffer_size=2)
    rt.frames = list(range(7))
    assert await collect(rt) == list(range(7))
    assert rt._running is True  # only stop() returns to idle
    assert rt._producer_frame_count == 7
    assert rt._producer_gen_time >= 0
    await rt.stop()
    assert rt._running is False and rt._thread is None and rt.cleanups == 1
    assert ("DEBUG", "Frame iterator completed") in logs


async def test_producer_hands_queue_empty_unless_given_and_passes_idle_timeout():
    rt = Pumped()
    rt.frames = [1]
    await collect(rt, idle_timeout=2)
    cb, timeout = rt.run_calls[0]
    assert cb == rt._frame_queue.empty and timeout == 2.0 and isinstance(timeout, float)
    await rt.stop()
    marker = lambda: True  # noqa: E731
    await collect(rt, out_buffer_empty=marker)
    assert rt.run_calls[1][0] is marker
    await rt.stop()


async def test_exception_after_frames_is_raised_after_them_then_sentinel_left(logs):
    boom = ValueError("broken chunk")

    def frames():
        yield "a"
        yield "b"
        raise boom

    rt = Pumped()
    rt.frames = frames
    got = []
    with pytest.raises(ValueError) as ei:
        async for f in rt.run():
            got.append(f)
    assert ei.value is boom and got == ["a", "b"]
    assert ("ERROR", "Exception in frame producer: broken chunk") in logs
    # Without stop(), a new run skips start and ends at once on the sentinel.
    t0 = time.monotonic()
    assert await collect(rt) == []
    assert time.monotonic() - t0 < 0.9
    await rt.stop()


async def test_error_creating_iterator_is_logged_and_raised(logs):
    rt = Pumped()
    rt.run_error = RuntimeError("no model")
    with pytest.raises(RuntimeError, match="no model"):
        await collect(rt)
    assert ("ERROR", "Error initializing frame iterator in run(): no model") in logs
    assert ("ERROR", "Exception in frame producer: no model") in logs
    await rt.stop()


async def test_falsy_iterator_ends_stream_normally(logs):
    rt = Pumped()
    rt.frames = None
    assert await collect(rt) == []
    assert ("ERROR", "Frame iterator is None") in logs
    await rt.stop()


async def test_base_exception_still_leaves_sentinel():
    class Fatal(BaseException):
        pass

    def frames():
        yield 1
        raise Fatal()

    rt = Pumped()
    rt.frames = frames
    old_hook = threading.excepthook
    threading.excepthook = lambda args: None
    try:
        assert await collect(rt) == [1]
    finally:
        threading.excepthook = old_hook
    await rt.stop()


async def test_cancelling_the_consumer_awaits_stop():
    def endless():
        i = 0
        while True:
            yield i
            i += 1
            time.sleep(0.001)

    rt = Pumped()
    rt.frames = endless
    seen = []

    async def consume():
        async for f in rt.run():
            seen.append(f)

    task = asyncio.create_task(consume())
    while len(seen) < 5:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert rt.cleanups == 1 and rt._running is False
    assert rt._frame_queue.empty()


async def test_second_start_while_running_changes_nothing(logs):
    gate = threading.Event()

    def frames():
        gate.wait(5)
        yield 1

    rt = Pumped()
    rt.frames = frames
    await rt.start()
    thread = rt._thread
    await rt.start()
    assert rt._thread is thread
    assert ("DEBUG", "Runtime already running, skipping start") in logs
    gate.set()
    assert await collect(rt) == [1]
    await rt.stop()


async def test_stop_before_start_does_nothing():
    rt = Pumped()
    await rt.stop()
    assert rt.cleanups == 0


async def test_full_queue_without_consumer_does_not_hold_stop():
    def endless():
        while True:
            yield 0

    rt = Pumped(output_buffer_size=1)
    rt.frames = endless
    await rt.start()
    await asyncio.sleep(0.2)
    t0 = time.monotonic()
    await rt.stop()
    assert time.monotonic() - t0 < 1.0
    assert not rt._frame_queue.qsize()


async def test_restart_after_stop_streams_again():
    """The end-of-stream mark that a producer leaves while stop() joins it
    must not end the next run."""
    rt = Pumped()

    def blocked_until_stop():
        rt._stop_event.wait(5)
        return
        yield  # pragma: no cover

    rt.frames = blocked_until_stop
    await rt.start()
    await asyncio.sleep(0.05)
    await rt.stop()
    rt.frames = ["x", "y"]
    assert await collect(rt) == ["x", "y"]
    await rt.stop()
    rt.frames = ["z"]
    assert await collect(rt) == ["z"]
    await rt.stop()
    assert rt.cleanups == 3


async def test_stop_from_another_task_ends_the_consumer_promptly(logs):
    def endless():
        while True:
            yield 0
            time.sleep(0.002)

    rt = Pumped()
    rt.frames = endless
    seen = []

    async def consume():
        async for f in rt.run():
            seen.append(f)
        return time.monotonic()

    task = asyncio.create_task(consume())
    while len(seen) < 3:
        await asyncio.sleep(0.01)
    t0 = time.monotonic()
    await rt.stop()
    ended = await asyncio.wait_for(task, 3)
    assert ended - t0 < 0.5
    assert not any("no longer alive" in m for _, m in logs)


async def test_unbounded_queue_never_waits():
    rt = Pumped(output_buffer_size=0)
    rt.frames = list(range(500))
    await rt.start()
    rt._thread.join(5)
    assert rt._frame_queue.qsize() == 501  # every frame and the sentinel
    assert await collect(rt) == list(range(500))
    await rt.stop()


async def test_full_queue_at_end_drops_oldest_for_the_sentinel():
    rt = Pumped(output_buffer_size=2)
    rt.frames = [1, 2]
    await rt.start()
    rt._thread.join(5)
    assert not rt._thread.is_alive()
    items = [rt._frame_queue.get_nowait() for _ in range(2)]
    assert items == [2, _STREAM_END]
    await rt.stop()


async def test_early_exit_from_async_for_does_not_stop():
    def endless():
        while True:
            yield 0

    rt = Pumped(output_buffer_size=3)
    rt.frames = endless
    async for _ in rt.run():
        break
    await asyncio.sleep(0.1)
    assert rt._running and rt._thread.is_alive() and rt.cleanups == 0
    await rt.stop()
    assert rt.cleanups == 1


async def test_idle_timeout_type_is_checked():
    rt = Pumped()
    with pytest.raises(TypeError) as ei:
        await rt.start(idle_timeout="soon")
    assert str(ei.value) == ARG_ERR.format("idle_timeout", "float", "str")


async def test_producer_that_ignores_stop_is_abandoned_safely(logs):
    """A producer stuck for longer than the join limit: stop() returns after
    the limit, and what that thread does later neither ends nor feeds the
    next run."""
    release = threading.Event()
    rt = Pumped()

    def stuck():
        release.wait(30)
        yield "stale"

    rt.frames = stuck
    await rt.start()
    await asyncio.sleep(0.05)
    t0 = time.monotonic()
    await rt.stop()
    assert 4.5 < time.monotonic() - t0 < 7
    assert ("WARNING", "Frame producer thread did not exit within 5s timeout") in logs
    rt.frames = ["fresh1", "fresh2"]

    async def late_release():
        await asyncio.sleep(0.05)
        release.set()

    asyncio.create_task(late_release())
    got = []
    async for f in rt.run():
        got.append(f)
        await asyncio.sleep(0.1)
    assert got == ["fresh1", "fresh2"]
    await rt.stop()


# ------------------------------------------------------------------ routing

def write_imx(path, files):
    """A version-2 container, written by hand."""
    names = [(n.encode("utf-8"), bytes(v)) for n, v in files.items()]
    table = sum(18 + len(n) for n, _ in names)
    off = 8 + table
    out = bytearray(b"IMX\x00" + struct.pack("<HH", 2, len(names)))
    for n, v in names:
        out += struct.pack("<H", len(n)) + n + struct.pack("<QQ", off, len(v))
        off += len(v)
    for _, v in names:
        out += v
    path.write_bytes(bytes(out))
    return str(path)


def manifest_file(tmp_path, manifest, name="model.imx"):
    raw = manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()
    return write_imx(tmp_path / name, {"weights/a.bin": b"\x00" * 8, "manifest.json": raw})


def _have_clip_reader():
    try:
        from quorvale.engine.clip_reader import ImxContainer, is_imx_file  # noqa: F401
        return True
    except ImportError:
        return False


needs_container = pytest.mark.skipif(not _have_clip_reader(),
                                     reason="container reader module not built")


@needs_container
@pytest.mark.parametrize("manifest, expected", [
    ({"model_type": "tessiloran"}, "tessiloran"),
    ({"model_type": "ormlith"}, "ormlith"),
    ({"model_type": 7}, None),
    ({"model_type": "Tessiloran"}, "Tessiloran"),
    ({}, None),
    ({"other": 1}, None),
])
def test_peek_model_type(tmp_path, manifest, expected):
    assert sr._peek_model_type(manifest_file(tmp_path, manifest)) == expected


@needs_container
def test_peek_of_foreign_files_is_none(tmp_path):
    legacy = tmp_path / "old.imx"
    legacy.write_bytes(b"QIMX" + b"\x00" * 40)
    zipf = tmp_path / "z.zip"
    zipf.write_bytes(b"PK\x03\x04" + b"\x00" * 40)
    short = tmp_path / "short.imx"
    short.write_bytes(b"IMX\x00\x02")
    broken = tmp_path / "broken.imx"
    broken.write_bytes(b"IMX\x00\x02\x00\x05\x00\x03\x00ab")  # table cut short
    nomanifest = write_imx(tmp_path / "nm.imx", {"a": b"x"})
    for p in (legacy, zipf, short, broken, tmp_path / "missing.imx", tmp_path):
        assert sr._peek_model_type(str(p)) is None
    assert sr._peek_model_type(nomanifest) is None


@needs_container
def test_peek_manifest_not_an_object_raises_type_error(tmp_path):
    path = manifest_file(tmp_path, b"[1, 2]")
    with pytest.raises(TypeError):
        sr._peek_model_type(path)


def test_module_functions_require_text():
    for fn in (sr._peek_model_type, sr._reject_if_tessiloran_model):
        with pytest.raises(TypeError) as ei:
            fn(None)
        assert str(ei.value) == ARG_ERR.format("model_path", "str", "NoneType")


def test_peek_without_container_module_is_none(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "quorvale.engine.clip_reader", None)
    path = write_imx(tmp_path / "t.imx", {"manifest.json": b'{"model_type": "tessiloran"}'})
    assert sr._peek_model_type(path) is None


@needs_container
def test_reject_if_tessiloran(tmp_path):
    tess = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(TessiloranModelNotSupported) as ei:
        sr._reject_if_tessiloran_model(tess)
    msg = str(ei.value)
    assert repr(tess) in msg
    assert "(.imx with model_type='tessiloran')" in msg
    assert "Ormlith" in msg and "M3" in msg
    orm = manifest_file(tmp_path, {"model_type": "ormlith"}, name="o.imx")
    assert sr._reject_if_tessiloran_model(orm) is None
    assert sr._reject_if_tessiloran_model(str(tmp_path / "missing")) is None
    plain = tmp_path / "plain.bin"
    plain.write_bytes(b"hello world")
    assert sr._reject_if_tessiloran_model(str(plain)) is None


async def test_create_without_model():
    for path in (None, ""):
        rt = await Pumped.create(model_path=path, num_threads=4, output_buffer_size=3)
        assert isinstance(rt, Pumped)
        assert rt.set_model_calls == []
        assert rt.base_kwargs["num_threads"] == 4 and rt._frame_queue.maxsize == 3


@pytest.mark.parametrize("manifest", [
    {"model_type": "ormlith"}, {"model_type": 7}, {"model_type": "Tessiloran"}, None,
])
async def test_create_in_process_paths_load_the_model(tmp_path, manifest):
    if manifest is None:
        p = tmp_path / "plain.bin"
        p.write_bytes(b"not a container")
        path = str(p)
    else:
        path = manifest_file(tmp_path, manifest)
    rt = await Pumped.create(model_path=path)
    assert isinstance(rt, Pumped)
    assert rt.set_model_calls == [path] and rt._model_path == path


async def test_create_legacy_container_takes_in_process_path(tmp_path):
    legacy = tmp_path / "old.imx"
    legacy.write_bytes(b"QIMX" + b"\x00" * 40)
    rt = await Pumped.create(model_path=str(legacy))
    assert rt.set_model_calls == [str(legacy)]


@needs_container
async def test_create_tessiloran_without_bridge_module(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "quorvale.tessiloran_bridge", None)
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(TessiloranModelNotSupported) as ei:
        await Pumped.create(model_path=path)
    assert str(ei.value).startswith("Tessiloran model dispatch is unavailable: ")
    assert isinstance(ei.value.__cause__, ImportError)


@needs_container
@pytest.mark.parametrize("supported, binary", [(False, "/bin/daemon"), (True, None), (False, None)])
async def test_create_tessiloran_refused(tmp_path, monkeypatch, supported, binary):
    import quorvale.tessiloran_bridge as tb
    import quorvale.tessiloran_bridge._binary as tbb

    monkeypatch.setattr(tb, "is_supported_platform", lambda: supported)
    monkeypatch.setattr(tbb, "find_daemon_binary", lambda: binary)
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(TessiloranModelNotSupported) as ei:
        await Pumped.create(model_path=path)
    assert repr(path) in str(ei.value)


@needs_container
async def test_create_tessiloran_on_this_machine_is_refused(tmp_path):
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(TessiloranModelNotSupported):
        await AsyncQuorvale.create(model_path=path)


@needs_container
async def test_create_tessiloran_returns_bridge_object(tmp_path, monkeypatch):
    import quorvale.tessiloran_bridge as tb
    import quorvale.tessiloran_bridge._binary as tbb

    bridge = object()
    calls = []

    async def fake_create(*args, **kwargs):
        calls.append((args, kwargs))
        return bridge

    monkeypatch.setattr(tb, "is_supported_platform", lambda: True)
    monkeypatch.setattr(tbb, "find_daemon_binary", lambda: "/opt/daemon")
    monkeypatch.setattr(tb.TessiloranBridgeRuntime, "create", fake_create)
    built = []
    monkeypatch.setattr(Pumped, "__init__", lambda self, **kw: built.append(kw))
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    assert await Pumped.create(model_path=path, num_threads=3) is bridge
    assert calls == [((), {"model_path": path})]
    assert built == []


async def test_create_argument_types():
    with pytest.raises(TypeError) as ei:
        await Pumped.create(batch_workers="2")
    assert str(ei.value) == ARG_ERR.format("batch_workers", "int", "str")


# ------------------------------------------------------------------ loading

async def test_set_model_paths_and_result(logs):
    rt = Pumped(model_path="first.imx")
    assert await rt.set_model() is rt
    assert await rt.set_model("") is rt
    assert await rt.set_model("second.imx") is rt
    assert rt.set_model_calls == ["first.imx", "first.imx", "second.imx"]
    assert rt._model_path == "second.imx"


async def test_set_model_without_any_path(logs):
    rt = Pumped()
    with pytest.raises(ValueError) as ei:
        await rt.set_model()
    assert str(ei.value) == ("Model path must be provided either during initialization "
                             "or when calling set_model")
    assert ("ERROR", "No model path provided for set_model") in logs


async def test_set_model_failure_propagates_and_path_is_remembered(logs):
    rt = Pumped()
    err = OSError("cannot open")
    rt.set_model_error = err
    with pytest.raises(OSError) as ei:
        await rt.set_model("bad.imx")
    assert ei.value is err
    assert ("ERROR", "Error in parent set_model: cannot open") in logs
    assert rt._model_path == "bad.imx"
    rt.set_model_error = None
    await rt.set_model()
    assert rt.set_model_calls[-1] == "bad.imx"


async def test_set_model_runs_on_executor_thread():
    rt = Pumped()
    seen = []
    orig = FakeBase.set_model

    def record(self, path):
        seen.append(threading.current_thread() is threading.main_thread())
        orig(self, path)

    FakeBase.set_model = record
    try:
        await rt.set_model("x.imx")
    finally:
        FakeBase.set_model = orig
    assert seen == [False]


async def test_load_data_async(logs):
    rt = Pumped()
    with pytest.raises(ValueError) as ei:
        await rt.load_data_async()
    assert str(ei.value) == "Video graph is not set. Call set_avatar_model() first."
    assert ("ERROR", "Video graph is None. Model may not be set properly.") in logs
    await rt.set_model("m.imx")
    rt.load_data_error = RuntimeError("decoder gone")
    with pytest.raises(RuntimeError):
        await rt.load_data_async()
    assert ("ERROR", "Error in load_data: decoder gone") in logs
    assert not rt._video_loaded
    rt.load_data_error = None
    await rt.load_data_async()
    assert rt._video_loaded and rt.load_data_calls == 2
    await rt.load_data_async()
    assert rt.load_data_calls == 2


def test_module_surface():
    assert type(_STREAM_END) is object
    assert AsyncQuorvale.__mro__[1] is Quorvale
    assert isinstance(Pumped()._frame_queue, queue.Queue)
