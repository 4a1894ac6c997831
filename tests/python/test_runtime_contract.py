"""The runtime contract (quorvale.api.AvatarRuntime): one table of cases run
against both lines, the in-process runtime on a small demo avatar and the
generative runtime through the daemon; and the frame pacing both lines
share, seen by a consumer that queues every frame."""

import asyncio
import inspect
import shutil
from decimal import Decimal
from importlib import resources

import numpy as np
import pytest

from daemon_client import STUB, no_private_dirs_async, private_dirs, stub_model
from test_tessiloran_bridge import DAEMON, frames_until

from quorvale.api import AvatarRuntime, VideoControl
from quorvale.exceptions import TessiloranDaemonError
from quorvale.stream_runtime import AsyncQuorvale
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV

ARG_ERR = "Argument '{}' has incorrect type (expected {}, got {})"
HAVE_FFMPEG = shutil.which("ffmpeg") is not None


@pytest.fixture(scope="module")
def demo_avatar(tmp_path_factory):
    if not HAVE_FFMPEG:
        pytest.skip("ffmpeg command not available")
    from quorvale.tools.make_demo_avatar import build_demo_avatar

    path = str(tmp_path_factory.mktemp("avatar") / "avatar.imx")
    build_demo_avatar(path, num_frames=8, size=64, num_clusters=4, clusters="levels")
    return path


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    if DAEMON is None:
        pytest.skip("the daemon is not installed (pip install .)")
    from quorvale.tools.make_tessiloran_model import build_tessiloran_model

    path = str(tmp_path_factory.mktemp("tiny") / "tiny_tessiloran.imx")
    build_tessiloran_model(path, seed=0)
    return path


@pytest.fixture
async def runtime(request, monkeypatch, tmp_path):
    """A ready runtime of the line named by the test's `line` parameter."""
    line = request.param
    if line == "in-process":
        rt = await AsyncQuorvale.create(model_path=request.getfixturevalue("demo_avatar"))
        await rt.load_data_async()
    elif line == "generative stand-in":
        if STUB is None:
            pytest.skip("the daemon test build is missing")
        monkeypatch.setenv(DAEMON_ENV, str(STUB))
        monkeypatch.setenv("TMPDIR", str(tmp_path))
        rt = await TessiloranBridgeRuntime.create(model_path=stub_model(tmp_path / "m.imx"))
    else:
        model = request.getfixturevalue("tiny_model")
        monkeypatch.delenv(DAEMON_ENV, raising=False)
        monkeypatch.setenv("TMPDIR", str(tmp_path))
        rt = await AsyncQuorvale.create(model_path=model)
        assert isinstance(rt, TessiloranBridgeRuntime)
    try:
        yield rt
    finally:
        await rt.stop()


CONTRACT_LINES = ["in-process", "generative stand-in"]
PACING_LINES = ["in-process", "generative tiny model"]


def pcm(seconds, rate=16000, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-12000, 12000, int(seconds * rate), dtype=np.int16).tobytes()


async def next_frames(rt, n):
    return await asyncio.wait_for(frames_until(rt, lambda f: False, limit=n), 30)


# ------------------------------------------------------------------ the interface

def test_both_lines_declare_the_interface():
    declared = {name for name, value in vars(AvatarRuntime).items()
                if callable(value) and (not name.startswith("_") or name in ("__aenter__", "__aexit__"))}
    assert declared == {"push_audio", "push", "flush", "run", "start", "stop", "load_data_async",
                        "__aenter__", "__aexit__"}
    for cls in (AsyncQuorvale, TessiloranBridgeRuntime):
        for name in declared:
            want = inspect.signature(getattr(AvatarRuntime, name))
            got = inspect.signature(getattr(cls, name))
            assert [(p.name, p.kind, p.default) for p in got.parameters.values()] == \
                [(p.name, p.kind, p.default) for p in want.parameters.values()], (cls, name)
            assert inspect.iscoroutinefunction(getattr(cls, name)) == \
                inspect.iscoroutinefunction(getattr(AvatarRuntime, name)), (cls, name)
        assert inspect.isasyncgenfunction(cls.run)


def test_the_package_ships_its_type_hints():
    package = resources.files("quorvale")
    assert package.joinpath("py.typed").is_file()
    assert package.joinpath("stream_runtime.pyi").is_file()


# ------------------------------------------------------------------ the contract table

async def case_is_the_protocol(rt):
    assert isinstance(rt, AvatarRuntime)


async def case_run_after_stop_streams_again(rt):
    assert len(await next_frames(rt, 3)) == 3
    await rt.stop()
    again = await next_frames(rt, 3)
    assert len(again) == 3 and not any(f.is_speech for f in again)


async def case_push_after_stop_is_kept_for_the_next_run(rt):
    await next_frames(rt, 1)
    await rt.stop()
    await rt.push_audio(pcm(0.5), 16000, last_chunk=True)
    frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 60)
    assert sum(f.is_speech for f in frames) == 13
    assert sum(f.end_of_speech for f in frames) == 1


async def case_push_audio_takes_bytes_only(rt):
    data = pcm(0.1)
    for bad, name in [(bytearray(data), "bytearray"), (memoryview(data), "memoryview"),
                      (np.frombuffer(data, np.int16), "numpy.ndarray"), ("abc", "str"), (None, "NoneType")]:
        with pytest.raises(TypeError) as ei:
            await rt.push_audio(bad, 16000)
        assert str(ei.value) == ARG_ERR.format("data", "bytes", name)
    with pytest.raises(TypeError) as ei:
        await rt.push_audio(data, "16000")
    assert str(ei.value) == ARG_ERR.format("sample_rate", "int", "str")
    # nothing of the refused pushes was queued
    frames = await next_frames(rt, 5)
    assert not any(f.is_speech or f.end_of_speech for f in frames)


async def case_push_audio_refuses_bad_values(rt):
    for data, rate, text in [(b"\x00\x01\x02", 16000, "audio must hold whole 16-bit samples (got 3 bytes)"),
                             (pcm(0.1), 999, "sample_rate out of range: 999"),
                             (pcm(0.1), 384001.5, "sample_rate out of range: 384001")]:
        with pytest.raises(ValueError) as ei:
            await rt.push_audio(data, rate)
        assert str(ei.value) == text
    frames = await next_frames(rt, 5)
    assert not any(f.is_speech or f.end_of_speech for f in frames)


async def case_push_ignores_what_is_not_a_control_record(rt):
    from loguru import logger

    warnings = []
    sink = logger.add(lambda m: warnings.append(m.record["message"]), level="WARNING")
    try:
        await rt.push({"audio": pcm(0.2)})
        frames = await next_frames(rt, 8)
    finally:
        logger.remove(sink)
    assert not any(f.is_speech or f.end_of_speech for f in frames)
    assert warnings == ["Ignoring input record of type dict"]


async def case_async_with_stops(rt):
    stops = []
    real_stop = rt.stop

    async def stop():
        stops.append(1)
        await real_stop()

    rt.stop = stop
    try:
        async with rt as entered:
            assert entered is rt
            await next_frames(rt, 1)
        assert stops == [1]
        with pytest.raises(KeyError):
            async with rt:
                raise KeyError("x")  # the block's exception is not swallowed
        assert stops == [1, 1]
    finally:
        del rt.stop


async def _one_end_mark(rt, end):
    await end(rt)
    frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)
    assert frames[-1].end_of_speech and not frames[-1].is_speech
    assert not any(f.is_speech for f in frames)
    # exactly one: what follows are idle frames
    after = await next_frames(rt, 10)
    assert not any(f.end_of_speech or f.is_speech for f in after)


async def case_empty_push_ends_an_utterance(rt):
    await _one_end_mark(rt, lambda rt: rt.push_audio(b"", 16000, last_chunk=True))


async def case_flush_with_nothing_pushed_ends_an_utterance(rt):
    await _one_end_mark(rt, lambda rt: rt.flush())


async def case_end_record_without_audio_ends_an_utterance(rt):
    await _one_end_mark(rt, lambda rt: rt.push(VideoControl(end_of_speech=True)))


async def case_empty_end_after_speech_is_an_utterance_of_its_own(rt):
    await rt.push_audio(pcm(0.3), 16000, last_chunk=True)
    first = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 60)
    assert sum(f.is_speech for f in first) == 8
    await _one_end_mark(rt, lambda rt: rt.flush())


async def case_speech_holds_off_the_idle_timeout(rt):
    # Speech pushed in real time from shortly before the idle timeout would
    # end run(): its pieces are input, so run() goes on to the speech's end.
    data = pcm(2.0)

    async def speak():
        await asyncio.sleep(0.5)
        for i in range(0, len(data), 3200):
            await rt.push_audio(data[i:i + 3200], 16000, last_chunk=i + 3200 >= len(data))
            await asyncio.sleep(0.1)

    speaker = asyncio.create_task(speak())
    frames = []
    async for f in rt.run(idle_timeout=1.5):
        frames.append(f)
        if f.end_of_speech:
            break
    await speaker
    assert frames[-1].end_of_speech
    assert sum(f.is_speech for f in frames) == 50


async def case_audio_sample_rate_is_every_frames_rate(rt):
    # Known before the first frame, so a sound device or a WebRTC track can
    # be set up first: 16 kHz in process, the daemon's 24 kHz otherwise.
    rate = rt.audio_sample_rate
    assert type(rate) is int
    assert rate == (24000 if isinstance(rt, TessiloranBridgeRuntime) else 16000)
    frames = await next_frames(rt, 2)
    await rt.push_audio(pcm(0.3), 16000, last_chunk=True)
    frames += await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 60)
    assert any(f.is_speech for f in frames) and not frames[0].is_speech  # idle and speech frames
    assert {f.sample_rate for f in frames} == {rate}
    assert {len(f.audio) for f in frames} == {2 * rate // 25}


async def case_idle_timeout_takes_any_number(rt):
    with pytest.raises(TypeError) as ei:
        await rt.run(idle_timeout="1").__anext__()
    assert str(ei.value) == ARG_ERR.format("idle_timeout", "float", "str")
    t0 = asyncio.get_running_loop().time()
    frames = await asyncio.wait_for(frames_until(rt, lambda f: False, idle_timeout=Decimal("0.3")), 30)
    assert frames and not any(f.is_speech for f in frames)
    assert asyncio.get_running_loop().time() - t0 < 20


CASES = [case_is_the_protocol, case_run_after_stop_streams_again,
         case_push_after_stop_is_kept_for_the_next_run, case_push_audio_takes_bytes_only,
         case_push_audio_refuses_bad_values,
         case_push_ignores_what_is_not_a_control_record,
         case_async_with_stops, case_empty_push_ends_an_utterance,
         case_flush_with_nothing_pushed_ends_an_utterance, case_end_record_without_audio_ends_an_utterance,
         case_empty_end_after_speech_is_an_utterance_of_its_own, case_speech_holds_off_the_idle_timeout,
         case_audio_sample_rate_is_every_frames_rate, case_idle_timeout_takes_any_number]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__[5:] for c in CASES])
@pytest.mark.parametrize("runtime", CONTRACT_LINES, indirect=True)
async def test_contract(runtime, case):
    await case(runtime)


@pytest.mark.parametrize("runtime", ["generative stand-in"], indirect=True)
async def test_a_stopped_bridge_recovers_from_a_dead_daemon(runtime, tmp_path):
    rt = runtime
    first = rt._daemon
    first.kill()
    with pytest.raises(TessiloranDaemonError):
        await next_frames(rt, 1000)
    with pytest.raises(TessiloranDaemonError):
        await rt.push_audio(pcm(0.1), 16000)
    await rt.stop()
    await rt.push_audio(pcm(0.5), 16000, last_chunk=True)
    frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 60)
    assert sum(f.is_speech for f in frames) == 13 and rt._daemon is not first
    await rt.stop()
    assert rt.returncode == 0
    assert await no_private_dirs_async(tmp_path), private_dirs(tmp_path)


# ------------------------------------------------------------------ pacing

def sentence(seconds, rate=16000, seed=7):
    """Speech-like audio: noise shaped into syllables."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    x = 0.3 * np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) ** 0.5 * rng.standard_normal(len(t))
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16).tobytes()


async def speak(rt, data, rate, mode):
    if mode == "all at once":
        await rt.push_audio(data, rate, last_chunk=True)
        return
    piece = 2 * rate // 10
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    for k, i in enumerate(range(0, len(data), piece)):
        await asyncio.sleep(max(0.0, t0 + 0.1 * k - loop.time()))
        await rt.push_audio(data[i:i + piece], rate, last_chunk=i + piece >= len(data))


@pytest.mark.parametrize("mode", ["real time", "all at once"])
@pytest.mark.parametrize("runtime", PACING_LINES, indirect=True)
async def test_speech_frames_leave_on_the_grid(runtime, mode):
    seconds = 4.0
    frames = []
    speaker = asyncio.create_task(speak(runtime, sentence(seconds), 16000, mode))
    # A consumer that queues every frame (a file writer): whatever run()
    # yields becomes video.
    async for f in runtime.run():
        frames.append(f)
        if f.end_of_speech or len(frames) > 2000:
            break
    await speaker
    speech = [i for i, f in enumerate(frames) if f.is_speech]
    runs = "".join("S" if f.is_speech else "i" for f in frames[speech[0]:])
    assert speech == list(range(speech[0], speech[-1] + 1)), runs  # no idle frame inside
    assert abs(len(speech) - seconds * 25) <= 1
    # from the first speech frame to the end mark: within one window (the
    # silence that completes the generative line's last one) of the speech
    assert len(frames) - speech[0] <= seconds * 25 + 33
