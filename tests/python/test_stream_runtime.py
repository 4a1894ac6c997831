"""AsyncQuorvale: the frame pump and model routing, over a fake base runtime."""

import asyncio
import concurrent.futures
import json
import queue
import struct
import sys
import threading
import time

import pytest
from loguru import logger
from loop_thread import LoopThread, issue_calls, loop_turns

from quorvale.api import VideoControl
from quorvale.exceptions import StoppedWhileStarting, TessiloranModelNotSupported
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


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("call", ["start", "run", "stop"])
async def test_a_cancellation_ends_the_call_at_any_turn(call, n):
    # n turns of the event loop after the call began. A cancelled run()
    # stops the runtime (its producer ends at once here); a stop() cancelled
    # while its producer takes its time to end still stops the runtime: a
    # later run() starts anew, and nothing of the old producer reaches it.
    release = threading.Event()

    def frames():
        if call == "stop":  # an iterator that is slow to notice the stop
            release.wait(3)
            yield "stale"
        else:
            while not release.wait(0.2):
                yield "frame"

    rt = Pumped()
    rt.frames = frames
    if call == "stop":
        await rt.start()
        await asyncio.sleep(0.05)
        task = asyncio.ensure_future(rt.stop())
    elif call == "start":
        task = asyncio.ensure_future(rt.start())
    else:
        task = asyncio.ensure_future(collect(rt))
    for _ in range(n):
        await asyncio.sleep(0)
    if task.cancel():
        t0 = time.monotonic()
        done, _ = await asyncio.wait({task}, timeout=5)
        assert task in done and task.cancelled()
        assert time.monotonic() - t0 < 1.0
    else:
        assert call == "start"  # it has nothing to wait for
    if call != "run":  # a call cancelled before it began did nothing
        assert rt._running == (n == 0 if call == "stop" else n > 0)
    else:
        assert not rt._running
    await rt.stop()
    rt.frames = ["fresh"]
    try:
        assert await asyncio.wait_for(collect(rt), 5) == ["fresh"]
    finally:
        release.set()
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
    assert ended - t0 < 0.95  # well before the 1 s poll that a missed wake-up would need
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


@pytest.mark.parametrize("close", [
    lambda it: it.aclose(),
    # what a loop's shutdown does to the close of an iterator dropped in its
    # last step: the task that was to close it is cancelled before it runs
    lambda it: it.athrow(asyncio.CancelledError()),
], ids=["aclose", "cancelled close"])
async def test_closing_a_run_left_at_a_frame_does_not_stop(close):
    rt = Pumped(output_buffer_size=3)
    rt.frames = list(range(12))
    it = rt.run()
    assert [await it.__anext__() for _ in range(2)] == [0, 1]
    try:
        await close(it)
    except asyncio.CancelledError:
        pass
    assert rt._running and rt._thread.is_alive() and rt.cleanups == 0
    assert rt._consumers == 0
    assert await collect(rt) == list(range(2, 12))
    await rt.stop()


@pytest.mark.parametrize("second_loop", ["asyncio.run", "new_event_loop"])
def test_a_run_left_with_a_break_goes_on_on_another_event_loop(second_loop):
    rt = Pumped(output_buffer_size=3)
    rt.frames = list(range(20))
    if second_loop == "asyncio.run":
        head = asyncio.run(take(rt, 4))
    else:
        loop = asyncio.new_event_loop()
        try:
            head = loop.run_until_complete(take(rt, 4))
        finally:
            loop.close()
    assert head == [0, 1, 2, 3]
    assert asyncio.run(collect(rt)) == list(range(4, 20))
    assert rt.cleanups == 0
    asyncio.run(rt.stop())
    assert rt.cleanups == 1


@pytest.mark.parametrize("closed", [True, False], ids=["loop closed", "loop left open"])
def test_loading_after_the_loop_of_start_is_gone_uses_the_running_loop(closed):
    # start() bound the first loop; loading from a later loop runs on that
    # later loop's executor (the first one's result could not be awaited).
    rt = Pumped()
    rt.frames = [1, 2]
    first = asyncio.new_event_loop()
    assert first.run_until_complete(collect(rt)) == [1, 2]
    assert rt._loop is first
    if closed:
        first.close()
    try:
        async def load():
            await rt.set_model("m.imx")
            await rt.load_data_async()

        asyncio.run(asyncio.wait_for(load(), 10))
        assert rt.set_model_calls == ["m.imx"] and rt.load_data_calls == 1
    finally:
        if not closed:
            first.close()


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
async def test_create_tessiloran_on_this_machine(tmp_path):
    # Routed to the daemon when one is installed, which refuses this container
    # without weights with its own message; refused here when there is none.
    from quorvale.exceptions import TessiloranDaemonError
    from quorvale.tessiloran_bridge._binary import find_daemon_binary

    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    if find_daemon_binary() is None:
        with pytest.raises(TessiloranModelNotSupported):
            await AsyncQuorvale.create(model_path=path)
    else:
        with pytest.raises(TessiloranDaemonError) as ei:
            await AsyncQuorvale.create(model_path=path)
        assert ei.value.daemon_message.startswith("Quorvale.create: invalid model file \u2014 ")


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


# ------------------------------------------------------------------ exactness

@pytest.mark.parametrize("value, expected", [
    (6.9, 6), (-1.5, -1), (True, 1), (7, 7), (2 ** 70, 2 ** 70),
    ("decimal", 3), ("fraction", 2), ("numpy", 5),
])
def test_int_parameters_accept_any_number(value, expected):
    import decimal
    import fractions

    import numpy as np
    value = {"decimal": decimal.Decimal("3.7"), "fraction": fractions.Fraction(5, 2),
             "numpy": np.int16(5)}.get(value, value) if isinstance(value, str) else value
    assert Pumped(output_buffer_size=value)._frame_queue.maxsize == expected


@pytest.mark.parametrize("value, error", [
    (float("inf"), OverflowError),   # int()'s own error: it is a number
    (float("nan"), ValueError),
    (1 + 2j, TypeError),
    (b"6", TypeError),
    (object(), TypeError),
])
def test_int_parameters_refuse_what_int_refuses(value, error):
    with pytest.raises(error) as ei:
        Pumped(num_threads=value)
    if error is TypeError:
        assert str(ei.value) == ARG_ERR.format("num_threads", "int", type(value).__name__)


@pytest.mark.parametrize("value, expected", [
    (None, None), (2, 2.0), (True, 1.0), (0.25, 0.25), ("decimal", 1.5),
])
async def test_idle_timeout_is_none_or_a_float(value, expected):
    import decimal
    if value == "decimal":
        value = decimal.Decimal("1.5")
    rt = Pumped()
    rt.frames = []
    assert await collect(rt, idle_timeout=value) == []
    got = rt.run_calls[0][1]
    assert got == expected and (got is None or type(got) is float)
    await rt.stop()


@pytest.mark.parametrize("value, got", [("1", "str"), (1 + 1j, "complex"), ([], "list")])
async def test_idle_timeout_refused(value, got):
    rt = Pumped()
    with pytest.raises(TypeError) as ei:
        await collect(rt, idle_timeout=value)
    assert str(ei.value) == ARG_ERR.format("idle_timeout", "float", got)
    assert rt._thread is None


async def test_producer_thread_name_daemon_and_arguments(logs):
    seen = {}
    rt = Pumped()

    def frames():
        t = threading.current_thread()
        seen.update(name=t.name, daemon=t.daemon, main=t is threading.main_thread())
        yield 1

    rt.frames = frames
    marker = lambda: True  # noqa: E731
    assert await collect(rt, out_buffer_empty=marker, idle_timeout=3) == [1]
    assert seen == {"name": "quorvale-frame-producer", "daemon": True, "main": False}
    assert rt.run_calls == [(marker, 3.0)]
    assert ("DEBUG", "Frame producer thread started") in logs
    await rt.stop()
    assert ("DEBUG", "Stop event set, waiting for frame producer thread to finish") in logs


async def test_run_hands_its_arguments_to_start_by_keyword():
    calls = []

    class Recording(Pumped):
        async def start(self, *args, **kwargs):
            calls.append((args, kwargs))
            await Pumped.start(self, *args, **kwargs)

    rt = Recording()
    rt.frames = []
    loop = asyncio.get_running_loop()
    assert [f async for f in rt.run(None, idle_timeout=1, loop=loop)] == []
    assert calls == [((), {"out_buffer_empty": None, "idle_timeout": 1.0, "loop": loop})]
    await rt.stop()


class LoopProxy:
    """An event loop handed to start(): records what runs on its executor."""

    def __init__(self, loop):
        self.loop = loop
        self.calls = []

    def run_in_executor(self, executor, fn, *args):
        self.calls.append(getattr(fn, "__name__", fn))
        return self.loop.run_in_executor(executor, fn, *args)


async def test_bound_loop_serves_loading_but_not_the_polls():
    rt = Pumped()
    proxy = LoopProxy(asyncio.get_running_loop())
    rt.frames = [1, 2]
    assert [f async for f in rt.run(loop=proxy)] == [1, 2]
    assert rt._loop is proxy and rt._input_buffer._loop is proxy
    assert proxy.calls == []            # polls use the running loop
    await rt.set_model("m.imx")
    await rt.load_data_async()
    assert proxy.calls == ["set_model", "load_data"]
    await rt.stop()
    assert proxy.calls == ["set_model", "load_data"]  # the join too


async def test_run_after_exhausted_producer_without_stop_ends_with_warning(logs):
    rt = Pumped()
    rt.frames = [1]
    assert await collect(rt) == [1]          # takes the sentinel
    rt._thread.join(2)
    t0 = time.monotonic()
    assert await collect(rt) == []
    assert 0.9 <= time.monotonic() - t0 < 2.5
    assert ("WARNING", "Frame producer thread is no longer alive, ending stream") in logs
    assert rt._running
    await rt.stop()


async def test_stop_while_waiting_to_enqueue_drops_frame_and_completes(logs):
    taken = []

    def frames():
        for i in range(5):
            taken.append(i)
            yield i

    rt = Pumped(output_buffer_size=1)
    rt.frames = frames
    await rt.start()
    while len(taken) < 2:                 # frame 1 waits for room behind frame 0
        await asyncio.sleep(0.01)
    rt._stop_event.set()
    rt._thread.join(2)
    assert not rt._thread.is_alive()
    assert taken == [0, 1]
    assert rt._producer_frame_count == 2
    # The dropped frame's wait is not accounted, so it counts as generation.
    assert rt._producer_gen_time >= 0.3
    assert ("DEBUG", "Frame iterator completed") in logs
    items = [rt._frame_queue.get_nowait() for _ in range(rt._frame_queue.qsize())]
    assert items == [_STREAM_END]          # frame 0 made room for the sentinel
    await rt.stop()


async def test_stop_seen_before_put_leaves_loop_with_debug_log(logs):
    rt = Pumped()

    def frames():
        yield 1
        rt._stop_event.set()
        yield 2
        yield 3

    rt.frames = frames
    await rt.start()
    rt._thread.join(2)
    assert ("DEBUG", "Stop event set, stopping frame producer") in logs
    assert rt._producer_frame_count == 1
    assert [rt._frame_queue.get_nowait() for _ in range(2)] == [1, _STREAM_END]
    await rt.stop()


async def test_capacity_one_drops_the_queued_exception_for_the_sentinel():
    rt = Pumped(output_buffer_size=1)
    rt.run_error = RuntimeError("gone")
    await rt.start()
    rt._thread.join(3)
    assert not rt._thread.is_alive()
    assert rt._frame_queue.qsize() == 1 and rt._frame_queue.get_nowait() is _STREAM_END
    await rt.stop()


class ScriptedQueue(queue.Queue):
    """A frame queue whose puts of selected items fail."""

    def __init__(self, fail_sentinel=None, fail_exception=None):
        super().__init__(maxsize=0)
        self.fail_sentinel = fail_sentinel
        self.fail_exception = fail_exception
        self.sentinel_puts = 0
        self.nowait_gets = 0

    def put(self, item, block=True, timeout=None):
        if item is _STREAM_END and self.fail_sentinel:
            self.sentinel_puts += 1
            raise self.fail_sentinel()
        if isinstance(item, Exception) and self.fail_exception:
            raise self.fail_exception("no room for it")
        super().put(item, block, timeout)

    def get_nowait(self):
        self.nowait_gets += 1
        return super().get_nowait()


@pytest.mark.parametrize("failure, attempts, gets", [
    (queue.Full, 10, 10),      # every attempt makes room (nothing there) and retries
    (OSError, 1, 0),           # any other failure ends the attempts
])
async def test_sentinel_attempts(failure, attempts, gets):
    rt = Pumped()
    q = ScriptedQueue(fail_sentinel=failure)
    rt._frame_queue = q
    rt.frames = [1]
    await rt.start()
    rt._thread.join(3)
    assert not rt._thread.is_alive()
    assert q.sentinel_puts == attempts and q.nowait_gets == gets
    rt._frame_queue = queue.Queue()
    await rt.stop()


async def test_failed_exception_put_is_logged_and_sentinel_still_sent(logs):
    rt = Pumped()
    rt._frame_queue = ScriptedQueue(fail_exception=RuntimeError)
    rt.run_error = ValueError("bad")
    await rt.start()
    rt._thread.join(3)
    assert ("ERROR", "Exception in frame producer: bad") in logs
    assert ("ERROR", "Error putting exception in frame queue: no room for it") in logs
    assert rt._frame_queue.get_nowait() is _STREAM_END
    await rt.stop()


async def test_two_consumers_share_the_queue():
    rt = Pumped(output_buffer_size=2)
    rt.frames = list(range(40))
    got_a, got_b = [], []

    async def consume(into):
        async for f in rt.run():
            into.append(f)
            await asyncio.sleep(0.001)

    task_a = asyncio.create_task(consume(got_a))
    task_b = asyncio.create_task(consume(got_b))
    await asyncio.wait_for(asyncio.wait({task_a}), 10)
    await rt.stop()                        # the other one ends on its next poll
    await asyncio.wait_for(task_b, 5)
    assert sorted(got_a + got_b) == list(range(40))


@pytest.mark.parametrize("consumers", [2, 3])
async def test_producer_failure_reaches_every_consumer(consumers):
    boom = MemoryError("no room for the features")
    gate = threading.Event()

    def frames():
        yield "a"
        gate.wait(5)
        raise boom

    rt = Pumped()
    rt.frames = frames

    async def consume():
        got = []
        try:
            async for f in rt.run():
                got.append(f)
        except Exception as e:
            return got, e
        return got, None

    tasks = [asyncio.create_task(consume()) for _ in range(consumers)]
    while rt._consumers < consumers:
        await asyncio.sleep(0.01)
    gate.set()
    results = await asyncio.wait_for(asyncio.gather(*tasks), 10)
    assert [e for _, e in results] == [boom] * consumers
    assert sorted(f for got, _ in results for f in got) == ["a"]
    # A consumer that comes after the failure was reported ends without it.
    t0 = time.monotonic()
    assert await collect(rt) == []
    assert time.monotonic() - t0 < 2.5
    await rt.stop()
    # A new run starts without the old failure.
    rt.frames = ["b"]
    assert await collect(rt) == ["b"]
    await rt.stop()


@pytest.mark.parametrize("scene", [
    "alone",                 # the only consumer, waiting for a frame, is cancelled
    "other paused",          # the waiting one is cancelled; the other sits at a frame
    "both waiting",          # the waiting one is cancelled; the other waits too
    "paused one cancelled",  # the one at a frame is cancelled; stop() comes after
])
async def test_a_later_run_loses_no_frame_to_a_consumer_of_a_stopped_run(scene):
    # A poll of a cancelled consumer keeps waiting in its executor thread for
    # up to a second, and a consumer still reading a stopped run goes on
    # polling: neither may take a frame of the run that begins right after.
    rt = Pumped(output_buffer_size=4)
    lost, drifted = [], []
    for rnd in range(20):
        def old_run():
            stop_event = rt._stop_event
            yield ("old", 0)
            yield ("old", 1)
            stop_event.wait(5)   # no more frames: whoever reads now waits

        rt.frames = old_run
        resume = asyncio.Event()

        async def consume(into, pause):
            async for f in rt.run():
                into.append(f)
                if pause:
                    await resume.wait()

        # Consumers start one at a time: whether each sits at its first frame,
        # and how many frames it takes before the next one starts. The last
        # to start is the last to wait for a frame.
        plan = {"alone": [(False, 2)],
                "both waiting": [(False, 2), (False, 0)]}.get(scene, [(True, 1), (False, 1)])
        started = []  # (task, frames it took, sits at its frame)
        for pause, takes in plan:
            got = []
            started.append((asyncio.create_task(consume(got, pause)), got, pause))
            while len(got) < takes:
                await asyncio.sleep(0.005)
            await asyncio.sleep(0.05)  # a reader's poll is under way
        victim = started[0] if scene == "paused one cancelled" else started[-1]
        others = [r for r in started if r is not victim]
        victim[0].cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(victim[0], 5)
        if scene == "paused one cancelled":
            assert rt._running      # a consumer cancelled at a frame stops nothing
            await rt.stop()
        assert not rt._running
        resume.set()
        expected = [("new", rnd, i) for i in range(6)]
        rt.frames = expected
        got = await asyncio.wait_for(collect(rt), 10)
        if got != expected:
            lost.append((rnd, got))
        for task, taken, _ in others:
            await asyncio.wait_for(task, 5)
            if any(f[0] != "old" for f in taken):
                drifted.append((rnd, taken))
        await rt.stop()
    assert lost == [] and drifted == []


async def test_a_consumer_of_a_stopped_run_cancelled_later_leaves_the_next_run_alone():
    # Two consumers wait when stop() comes: one takes the end of the stream,
    # the other's poll waits on for up to a second. That consumer, cancelled
    # once a later run has begun, ends without stopping or robbing it.
    rt = Pumped(output_buffer_size=4)

    def old_run():
        stop_event = rt._stop_event
        yield "old"
        stop_event.wait(5)

    rt.frames = old_run
    taken = [[], []]

    async def consume(into):
        async for f in rt.run():
            into.append(f)

    tasks = []
    for into in taken:
        tasks.append(asyncio.create_task(consume(into)))
        await asyncio.sleep(0.05)
    assert sum(taken, []) == ["old"]
    await rt.stop()
    expected = [("new", i) for i in range(8)]
    gate = threading.Event()

    def new_run():
        gate.wait(5)
        yield from expected

    rt.frames = new_run
    await rt.start()
    try:
        await asyncio.sleep(0.05)
        pending = [t for t in tasks if not t.done()]
        assert pending  # the one whose poll waits on
        for task in pending:
            task.cancel()
        results = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 5)
        assert [r for r in results
                if r is not None and not isinstance(r, asyncio.CancelledError)] == []
        assert rt._running and rt._thread.is_alive()
    finally:
        gate.set()
    assert await asyncio.wait_for(collect(rt), 5) == expected
    assert sum(taken, []) == ["old"]
    await rt.stop()


# ------------------------------------------------------------------ overlapping stops

def held_run(rt, tag, count, producers=None, exit_gate=None, hold=10):
    """Frames of one run: (tag, 0) .. (tag, count - 1), then none until the
    run is stopped (and `exit_gate` is set, when given; each wait ends after
    `hold` seconds). The producer thread that reads them is added to
    `producers`."""
    def frames():
        stop_event = rt._stop_event
        if producers is not None:
            producers.append(threading.current_thread())
        for i in range(count):
            yield (tag, i)
        stop_event.wait(hold)
        if exit_gate is not None:
            exit_gate.wait(hold)
    return frames


async def until(condition, limit=5.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while not condition() and loop.time() < deadline:
        await asyncio.sleep(0.005)
    return condition()


TEARDOWN_ROUNDS = 30


@pytest.mark.parametrize("goes_on", ["start", "consumer task"])
@pytest.mark.parametrize("leaves", ["when asked", "held"])
@pytest.mark.parametrize("turns", [0, 2], ids=lambda n: "%d turns" % n)
@pytest.mark.parametrize("workers", [1, None], ids=["one executor thread", "default executor"])
def test_a_consumer_cancelled_beside_stop_leaves_the_next_run_alone(workers, turns, leaves,
                                                                     goes_on):
    # The application cancels the task that reads run() while it waits for a
    # frame and stops the runtime `turns` turns of the loop later, without
    # waiting for that task, then reads a new run: started as soon as the
    # stop returns ("start"), or by the run() of a new consumer task. The
    # cancelled consumer stops the runtime too, in the first turn: before
    # the application's stop (turns > 0) or after it began. The producer
    # ends when it is asked to, or is held until both stops have begun. With
    # one executor thread the joins of a held producer end in the order the
    # stops asked for them: the application's first when it stopped first.
    # Whichever ends last, the new run is nobody's to end.
    async def main():
        loop = asyncio.get_running_loop()
        if workers:
            loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=workers))
        rt = Pumped(output_buffer_size=4)
        producers, lost, beside, consumer = [], [], [], None
        exit_gate = threading.Event()

        async def consume(into):
            async for f in rt.run():
                into.append(f)

        async def release_after(n):
            for _ in range(n):
                await asyncio.sleep(0)
            exit_gate.set()

        def next_run(rnd):
            gate = exit_gate if leaves == "held" else None
            rt.frames = held_run(rt, rnd, 3, producers, gate)

        next_run(0)
        for rnd in range(TEARDOWN_ROUNDS):
            got = []
            consumer = asyncio.create_task(consume(got))
            await until(lambda: len(got) >= 3 or consumer.done())
            if got != [(rnd, i) for i in range(3)]:
                lost.append((rnd, got))
            alive = [t for t in producers if t.is_alive()]
            if alive != [producers[-1]]:
                beside.append((rnd, len(alive)))
            await asyncio.sleep(0.02)  # its next poll is under way
            exit_gate.clear()
            releaser = asyncio.create_task(release_after(turns + 3))
            consumer.cancel()
            for _ in range(turns):
                await asyncio.sleep(0)
            await rt.stop()  # in this task: wait_for() would make it a task of its own
            if rnd + 1 < TEARDOWN_ROUNDS:
                next_run(rnd + 1)
                if goes_on == "start":
                    started = len(producers)
                    await rt.start()
                    # Its producer takes its frames on its own thread: only
                    # once it has are they replaced by what a run that run()
                    # had to start again would read.
                    assert await until(lambda: len(producers) > started, 30)
                    rt.frames = held_run(rt, "restarted", 3, producers)
            await releaser
        await asyncio.wait({consumer}, timeout=5)
        await rt.stop()
        return lost, beside, [t for t in producers if t.is_alive()], rt.cleanups

    lost, beside, alive, cleanups = asyncio.run(main())
    assert {"rounds whose run lost frames": len(lost),
            "rounds with another producer alive": len(beside),
            "producers alive after the last stop": len(alive),
            "cleanups": cleanups} == {
        "rounds whose run lost frames": 0,
        "rounds with another producer alive": 0,
        "producers alive after the last stop": 0,
        "cleanups": TEARDOWN_ROUNDS}, (lost, beside)


async def take(rt, n):
    """The first `n` frames of a run(), which is then left with a break."""
    got = []
    async for f in rt.run():
        got.append(f)
        if len(got) == n:
            break
    return got


NEW = [("new", i) for i in range(3)]


async def started_with_a_held_exit(rt, exit_gate, producers=None, hold=10):
    """A run whose producer, asked to stop, ends only once `exit_gate` is set
    (or `hold` seconds have passed)."""
    rt.frames = held_run(rt, "old", 1, producers, exit_gate, hold)
    await rt.start()
    assert await until(lambda: rt._frame_queue.qsize() == 1)
    return rt._thread


@pytest.mark.parametrize("starter", ["first", "second"])
@pytest.mark.parametrize("where", ["task", "thread"])
async def test_overlapping_stops_share_one_end(where, starter):
    # A stop() is under way (its producer takes its time to end) when a
    # second one comes, from another task or from another thread's event
    # loop. Both return once the end is complete, the base cleaned up once;
    # the caller `starter` starts a new run as soon as its stop returns, and
    # the other stop, returning after it, leaves that run alone.
    rt = Pumped()
    exit_gate = threading.Event()
    old = await started_with_a_held_exit(rt, exit_gate)
    returns, started = {}, []

    async def stop(name):
        await rt.stop()
        returns[name] = (rt.cleanups, exit_gate.is_set(), old.is_alive())
        if name == starter:
            rt.frames = held_run(rt, "new", 3)
            await rt.start()
            started.append(rt._producer_run)

    first = asyncio.create_task(stop("first"))
    await asyncio.sleep(0.05)
    assert not first.done() and rt._stop_event.is_set()
    if where == "task":
        second = asyncio.create_task(stop("second"))
    else:
        second = threading.Thread(target=asyncio.run, args=(stop("second"),))
        second.start()
    await asyncio.sleep(0.1)
    assert returns == {}
    exit_gate.set()
    await asyncio.wait_for(first, 5)
    if where == "task":
        await asyncio.wait_for(second, 5)
    else:
        assert await until(lambda: not second.is_alive())
    assert returns == {"first": (1, True, False), "second": (1, True, False)}
    assert len(started) == 1 and rt._producer_run is started[0]
    assert await asyncio.wait_for(take(rt, 3), 5) == NEW
    assert rt._running and rt._thread.is_alive() and rt.cleanups == 1
    await rt.stop()
    assert rt.cleanups == 2


@pytest.mark.parametrize("cancelled", ["owner", "waiter"])
async def test_a_cancelled_stop_leaves_the_shared_end_to_the_others(cancelled, logs):
    # The stop that does the work, cancelled, completes the end at once (its
    # producer left to end by itself) and the other returns with it; a stop
    # that waits for another one's end, cancelled, ends alone, and that end
    # goes on (its producer joined).
    rt = Pumped()
    exit_gate = threading.Event()
    old = await started_with_a_held_exit(rt, exit_gate)
    owner = asyncio.create_task(rt.stop())
    await asyncio.sleep(0.05)
    waiter = asyncio.create_task(rt.stop())
    await asyncio.sleep(0.05)
    victim, other = (owner, waiter) if cancelled == "owner" else (waiter, owner)
    victim.cancel()
    done, _ = await asyncio.wait({victim}, timeout=1)
    assert victim in done and victim.cancelled()
    if cancelled == "owner":
        await asyncio.wait_for(other, 1)
        assert old.is_alive()   # left behind
    else:
        await asyncio.sleep(0.1)
        assert not other.done() and rt._running
        exit_gate.set()
        await asyncio.wait_for(other, 5)
        assert not old.is_alive()
    assert not rt._running and rt.cleanups == 1
    # What the producer left behind does later reaches no later run.
    rt.frames = [("new", 0)]
    exit_gate.set()
    assert await asyncio.wait_for(collect(rt), 5) == [("new", 0)]
    await rt.stop()
    assert rt.cleanups == 2
    assert not any("did not exit" in m for _, m in logs)


@pytest.mark.parametrize("call", ["start", "run", "run on another thread", "cancelled start"])
async def test_a_start_during_a_stop_waits_for_its_end_then_runs_anew(call, logs):
    # The last call wins: a start() or run() that begins while a stop() is
    # under way waits for that stop's end, then starts a run of its own.
    rt = Pumped()
    exit_gate = threading.Event()
    await started_with_a_held_exit(rt, exit_gate)
    stopping = asyncio.create_task(rt.stop())
    await asyncio.sleep(0.05)
    rt.frames = held_run(rt, "new", 3)
    thread_result = []
    if call in ("start", "cancelled start"):
        task = asyncio.create_task(rt.start())
    elif call == "run":
        task = asyncio.create_task(take(rt, 3))
    else:
        def on_its_own_loop():
            thread_result.append(asyncio.run(asyncio.wait_for(take(rt, 3), 10)))
        task = threading.Thread(target=on_its_own_loop)
        task.start()
    await asyncio.sleep(0.1)
    still_waiting = task.is_alive() if call == "run on another thread" else not task.done()
    assert still_waiting and not stopping.done()
    assert len(rt.run_calls) == 1
    if call == "cancelled start":
        task.cancel()
        done, _ = await asyncio.wait({task}, timeout=1)
        assert task in done and task.cancelled()
    exit_gate.set()
    await asyncio.wait_for(stopping, 5)
    assert rt.cleanups == 1
    if call == "cancelled start":
        await asyncio.sleep(0.05)
        assert not rt._running and len(rt.run_calls) == 1
        assert await asyncio.wait_for(take(rt, 3), 5) == NEW
    elif call == "start":
        await asyncio.wait_for(task, 5)
        assert rt._running and rt._thread.is_alive()
        assert ("DEBUG", "Runtime already running, skipping start") not in logs
        assert await asyncio.wait_for(take(rt, 3), 5) == NEW
    elif call == "run":
        assert await asyncio.wait_for(task, 5) == NEW
    else:
        assert await until(lambda: not task.is_alive(), 10)
        assert thread_result == [NEW]
    assert len(rt.run_calls) == 2 and rt._thread.is_alive()
    await rt.stop()
    assert rt.cleanups == 2


async def test_a_consumer_cancelled_during_the_stop_of_its_run_waits_for_that_end():
    # It ends nothing more: the end under way is its run's.
    rt = Pumped()
    exit_gate = threading.Event()
    rt.frames = held_run(rt, "old", 1, exit_gate=exit_gate)
    got = []

    async def consume():
        async for f in rt.run():
            got.append(f)

    consumer = asyncio.create_task(consume())
    assert await until(lambda: got == [("old", 0)])
    await asyncio.sleep(0.02)
    stopping = asyncio.create_task(rt.stop())
    await asyncio.sleep(0.05)
    consumer.cancel()
    await asyncio.sleep(0.1)
    assert not consumer.done()     # it waits for the end under way
    exit_gate.set()
    await asyncio.wait_for(stopping, 5)
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(consumer, 5)
    assert rt.cleanups == 1 and not rt._running


# ------------------------------------------------------------------ the last call wins

def speech_run(rt, producers, exit_gate):
    """Frames of one run: each record pushed into the input buffer, as it
    comes, until the run is stopped; the producer then ends once `exit_gate`
    is set. The producer thread is added to `producers`."""
    def frames():
        stop_event = rt._stop_event
        producers.append(threading.current_thread())
        while not stop_event.is_set():
            record = rt._input_buffer.get(0.5)  # (woken at once when the run is ended)
            if record is not None and not stop_event.is_set():
                yield record
        exit_gate.wait(30)
    return frames


def orders(n):
    if n == 0:
        yield ()
        return
    for rest in orders(n - 1):
        for call in ("start", "run", "stop"):
            yield rest + (call,)


ORDERS = [o for n in (3, 4) for o in orders(n)]


@pytest.mark.parametrize("where", ["tasks", "every other one on another thread's loop"])
@pytest.mark.parametrize("calls", ORDERS, ids="-".join)
async def test_the_last_call_wins_in_every_order(calls, where):
    # A run is current, and its producer, once asked to stop, ends only when
    # the test lets it: the first stop of the calls is under way until all
    # the calls have come, one after the other (each has taken its first
    # steps before the next comes). Whatever each waited for, once they are
    # all over the runtime is as the last one left it: running, with one
    # live producer that streams what is pushed, after a start() or run();
    # stopped, with no producer and the base cleaned up after each run,
    # after a stop(). A start() may fail only because a later stop() ended
    # it before it began.
    rt = Pumped()
    producers, exit_gate = [], threading.Event()
    rt.frames = speech_run(rt, producers, exit_gate)
    await rt.start()
    other = LoopThread() if where != "tasks" else None
    consumers, received, calls_done = [], [], []

    async def call(kind):
        if kind == "stop":
            await rt.stop()
        elif kind == "start":
            try:
                await rt.start()
            except StoppedWhileStarting:
                return "stopped while starting"
        else:
            async for f in rt.run():
                received.append(f)
        return "done"

    try:
        await issue_calls(calls, call, other, lambda: loop_turns(5), consumers, calls_done)
        exit_gate.set()
        if calls_done:
            done, pending = await asyncio.wait(calls_done, timeout=30)
            assert not pending, "calls still waiting 30 s after the last one came"
        outcomes = [f.result() for f in calls_done]  # (raises what a call raised)
        assert set(outcomes) <= {"done", "stopped while starting"}
        last = calls[-1]
        if last == "stop":
            assert await until(lambda: all(c.done() for c in consumers), 30)
            for c in consumers:
                c.result()
            assert await until(lambda: not any(t.is_alive() for t in producers), 30)
            assert not rt._running and rt._thread is None and rt._ending is None
            assert rt.cleanups == len(rt.run_calls) == len(producers)
        else:
            if last == "start":
                assert rt._running and rt._thread is not None
                consumers.append(asyncio.ensure_future(call("run")))
            # (A run() has started its run once it reads from it.)
            assert await until(lambda: rt._running and rt._thread is not None
                               and [t for t in producers if t.is_alive()] == [rt._thread], 30)
            speech = ("speech", calls)
            await rt.push(speech)
            assert await until(lambda: speech in received, 30), received
            assert rt._thread.is_alive() and rt.cleanups == len(rt.run_calls) - 1
    finally:
        exit_gate.set()
        for c in consumers:
            c.cancel()
        await asyncio.wait(consumers + calls_done, timeout=10) if consumers + calls_done else None
        if other is not None:
            other.close()
        await rt.stop()


@pytest.mark.parametrize("second_stop", ["task", "another thread's loop"])
@pytest.mark.parametrize("waiting", ["start", "run"])
async def test_a_stop_that_comes_while_a_start_waits_for_a_stop_ends_that_start(waiting, second_stop):
    # A stop() is under way; a start() (or run()) waits for its end; then a
    # second stop() comes. That stop is the last call: the start's run is
    # over before it began: start() raises, run() ends without a frame, at
    # once, without waiting for the end under way; the runtime is stopped
    # once both stops have returned.
    rt = Pumped()
    producers, exit_gate = [], threading.Event()
    old = await started_with_a_held_exit(rt, exit_gate, producers)
    first = asyncio.ensure_future(rt.stop())
    await loop_turns(5)
    rt.frames = held_run(rt, "new", 3, producers)
    if waiting == "start":
        starting = asyncio.ensure_future(rt.start())
    else:
        starting = asyncio.ensure_future(collect(rt))
    await loop_turns(5)
    other = LoopThread()
    try:
        if second_stop == "task":
            second = asyncio.ensure_future(rt.stop())
            await loop_turns(5)
        else:
            second = asyncio.wrap_future(other.submit(rt.stop()))
            await other.settle()
        await asyncio.wait({starting}, timeout=30)
        assert starting.done() and not first.done() and not second.done()
        exit_gate.set()
        await asyncio.wait_for(asyncio.gather(first, second), 30)
        if waiting == "start":
            with pytest.raises(StoppedWhileStarting) as ei:
                await asyncio.wait_for(starting, 30)
            assert str(ei.value) == StoppedWhileStarting.MESSAGE
        else:
            assert await asyncio.wait_for(starting, 30) == []
        assert not rt._running and rt._thread is None
        assert len(rt.run_calls) == 1 and rt.cleanups == 1
        assert await until(lambda: not old.is_alive(), 30)
        assert producers == [old]
        # Nothing is left waiting: a later run streams at once.
        assert await asyncio.wait_for(take(rt, 3), 30) == NEW
    finally:
        exit_gate.set()
        other.close()
        await rt.stop()


@pytest.mark.parametrize("producer", ["ends", "held"])
@pytest.mark.parametrize("when", ["after it", "waiting already"])
@pytest.mark.parametrize("later", ["stop", "start", "run"])
async def test_a_stop_whose_loop_stops_midway_holds_up_no_later_call(later, when, producer, logs):
    # A stop() from another thread's event loop is under way (its producer
    # takes its time to end) when that loop is stopped and closed: the stop
    # never goes on. A later call on another loop, made after that (or
    # waiting for that stop's end already), completes the end itself and
    # does what it was called for, within a bound, whether the producer
    # ends once asked again or is held (then left behind after the join's
    # limit). The stopped loop's stop, closed at last (as when the
    # application lets it go), changes nothing of what came after it.
    rt = Pumped()
    exit_gate = threading.Event()
    old = await started_with_a_held_exit(rt, exit_gate, hold=60)
    other = LoopThread()
    held = []

    async def begin_stop():
        held.append(asyncio.ensure_future(rt.stop()))

    try:
        await asyncio.wrap_future(other.submit(begin_stop()))
        await other.settle()
        assert rt._stop_event.is_set() and not held[0].done()  # under way
        rt.frames = held_run(rt, "new", 3)
        calls = {"stop": rt.stop, "start": rt.start, "run": lambda: take(rt, 3)}
        if when == "waiting already":
            task = asyncio.ensure_future(calls[later]())
            await loop_turns(5)
            assert not task.done()
        other.stop_and_close()
        if producer == "ends":
            exit_gate.set()
        if when == "after it":
            task = asyncio.ensure_future(calls[later]())
        result = await asyncio.wait_for(task, 30)
        assert rt._ending is None and rt.cleanups == 1
        if later == "stop":
            assert not rt._running and rt._thread is None
        else:
            assert rt._running and rt._thread.is_alive()
            if later == "run":
                assert result == NEW
            else:
                assert await asyncio.wait_for(take(rt, 3), 30) == NEW
        assert old.is_alive() == (producer == "held")
        held[0].get_coro().close()
        held[0]._log_destroy_pending = False  # (left pending with its loop, on purpose)
        assert rt._ending is None and rt.cleanups == 1
        if later == "stop":
            assert not rt._running and rt._thread is None
        else:
            assert rt._running and rt._thread.is_alive() and not rt._stop_event.is_set()
            await asyncio.wait_for(rt.stop(), 30)
            assert rt.cleanups == 2
    finally:
        exit_gate.set()
        other.stop_and_close()
        await asyncio.wait_for(rt.stop(), 30)


# ------------------------------------------------------------------ a producer that cannot start

@pytest.mark.parametrize("call", ["start", "run", "start after a stop"])
async def test_a_producer_that_cannot_start_leaves_the_runtime_stopped(call, monkeypatch):
    # Thread.start fails (the process has no room for another thread): the
    # call raises that error and the runtime stays stopped, so each later
    # call tries anew, and once threads can be started a run() streams
    # without a stop() first.
    real_start = threading.Thread.start

    def start(thread):
        if thread.name == "quorvale-frame-producer":
            raise RuntimeError("can't start new thread")
        return real_start(thread)

    rt = Pumped()
    if call == "start after a stop":
        exit_gate = threading.Event()
        await started_with_a_held_exit(rt, exit_gate)
        stopping = asyncio.ensure_future(rt.stop())
        await loop_turns(5)
    monkeypatch.setattr(threading.Thread, "start", start)
    for attempt in range(2):
        attempt_call = collect(rt) if call == "run" else rt.start()
        if call == "start after a stop" and attempt == 0:
            # It waits for the stop under way, then fails to start its run.
            attempt_call = asyncio.ensure_future(attempt_call)
            await loop_turns(5)
            assert not attempt_call.done()
            exit_gate.set()
            await asyncio.wait_for(stopping, 30)
        with pytest.raises(RuntimeError, match="can't start new thread"):
            await asyncio.wait_for(attempt_call, 30)
        assert not rt._running and rt._thread is None and rt._producer_run is None
    monkeypatch.undo()
    rt.frames = ["a", "b"]
    runs_before = len(rt.run_calls)
    assert await asyncio.wait_for(collect(rt), 30) == ["a", "b"]
    assert len(rt.run_calls) == runs_before + 1
    cleanups = rt.cleanups
    await rt.stop()
    assert rt.cleanups == cleanups + 1 and not rt._running


@pytest.mark.parametrize("blocked", [
    ["quorvale.engine.clip_reader"],
    ["quorvale.tessiloran_bridge", "quorvale.tessiloran_bridge._binary"],
])
def test_module_loads_without_container_reader_or_bridge(blocked):
    import os
    import subprocess

    code = ("import sys\n"
            "for n in %r: sys.modules[n] = None\n"
            "import quorvale.stream_runtime as m\n"
            "print(m.AsyncQuorvale.__name__)\n") % (blocked,)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "AsyncQuorvale"


@needs_container
@pytest.mark.parametrize("blocked", ["quorvale.tessiloran_bridge._binary"])
async def test_create_tessiloran_without_binary_module(tmp_path, monkeypatch, blocked):
    monkeypatch.setitem(sys.modules, blocked, None)
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(TessiloranModelNotSupported) as ei:
        await Pumped.create(model_path=path)
    assert str(ei.value) == "Tessiloran model dispatch is unavailable: " + str(ei.value.__cause__)
    assert isinstance(ei.value.__cause__, ImportError)


@needs_container
async def test_unsupported_platform_is_refused_before_looking_for_the_daemon(tmp_path, monkeypatch):
    import quorvale.tessiloran_bridge as tb
    import quorvale.tessiloran_bridge._binary as tbb

    looked = []
    monkeypatch.setattr(tb, "is_supported_platform", lambda: False)
    monkeypatch.setattr(tbb, "find_daemon_binary", lambda: looked.append(1) or "/d")
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(TessiloranModelNotSupported) as ei:
        await Pumped.create(model_path=path)
    assert looked == []
    assert str(ei.value) == sr._TESSILORAN_REFUSAL.format(path=path)
    assert ei.value.args == (str(ei.value),)


@needs_container
async def test_bridge_failure_propagates_unchanged(tmp_path, monkeypatch):
    import quorvale.tessiloran_bridge as tb
    import quorvale.tessiloran_bridge._binary as tbb

    err = ConnectionError("daemon died")

    async def failing(**kw):
        raise err

    monkeypatch.setattr(tb, "is_supported_platform", lambda: True)
    monkeypatch.setattr(tbb, "find_daemon_binary", lambda: "/opt/daemon")
    monkeypatch.setattr(tb.TessiloranBridgeRuntime, "create", failing)
    path = manifest_file(tmp_path, {"model_type": "tessiloran"})
    with pytest.raises(ConnectionError) as ei:
        await Pumped.create(model_path=path)
    assert ei.value is err


async def test_create_load_failure_propagates(logs):
    class FailingBase(FakeBase):
        def set_model(self, model_path):
            raise FileNotFoundError(model_path)

    class Failing(AsyncQuorvale, FailingBase):
        pass

    with pytest.raises(FileNotFoundError):
        await Failing.create(model_path="nowhere.bin")
    assert ("ERROR", "Error in parent set_model: nowhere.bin") in logs


async def test_each_poll_reads_the_current_frame_queue():
    """A consumer polls whatever queue the object holds at that moment (a
    producer abandoned by stop() keeps its own)."""
    gate = threading.Event()

    def frames():
        gate.wait(5)
        return
        yield  # pragma: no cover

    rt = Pumped()
    rt.frames = frames
    got = []

    async def consume():
        async for f in rt.run():
            got.append(f)

    task = asyncio.create_task(consume())
    await asyncio.sleep(0.05)
    fresh = queue.Queue()
    rt._frame_queue = fresh
    fresh.put("new")
    fresh.put(_STREAM_END)
    await asyncio.wait_for(task, 5)
    assert got == ["new"]
    gate.set()
    rt._thread.join(2)
    await rt.stop()


def test_definition_order():
    names = [n for n in vars(sr) if n in ("_peek_model_type", "_reject_if_tessiloran_model",
                                          "_STREAM_END", "AsyncQuorvale")]
    assert names == ["_peek_model_type", "_reject_if_tessiloran_model", "_STREAM_END",
                     "AsyncQuorvale"]
    public = ["__init__", "create", "set_model", "push_audio", "push", "flush", "run",
              "start", "stop", "_frame_producer", "load_data_async"]
    assert [n for n in vars(AsyncQuorvale) if n in public] == public


@pytest.mark.parametrize("text", ["plain", "braces {0} {name}", "percent %s %d", ""])
async def test_exception_texts_are_appended_verbatim(logs, text):
    rt = Pumped()
    rt.run_error = KeyError(text) if text == "" else RuntimeError(text)
    with pytest.raises(type(rt.run_error)):
        await collect(rt)
    shown = str(rt.run_error)
    assert ("ERROR", "Error initializing frame iterator in run(): " + shown) in logs
    assert ("ERROR", "Exception in frame producer: " + shown) in logs
    await rt.stop()
