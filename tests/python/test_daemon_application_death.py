"""An application's death ends its daemon at once, whatever the daemon is
doing, and its private directory goes soon after.

The application counts as dead once both the writer of the daemon's input
and the reader of its replies are gone. Its daemon then has nobody to
answer: it hands its private directory to a process of its own (which waits
for the daemon's end and then deletes it) and ends within a second, while
it loads, warms up (renders its window of silence), is ready, streams, or
is in an orderly shutdown. A model's load, its windows and its shutdown's
deletion of its files (gigabytes at real size) take seconds; here the
stand-in model holds them (see StubHolds) until the test lets them go, so a
daemon that waited for any of them before it ended (for its orderly
shutdown when it reads the end of its input) would still run after the
bound, on any disk. An application that is alive (it still reads the
replies) and ends the daemon's input, or asks for "shutdown", still gets
the orderly end: the model's files deleted, then "shutdown_ack"."""

import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

from daemon_client import REMOVED_WITHIN, STUB, StubHolds, alive, frame, running, stub_model, wait_for

pytestmark = pytest.mark.skipif(STUB is None, reason="the daemon test build is missing")

# The bound on the daemon's end after its application's death.
DAEMON_GONE_WITHIN = 1.0
# How long the stand-in may take to reach a hold (a loaded machine).
REACHED_WITHIN = 10.0

HERE = str(pathlib.Path(__file__).resolve().parent)

# A Python application on the bridge: prints its daemon's pid and private
# directory as soon as the daemon runs, then a line for each state it
# reaches ("warming up", "ready", "streaming": its first frame of speech;
# "shutting down": stop() called once a line comes on its input), up to the
# one it was told, where it stays.
APPLICATION = """\
import asyncio, sys
sys.path[:0] = %r
from daemon_client import recording_runtime
Runtime = recording_runtime()
UNTIL = %r
async def main():
    create = asyncio.ensure_future(Runtime.create(model_path=%r))
    while not (Runtime.made and Runtime.made[0]._daemon is not None and Runtime.made[0]._daemon.temp_dir):
        await asyncio.sleep(0.005)
    rt = Runtime.made[0]
    print(rt._daemon.proc.pid, rt._daemon.temp_dir, flush=True)
    if UNTIL == "warming up":
        while rt._life.state.value != "warming up":
            await asyncio.sleep(0.005)
        print("warming up", flush=True)
    await create
    print("ready", flush=True)
    if UNTIL == "streaming":
        await rt.push_audio(bytes(2 * 16000 * 60), 16000, last_chunk=True)
        async for frame in rt.run():
            if frame.is_speech:
                print("streaming", flush=True)
                break
        async for frame in rt.run():
            pass
    if UNTIL == "shutting down":
        sys.stdin.readline()
        print("shutting down", flush=True)
        await rt.stop()
    await asyncio.sleep(3600)
asyncio.run(main())
"""


def start_application(model, until, limit=60.0):
    """The application, started and past `until` (within `limit` seconds):
    (its process, the daemon's pid, its directory). For "shutting down",
    it is ready, and calls stop() once a line is written to its input."""
    app = subprocess.Popen([sys.executable, "-c", APPLICATION % ([HERE] + sys.path, until, str(model))],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        first = app.stdout.readline().split()
        assert len(first) == 2, "the application did not start its daemon (%r)" % first
        if until != "loading":
            wait_for_line(app, "ready" if until == "shutting down" else until, limit)
    except BaseException:
        app.kill()
        app.wait(30)
        raise
    return app, int(first[0]), pathlib.Path(first[1].decode())


def wait_for_line(app, line, limit=60.0):
    deadline = time.monotonic() + limit
    while (got := app.stdout.readline().strip().decode()) != line:
        assert got and time.monotonic() < deadline, "the application did not reach %s" % line


def work_directory(private):
    """The stand-in model's work directory (made at the end of its load)."""
    found = list(private.glob("quorvale-stub-*"))
    assert len(found) == 1, sorted(p.name for p in private.iterdir())
    return found[0]


@pytest.fixture
def tmp(monkeypatch, tmp_path):
    monkeypatch.setenv("QUORVALE_TESSILORAN_DAEMON", str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    yield tmp_path
    for pid in running(STUB, tmpdir=tmp_path):
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not list(tmp_path.glob("quorvale-tessiloran-daemon-*")), REMOVED_WITHIN)
    shutil.rmtree(tmp_path, ignore_errors=True)


# (state the daemon is in when its application is killed, the stand-in
#  model's parts held (none is released before the death), its other
#  settings)
STATES = [
    ("loading", ("load",), {}),
    # The first window (of silence) held: create() waits for its chunk.
    ("warming up", ("window", "shutdown"), {}),
    ("ready", ("shutdown",), {}),
    ("streaming", ("shutdown",), {"window_ms": 300}),
    # stop(): "shutdown" sent, the model held before it deletes its files.
    ("shutting down", ("shutdown",), {}),
]


@pytest.mark.parametrize("state,held,settings", STATES, ids=[s[0] for s in STATES])
def test_the_daemon_ends_within_a_second_of_its_application_s_death(tmp, state, held, settings):
    holds = StubHolds(tmp / "holds", *held)
    app, daemon, private = start_application(stub_model(tmp / "m.imx", **holds.settings, **settings), state)
    try:
        if state == "loading":
            assert wait_for(lambda: holds.waiting("load"), REACHED_WITHIN), "the load did not begin"
            (private / "half-loaded").mkdir()
            (private / "half-loaded" / "w0.bin").write_bytes(b"\0" * 1000)
        else:
            (work_directory(private) / "weights.bin").write_bytes(b"\0" * 4096)
        if state == "warming up":
            assert wait_for(lambda: holds.waiting("window"), REACHED_WITHIN), "the first window did not begin"
        if state == "shutting down":
            app.stdin.write(b"stop\n")
            app.stdin.flush()
            wait_for_line(app, state)
            assert wait_for(lambda: holds.waiting("shutdown"), REACHED_WITHIN), "the orderly shutdown did not begin"
        else:
            assert not holds.waiting("shutdown")
        assert app.poll() is None and alive(daemon)
        t0 = time.monotonic()
        app.send_signal(signal.SIGKILL)
        app.wait(30)
        assert wait_for(lambda: not alive(daemon), max(0.0, t0 + DAEMON_GONE_WITHIN - time.monotonic())), \
            "the daemon still runs %.2f s after its application's death, the stand-in held in: %s" % (
                time.monotonic() - t0, ", ".join(holds.reached()) or "nothing")
        assert wait_for(lambda: not private.exists(), REMOVED_WITHIN), \
            sorted(str(p.relative_to(private)) for p in private.rglob("*"))
        assert sorted(p.name for p in tmp.iterdir()) == ["holds", "m.imx"]
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def read_reply(fd):
    """The next reply's header from the pipe `fd` (its payload skipped), None at its end."""
    def exactly(n):
        data = b""
        while len(data) < n:
            got = os.read(fd, n - len(data))
            if not got:
                return None
            data += got
        return data

    head = exactly(4)
    if head is None:
        return None
    header = json.loads(exactly(struct.unpack(">I", head)[0]))
    exactly(struct.unpack(">I", exactly(4))[0])
    return header


def start_stub(tmp, handed, model):
    """The stand-in daemon on the test's own pipes, its directory handed
    over as the bridge does ("locked") or only named as its TMPDIR ("by
    hand"), the model loaded: (process, reply pipe, directory, lock)."""
    from quorvale.tessiloran_bridge import _private_dir

    if handed == "locked":
        path, lock = _private_dir.make_private_dir(str(tmp))
        private = pathlib.Path(path)
        env = dict(os.environ, TMPDIR=path, QUORVALE_TESSILORAN_PRIVATE_TMPDIR=path)
    else:
        private, lock = tmp / "by-hand", None
        private.mkdir()
        env = dict(os.environ, TMPDIR=str(private))
    replies_r, replies_w = os.pipe()
    proc = subprocess.Popen([str(STUB)], stdin=subprocess.PIPE, stdout=replies_w, stderr=subprocess.DEVNULL,
                            env=env, pass_fds=() if lock is None else (lock,))
    os.close(replies_w)
    proc.stdin.write(frame({"op": "load", "model_path": model}))
    proc.stdin.flush()
    assert read_reply(replies_r)["type"] == "ready"
    return proc, replies_r, private, lock


def end_stub(proc, fds, private):
    """What a test leaves: the stand-in killed, its descriptors closed, its directory gone."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(10)
    for fd in fds:
        if fd is not None:
            os.close(fd)
    shutil.rmtree(private, ignore_errors=True)


# (how the application ends the daemon, how the directory was handed over)
ORDERLY = [
    ("shutdown", "locked"),
    ("end of input", "locked"),
    ("death, directory named by hand", "by hand"),
]


@pytest.mark.parametrize("how,handed", ORDERLY, ids=[o[0] for o in ORDERLY])
def test_an_orderly_end_deletes_the_model_s_files_before_it_acknowledges(tmp, how, handed):
    # A live application (its reader of the replies still there) that asks
    # for "shutdown" or ends the daemon's input gets "shutdown_ack" once the
    # model's files are deleted: the daemon waits for its orderly shutdown,
    # held here until the test releases it. A daemon whose directory is not
    # proven its own (started by hand) ends in that same order when its
    # application dies outside a load (it reads the end of its input), the
    # model deleting its own files; it leaves alone what it did not make.
    holds = StubHolds(tmp / "holds", "shutdown")
    proc, replies, private, lock = start_stub(tmp, handed, stub_model(tmp / "m.imx", **holds.settings))
    try:
        work = work_directory(private)
        (work / "weights.bin").write_bytes(b"\0" * 4096)
        (private / "not-the-model-s").write_bytes(b"x")
        if how == "shutdown":
            proc.stdin.write(frame({"op": "shutdown"}))
            proc.stdin.flush()
        else:
            proc.stdin.close()
        if how.startswith("death"):
            os.close(replies)
            replies = None
        assert wait_for(lambda: holds.waiting("shutdown"), REACHED_WITHIN), "the orderly shutdown did not begin"
        time.sleep(0.5)
        assert proc.poll() is None, "the daemon ended without its orderly shutdown"
        assert (work / "weights.bin").exists()
        holds.release()
        if replies is not None:
            while (reply := read_reply(replies)) is not None and reply["type"] != "shutdown_ack":
                assert reply["type"] == "end_of_stream", reply
            assert reply is not None, "no shutdown_ack"
            assert not work.exists(), "acknowledged before the model's files were deleted"
            assert read_reply(replies) is None
        assert proc.wait(10) == 0
        assert not work.exists()
        assert (private / "not-the-model-s").read_bytes() == b"x"
    finally:
        end_stub(proc, (replies, lock), private)


@pytest.mark.parametrize("streaming", [False, True], ids=["ready", "streaming"])
def test_a_reader_of_the_replies_gone_alone_is_no_death(tmp, streaming):
    # The writer of the daemon's input is still there: the daemon goes on
    # handling what it reads, and ends in order when asked to.
    model = stub_model(tmp / "m.imx", window_ms=100 if streaming else 0)
    proc, replies, private, lock = start_stub(tmp, "locked", model)
    try:
        if streaming:
            proc.stdin.write(frame({"op": "push_audio", "sample_rate": 24000}, bytes(4 * 24000 * 10)))
            proc.stdin.flush()
            while (reply := read_reply(replies)) is not None and reply["type"] != "chunk":
                assert reply["type"] == "end_of_stream", reply
        os.close(replies)
        replies = None
        time.sleep(1.5)
        assert proc.poll() is None
        work = work_directory(private)
        # (Its input stays open: closing it too would be the application's death.)
        proc.stdin.write(frame({"op": "flush"}) + frame({"op": "shutdown"}))
        proc.stdin.flush()
        assert proc.wait(10) == 0
        assert not work.exists()
    finally:
        end_stub(proc, (replies, lock), private)
