"""Every log record of the package is named after the package's module that
wrote it, so an application can silence it with logger.disable("quorvale")."""

import pytest
from loguru import logger

from daemon_client import STUB, stub_model
from test_stream_runtime import Pumped

from quorvale.lib.generator import QuorvaleGenerator
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV


async def exercise(tmp_path, monkeypatch):
    """Paths that log from compiled and plain modules, on several threads."""
    rt = Pumped()
    rt.frames = [1, 2]
    assert [f async for f in rt.run()] == [1, 2]  # producer thread: debug lines
    await rt.stop()
    rt.run_error = RuntimeError("no frames")
    with pytest.raises(RuntimeError):
        [f async for f in rt.run()]  # error lines of the producer thread
    await rt.stop()
    with pytest.raises(ValueError):
        await rt.set_model()  # error line on the event loop
    bad = tmp_path / "encoder.onnx"
    bad.write_bytes(b"not a model")
    with pytest.raises(RuntimeError):
        QuorvaleGenerator(str(bad))  # debug and error lines of the generator
    if STUB is not None:
        monkeypatch.setenv(DAEMON_ENV, str(STUB))
        monkeypatch.setenv("TMPDIR", str(tmp_path))
        bridge = await TessiloranBridgeRuntime.create(model_path=stub_model(tmp_path / "m.imx"))
        await bridge.stop()


@pytest.fixture
def records():
    got = []
    sink = logger.add(lambda m: got.append(m.record), level="DEBUG")
    yield got
    logger.remove(sink)
    logger.enable("quorvale")


async def test_records_are_named_after_the_package_modules(records, tmp_path, monkeypatch):
    await exercise(tmp_path, monkeypatch)
    names = {r["name"] for r in records}
    assert {"quorvale.stream_runtime", "quorvale.lib.generator"} <= names
    assert all(n.startswith("quorvale.") for n in names), names
    messages = [r["message"] for r in records if r["name"] == "quorvale.stream_runtime"]
    assert "Frame producer thread started" in messages
    assert "Exception in frame producer: no frames" in messages


async def test_disabling_quorvale_silences_everything(records, tmp_path, monkeypatch):
    logger.disable("quorvale")
    await exercise(tmp_path, monkeypatch)
    assert [(r["name"], r["message"]) for r in records] == []


@pytest.mark.parametrize("after_ready", [
    "out.write(b'\\xff\\xff\\xff\\xff'); out.flush()",  # malformed output
    "raise SystemExit(3)",                            # the daemon dies
])
async def test_a_daemon_failure_is_reported_once_by_the_call_that_raises_it(records, tmp_path, monkeypatch,
                                                                            after_ready):
    # The failure reaches the application as an exception; the package does
    # not also log it as an error on the way.
    from test_tessiloran_bridge import fake_daemon
    from quorvale.exceptions import TessiloranDaemonError

    fake = fake_daemon(tmp_path, "frame({'type': 'ready', 'frame_width': 4, 'frame_height': 4}); "
                       + after_ready)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setenv(DAEMON_ENV, str(fake))
    with pytest.raises(TessiloranDaemonError):
        await TessiloranBridgeRuntime.create(model_path=str(tmp_path / "x.imx"))
    assert [r["message"] for r in records if r["level"].no >= 40] == []
