"""No call and no death waits for the deletion of a model's files, and
nothing is left.

A daemon extracts its model into its private directory; at real size that
is gigabytes, and deleting them takes seconds. Here a large file is written
into the directory of the test build's stand-in daemon while it loads
(written and synced, so that deleting it costs over a second, as deleting
an extraction does; a file made with fallocate would cost nothing). Then
the calls that end the daemon return within their bounds, an application
that dies or exits leaves its daemon gone at once, and the directory goes
soon after in every case.

Only the cases where a deletion could hold something up carry the large
file (`COSTLY_DELETION_BYTES`): a stop() and the load limit, which wait for
the daemon's end, an exit after a stop() or a crash, and an application
killed, or stopped with Ctrl-C, while its daemon extracts. A cancellation
and wait_for() wait for nothing of the daemon's end, and SIGTERM kills an
application as SIGKILL does: their cases are kept small. The large cases
run one after another on one worker (their writes would only slow each
other), and are skipped, with a reason, on a disk without room for them."""

import asyncio
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from daemon_client import (COSTLY_DELETION_BYTES, COSTLY_DELETION_WITHIN, EXTRACTED_WITHIN, PRIVATE_DIR_GLOB, STUB,
                           alive, no_private_dirs, private_dirs, recording_runtime, running,
                           start_loading_application, stub_model, wait_extracted, wait_for, write_large_file)

from quorvale.exceptions import TessiloranDaemonError
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
from quorvale.tessiloran_bridge._binary import DAEMON_ENV

# The size of the cases that show nothing waits for the deletion, and of
# the others (a file that is deleted at once).
LARGE = COSTLY_DELETION_BYTES
SMALL = 1 << 20

pytestmark = [
    pytest.mark.skipif(STUB is None, reason="the daemon test build is missing"),
    pytest.mark.xdist_group("costly-deletions"),
]


def sized(size, *values, id):
    return pytest.param(size, *values, id="%s, %s" % (id, "large" if size == LARGE else "small"))


@pytest.fixture
def stub_env(monkeypatch, tmp_path, request):
    size = request.node.callspec.params.get("size", SMALL)
    free = shutil.disk_usage(tmp_path).free
    if size == LARGE and free < 3 * LARGE + (4 << 30):
        pytest.skip("%.1f GiB free in %s: too little for the %.0f GiB files of this case"
                    % (free / 2**30, tmp_path, LARGE / 2**30))
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", None)
    yield tmp_path
    for pid in running(STUB, tmpdir=tmp_path):
        os.kill(pid, signal.SIGKILL)
    # What a failing case left (the deletion under way would remove it).
    gone(tmp_path)
    shutil.rmtree(tmp_path, ignore_errors=True)


def gone(tmp):
    """Whether every private directory in `tmp` is gone within the deletion's time."""
    return no_private_dirs(tmp, COSTLY_DELETION_WITHIN)


Recorded = recording_runtime()


@pytest.mark.parametrize("size, how", [sized(LARGE, "stop()", id="stop()"),
                                       sized(SMALL, "cancel()", id="cancel()"),
                                       sized(SMALL, "wait_for()", id="wait_for()"),
                                       sized(LARGE, "load limit", id="load limit")])
async def test_ending_a_loading_daemon_does_not_wait_for_the_deletion(stub_env, size, how):
    # The call ends within 1 s of the stop, the cancellation, wait_for's
    # timeout or the load limit; the directory goes soon after.
    Recorded.made = []
    model = stub_model(stub_env / "m.imx", load_ms=60000)
    # Written beforehand on the same disk, and moved in during the load.
    large = await asyncio.to_thread(write_large_file, stub_env, size, "large.bin")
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
    if how in ("stop()", "load limit"):  # the call waited for the daemon's end
        assert not running(STUB, tmpdir=stub_env)
    else:  # the cancelled create did not: its daemon is killed within a second
        assert await asyncio.to_thread(wait_for, lambda: not running(STUB, tmpdir=stub_env), 1.0)
    assert await asyncio.to_thread(gone, stub_env), private_dirs(stub_env)


def run_application(tmp, model, body, timeout=60):
    """A Python application: `body` runs in `async def main()` with `rt`
    created; it prints its daemon's pid and private directory first."""
    code = (
        "import asyncio, glob, os, signal, sys, time\n"
        "sys.path[:0] = %r\n"
        "from quorvale.tessiloran_bridge import TessiloranBridgeRuntime\n"
        "from daemon_client import write_large_file\n"
        "async def main():\n"
        "    rt = await TessiloranBridgeRuntime.create(model_path=%r)\n"
        "    daemon = rt._daemon\n"
        "    print(daemon.proc.pid, daemon.temp_dir, flush=True)\n"
        "%s\n"
        "asyncio.run(main())\n"
        "print('exiting', time.monotonic(), flush=True)\n"
        % ([os.path.dirname(__file__)] + sys.path, model, "\n".join("    " + line for line in body)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ))
    ended = time.monotonic()
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.split("\n")
    pid, private = lines[0].split()
    return int(pid), private, lines, ended


@pytest.mark.parametrize("size", [sized(LARGE, id="ready daemon")])
def test_an_application_that_exits_right_after_stop_leaves_nothing(stub_env, size):
    # The daemon was ready: stop() ends it in order, and does not wait for
    # the deletion of what is left in its directory; the application exits
    # at once, and the deletion goes on without it. The file's deletion
    # takes over a second once the daemon has ended, so the directory (or
    # the name it is deleted under) is still there when stop() returns; a
    # stop() that waited for it would find nothing left. (Its time alone
    # tells this apart only on a quiet machine: 1.71 s with every core busy.)
    pid, private, lines, ended = run_application(stub_env, stub_model(stub_env / "m.imx"), [
        "write_large_file(daemon.temp_dir, %d)" % size,
        "t0 = time.monotonic()",
        "await rt.stop()",
        "took = time.monotonic() - t0",
        "print('left', len(glob.glob(os.path.join(os.path.dirname(daemon.temp_dir), %r))), flush=True)"
        % PRIVATE_DIR_GLOB,
        "print('stop', took, flush=True)",
    ])
    took = float(next(line.split()[1] for line in lines if line.startswith("stop ")))
    left = int(next(line.split()[1] for line in lines if line.startswith("left ")))
    assert left > 0, "stop() returned after the deletion (%.2f s)" % took
    assert took < PROMPT, "stop() took %.2f s" % took
    assert not alive(pid)
    assert gone(stub_env), private_dirs(stub_env)


@pytest.mark.parametrize("size", [sized(LARGE, id="crashed daemon")])
def test_an_application_that_exits_after_its_daemon_crashed_leaves_nothing(stub_env, size):
    # No stop(): the daemon crashed mid-stream, and the application exits.
    pid, private, lines, ended = run_application(stub_env, stub_model(stub_env / "m.imx"), [
        "write_large_file(daemon.temp_dir, %d)" % size,
        "daemon.proc.send_signal(signal.SIGKILL)",
        "try:",
        # (The push itself fails when the death is known by then.)
        "    await rt.push_audio(bytes(32000), 16000)",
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
    assert gone(stub_env), private_dirs(stub_env)


PROMPT = 5.0  # s, for an application's exit and its daemon's end


# The extraction's wait, the application's end and the deletion's.
@pytest.mark.timeout(EXTRACTED_WITHIN + 30 + COSTLY_DELETION_WITHIN + 30)
@pytest.mark.parametrize("size, sig", [sized(LARGE, signal.SIGKILL, id="SIGKILL"),
                                       sized(SMALL, signal.SIGTERM, id="SIGTERM"),
                                       sized(LARGE, signal.SIGINT, id="Ctrl-C")])
def test_an_application_that_dies_while_its_daemon_loads(stub_env, size, sig):
    # The daemon is extracting: it has written its large file and still
    # holds it open, and it holds 3 GiB of memory, so its end takes a while
    # (a remover that deleted the file meanwhile would leave the daemon to
    # free it). SIGKILL and SIGTERM: nothing of the application is left, and
    # the daemon ends by itself soon after its death.
    # Ctrl-C: the application cancels the start and exits soon.
    # Either way the directory goes soon after. "Soon": within PROMPT, far
    # below the load's 60 s that a wait for it would take; an exit took
    # 1.04 s on a machine with every core busy.
    model = stub_model(stub_env / "m.imx", load_ms=60000, extract_mb=max(1, size >> 20),
                       hold_mb=3072 if size == LARGE else 64)
    app, daemon, private = start_loading_application(model)
    try:
        wait_extracted(app, daemon, private)
        t0 = time.monotonic()
        app.send_signal(sig)
        app.wait(30)
        if sig == signal.SIGINT:
            assert time.monotonic() - t0 < PROMPT, "the application took %.2f s to exit" % (time.monotonic() - t0)
        assert wait_for(lambda: not alive(daemon), max(0.0, t0 + PROMPT - time.monotonic())), \
            "the daemon still runs %.2f s after its application's death" % (time.monotonic() - t0)
        assert gone(stub_env), private_dirs(stub_env)
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


# ------------------------------------------------------------------ the application ends as its daemon is killed

DYING_APPLICATION = """\
import asyncio, os, signal, sys, threading
sys.path[:0] = %r
from daemon_client import recording_runtime, wait_for
from quorvale.exceptions import TessiloranDaemonError
from quorvale.tessiloran_bridge import _daemon
MODEL, HOW, WHEN, END = %r, %r, %r, %r
Runtime = recording_runtime()


def die():
    if END == "os._exit(0)":
        os._exit(0)
    os.kill(os.getpid(), signal.SIGKILL)  # as a supervisor kills it


if WHEN == "at the kill":
    # The application ends the moment the kill of its daemon is sent,
    # before anything that comes after the kill.
    send_kill = _daemon.os.killpg

    def killpg(pgid, sig):
        send_kill(pgid, sig)
        die()

    _daemon.os.killpg = killpg


async def extract():
    # The model's first file, written into the daemon's directory as it loads.
    while not (Runtime.made and Runtime.made[0]._daemon is not None):
        await asyncio.sleep(0.005)
    daemon = Runtime.made[0]._daemon
    with open(os.path.join(daemon.temp_dir, "extracted-weights.bin"), "wb") as f:
        f.write(bytes(1 << 20))
    print(daemon.proc.pid, daemon.temp_dir, flush=True)


async def main():
    extracting = asyncio.ensure_future(extract())
    if HOW == "wait_for()":
        try:
            await asyncio.wait_for(Runtime.create(model_path=MODEL), 0.6)
        except asyncio.TimeoutError:
            pass
    elif HOW == "stop()":
        create = asyncio.ensure_future(Runtime.create(model_path=MODEL))
        await extracting
        await asyncio.sleep(0.3)
        await Runtime.made[0].stop()
        try:
            await create
        except TessiloranDaemonError:
            pass
    elif HOW == "load limit":
        try:
            await Runtime.create(model_path=MODEL, load_timeout=0.6)
        except TessiloranDaemonError:
            pass
    elif HOW == "exit hook":
        # The loop runs on a thread the exit does not wait for: the exit
        # hook kills the daemon, which is not ready.
        threading.Thread(target=asyncio.run, args=(Runtime.create(model_path=MODEL),), daemon=True).start()
        wait_for(lambda: Runtime.made and Runtime.made[0]._daemon is not None, 10.0)
        await extracting
        sys.exit(0)
    die()


asyncio.run(main())
"""


@pytest.mark.parametrize("end", ["os._exit(0)", "SIGKILL"])
@pytest.mark.parametrize("how, when", [("wait_for()", "right after the call"),
                                       ("wait_for()", "at the kill"),
                                       ("stop()", "at the kill"),
                                       ("load limit", "at the kill"),
                                       ("exit hook", "at the kill")])
def test_an_application_that_ends_as_its_daemon_is_killed_leaves_nothing(stub_env, how, when, end):
    # The bridge kills a daemon that is loading (a cut create(), a stop(),
    # the load limit, the exit hook) and the application ends at once, by
    # os._exit or SIGKILL: right after the call, or at the very moment the
    # kill is sent. No later application starts in that TMPDIR, and still
    # nothing is left: the directory was handed over before the kill.
    model = stub_model(stub_env / "m.imx", load_ms=4000)
    code = DYING_APPLICATION % ([os.path.dirname(__file__)] + sys.path, model, how, when, end)
    app = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert app.returncode == (0 if end == "os._exit(0)" else -signal.SIGKILL), app.stderr[-3000:]
    line = app.stdout.split()
    assert len(line) == 2, (app.stdout, app.stderr[-3000:])
    daemon, private = int(line[0]), line[1]
    assert wait_for(lambda: not alive(daemon), 10.0), "the daemon still runs"
    assert no_private_dirs(stub_env), "left: %s, holding %s" % (
        private_dirs(stub_env), os.listdir(private) if os.path.isdir(private) else "nothing")
