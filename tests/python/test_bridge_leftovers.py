"""No call and no death waits for the deletion of a model's files, and
nothing is left.

A daemon extracts its model into its private directory; at real size that
is gigabytes, and deleting them takes seconds. Here a large file is written
into the directory of the test build's stand-in daemon while it loads
(written and synced, so that deleting it costs what deleting an extraction
costs; a file made with fallocate would cost nothing). Then the calls that
end the daemon return within their bounds, an application that dies or
exits leaves its daemon gone at once, and the directory goes soon after in
every case."""

import asyncio
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from daemon_client import STUB, alive, recording_runtime, running, start_loading_application, stub_model, wait_for

from quorvale.exceptions import TessiloranDaemonError
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV

# Large enough that deleting it takes well over a second on a disk of the
# kind CI runs on (about 1.4 s here for 4 GB, written and synced).
LARGE_GB = 4
CHUNK = 64 << 20
# Time enough for any deletion of that file.
DELETED_WITHIN = 60.0

pytestmark = [
    pytest.mark.skipif(STUB is None, reason="the daemon test build is missing"),
]


@pytest.fixture
def stub_env(monkeypatch, tmp_path):
    free = shutil.disk_usage(tmp_path).free
    if free < (3 * LARGE_GB + 4) << 30:
        pytest.skip("%.1f GB free: too little for the large files of these tests" % (free / 2**30))
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", None)
    yield tmp_path
    for pid in running(STUB, tmpdir=tmp_path):
        os.kill(pid, signal.SIGKILL)
    # What a failing case left (the deletion under way would remove it).
    wait_for(lambda: not list(tmp_path.glob("quorvale-*")), DELETED_WITHIN)
    shutil.rmtree(tmp_path, ignore_errors=True)


def write_large_file(directory, gb=LARGE_GB, name="extracted-weights.bin"):
    """`gb` GB of written (not merely allocated) and synced data; its path."""
    block = b"\x5a" * CHUNK
    path = os.path.join(directory, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        for _ in range((gb << 30) // CHUNK):
            os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)
    return path


def leftovers(tmp):
    return sorted(p.name for p in pathlib.Path(tmp).glob("quorvale-*"))


def gone(tmp):
    """Whether every private directory in `tmp` is gone within the deletion's time."""
    return wait_for(lambda: not leftovers(tmp), DELETED_WITHIN)


Recorded = recording_runtime()


@pytest.mark.parametrize("how", ["stop()", "cancel()", "wait_for()", "load limit"])
async def test_ending_a_loading_daemon_does_not_wait_for_the_deletion(stub_env, how):
    # The call ends within 1 s of the stop, the cancellation, wait_for's
    # timeout or the load limit; the directory goes soon after.
    Recorded.made = []
    model = stub_model(stub_env / "m.imx", load_ms=60000)
    # Written beforehand on the same disk, and moved in during the load.
    large = await asyncio.to_thread(write_large_file, stub_env, LARGE_GB, "large.bin")
    limit = 2.0
    if how == "wait_for()":
        create = asyncio.ensure_future(asyncio.wait_for(Recorded.create(model_path=model), limit))
    else:
        create = asyncio.ensure_future(Recorded.create(model_path=model,
                                                       load_timeout=limit if how == "load limit" else None))
    t_begin = time.monotonic()
    await asyncio.sleep(0.2)
    rt = Recorded.made[0]
    os.rename(large, os.path.join(rt._daemon.temp_dir, "extracted-weights.bin"))
    if how in ("stop()", "cancel()"):
        t0 = time.monotonic()
        if how == "stop()":
            await rt.stop()
        else:
            create.cancel()
    else:
        t0 = t_begin + limit
    with pytest.raises((TessiloranDaemonError, asyncio.CancelledError, asyncio.TimeoutError)):
        await asyncio.wait_for(create, limit + 5)
    took = time.monotonic() - t0
    assert took < 1.0, "%s took %.2f s to end the call" % (how, took)
    assert not running(STUB, tmpdir=stub_env)
    assert await asyncio.to_thread(gone, stub_env), leftovers(stub_env)


def run_application(tmp, model, body, timeout=60):
    """A Python application: `body` runs in `async def main()` with `rt`
    created; it prints its daemon's pid and private directory first."""
    code = (
        "import asyncio, os, signal, sys, time\n"
        "sys.path[:0] = %r\n"
        "from quorvale.tessiloran_bridge import TessiloranBridgeRuntime\n"
        "sys.path.insert(0, %r)\n"
        "from test_bridge_leftovers import write_large_file\n"
        "async def main():\n"
        "    rt = await TessiloranBridgeRuntime.create(model_path=%r)\n"
        "    daemon = rt._daemon\n"
        "    print(daemon.proc.pid, daemon.temp_dir, flush=True)\n"
        "%s\n"
        "asyncio.run(main())\n"
        "print('exiting', time.monotonic(), flush=True)\n"
        % (sys.path, os.path.dirname(__file__), model, "\n".join("    " + line for line in body)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ))
    ended = time.monotonic()
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.split("\n")
    pid, private = lines[0].split()
    return int(pid), private, lines, ended


def test_an_application_that_exits_right_after_stop_leaves_nothing(stub_env):
    # The daemon was ready: stop() ends it in order, and does not wait for
    # the deletion of what is left in its directory; the application exits
    # at once, and the deletion goes on without it.
    pid, private, lines, ended = run_application(stub_env, stub_model(stub_env / "m.imx"), [
        "write_large_file(daemon.temp_dir)",
        "t0 = time.monotonic()",
        "await rt.stop()",
        "print('stop', time.monotonic() - t0, flush=True)",
    ])
    took = float(next(line.split()[1] for line in lines if line.startswith("stop ")))
    assert took < 1.0, "stop() took %.2f s" % took
    assert not alive(pid)
    assert gone(stub_env), leftovers(stub_env)


def test_an_application_that_exits_after_its_daemon_crashed_leaves_nothing(stub_env):
    # No stop(): the daemon crashed mid-stream, and the application exits.
    pid, private, lines, ended = run_application(stub_env, stub_model(stub_env / "m.imx"), [
        "write_large_file(daemon.temp_dir)",
        "daemon.proc.send_signal(signal.SIGKILL)",
        "await rt.push_audio(bytes(32000), 16000)",
        "try:",
        "    async for frame in rt.run():",
        "        pass",
        "except Exception as e:",
        "    print('failed', type(e).__name__, flush=True)",
        "print('last line', time.monotonic(), flush=True)",
    ])
    assert "failed TessiloranDaemonError" in lines
    last = float(next(line.split()[2] for line in lines if line.startswith("last line ")))
    exiting = float(next(line.split()[1] for line in lines if line.startswith("exiting ")))
    assert exiting - last < 1.0, "the application took %.2f s to leave asyncio.run()" % (exiting - last)
    assert not alive(pid)
    assert gone(stub_env), leftovers(stub_env)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT], ids=["SIGKILL", "SIGTERM", "Ctrl-C"])
def test_an_application_that_dies_while_its_daemon_loads(stub_env, sig):
    # The daemon is extracting: it has written its large file and still
    # holds it open, and it holds 3 GB of memory, so its end takes a while
    # (a remover that deleted the file meanwhile would leave the daemon to
    # free it). SIGKILL and SIGTERM: nothing of the application is left, and
    # the daemon ends by itself within a second of its death.
    # Ctrl-C: the application cancels the start and exits, within a second.
    # Either way the directory goes soon after.
    model = stub_model(stub_env / "m.imx", load_ms=60000, extract_mb=LARGE_GB << 10, hold_mb=3072)
    app, daemon, private = start_loading_application(model)
    try:
        assert wait_for(lambda: (private / "extracted").exists(), 60.0), "the extraction did not end"
        assert app.poll() is None and alive(daemon)
        t0 = time.monotonic()
        app.send_signal(sig)
        app.wait(30)
        if sig == signal.SIGINT:
            assert time.monotonic() - t0 < 1.0, "the application took %.2f s to exit" % (time.monotonic() - t0)
        assert wait_for(lambda: not alive(daemon), max(0.0, t0 + 1.0 - time.monotonic())), \
            "the daemon still runs %.2f s after its application's death" % (time.monotonic() - t0)
        assert gone(stub_env), leftovers(stub_env)
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
