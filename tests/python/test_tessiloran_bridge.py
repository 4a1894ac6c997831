"""The Tessiloran bridge (quorvale.tessiloran_bridge) driving a daemon.

Most tests run the daemon of the test build over its stand-in model, whose
frames hold (chunk number, frame in chunk, 7) in every RGB pixel; the
end-to-end tests at the bottom run the installed daemon on a tiny model."""

import asyncio
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from daemon_client import (STUB, alive, no_private_dirs, no_private_dirs_async, private_dirs, running,
                           start_loading_application, stub_model, wait_for)

import quorvale.tessiloran_bridge as tb
from quorvale.exceptions import TessiloranDaemonError, TessiloranModelNotSupported
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime, is_supported_platform
from quorvale.tessiloran_bridge._binary import DAEMON_ENV, find_daemon_binary
from quorvale.tessiloran_bridge._replies import RunFrames

ROOT = pathlib.Path(__file__).resolve().parents[2]
needs_stub = pytest.mark.skipif(STUB is None, reason="the daemon test build is missing")


@pytest.fixture
def stub_env(monkeypatch, tmp_path):
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


@pytest.fixture
async def runtimes():
    made = []

    async def create(path):
        rt = await TessiloranBridgeRuntime.create(model_path=path)
        made.append(rt)
        return rt

    yield create
    for rt in made:
        await rt.stop()


def pcm(seconds, rate, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-20000, 20000, int(seconds * rate), dtype=np.int16)


async def frames_until(rt, predicate, limit=2000, **kw):
    out = []
    async for f in rt.run(**kw):
        out.append(f)
        if predicate(f) or len(out) >= limit:
            break
    return out


# ------------------------------------------------------------------ locating

def test_platform_and_binary_lookup(monkeypatch, tmp_path):
    assert is_supported_platform() == (sys.platform.startswith("linux") and os.uname().machine == "x86_64")
    exe = tmp_path / "my-daemon"
    exe.write_text("#!/bin/sh\n")
    exe.chmod(0o755)
    monkeypatch.setenv(DAEMON_ENV, str(exe))
    assert find_daemon_binary() == str(exe)
    exe.chmod(0o644)
    assert find_daemon_binary() is None  # named but unusable: no silent fallback
    monkeypatch.setenv(DAEMON_ENV, str(tmp_path / "missing"))
    assert find_daemon_binary() is None
    # Without the variable: the package's copy, else PATH.
    monkeypatch.delenv(DAEMON_ENV)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    on_path = bindir / "quorvale-tessiloran-daemon"
    on_path.write_text("#!/bin/sh\n")
    on_path.chmod(0o755)
    monkeypatch.setenv("PATH", str(bindir))
    import quorvale

    packaged = [pathlib.Path(p) / "bin" / "quorvale-tessiloran-daemon" for p in quorvale.__path__]
    packaged = [str(p.resolve()) for p in packaged if p.is_file()]
    assert find_daemon_binary() == (packaged[0] if packaged else str(on_path))


# ------------------------------------------------------------------ stand-in model

@needs_stub
async def test_create_through_async_quorvale(stub_env):
    from test_stream_runtime import manifest_file
    from quorvale.stream_runtime import AsyncQuorvale

    path = manifest_file(stub_env, {"model_type": "tessiloran"})
    rt = await AsyncQuorvale.create(model_path=path)
    try:
        assert isinstance(rt, TessiloranBridgeRuntime)
        assert rt.model_path == path
        await rt.load_data_async()
        got = await frames_until(rt, lambda f: False, limit=3)
        assert [f.is_speech for f in got] == [False] * 3  # idle frames
        assert got[0].frame.shape == (6, 8, 3) and got[0].sample_rate == 24000
        assert got[0].audio == bytes(1920)
    finally:
        await rt.stop()
    assert rt.returncode == 0


@needs_stub
async def test_failed_load_raises_with_the_daemons_message(stub_env, runtimes):
    bad = stub_model(stub_env / "bad.imx", fail_load="no weights")
    with pytest.raises(TessiloranDaemonError) as ei:
        await runtimes(bad)
    assert ei.value.daemon_message == "Quorvale.create: load failed \u2014 no weights"
    assert "no weights" in str(ei.value)
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


@needs_stub
@pytest.mark.parametrize("rate", [24000, 16000, 44100])
async def test_response_of_several_windows(stub_env, runtimes, rate):
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=20))
    speech = pcm(3.0, rate)
    data = speech.tobytes()
    piece = 2 * (rate // 25)  # 40 ms pieces, the last one ending the response

    async def speak():
        for i in range(0, len(data), piece):
            await rt.push_audio(data[i:i + piece], rate, last_chunk=i + piece >= len(data))

    task = asyncio.create_task(speak())
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    await task
    response = [f for f in frames if f.extra.get("response") is not None]
    # 3 s is 72,000 samples at 24 kHz: three windows, 33 + 24 + 24 frames,
    # of which 75 carry speech and the last 6 the silence that completed
    # the last window.
    assert len(response) == 81
    assert [f.is_speech for f in response] == [True] * 75 + [False] * 6
    assert [f.end_of_speech for f in response] == [False] * 80 + [True]
    assert [f.extra["response_frame"] for f in response] == list(range(81))
    # BGR: blue 7, green the frame's place in its chunk, red its chunk.
    greens = [int(f.frame[0, 0, 1]) for f in response]
    assert greens == list(range(33)) + list(range(24)) * 2
    assert all(int(f.frame[0, 0, 0]) == 7 for f in response)
    assert len({int(f.frame[0, 0, 2]) for f in response}) == 3
    # Each frame carries its 960 samples; together they are the speech.
    audio = np.frombuffer(b"".join(f.audio for f in response), "<i2")
    assert len(audio) == 81 * 960
    if rate == 24000:
        np.testing.assert_array_equal(audio[:72000], speech)
    else:  # one continuous conversion of the whole speech: no seams between pushes
        from quorvale.audio import StreamingResampler

        ref = StreamingResampler(rate, 24000)
        x = speech.astype(np.float32) / 32768
        want = np.concatenate([ref.feed(x), ref.flush()])[:72000]
        assert np.abs(audio[:72000] - np.clip(np.round(want * 32768), -32768, 32767)).max() <= 1
    assert not audio[72000:].any()
    assert all(f.sample_rate == 24000 for f in frames)
    # Indices run on across idle and speech frames.
    assert [f.index for f in frames] == list(range(len(frames)))

    # The next response starts afresh with a 33-frame chunk.
    await rt.push_audio(pcm(1.0, 16000).tobytes(), 16000, last_chunk=True)
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    second = [f for f in frames if f.extra.get("response") is not None]
    assert len(second) == 33 and [int(f.frame[0, 0, 1]) for f in second] == list(range(33))
    assert sum(f.is_speech for f in second) == 25


@needs_stub
async def test_speech_pushed_with_its_end_ends_on_its_own_last_frame(stub_env, runtimes, monkeypatch):
    # The end of this speech is known when it is pushed, so its last frame
    # ends it, even when every window comes back, and is shown, before the
    # sender has gone on from the silence that completes the last window (a
    # busy machine): no extra closing frame, the same frames every time.
    from quorvale.tessiloran_bridge._sender import Sender

    send = Sender._send_audio

    def slow_after_the_silence(self, gen, samples, epoch):
        send(self, gen, samples, epoch)
        if not samples.any():
            time.sleep(0.5)

    monkeypatch.setattr(Sender, "_send_audio", slow_after_the_silence)
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=20))
    await rt.push_audio(pcm(3.0, 24000).tobytes(), 24000, last_chunk=True)
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    response = [f for f in frames if f.extra.get("response") is not None]
    assert [f.is_speech for f in response] == [True] * 75 + [False] * 6
    assert [f.end_of_speech for f in response] == [False] * 80 + [True]
    # The next response is whole as well.
    await rt.push_audio(pcm(1.0, 24000).tobytes(), 24000, last_chunk=True)
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    second = [f for f in frames if f.extra.get("response") is not None]
    assert [f.is_speech for f in second] == [True] * 25 + [False] * 8
    assert second[-1].end_of_speech


def whole_push_pieces(pushes, rate):
    """The 24 kHz pieces that converting each push whole before sending
    any of it gives: full 1 s pieces, the rest in whole 3-sample units when
    at least 40 ms have gathered, and the resampler's tail padded to a whole
    unit when the response ends."""
    from quorvale.tessiloran_bridge._records import Outgoing

    out = Outgoing(0)
    pieces = []
    for x in pushes:
        out.feed(x, rate)
        if len(out.buffer) >= 960:
            sent = out.take(whole=True)
            pieces += [sent[i:i + 24000] for i in range(0, len(sent), 24000)]
    tail = out.finish()
    return pieces + ([tail] if len(tail) else [])


@needs_stub
@pytest.mark.parametrize("rate, seconds", [
    (16000, [7.3]),
    (44100, [2.5, 0.01, 3.0]),
    (24000, [0.02, 5.0]),
    (22050, [0.5, 4.2]),
])
async def test_pushes_are_sent_as_converted_whole(stub_env, runtimes, rate, seconds):
    # Pushes are converted and sent a block at a time; what reaches the
    # daemon is exactly what converting each push whole gave: the same
    # pieces, sample for sample, so the same 16 kHz counts.
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=10))
    sent = []
    send = rt._daemon.send

    def record(header, payload=b""):
        if header.get("op") == "push_audio":
            assert header["sample_rate"] == 24000
            sent.append(np.frombuffer(payload, "<f4"))
        send(header, payload)

    rt._daemon.send = record
    pushes = [pcm(s, rate, seed=i) for i, s in enumerate(seconds)]
    as_float = [p.astype(np.float32) / 32768 for p in pushes]
    for i, p in enumerate(pushes):  # (push_audio takes bytes only: see test_runtime_contract)
        await rt.push_audio(p.tobytes(), rate, last_chunk=i == len(pushes) - 1)
    await frames_until(rt, lambda f: f.end_of_speech)
    want = whole_push_pieces(as_float, rate)
    assert [len(p) for p in sent[:len(want)]] == [len(p) for p in want]
    for got, ref in zip(sent, want):
        np.testing.assert_array_equal(got, ref)
    assert all(len(p) % 3 == 0 for p in sent)
    assert not any(p.any() for p in sent[len(want):])  # then only the silence completing the last window


@needs_stub
async def test_a_long_push_is_converted_as_it_is_sent(stub_env, runtimes, monkeypatch):
    # Not converted whole before its first piece goes out: at every piece
    # sent, about one block (100 ms) of the push has been converted ahead.
    from quorvale.tessiloran_bridge import _records

    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=10))
    converted = 0
    block = _records.PcmSource.block

    def spy(self, start, stop):
        nonlocal converted
        converted = max(converted, min(stop, len(self)))
        return block(self, start, stop)

    monkeypatch.setattr(_records.PcmSource, "block", spy)
    sent24 = 0
    ahead = []
    send = rt._daemon.send

    def record(header, payload=b""):
        nonlocal sent24
        if header.get("op") == "push_audio":
            sent24 += len(payload) // 4
            ahead.append(converted / 16000 - sent24 / 24000)
        send(header, payload)

    rt._daemon.send = record
    await rt.push_audio(pcm(30.0, 16000).tobytes(), 16000, last_chunk=True)
    frames = await frames_until(rt, lambda f: f.end_of_speech, limit=10 ** 4)
    assert sum(f.is_speech for f in frames) == 750
    assert sent24 >= 30 * 24000
    assert 0 < ahead[0] <= 0.2 and max(ahead) <= 0.2


@needs_stub
async def test_flush_ends_speech_and_idle_frames_keep_25_fps(stub_env, runtimes):
    rt = await runtimes(stub_model(stub_env / "m.imx"))
    t0 = time.monotonic()
    idle = await frames_until(rt, lambda f: False, limit=1000, idle_timeout=0.6)
    elapsed = time.monotonic() - t0
    assert all(not f.is_speech for f in idle)
    assert 0.6 <= elapsed < 3.0
    # About 25 per second; a loaded machine may drop some, never add any.
    assert 0.4 * 25 * elapsed <= len(idle) <= 25 * elapsed + 2
    await rt.push_audio(pcm(0.5, 16000).tobytes(), 16000, last_chunk=False)
    await rt.flush()
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    response = [f for f in frames if f.extra.get("response") is not None]
    assert len(response) == 33 and sum(f.is_speech for f in response) == 13
    # The idle frame is now the last frame shown.
    after = await frames_until(rt, lambda f: True)
    np.testing.assert_array_equal(after[0].frame, frames[-1].frame)


@needs_stub
async def test_slow_window_after_a_long_pause(stub_env, runtimes, monkeypatch):
    # The wait for a response's last window counts from its last progress,
    # not from the end of the previous response.
    monkeypatch.setattr(TessiloranBridgeRuntime, "stall_timeout", 1.0)
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=600))
    idle = await frames_until(rt, lambda f: False, limit=1000, idle_timeout=1.3)
    assert idle and not any(f.is_speech for f in idle)
    await rt.push_audio(pcm(1.0, 24000).tobytes(), 24000, last_chunk=True)
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    response = [f for f in frames if f.extra.get("response") is not None]
    assert len(response) == 33 and sum(f.is_speech for f in response) == 25


@needs_stub
async def test_interrupt(stub_env, runtimes):
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=150))
    await rt.push_audio(pcm(6.0, 24000).tobytes(), 24000, last_chunk=True)
    first = await frames_until(rt, lambda f: f.is_speech)
    old = first[-1].extra["response"]
    await rt.interrupt()
    await rt.push_audio(pcm(1.0, 24000, seed=1).tobytes(), 24000, last_chunk=True)
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    assert all(f.extra.get("response") in (None,) or f.extra["response"] != old for f in frames)
    new = [f for f in frames if f.extra.get("response") is not None]
    assert [int(f.frame[0, 0, 1]) for f in new] == list(range(33))
    audio = np.frombuffer(b"".join(f.audio for f in new), "<i2")
    np.testing.assert_array_equal(audio[:24000], pcm(1.0, 24000, seed=1))


@needs_stub
async def test_slow_consumer_does_not_block_the_daemon(stub_env, runtimes):
    rt = await runtimes(stub_model(stub_env / "m.imx", frame=[128, 128]))
    await rt.push_audio(pcm(8.0, 24000).tobytes(), 24000, last_chunk=True)
    # Nobody reads frames: the bridge still takes every chunk the daemon makes.
    deadline = time.monotonic() + 10
    while len(rt._stream.frames) < 201 and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    assert len(rt._stream.frames) == 201
    frames = await frames_until(rt, lambda f: f.end_of_speech)
    assert sum(f.is_speech for f in frames) == 200


@needs_stub
async def test_daemon_killed_mid_stream(stub_env, runtimes):
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=50))
    await rt.push_audio(pcm(10.0, 24000).tobytes(), 24000, last_chunk=True)
    got = []
    with pytest.raises(TessiloranDaemonError) as ei:
        async for f in rt.run():
            got.append(f)
            if f.is_speech and len(got) < 1000 and rt.returncode is None:
                rt._daemon.proc.kill()
    assert str(ei.value).startswith("Tessiloran daemon ended unexpectedly (killed by SIGKILL); "
                                    "the last lines of its log:\n  stub model loaded from ")
    assert ei.value.returncode == -9
    with pytest.raises(TessiloranDaemonError):
        await rt.push_audio(b"\x00\x00" * 100, 16000)


@needs_stub
async def test_a_killed_daemon_leaves_no_directory(stub_env, runtimes):
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=50))
    extracted = list(stub_env.glob("quorvale-tessiloran-daemon-*/quorvale-stub-*"))
    assert len(extracted) == 1
    await rt.push_audio(pcm(3.0, 24000).tobytes(), 24000, last_chunk=True)
    await frames_until(rt, lambda f: f.is_speech)
    rt._daemon.proc.send_signal(signal.SIGKILL)
    with pytest.raises(TessiloranDaemonError):
        await frames_until(rt, lambda f: False, limit=10 ** 6)
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


@needs_stub
async def test_stop_shuts_the_daemon_down(stub_env, runtimes):
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=100))
    # The model is extracted inside the daemon's private directory.
    assert len(list(stub_env.glob("quorvale-tessiloran-daemon-*/quorvale-stub-*"))) == 1
    await rt.push_audio(pcm(4.0, 16000).tobytes(), 16000)
    consumer = asyncio.create_task(frames_until(rt, lambda f: False, limit=10 ** 6))
    await asyncio.sleep(0.3)
    t0 = time.monotonic()
    await rt.stop()
    assert time.monotonic() - t0 < 3
    assert rt.returncode == 0
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)  # the model's files and their directory are removed
    await asyncio.wait_for(consumer, 2)  # the iterator ends
    await rt.stop()  # again: nothing happens
    # Input after stop() waits for the next start(): no daemon for it now.
    await rt.push_audio(b"\x00\x00", 16000)
    assert rt.returncode == 0 and await no_private_dirs_async(stub_env), private_dirs(stub_env)


def fake_daemon(tmp_path, on_load, on_other="pass"):
    """A stand-in daemon program: it makes a directory in its TMPDIR (an
    extracted model), reads request frames, runs the Python statement
    `on_load` for "load" and `on_other` for any other request (`h` is its
    header)."""
    fake = tmp_path / "fake-daemon"
    fake.write_text(
        "#!%s\nimport json, os, signal, struct, sys, time\n"
        "os.mkdir(os.path.join(os.environ['TMPDIR'], 'extracted'))\n"
        "inp, out = sys.stdin.buffer, sys.stdout.buffer\n"
        "def frame(h):\n    raw = json.dumps(h).encode()\n"
        "    out.write(struct.pack('>I', len(raw)) + raw + struct.pack('>I', 0)); out.flush()\n"
        "while True:\n    n = inp.read(4)\n    if len(n) < 4: break\n"
        "    h = json.loads(inp.read(struct.unpack('>I', n)[0]))\n"
        "    inp.read(struct.unpack('>I', inp.read(4))[0])\n"
        "    if h.get('op') == 'load': %s\n"
        "    else: %s\n"
        "time.sleep(60)\n" % (sys.executable, on_load, on_other))
    fake.chmod(0o755)
    return fake


def assert_gone(pid):
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


async def test_stop_kills_a_daemon_that_does_not_answer(monkeypatch, tmp_path):
    # A "daemon" that answers "load", makes no window and refuses every
    # other request as unknown, "shutdown" included (no acknowledgement).
    fake = fake_daemon(tmp_path, "frame({'type': 'ready', 'frame_width': 4, 'frame_height': 4})",
                       "frame({'type': 'error', 'message': 'unknown op: ' + h.get('op', '')})")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setenv(DAEMON_ENV, str(fake))
    monkeypatch.setattr(TessiloranBridgeRuntime, "stall_timeout", 0.3)
    monkeypatch.setattr(tb, "_SHUTDOWN_TIMEOUT", 0.5)
    rt = await TessiloranBridgeRuntime.create(model_path=str(tmp_path / "x.imx"))
    idle = await frames_until(rt, lambda f: True)
    assert idle[0].frame.shape == (4, 4, 3)  # no idle frame came: black at the nominal size
    t0 = time.monotonic()
    await rt.stop()
    assert time.monotonic() - t0 < 5
    assert rt.returncode == -9
    assert await no_private_dirs_async(tmp_path), private_dirs(tmp_path)  # its directory went with it


@pytest.mark.parametrize("on_load", ["pass", "os.kill(os.getpid(), signal.SIGSTOP)"])
async def test_create_gives_up_on_a_daemon_that_never_gets_ready(monkeypatch, tmp_path, on_load):
    from quorvale.tessiloran_bridge import _daemon

    monkeypatch.setenv(DAEMON_ENV, str(fake_daemon(tmp_path, on_load)))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    started = []
    start = _daemon.DaemonProcess.start
    monkeypatch.setattr(_daemon.DaemonProcess, "start", lambda self: (start(self), started.append(self)))
    t0 = time.monotonic()
    with pytest.raises(TessiloranDaemonError, match="not ready within 1.5 s"):
        await TessiloranBridgeRuntime.create(model_path=str(tmp_path / "x.imx"), load_timeout=1.5)
    assert time.monotonic() - t0 < 1.5 + 2.0  # killed at once, not asked to shut down
    assert_gone(started[0].proc.pid)
    assert await no_private_dirs_async(tmp_path), private_dirs(tmp_path)


async def test_the_routed_path_has_a_load_time_limit(monkeypatch, tmp_path):
    # AsyncQuorvale.create hands the bridge nothing but the path: the limit
    # an application sets is the class attribute.
    from quorvale.avatar_model import write_avatar_model
    from quorvale.stream_runtime import AsyncQuorvale

    assert TessiloranBridgeRuntime.load_timeout == 600.0
    model = str(tmp_path / "gen.imx")
    write_avatar_model(model, {"model_type": "tessiloran"}, {})
    monkeypatch.setenv(DAEMON_ENV, str(fake_daemon(tmp_path, "pass")))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", 1.5)
    t0 = time.monotonic()
    with pytest.raises(TessiloranDaemonError, match="not ready within 1.5 s"):
        await asyncio.wait_for(AsyncQuorvale.create(model_path=model), 30)
    assert time.monotonic() - t0 < 1.5 + 2.0
    assert await no_private_dirs_async(tmp_path), private_dirs(tmp_path)


@needs_stub
@pytest.mark.parametrize("where", ["class attribute", "argument"])
@pytest.mark.parametrize("value, error, text", [
    (None, None, None),
    (0, ValueError, "load_timeout must be a positive number of seconds or None (no limit), got 0"),
    (-2.5, ValueError, "load_timeout must be a positive number of seconds or None (no limit), got -2.5"),
    (float("nan"), ValueError, "load_timeout must be a positive number of seconds or None (no limit), got nan"),
    ("600", TypeError, "Argument 'load_timeout' has incorrect type (expected float, got str)"),
    ([1.0], TypeError, "Argument 'load_timeout' has incorrect type (expected float, got list)"),
])
async def test_load_timeout_values(stub_env, monkeypatch, where, value, error, text):
    # None is no limit (a daemon that takes its time to load is waited for);
    # anything but a positive number is refused before a daemon starts.
    model = stub_model(stub_env / "m.imx", load_ms=300)
    if where == "class attribute":
        monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", value)
        create = TessiloranBridgeRuntime.create(model_path=model)
    else:
        create = TessiloranBridgeRuntime.create(model_path=model, load_timeout=value)
    if error is None:
        if where == "argument":  # None as the argument: the class attribute's limit
            monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", None)
        rt = await create
        try:
            assert rt._load_timeout is None
            await rt.stop()  # and a restart has no limit either
            await rt.push_audio(pcm(0.3, 16000).tobytes(), 16000, last_chunk=True)
            frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)
            assert sum(f.is_speech for f in frames) == 8
        finally:
            await rt.stop()
        assert rt.returncode == 0
    else:
        with pytest.raises(error) as ei:
            await create
        assert str(ei.value) == text
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


async def test_the_load_limit_ends_what_the_daemon_started(monkeypatch, tmp_path):
    # A "daemon" that starts a long-lived child of its own while loading.
    pid_file = tmp_path / "child.pid"
    on_load = ("sp = __import__('subprocess'); open(%r, 'w').write(str(sp.Popen(['sleep', '300'], "
               "stdin=sp.DEVNULL, stdout=sp.DEVNULL, stderr=sp.DEVNULL).pid))" % str(pid_file))
    monkeypatch.setenv(DAEMON_ENV, str(fake_daemon(tmp_path, on_load)))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(TessiloranDaemonError, match="not ready within 1.5 s"):
        await TessiloranBridgeRuntime.create(model_path=str(tmp_path / "x.imx"), load_timeout=1.5)
    child = int(pid_file.read_text())
    try:
        assert wait_for(lambda: not alive(child), 10)
    finally:
        if alive(child):
            os.kill(child, signal.SIGKILL)


@pytest.mark.parametrize("program, on_load, returncode, reason", [
    ("fake", "os._exit(3)", 3, "exit status 3"),
    ("fake", "os.kill(os.getpid(), signal.SIGKILL)", -9, "killed by SIGKILL"),
    ("/bin/true", None, 0, "exit status 0"),
])
async def test_a_daemon_that_ends_while_loading_is_named_with_how_it_ended(monkeypatch, tmp_path, program,
                                                                           on_load, returncode, reason):
    # The reason is how it ended; its log is shown as its log.
    if program == "fake":
        program = str(fake_daemon(tmp_path, "sys.stderr.write('weights read\\nDiT loaded\\n'); "
                                            "sys.stderr.flush(); " + on_load))
        log = "; the last lines of its log:\n  weights read\n  DiT loaded"
    else:
        log = ""
    monkeypatch.setenv(DAEMON_ENV, program)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(TessiloranDaemonError) as ei:
        await TessiloranBridgeRuntime.create(model_path=str(tmp_path / "x.imx"))
    assert str(ei.value) == "Tessiloran daemon %s ended before it was ready (%s)%s" % (
        find_daemon_binary(), reason, log)
    assert ei.value.returncode == returncode
    assert await no_private_dirs_async(tmp_path), private_dirs(tmp_path)


@needs_stub
@pytest.mark.parametrize("hang, input_full", [(False, False), (True, False), (True, True)])
def test_an_application_that_exits_without_stop_leaves_nothing(stub_env, hang, input_full):
    # Its daemon ends with it (killed when it does not end by itself), and
    # the daemon's directory goes too; also when the daemon stopped reading
    # with its input pipe full (a write of the sender blocked on it).
    code = (
        "import asyncio, os, signal, sys, time\n"
        "sys.path[:0] = %r\n"
        "from quorvale.tessiloran_bridge import TessiloranBridgeRuntime, _daemon\n"
        "if %r: _daemon._widen_pipe = lambda stream: None\n"
        "async def main():\n"
        "    rt = await TessiloranBridgeRuntime.create(model_path=%r)\n"
        "    if %r: rt._daemon.proc.send_signal(signal.SIGSTOP)\n"
        "    await rt.push_audio(bytes(%d), 16000, last_chunk=False)\n"
        "    print(rt._daemon.proc.pid, flush=True)\n"
        "    if %r: rt._daemon.proc.send_signal(signal.SIGSTOP)\n"
        "    time.sleep(0.5)\n"
        "asyncio.run(main())\n" % (sys.path, input_full, stub_model(stub_env / "m.imx"), input_full,
                                   4 * 64000 if input_full else 64000, hang))
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ))
    except subprocess.TimeoutExpired as e:  # the application hung at exit
        pid = (e.stdout or b"").split()
        if pid:
            os.kill(int(pid[0]), signal.SIGKILL)
        raise
    assert out.returncode == 0, out.stderr[-2000:]
    assert_gone(int(out.stdout.split()[0]))
    assert no_private_dirs(stub_env), private_dirs(stub_env)


def start_application(model, then):
    """A Python application that creates a runtime, prints its daemon's pid
    and directory and then runs the statement `then`."""
    code = (
        "import asyncio, os, signal, sys, time\n"
        "sys.path[:0] = %r\n"
        "from quorvale.tessiloran_bridge import TessiloranBridgeRuntime\n"
        "async def main():\n"
        "    rt = await TessiloranBridgeRuntime.create(model_path=%r)\n"
        "    print(rt._daemon.proc.pid, rt._daemon.temp_dir, flush=True)\n"
        "    %s\n"
        "    time.sleep(300)\n"
        "asyncio.run(main())\n" % (sys.path, model, then))
    app = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=dict(os.environ))
    line = app.stdout.readline().split()
    if not line:
        app.kill()
        pytest.fail("the application did not start its runtime (exit status %s)" % app.wait(30))
    return app, int(line[0]), pathlib.Path(line[1].decode())


@needs_stub
@pytest.mark.parametrize("ending", ["os._exit", "SIGKILL"])
def test_a_dead_applications_daemon_removes_its_directory(stub_env, ending):
    # Nothing of the application is left to remove it: its daemon ends at
    # its application's death and hands its directory to a remover, which
    # deletes it once the daemon has ended.
    app, daemon, private = start_application(stub_model(stub_env / "m.imx"),
                                             "os._exit(0)" if ending == "os._exit" else "pass")
    try:
        assert private.parent == stub_env and private.name.startswith("quorvale-tessiloran-daemon-")
        if ending == "SIGKILL":
            assert list(private.glob("quorvale-stub-*"))
            app.kill()
        assert app.wait(30) == (0 if ending == "os._exit" else -signal.SIGKILL)
        assert wait_for(lambda: not alive(daemon), 30.0)
        assert no_private_dirs(stub_env), private_dirs(stub_env)
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@needs_stub
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_an_application_that_dies_while_its_daemon_loads_leaves_nothing(stub_env, sig):
    # The daemon does not load on for nobody: it ends within a second of
    # its application's death, and its directory goes.
    app, daemon, private = start_loading_application(stub_model(stub_env / "m.imx", load_ms=30000))
    try:
        assert private.parent == stub_env and private.is_dir()
        time.sleep(0.5)  # the daemon is loading
        assert app.poll() is None and alive(daemon)
        app.send_signal(sig)
        assert app.wait(30) == -sig
        assert wait_for(lambda: not alive(daemon), 1.0)
        # (removed by a process of its own, which may still be at work)
        assert no_private_dirs(stub_env), private_dirs(stub_env)
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@needs_stub
async def test_calls_that_begin_during_a_restart_wait_for_it_and_a_cancelled_one_leaves_alone(stub_env, runtimes):
    # Every call that begins while a restart loads waits for that restart,
    # and run() shows nothing of the earlier daemon (the stand-in writes its
    # pid into its frames). Cancelling one of them ends only that one; the
    # restart is abandoned, and its daemon killed, once nobody waits.
    model = stub_model(stub_env / "m.imx", pid_in_frames=True)
    rt = await runtimes(model)
    await frames_until(rt, lambda f: False, limit=3)
    await rt.stop()
    stub_model(stub_env / "m.imx", pid_in_frames=True, load_ms=800)
    first = asyncio.ensure_future(rt.start())
    await asyncio.sleep(0.2)
    second = asyncio.ensure_future(rt.start())
    cancelled = asyncio.ensure_future(rt.start())
    consumer = asyncio.ensure_future(frames_until(rt, lambda f: True))
    await asyncio.sleep(0.2)
    assert not first.done() and not second.done() and not consumer.done()
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    await asyncio.wait_for(asyncio.gather(first, second), 10)
    [frame] = await asyncio.wait_for(consumer, 10)
    pid = int.from_bytes(bytes(frame.frame[0, :4, 0]), "little")
    assert pid == rt._daemon.proc.pid
    # Nobody waits for a start any more: it is abandoned.
    await rt.stop()
    waiting = [asyncio.ensure_future(rt.start()) for _ in range(2)]
    await asyncio.sleep(0.3)
    [daemon] = loading_daemons()
    for task in waiting:
        task.cancel()
    await asyncio.gather(*waiting, return_exceptions=True)
    assert await asyncio.to_thread(wait_for, lambda: not alive(daemon), 1.0)
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)
    await rt.start()  # and a later start starts anew
    assert rt.returncode is None


@needs_stub
@pytest.mark.parametrize("unusable, reason", [("removed", "No such file or directory"),
                                              ("not executable", "Permission denied")])
async def test_a_daemon_that_cannot_be_started_leaves_the_runtime_stopped(stub_env, monkeypatch, unusable, reason):
    # The executable taken away between a stop() and a start(): every start
    # names it, run() yields nothing, stop() returns at once, and once it is
    # back the runtime starts again.
    import shutil

    exe = stub_env / "daemon"
    shutil.copy2(str(STUB), str(exe))
    monkeypatch.setenv(DAEMON_ENV, str(exe))
    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx"))
    try:
        await rt.stop()
        if unusable == "removed":
            exe.rename(stub_env / "away")
        else:
            exe.chmod(0o644)
        text = "cannot start the Tessiloran daemon %s: %s" % (exe, reason)
        for _ in range(2):
            with pytest.raises(TessiloranDaemonError) as ei:
                await rt.start()
            assert str(ei.value) == text
        with pytest.raises(TessiloranDaemonError, match="cannot start"):
            await frames_until(rt, lambda f: True)
        t0 = time.monotonic()
        await rt.stop()
        assert time.monotonic() - t0 < 0.1
        assert not running(exe, parent=os.getpid()) and await no_private_dirs_async(stub_env), private_dirs(stub_env)
        if unusable == "removed":
            (stub_env / "away").rename(exe)
        else:
            exe.chmod(0o755)
        await rt.start()
        assert rt.returncode is None
    finally:
        await rt.stop()
    assert rt.returncode == 0


@needs_stub
@pytest.mark.parametrize("where, error", [
    ("make_private_dir", RuntimeError("no directory today")),   # before the process
    ("_widen_pipe", ValueError("no pipe today")),                # once it runs
])
async def test_any_error_of_a_spawn_fails_the_start_and_leaves_the_runtime_stopped(stub_env, monkeypatch,
                                                                                  where, error):
    from quorvale.tessiloran_bridge import _daemon

    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx"))
    try:
        await rt.stop()
        real = getattr(_daemon, where)

        def fails(*args):
            raise error

        monkeypatch.setattr(_daemon, where, fails)
        with pytest.raises(type(error), match=str(error)):
            await asyncio.wait_for(rt.start(), 5)
        assert await asyncio.to_thread(wait_for, lambda: not loading_daemons(), 1.0)
        t0 = time.monotonic()
        await asyncio.wait_for(rt.stop(), 5)
        assert time.monotonic() - t0 < 0.1
        assert await no_private_dirs_async(stub_env), private_dirs(stub_env)
        monkeypatch.setattr(_daemon, where, real)
        await asyncio.wait_for(rt.start(), 10)
        assert rt.returncode is None
    finally:
        await rt.stop()


@needs_stub
def test_ctrl_c_while_the_daemon_loads_ends_it_at_once(stub_env):
    # asyncio.run() cancels the task waiting in create(): a daemon that is
    # not ready has nothing to lose and is killed, not asked to shut down
    # (it reads no request while it loads).
    app, daemon, private = start_loading_application(stub_model(stub_env / "m.imx", load_ms=30000))
    try:
        time.sleep(0.5)  # the daemon is loading
        t0 = time.monotonic()
        app.send_signal(signal.SIGINT)
        app.wait(30)
        assert time.monotonic() - t0 < 1.5
        assert not alive(daemon)
        assert no_private_dirs(stub_env), private_dirs(stub_env)
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@needs_stub
def test_an_application_that_exits_while_its_daemon_loads_kills_it_at_once(stub_env):
    # Nothing cancels the start left pending at exit: the exit hook kills a
    # daemon that is not ready (it would not read the end of its input
    # before its load is over) instead of giving it a grace period.
    code = (
        "import asyncio, sys\n"
        "sys.path[:0] = %r\n"
        "from quorvale.tessiloran_bridge import TessiloranBridgeRuntime\n"
        "loop = asyncio.new_event_loop()\n"
        "task = loop.create_task(TessiloranBridgeRuntime.create(model_path=%r))\n"
        "loop.run_until_complete(asyncio.sleep(0.5))\n"
        "print('exiting', flush=True)\n" % (sys.path, stub_model(stub_env / "m.imx", load_ms=30000)))
    app = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert app.stdout.readline() == b"exiting\n"
        t0 = time.monotonic()
        app.wait(30)
        assert time.monotonic() - t0 < 1.5  # (a grace period would be 2 s)
        assert not running(STUB, tmpdir=stub_env) and no_private_dirs(stub_env), private_dirs(stub_env)
    finally:
        if app.poll() is None:
            app.kill()
        for pid in running(STUB, tmpdir=stub_env):
            os.kill(pid, signal.SIGKILL)


def loading_daemons():
    """The stand-in daemons this process runs."""
    return running(STUB, parent=os.getpid())


@needs_stub
@pytest.mark.parametrize("how", ["stop()", "cancel()", "wait_for()"])
async def test_a_daemon_that_is_not_ready_yet_is_ended_at_once(stub_env, monkeypatch, how):
    # A stop(), the cancellation of the only call waiting for the start,
    # and wait_for's timeout each end a loading daemon within a second.
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", None)
    model = stub_model(stub_env / "m.imx", load_ms=0 if how == "stop()" else 30000)
    t0 = time.monotonic()
    if how == "stop()":
        rt = await TessiloranBridgeRuntime.create(model_path=model)
        await rt.stop()
        stub_model(stub_env / "m.imx", load_ms=30000)  # the next daemon loads slowly
        waiting = asyncio.ensure_future(rt.start())
    elif how == "cancel()":
        waiting = asyncio.ensure_future(TessiloranBridgeRuntime.create(model_path=model))
    else:
        waiting = asyncio.ensure_future(asyncio.wait_for(TessiloranBridgeRuntime.create(model_path=model), 1.0))
    await asyncio.sleep(0.5)  # loading
    [daemon] = loading_daemons()
    if how == "stop()":
        t0 = time.monotonic()
        await rt.stop()
        assert time.monotonic() - t0 < 1.0
        with pytest.raises(TessiloranDaemonError, match="stopped while it was starting"):
            await waiting
    elif how == "cancel()":
        t0 = time.monotonic()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
    else:
        with pytest.raises(asyncio.TimeoutError):
            await waiting
        assert time.monotonic() - t0 < 1.5
    assert await asyncio.to_thread(wait_for, lambda: not alive(daemon), 1.0)
    assert time.monotonic() - t0 < 2.0
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


@needs_stub
async def test_a_new_daemon_removes_directories_whose_owners_are_gone(stub_env, runtimes):
    model = stub_model(stub_env / "m.imx")
    live_app, live_daemon, _ = start_application(model, "pass")
    dead_daemon = None
    try:
        live = set(stub_env.glob("quorvale-tessiloran-daemon-*"))
        # An application and its daemon killed outright: nothing removes the directory.
        dead_app, dead_daemon, left = start_application(model, "pass")
        os.kill(dead_daemon, signal.SIGSTOP)
        dead_app.kill()
        dead_app.wait(30)
        os.kill(dead_daemon, signal.SIGKILL)
        assert wait_for(lambda: not alive(dead_daemon), 30.0)
        assert list(left.glob("quorvale-stub-*"))
        # Things of the same name that are no such directory.
        outside = stub_env / "outside"
        outside.mkdir()
        (outside / "kept").write_bytes(b"x")
        (stub_env / "quorvale-tessiloran-daemon-link").symlink_to(outside)
        (stub_env / "quorvale-tessiloran-daemon-file").write_bytes(b"x")
        others = stub_env / "quorvale-tessiloran-daemon-others"
        others.mkdir()
        if os.getuid() == 0:
            os.chown(others, 12345, 12345)
        foreign = {stub_env / "quorvale-tessiloran-daemon-link", stub_env / "quorvale-tessiloran-daemon-file"}
        if os.getuid() == 0:
            foreign.add(others)
        rt = await runtimes(model)
        assert await asyncio.to_thread(wait_for, lambda: not left.exists(), 10.0)
        mine = {pathlib.Path(rt._daemon.temp_dir)}
        assert set(stub_env.glob("quorvale-tessiloran-daemon-*")) >= live | mine | foreign
        assert all(list(d.glob("quorvale-stub-*")) for d in live | mine)
        assert (outside / "kept").read_bytes() == b"x"
    finally:
        live_app.kill()
        live_app.wait(30)
        for pid in (dead_daemon, live_daemon):
            if pid is not None and alive(pid):
                os.kill(pid, signal.SIGKILL)


def test_a_sweep_between_making_and_locking_a_directory_costs_a_retry(tmp_path, monkeypatch):
    from quorvale.tessiloran_bridge import _private_dir

    opened = []
    real_open = _private_dir.open_dir

    def open_after_a_sweep(path):
        if not opened:  # another bridge's sweep comes first, the directory still unlocked
            opened.append(path)
            _private_dir.sweep_abandoned_dirs(str(tmp_path))
        return real_open(path)

    monkeypatch.setattr(_private_dir, "open_dir", open_after_a_sweep)
    path, fd = _private_dir.make_private_dir(str(tmp_path))
    try:
        assert path != opened[0]
        assert wait_for(lambda: not os.path.exists(opened[0]), 10.0)
        _private_dir.sweep_abandoned_dirs(str(tmp_path))
        time.sleep(0.2)
        assert [p.name for p in tmp_path.iterdir()] == [os.path.basename(path)]  # locked: left alone
    finally:
        os.close(fd)
    _private_dir.sweep_abandoned_dirs(str(tmp_path))
    assert wait_for(lambda: not list(tmp_path.iterdir()), 10.0)


@needs_stub
@pytest.mark.parametrize("ending", ["stop", "killed"])
async def test_a_relative_tmpdir_is_taken_where_the_daemon_started(tmp_path, monkeypatch, ending):
    # The private directory is named by its absolute path: after the
    # application changed its working directory, the directory removed is
    # still the daemon's (and not one of the same relative name there).
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setenv("TMPDIR", "tmp")
    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(tmp_path / "m.imx"))
    try:
        private = tmp_path / "tmp" / os.path.basename(rt._daemon.temp_dir)
        assert list(private.glob("quorvale-stub-*"))  # the model extracted there
        other = tmp_path / "elsewhere"
        decoy = other / "tmp" / private.name
        decoy.mkdir(parents=True)
        (decoy / "kept").write_bytes(b"x")
        monkeypatch.chdir(other)
        if ending == "killed":
            rt._daemon.proc.send_signal(signal.SIGKILL)
            rt._daemon.proc.wait(10)
    finally:
        await rt.stop()
    assert await no_private_dirs_async(tmp_path / "tmp"), private_dirs(tmp_path / "tmp")
    assert not list((tmp_path / "tmp").iterdir())
    assert (decoy / "kept").read_bytes() == b"x"


@pytest.mark.parametrize("owner", ["effective user", "real user only"])
def test_the_sweep_takes_the_effective_users_directories(tmp_path, monkeypatch, owner):
    # What this process makes belongs to its effective user, which the
    # daemon compares as well: a real uid that differs decides nothing.
    from quorvale.tessiloran_bridge import _private_dir

    left = tmp_path / (_private_dir.TEMP_PREFIX + "left")
    left.mkdir()
    mine = left.stat().st_uid
    other = mine + 4321
    if owner == "effective user":
        monkeypatch.setattr(os, "geteuid", lambda: mine)
        monkeypatch.setattr(os, "getuid", lambda: other)
    else:
        monkeypatch.setattr(os, "geteuid", lambda: other)
        monkeypatch.setattr(os, "getuid", lambda: mine)
    _private_dir.sweep_abandoned_dirs(str(tmp_path))
    if owner == "effective user":
        assert wait_for(lambda: not left.exists(), 10.0)
    else:
        time.sleep(0.2)
        assert left.exists()


@needs_stub
@pytest.mark.parametrize("waiting_in", ["run", "interrupt"])
async def test_a_daemon_that_stops_answering_mid_stream_is_reported(stub_env, runtimes, monkeypatch, waiting_in):
    monkeypatch.setattr(TessiloranBridgeRuntime, "stall_timeout", 1.0)
    monkeypatch.setattr(tb, "_INTERRUPT_TIMEOUT", 0.5)
    monkeypatch.setattr(tb, "_SHUTDOWN_TIMEOUT", 0.5)
    rt = await runtimes(stub_model(stub_env / "m.imx", window_ms=50))
    await rt.push_audio(pcm(20.0, 24000).tobytes(), 24000, last_chunk=True)
    await frames_until(rt, lambda f: f.is_speech)
    rt._daemon.proc.send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    if waiting_in == "interrupt":
        with pytest.raises(TessiloranDaemonError, match="no answer to an interrupt within 0.5 s"):
            await rt.interrupt()
    with pytest.raises(TessiloranDaemonError, match="stopped answering"):
        await frames_until(rt, lambda f: False, limit=10 ** 6)
    assert time.monotonic() - stopped < 1.0 + 2.0
    with pytest.raises(TessiloranDaemonError, match="stopped answering"):
        await rt.push_audio(b"\x00\x00" * 100, 16000)
    pid = rt._daemon.proc.pid
    t0 = time.monotonic()
    await rt.stop()  # no acknowledgement from a stopped process: killed
    assert time.monotonic() - t0 < 3
    assert rt.returncode == -9
    assert_gone(pid)
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


async def test_create_without_daemon(monkeypatch, tmp_path):
    monkeypatch.setenv(DAEMON_ENV, str(tmp_path / "none"))
    with pytest.raises(TessiloranModelNotSupported):
        await TessiloranBridgeRuntime.create(model_path=str(tmp_path / "m.imx"))


@pytest.mark.parametrize("setting, problem", [
    ("missing", "which does not exist"),
    ("directory", "which is not a file"),
    ("not executable", "which is not executable"),
])
@pytest.mark.parametrize("route", ["bridge", "AsyncQuorvale.create"])
async def test_a_daemon_setting_naming_an_unusable_file_is_named(monkeypatch, tmp_path, setting, problem, route):
    # The variable overrides the installed daemon; when it names something
    # that cannot run, the error says so, and which file, rather than that
    # this machine cannot run Tessiloran models at all.
    from quorvale.avatar_model import write_avatar_model
    from quorvale.stream_runtime import AsyncQuorvale

    named = tmp_path / "my-daemon"
    if setting == "directory":
        named.mkdir()
    elif setting == "not executable":
        named.write_text("#!/bin/sh\n")
        named.chmod(0o644)
    monkeypatch.setenv(DAEMON_ENV, str(named))
    model = str(tmp_path / "gen.imx")
    write_avatar_model(model, {"model_type": "tessiloran"}, {})
    with pytest.raises(TessiloranModelNotSupported) as ei:
        if route == "bridge":
            await TessiloranBridgeRuntime.create(model_path=model)
        else:
            await AsyncQuorvale.create(model_path=model)
    text = str(ei.value)
    assert "QUORVALE_TESSILORAN_DAEMON names '%s', %s" % (named, problem) in text, text
    assert "macOS" not in text


# ------------------------------------------------------------------ the real daemon

def _installed_daemon():
    saved = os.environ.pop(DAEMON_ENV, None)
    try:
        return find_daemon_binary()
    finally:
        if saved is not None:
            os.environ[DAEMON_ENV] = saved


DAEMON = _installed_daemon()
needs_daemon = pytest.mark.skipif(DAEMON is None, reason="the daemon is not installed (pip install .)")


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    from quorvale.tools.make_tessiloran_model import build_tessiloran_model

    path = tmp_path_factory.mktemp("tiny") / "tiny_tessiloran.imx"
    build_tessiloran_model(str(path), seed=0)
    return str(path)


@needs_daemon
@pytest.mark.parametrize("args", [(), ("--dump-keys",)])
def test_daemon_serves_a_tiny_model(tiny_model, tmp_path, args):
    from daemon_client import DaemonProcess

    d = DaemonProcess(program=DAEMON, env={"TMPDIR": str(tmp_path)}, args=args)
    try:
        assert d.load(tiny_model).header == {"type": "ready", "frame_width": 512, "frame_height": 512}
        assert len(list(tmp_path.iterdir())) == 1  # the extracted model
        d.expect("end_of_stream")
        audio = (0.3 * np.sin(np.arange(31680 + 23040) / 7.0)).astype(np.float32)
        d.push(audio[:39999])  # pieces of whole thirds: exact 16 kHz counts
        d.push(audio[39999:])
        first, second = d.expect("chunk", 60), d.expect("chunk", 60)
        assert (first.header["frame_count"], first.header["audio_samples"]) == (33, 31680)
        assert (second.header["frame_count"], second.header["audio_samples"]) == (24, 23040)
        np.testing.assert_array_equal(np.concatenate([first.audio, second.audio]), audio)
        assert first.frames.shape[1:] == (64, 64, 3) and first.frames.std() > 0
        d.send({"op": "flush"})
        d.expect("end_of_stream", 60)
        # SIGTERM (whatever thread of the libraries takes it) stops the pump only.
        d.signal(signal.SIGTERM)
        d.send({"op": "after-signal"})
        assert d.expect("error").header["message"] == "unknown op: after-signal"
        d.push(audio)
        d.no_reply(0.5)
        d.send({"op": "shutdown"})
        d.expect("shutdown_ack")
        assert d.proc.wait(30) == 0
        assert not list(tmp_path.iterdir())  # removed at shutdown
        d.check()  # every reply well-formed: library output never reaches it
        d._err.join(10)
        assert any("Loading" in line or "keys" in line for line in d.stderr_lines)
        assert any("First 20 model keys:" in line for line in d.stderr_lines) == bool(args)
    finally:
        d.kill()


@needs_daemon
def test_daemon_refuses_a_broken_model(tmp_path):
    from daemon_client import DaemonProcess
    from test_stream_runtime import manifest_file

    broken = manifest_file(tmp_path, {"model_type": "tessiloran"})  # no weights
    work = tmp_path / "tmp"
    work.mkdir()
    d = DaemonProcess(program=DAEMON, env={"TMPDIR": str(work)})
    try:
        d.send({"op": "load", "model_path": broken})
        replies, status = d.finish(60)
        assert [r.type for r in replies] == ["error", "shutdown_ack"]
        assert replies[0].header["message"].startswith("Quorvale.create: invalid model file \u2014 ")
        assert status == 0
        assert not list(work.iterdir())
        d.check()
    finally:
        d.kill()


@needs_daemon
async def test_an_interrupt_while_the_real_daemon_starts_spares_its_warm_up(tiny_model, monkeypatch):
    # interrupt() 0.1 s into a start drops what was pushed, and the start
    # completes: the daemon's warm-up is not the application's speech.
    monkeypatch.delenv(DAEMON_ENV, raising=False)
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", 120.0)
    rt = await TessiloranBridgeRuntime.create(model_path=tiny_model)
    try:
        await rt.stop()
        await rt.push_audio(pcm(1.0, 16000).tobytes(), 16000, last_chunk=True)
        starting = asyncio.ensure_future(rt.start())
        await asyncio.sleep(0.1)
        assert not starting.done()
        await asyncio.wait_for(rt.interrupt(), 5)
        await asyncio.wait_for(starting, 120)
        # Nothing of the dropped speech comes; new speech does.
        idle = await frames_until(rt, lambda f: False, limit=10)
        assert not any(f.is_speech for f in idle)
        await rt.push_audio(pcm(0.5, 16000, seed=1).tobytes(), 16000, last_chunk=True)
        frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 120)
        assert sum(f.is_speech for f in frames) == 13
    finally:
        await rt.stop()
    assert rt.returncode == 0


@needs_daemon
async def test_end_to_end_from_async_quorvale(tiny_model, monkeypatch):
    from quorvale.stream_runtime import AsyncQuorvale

    monkeypatch.delenv(DAEMON_ENV, raising=False)
    rt = await AsyncQuorvale.create(model_path=tiny_model)
    try:
        assert isinstance(rt, TessiloranBridgeRuntime) and rt.daemon_path == DAEMON
        await rt.push_audio(pcm(2.0, 16000).tobytes(), 16000, last_chunk=True)
        frames = await frames_until(rt, lambda f: f.end_of_speech)
        response = [f for f in frames if f.extra.get("response") is not None]
        assert len(response) == 57 and sum(f.is_speech for f in response) == 50
        assert all(f.frame.shape == (64, 64, 3) and f.frame.flags.c_contiguous for f in response)
        assert all(len(f.audio) == 1920 for f in response)
        # Interrupt mid-speech, then speak again: a fresh 33-frame chunk.
        await rt.push_audio(pcm(5.0, 24000).tobytes(), 24000, last_chunk=True)
        await frames_until(rt, lambda f: f.is_speech)
        await rt.interrupt()
        await rt.push_audio(pcm(1.0, 24000, seed=3).tobytes(), 24000, last_chunk=True)
        frames = await frames_until(rt, lambda f: f.end_of_speech)
        new = [f for f in frames if f.extra.get("response") is not None]
        assert len(new) == 33
        audio = np.frombuffer(b"".join(f.audio for f in new), "<i2")
        np.testing.assert_array_equal(audio[:24000], pcm(1.0, 24000, seed=3))
    finally:
        await rt.stop()
    assert rt.returncode == 0


@needs_daemon
async def test_an_unknown_compute_type_is_relayed_as_a_warning(tiny_model, monkeypatch):
    # The daemon falls back to float32 products; the application hears it,
    # with the value it gave.
    from loguru import logger

    monkeypatch.delenv(DAEMON_ENV, raising=False)
    monkeypatch.setenv("QUORVALE_COMPUTE_TYPE", "float16")
    warnings = []
    sink = logger.add(lambda m: warnings.append(m.record["message"]), level="WARNING")
    try:
        rt = await TessiloranBridgeRuntime.create(model_path=tiny_model)
        await rt.stop()  # its standard error is read to the end
    finally:
        logger.remove(sink)
    assert rt.returncode == 0
    assert [w for w in warnings if "QUORVALE_COMPUTE_TYPE" in w] == [
        'tessiloran-daemon: QUORVALE_COMPUTE_TYPE must be auto, bfloat16 or float32, not "float16"; '
        "products in float32"], warnings


@needs_daemon
def test_quickstart_runs_on_a_tessiloran_model(tiny_model):
    env = dict(os.environ)
    env.pop(DAEMON_ENV, None)
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), tiny_model],
                         capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert sum("speech" in line for line in lines) == 25
    assert "(64, 64, 3)" in lines[-1]


@needs_stub
async def test_a_start_while_stop_is_under_way_waits_for_it(stub_env, runtimes, monkeypatch):
    # A consumer that runs again while another task stops the runtime: the
    # new daemon starts once the old one has ended, and the old one's end
    # is not taken for a failure of the new one.
    monkeypatch.setattr(tb, "_SHUTDOWN_TIMEOUT", 1.0)
    rt = await runtimes(stub_model(stub_env / "m.imx"))
    await frames_until(rt, lambda f: False, limit=2)
    old = rt._daemon
    old.proc.send_signal(signal.SIGSTOP)  # no acknowledgement: killed after 1 s
    stopping = asyncio.ensure_future(rt.stop())
    await asyncio.sleep(0.1)
    await rt.push_audio(pcm(0.5, 16000).tobytes(), 16000, last_chunk=True)
    frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)
    await stopping
    assert old.returncode == -9 and rt._daemon is not old
    assert sum(f.is_speech for f in frames) == 13
    # ... and the new daemon keeps serving after the old one is gone.
    more = await frames_until(rt, lambda f: False, limit=40)
    assert len(more) == 40
    await rt.stop()
    assert rt.returncode == 0
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


@needs_stub
@pytest.mark.parametrize("slow", ["load_ms", "window_ms"], ids=["load", "warm-up"])
@pytest.mark.parametrize("call", ["start", "run"])
async def test_a_stop_during_a_restart_ends_it(stub_env, monkeypatch, slow, call):
    # The restart after stop() loads the model again and warms it up (many
    # seconds for a real model). A stop() meanwhile ends the waiting call at
    # once, and no daemon stays: with no load limit, it would wait forever.
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", None)
    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx", **{slow: 1500}))
    await rt.stop()
    if call == "start":
        starting = asyncio.ensure_future(rt.start())
    else:
        starting = asyncio.ensure_future(frames_until(rt, lambda f: True))
    await asyncio.sleep(0.5)
    daemon = rt._daemon
    assert daemon.returncode is None and not starting.done()  # loading, or warming up
    await rt.stop()
    if call == "start":
        with pytest.raises(TessiloranDaemonError, match="stopped while it was starting"):
            await asyncio.wait_for(starting, 3)
    else:
        # run() ends without a frame, as it does when stop() comes mid-stream.
        assert await asyncio.wait_for(starting, 3) == []
    assert daemon.returncode is not None and rt._daemon is daemon
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)
    # The runtime stays stopped until the next start().
    await rt.start()
    assert rt._daemon is not daemon and rt.returncode is None
    await rt.stop()
    assert rt.returncode == 0 and await no_private_dirs_async(stub_env), private_dirs(stub_env)


@needs_stub
async def test_a_stop_while_a_start_waits_for_the_last_daemon_wins(stub_env, runtimes, monkeypatch):
    # start() after a stop() still ending the daemon waits for that end; a
    # stop() issued meanwhile is the last call and wins: no daemon runs
    # after it returns.
    monkeypatch.setattr(tb, "_SHUTDOWN_TIMEOUT", 1.0)
    rt = await runtimes(stub_model(stub_env / "m.imx"))
    old = rt._daemon
    old.proc.send_signal(signal.SIGSTOP)  # no acknowledgement: killed after 1 s
    stopping = asyncio.ensure_future(rt.stop())
    starting = asyncio.ensure_future(rt.start())
    await asyncio.sleep(0.2)
    assert not stopping.done() and not starting.done()  # the start waits for the old daemon's end
    await rt.stop()
    await stopping
    with pytest.raises(TessiloranDaemonError, match="stopped while it was starting"):
        await asyncio.wait_for(starting, 5)
    await asyncio.sleep(0.3)
    assert rt._daemon is old and old.returncode == -9
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)
    # A start() after it starts a daemon again.
    await rt.start()
    assert rt._daemon is not old and rt.returncode is None


@needs_stub
@pytest.mark.parametrize("error", [RuntimeError("conversion broke"), ValueError("conversion broke")])
async def test_a_failure_of_the_sender_is_reported(stub_env, runtimes, monkeypatch, error):
    # A fault on the sender's side of the pipe (here the conversion of a
    # push) is not taken for the daemon's input being closed: run() raises
    # it instead of waiting for frames that will never come.
    from quorvale.tessiloran_bridge import _records

    rt = await runtimes(stub_model(stub_env / "m.imx"))

    def broken(self, samples, rate):
        raise error

    monkeypatch.setattr(_records.Outgoing, "feed", broken)
    await rt.push_audio(pcm(0.5, 16000).tobytes(), 16000, last_chunk=True)
    with pytest.raises(TessiloranDaemonError, match="sender failed") as ei:
        await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 10)
    assert ei.value.__cause__ is error
    # stop() ends the daemon through the end of its input, without waiting
    # for an acknowledgement nobody asked for
    t0 = time.monotonic()
    await rt.stop()
    assert time.monotonic() - t0 < 2.5
    assert rt.returncode == 0
    assert await no_private_dirs_async(stub_env), private_dirs(stub_env)


@needs_stub
async def test_the_frame_loop_sees_a_push_the_sender_has_already_taken(stub_env, runtimes):
    # Input holds off run()'s idle_timeout; a push counts as input even when
    # the sender took it before the frame loop looked.
    rt = await runtimes(stub_model(stub_env / "m.imx"))
    frames = rt._frames_for(rt._life.current)
    assert frames.take_input() is False
    await rt.push_audio(pcm(0.1, 16000).tobytes(), 16000, last_chunk=False)
    deadline = time.monotonic() + 10
    while rt._stream.ops and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert not rt._stream.ops
    assert frames.take_input() is True
    assert frames.take_input() is False  # 0.1 s of speech: no window owed yet
    await rt.flush()
    assert frames.take_input() is True


# ------------------------------------------------------------------ event loops

@needs_stub
@pytest.mark.parametrize("route", ["bridge", "AsyncQuorvale.create"])
def test_a_runtime_follows_the_event_loops_that_come_after_its_own(stub_env, route):
    # Each asyncio.run() is a new event loop (so is each test's loop): the
    # runtime made in one serves the next ones, and stop() and a restart
    # after it work there too.
    async def create():
        if route == "bridge":
            return await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx"))
        from test_stream_runtime import manifest_file
        from quorvale.stream_runtime import AsyncQuorvale

        return await AsyncQuorvale.create(model_path=manifest_file(stub_env, {"model_type": "tessiloran"}))

    async def speak(seed):
        await rt.push_audio(pcm(0.5, 16000, seed=seed).tobytes(), 16000, last_chunk=True)
        return await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)

    async def speak_and_interrupt():
        frames = await speak(1)
        await asyncio.wait_for(rt.interrupt(), 30)
        return frames

    rt = asyncio.run(create())
    assert isinstance(rt, TessiloranBridgeRuntime)
    try:
        frames = asyncio.run(speak_and_interrupt())
        assert sum(f.is_speech for f in frames) == 13 and frames[-1].end_of_speech
        asyncio.run(rt.stop())
        assert rt.returncode == 0 and no_private_dirs(stub_env), private_dirs(stub_env)
        frames = asyncio.run(speak(2))  # a new daemon, loaded on this loop
        assert sum(f.is_speech for f in frames) == 13 and frames[-1].end_of_speech
    finally:
        asyncio.run(rt.stop())
    assert rt.returncode == 0
    assert no_private_dirs(stub_env), private_dirs(stub_env)


@needs_stub
async def test_a_second_event_loop_waits_its_turn(stub_env, runtimes):
    # Pushes are taken from any thread's loop. What waits for the daemon
    # (run, interrupt, start) is refused on another loop while this one has
    # such a call under way, and follows it once that call is over.
    rt = await runtimes(stub_model(stub_env / "m.imx", load_ms=1500))

    def on_other_loop(coro_fn):
        return asyncio.to_thread(asyncio.run, coro_fn())

    async def busy_elsewhere():
        await rt.push_audio(pcm(0.5, 16000).tobytes(), 16000, last_chunk=True)
        for call in (rt.interrupt, lambda: rt.run().__anext__(), rt.start):
            with pytest.raises(RuntimeError, match="in use on another event loop"):
                await call()

    await rt.stop()
    starting = asyncio.ensure_future(rt.start())  # a restart under way here
    await asyncio.sleep(0.2)
    await on_other_loop(busy_elsewhere)
    assert not starting.done()
    await starting
    got = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)
    assert sum(f.is_speech for f in got) == 13  # the push from the other loop, not interrupted

    async def speak_elsewhere():
        await rt.push_audio(pcm(0.3, 16000).tobytes(), 16000, last_chunk=True)
        return await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)

    frames = await on_other_loop(speak_elsewhere)
    assert sum(f.is_speech for f in frames) == 8
    # ... and back here, the other loop being gone.
    await rt.push_audio(pcm(0.3, 16000).tobytes(), 16000, last_chunk=True)
    frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)
    assert sum(f.is_speech for f in frames) == 8


@needs_stub
def test_a_run_waiting_for_its_next_frame_refuses_the_calls_of_another_loop(stub_env):
    # The frames and their numbering go to one consumer at a time: while a
    # run() waits for a frame on one loop, another loop's calls that wait
    # for the daemon are refused; its pushes are taken, and reach that run().
    loop = asyncio.new_event_loop()
    try:
        rt = loop.run_until_complete(TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx")))

        async def first_frame():
            # An output buffer that is never empty: no idle frame is due, so
            # run() waits for speech.
            async for f in rt.run(lambda: False):
                return f

        waiting = loop.create_task(first_frame())
        loop.run_until_complete(asyncio.sleep(0.3))
        assert not waiting.done()

        async def elsewhere():
            for call in (rt.interrupt, lambda: rt.run().__anext__(), rt.start):
                with pytest.raises(RuntimeError, match="in use on another event loop"):
                    await call()
            await rt.push_audio(pcm(0.5, 16000).tobytes(), 16000, last_chunk=True)

        asyncio.run(elsewhere())
        frame = loop.run_until_complete(asyncio.wait_for(waiting, 10))
        assert frame.is_speech and frame.index == 0
    finally:
        loop.run_until_complete(rt.stop())
        loop.close()
    assert rt.returncode == 0 and no_private_dirs(stub_env), private_dirs(stub_env)


def test_the_error_of_a_stop_during_a_start_pickles_and_copies():
    import copy
    import pickle

    from quorvale.tessiloran_bridge._lifecycle import StoppedWhileStarting

    from quorvale import exceptions

    error = StoppedWhileStarting()
    # (an application catches the case by one name on both lines)
    assert isinstance(error, TessiloranDaemonError) and isinstance(error, exceptions.StoppedWhileStarting)
    for twin in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
        assert type(twin) is type(error) and str(twin) == str(error) == (
            "the Tessiloran runtime was stopped while it was starting "
            "(stop() was called before its daemon was ready)")


@needs_stub
def test_a_run_paused_at_a_frame_on_a_loop_left_open_holds_nothing(stub_env):
    # A run() left at a frame (a break, the iterator kept) on a loop that
    # stays open waits for nothing: another loop takes the runtime over, and
    # the paused run() goes on on its own loop afterwards.
    loop = asyncio.new_event_loop()
    rt = loop.run_until_complete(TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx")))

    async def speak(seed):
        await rt.push_audio(pcm(0.5, 16000, seed=seed).tobytes(), 16000, last_chunk=True)
        return await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 30)

    paused = rt.run()
    try:
        first = loop.run_until_complete(paused.__anext__())
        frames = asyncio.run(speak(1))
        assert sum(f.is_speech for f in frames) == 13 and frames[-1].end_of_speech
        assert frames[0].index > first.index
        later = loop.run_until_complete(paused.__anext__())  # back on the first loop
        assert later.index > frames[-1].index
        frames = loop.run_until_complete(speak(2))
        assert sum(f.is_speech for f in frames) == 13
    finally:
        loop.run_until_complete(paused.aclose())
        loop.run_until_complete(rt.stop())
        loop.close()
    assert rt.returncode == 0 and no_private_dirs(stub_env), private_dirs(stub_env)


@needs_stub
async def test_no_frame_after_a_stop_from_another_thread_has_returned(stub_env, runtimes, monkeypatch):
    # The stop comes, and returns, on another thread right after the frame
    # loop saw the daemon still ready: the idle frame due next is not handed
    # out.
    rt = await runtimes(stub_model(stub_env / "m.imx"))
    stop_began, stop_returned = threading.Event(), threading.Event()
    seen = RunFrames.ended

    def ended(frames):
        result = seen(frames)
        if not result and stop_began.is_set():
            stop_returned.wait(10)  # (holds the event loop, as a busy loop would)
            time.sleep(0.05)        # and the next idle frame is due
        return result

    monkeypatch.setattr(RunFrames, "ended", ended)

    def stop_elsewhere():
        stop_began.set()
        asyncio.run(rt.stop())
        stop_returned.set()

    stopper = threading.Thread(target=stop_elsewhere)
    late = []
    async for _frame in rt.run():
        if stop_returned.is_set():
            late.append(_frame.index)
        if not stopper.is_alive() and not stop_began.is_set():
            stopper.start()
    stopper.join(10)
    assert stop_returned.is_set() and late == []


# ------------------------------------------------------------------ type hints

TYPED_APPLICATION = '''
from types import TracebackType
from typing import List, Optional, Type, assert_type

import numpy as np

from quorvale.api import AvatarRuntime, VideoFrame
from quorvale.exceptions import TessiloranDaemonError
from quorvale.stream_runtime import AsyncQuorvale
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime


async def speak(path: str, speech: bytes) -> List[int]:
    TessiloranBridgeRuntime.load_timeout = None
    rt = await AsyncQuorvale.create(model_path=path)
    assert isinstance(rt, TessiloranBridgeRuntime)
    indices: List[int] = []
    async with rt as entered:
        assert_type(entered, TessiloranBridgeRuntime)
        await rt.load_data_async()
        await rt.push_audio(speech, rt.audio_sample_rate, last_chunk=False)
        await rt.interrupt()
        await rt.flush()
        await rt.start(None, idle_timeout=1.0)
        async for frame in rt.run(lambda: True, idle_timeout=2.0):
            assert_type(frame, VideoFrame)
            assert_type(frame.frame, np.ndarray)
            assert_type(frame.index, int)
            indices.append(frame.index)
            if frame.end_of_speech:
                break
        await rt.stop()
    await rt.close()
    return indices


async def leave(rt: TessiloranBridgeRuntime, exc: Optional[BaseException],
                tb: Optional[TracebackType]) -> None:
    kind: Optional[Type[BaseException]] = None if exc is None else type(exc)
    await rt.__aexit__(kind, exc, tb)


def failure(e: TessiloranDaemonError) -> str:
    assert_type(e.daemon_message, Optional[str])
    assert_type(e.returncode, Optional[int])
    return e.daemon_message or "exit status %s" % e.returncode


def as_runtime(rt: TessiloranBridgeRuntime) -> AvatarRuntime:
    return rt
'''


def test_an_application_narrowed_to_the_bridge_type_checks(tmp_path):
    # mypy --strict on an application that narrows what AsyncQuorvale.create
    # returns to the bridge, for interrupt(): no untyped call, and frames of
    # their own type rather than Any.
    import quorvale.tessiloran_bridge

    app = tmp_path / "app.py"
    app.write_text(TYPED_APPLICATION)
    package_root = pathlib.Path(quorvale.tessiloran_bridge.__file__).parents[2]  # the sources imported here
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(package_root),
                                                                    os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output",
                          "--cache-dir", str(tmp_path / "mypy-cache"), str(app)],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stdout + out.stderr


def test_the_stub_of_the_compiled_runtime_matches_it(tmp_path):
    # The shipped stream_runtime.pyi against the compiled module itself.
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorvale.stream_runtime",
                          "--mypy-config-file", os.devnull],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path,
                         env=dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache")))
    assert out.returncode == 0, out.stdout + out.stderr


@needs_stub
@pytest.mark.parametrize("resumes", [True, False], ids=["resumes", "stays stopped"])
async def test_a_warm_up_window_that_comes_back_late_is_not_speech(stub_env, monkeypatch, resumes):
    # The daemon is stopped while it renders its window of silence, longer
    # than the warm-up waits for it. Resumed, the window it then finishes
    # must not come out as the first frames of the application's speech;
    # never resumed, the start fails once the daemon has not answered.
    monkeypatch.setattr(TessiloranBridgeRuntime, "stall_timeout", 1.0)
    monkeypatch.setattr(tb, "_INTERRUPT_TIMEOUT", 2.0)

    create = asyncio.ensure_future(
        TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx", window_ms=600, pid_in_frames=True)))
    await asyncio.sleep(0.3)  # warming up
    [daemon] = loading_daemons()
    os.kill(daemon, signal.SIGSTOP)
    try:
        if not resumes:
            t0 = time.monotonic()
            with pytest.raises(TessiloranDaemonError, match="did not answer within 2 s"):
                await asyncio.wait_for(create, 10)
            assert time.monotonic() - t0 < 1.0 + 2.0 + 1.5
            assert await asyncio.to_thread(wait_for, lambda: not alive(daemon), 1.0)
            return
        await asyncio.sleep(1.8)  # past the warm-up's wait
        os.kill(daemon, signal.SIGCONT)
        rt = await asyncio.wait_for(create, 10)
        try:
            await rt.push_audio(pcm(0.5, 16000).tobytes(), 16000, last_chunk=True)
            frames = await asyncio.wait_for(frames_until(rt, lambda f: f.end_of_speech), 20)
            speech = [f for f in frames if f.is_speech]
            assert len(speech) == 13
            # Frame j of the stand-in's window n holds n in its red channel (BGR: last).
            assert all(int(f.frame[-1, -1, 2]) != 1 for f in speech), "frames of the window of silence"
        finally:
            await rt.stop()
    finally:
        if alive(daemon):
            os.kill(daemon, signal.SIGCONT)


# ------------------------------------------------------------------ a start that cannot get under way

class NoThreadToday(RuntimeError):
    pass


def fail_thread_start(monkeypatch, name):
    """The first start of a thread named `name` raises, as when no thread
    can be made ("can't start new thread"); the error, once raised."""
    real = threading.Thread.start
    raised = []

    def start(thread):
        if thread.name == name and not raised:
            raised.append(NoThreadToday("can't start new thread (%s)" % name))
            raise raised[0]
        return real(thread)

    monkeypatch.setattr(threading.Thread, "start", start)
    return raised


@needs_stub
@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("thread", ["tessiloran-reader", "tessiloran-stderr", "tessiloran-reaper",
                                    "tessiloran-load-limit", "tessiloran-sender"])
async def test_a_thread_that_cannot_start_once_the_daemon_runs_fails_the_start(stub_env, monkeypatch, thread):
    # The daemon's process is up when the thread fails to start: the start
    # raises that error, the daemon is ended, the runtime is stopped, stop()
    # returns at once and a later start works.
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", 60.0)
    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx", load_ms=300))
    try:
        await rt.stop()
        raised = fail_thread_start(monkeypatch, thread)
        with pytest.raises(NoThreadToday):
            await asyncio.wait_for(rt.start(), 5)
        assert raised, "no %s thread was started" % thread
        assert await asyncio.to_thread(wait_for, lambda: not loading_daemons(), 1.0), loading_daemons()
        assert rt._life.state.value == "stopped"
        t0 = time.monotonic()
        await asyncio.wait_for(rt.stop(), 5)
        assert time.monotonic() - t0 < 0.1
        assert await asyncio.to_thread(wait_for, lambda: not list(stub_env.glob("quorvale-*")), 5.0)
        await asyncio.wait_for(rt.start(), 10)
        assert rt.returncode is None and loading_daemons()
    finally:
        await asyncio.wait_for(rt.stop(), 10)


@needs_stub
@pytest.mark.parametrize("fails", ["the stream's books", "the load limit"])
async def test_any_error_once_the_daemon_runs_fails_the_start_and_ends_it(stub_env, monkeypatch, fails):
    from quorvale.tessiloran_bridge import _stream

    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx"))
    try:
        await rt.stop()
        error = ValueError("broken today")

        def broken(*args, **kwargs):
            raise error

        if fails == "the stream's books":
            monkeypatch.setattr(_stream.Stream, "restart", broken)
        else:
            monkeypatch.setattr(rt._life, "_load_limit", broken)
        with pytest.raises(ValueError, match="broken today"):
            await asyncio.wait_for(rt.start(), 5)
        assert await asyncio.to_thread(wait_for, lambda: not loading_daemons(), 1.0), loading_daemons()
        assert rt._life.state.value == "stopped"
        t0 = time.monotonic()
        await asyncio.wait_for(rt.stop(), 5)
        assert time.monotonic() - t0 < 0.1
        monkeypatch.undo()
        monkeypatch.setenv(DAEMON_ENV, str(STUB))
        monkeypatch.setenv("TMPDIR", str(stub_env))
        await asyncio.wait_for(rt.start(), 10)
        assert rt.returncode is None
    finally:
        await asyncio.wait_for(rt.stop(), 10)


@needs_stub
async def test_a_stop_whose_thread_cannot_start_still_ends_the_daemon(stub_env, monkeypatch):
    # The end of a ready daemon runs on a thread of its own; when none can
    # be started the daemon is killed in its place, and stop() returns.
    rt = await TessiloranBridgeRuntime.create(model_path=stub_model(stub_env / "m.imx"))
    raised = fail_thread_start(monkeypatch, "tessiloran-finisher")
    await asyncio.wait_for(rt.stop(), 5)
    assert raised
    assert await asyncio.to_thread(wait_for, lambda: not loading_daemons(), 1.0)
    assert rt._life.state.value == "stopped"
    await asyncio.wait_for(rt.start(), 10)
    await asyncio.wait_for(rt.stop(), 10)
    assert not loading_daemons()
