"""The bridge removes a daemon's private directory by its identity, off
every call's path, and so does the sweep of directories whose owners are
gone; nothing is cut short by the application's exit.

The directory is locked (flock) by whoever owns it; a remover deletes only
the directory whose lock it holds: what is in it wherever it now is, and
the directory itself only when its path still leads to it. Another
directory put at that path keeps everything."""

import asyncio
import collections
import fcntl
import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from daemon_client import (EXTRACTED_WITHIN, STUB, alive, recording_runtime, running, start_loading_application,
                           stub_model, wait_extracted, wait_for)

from quorvale.exceptions import TessiloranDaemonError
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime, _binary, _daemon, _private_dir
from quorvale.tessiloran_bridge._binary import DAEMON_ENV

pytestmark = pytest.mark.skipif(STUB is None, reason="the daemon test build is missing")

# Bounds on the deletion as an application sees it: a few small files go
# at once, a large extraction within seconds.
SMALL_GONE_WITHIN = 5.0
LARGE_GONE_WITHIN = 20.0
# Hundreds of directories, a remover process started for each: on a busy
# machine (two test runs and eight busy loops) that took longer than 5 s.
SWEEP_GONE_WITHIN = 12 * SMALL_GONE_WITHIN
# A deletion that takes over a second on this disk (written and synced).
LARGE_MB = 4096
CHUNK = 64 << 20

Recorded = recording_runtime()


@pytest.fixture
def stub_env(monkeypatch, tmp_path):
    monkeypatch.setenv(DAEMON_ENV, str(STUB))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(TessiloranBridgeRuntime, "load_timeout", None)
    Recorded.made = []
    yield tmp_path
    for pid in running(STUB, tmpdir=tmp_path):
        os.kill(pid, signal.SIGKILL)


def needs_room(tmp, mb):
    import shutil

    free = shutil.disk_usage(tmp).free
    if free < (mb << 20) * 2 + (4 << 30):
        pytest.skip("%.1f GB free: too little for a %d MB file" % (free / 2**30, mb))


def write_large_file(path, mb=LARGE_MB):
    block = b"\x5a" * CHUNK
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        for _ in range((mb << 20) // CHUNK):
            os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)


def private_dirs(tmp):
    return sorted(p.name for p in pathlib.Path(tmp).glob(_private_dir.TEMP_PREFIX + "*"))


def gone(path, within):
    return wait_for(lambda: not os.path.lexists(path), within)


def emptied(path, within):
    return wait_for(lambda: not os.path.exists(path) or not os.listdir(path), within)


def swap(private: pathlib.Path, moved: pathlib.Path):
    """Rename the daemon's directory to `moved` and put another directory of
    this user's at its path, with a file, locked as a live owner holds it;
    the descriptor that holds that lock."""
    os.rename(private, moved)
    private.mkdir()
    (private / "kept").write_bytes(b"x")
    fd = os.open(private, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


async def loading_runtime(tmp):
    """A create() under way on a daemon that loads for a minute, and its runtime."""
    create = asyncio.ensure_future(Recorded.create(model_path=stub_model(tmp / "m.imx", load_ms=60000)))
    assert await asyncio.to_thread(wait_for, lambda: Recorded.made and Recorded.made[0]._daemon is not None
                                   and running(STUB, tmpdir=tmp), 10.0)
    return create, Recorded.made[0]


# ------------------------------------------------------------------ identity

@pytest.mark.parametrize("ending", ["stop()", "the daemon killed"])
async def test_a_directory_swapped_in_at_the_path_keeps_its_files(stub_env, ending):
    # The daemon's directory is renamed while the daemon loads, and another
    # one is put at its path. The end of the daemon empties the directory
    # whose lock the bridge holds, wherever it is now; the other keeps all.
    create, rt = await loading_runtime(stub_env)
    private = pathlib.Path(rt._daemon.temp_dir)
    (private / "half-loaded").mkdir()
    (private / "half-loaded" / "weights.bin").write_bytes(b"\0" * 1000)
    moved = stub_env / "moved-away"
    held = swap(private, moved)
    try:
        t0 = time.monotonic()
        if ending == "stop()":
            await rt.stop()
        else:
            rt._daemon.proc.send_signal(signal.SIGKILL)
        with pytest.raises(TessiloranDaemonError):
            await asyncio.wait_for(create, 5)
        assert time.monotonic() - t0 < 1.0
        assert await asyncio.to_thread(emptied, moved, SMALL_GONE_WITHIN), os.listdir(moved)
        await asyncio.sleep(0.3)  # anything that would remove by path has had its turn
        assert (private / "kept").read_bytes() == b"x"
    finally:
        os.close(held)


# ------------------------------------------------------------------ no remover program

@pytest.mark.parametrize("remover", ["missing", "not executable"])
async def test_without_the_remover_program_the_deletion_still_leaves_the_call(stub_env, monkeypatch, remover):
    # Deleted by the bridge itself, on a thread of its own: stop() does not
    # wait for it, and nothing is left.
    needs_room(stub_env, LARGE_MB)
    if remover == "missing":
        monkeypatch.setattr(_binary, "find_remover_binary", lambda *args: None)
    else:
        fake = stub_env / "remover"
        fake.write_text("#!/bin/sh\n")
        fake.chmod(0o644)
        monkeypatch.setattr(_binary, "find_remover_binary", lambda *args: str(fake))
    large = stub_env / "large.bin"
    await asyncio.to_thread(write_large_file, large)
    create, rt = await loading_runtime(stub_env)
    private = rt._daemon.temp_dir
    os.rename(large, os.path.join(private, "extracted-weights.bin"))
    t0 = time.monotonic()
    await rt.stop()
    took = time.monotonic() - t0
    with pytest.raises(TessiloranDaemonError):
        await asyncio.wait_for(create, 5)
    assert took < 1.0, "stop() took %.2f s" % took
    assert await asyncio.to_thread(gone, private, LARGE_GONE_WITHIN)
    assert not private_dirs(stub_env)


# ------------------------------------------------------------------ the sweep outlives its application

SWEEPING_APPLICATION = """\
import asyncio, sys
sys.path[:0] = %r
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
async def main():
    try:
        await asyncio.wait_for(TessiloranBridgeRuntime.create(model_path=%r), 0.5)
    except asyncio.TimeoutError:
        print('cut', flush=True)
asyncio.run(main())
"""


# Its own waits add up to more than the default limit: the extraction of the
# large file, the application's end 30 s, the sweeping application 60 s and
# the removal.
@pytest.mark.timeout(EXTRACTED_WITHIN + 30 + 60 + LARGE_GONE_WITHIN + 30)
def test_a_sweep_is_not_cut_short_by_its_applications_exit(stub_env):
    # An application and its daemon are killed together while the daemon
    # extracts a large model: nothing removes its directory then. The next
    # application to start a daemon hands it to a remover; that application
    # gives up on its own start after 0.5 s and exits. Nothing is left.
    needs_room(stub_env, LARGE_MB)
    model = stub_model(stub_env / "m.imx", load_ms=60000, extract_mb=LARGE_MB)
    app, daemon, private = start_loading_application(model)
    try:
        wait_extracted(app, daemon, private)
        app.send_signal(signal.SIGSTOP)  # (so that its bridge removes nothing)
        os.kill(daemon, signal.SIGKILL)
        app.kill()
        app.wait(30)
        assert wait_for(lambda: not alive(daemon), 10.0)
        assert private.exists()
        out = subprocess.run([sys.executable, "-c", SWEEPING_APPLICATION % (sys.path, model)],
                             capture_output=True, text=True, timeout=60, env=dict(os.environ))
        assert out.returncode == 0 and "cut" in out.stdout, out.stderr[-3000:]
        assert wait_for(lambda: not private_dirs(stub_env), LARGE_GONE_WITHIN), private_dirs(stub_env)
    finally:
        for pid in (app.pid, daemon):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


# ------------------------------------------------------------------ the bridge's own removal

@pytest.mark.parametrize("where", ["in place", "renamed", "renamed, another put at its path"])
def test_the_bridges_own_removal_takes_only_the_held_directory(tmp_path, where):
    # (What runs when the remover program cannot.) Nested folders and files
    # go; a link in it is removed, not followed; the directory itself goes
    # when its path still leads to it, and otherwise stays, emptied, where
    # it is, and whatever is at its path keeps all.
    private = tmp_path / (_private_dir.TEMP_PREFIX + "x")
    (private / "a" / "b").mkdir(parents=True)
    (private / "a" / "b" / "w.bin").write_bytes(b"\0" * 100)
    (private / "top.bin").write_bytes(b"\0")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept").write_bytes(b"x")
    (private / "link").symlink_to(outside)
    (private / "a" / "link").symlink_to(outside)
    fd = _private_dir.open_dir(str(private))
    moved = tmp_path / "moved"
    if where != "in place":
        os.rename(private, moved)
    if where == "renamed, another put at its path":
        private.mkdir()
        (private / "kept").write_bytes(b"x")
    _private_dir.remove_by_identity(fd, str(private))
    with pytest.raises(OSError):
        os.fstat(fd)  # the removal closed it
    assert (outside / "kept").read_bytes() == b"x"
    if where == "in place":
        assert not os.path.lexists(private)
    else:
        assert os.listdir(moved) == []
        if where == "renamed":
            assert not os.path.lexists(private)
        else:
            assert os.listdir(private) == ["kept"]
    assert not [p for p in os.listdir(tmp_path) if ".removing-" in p]


def own_descriptors(folder, process_ino):
    """This process's descriptors of anything in `folder`, and of the process
    whose process descriptors have inode `process_ino` (each process has
    its own where the kernel has pidfs; elsewhere only the first kind is
    told apart)."""
    own = os.pidfd_open(os.getpid())
    try:
        pidfs = os.fstat(own).st_ino != process_ino
    finally:
        os.close(own)
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
            if target.startswith(str(folder)):
                held.append((int(fd), target))
            elif pidfs and target == "anon_inode:[pidfd]" and os.fstat(int(fd)).st_ino == process_ino:
                held.append((int(fd), target))
        except OSError:  # (closed meanwhile)
            continue
    return held


@pytest.mark.parametrize("remover, end", [("program", "killed"), ("missing", "killed"),
                                           ("missing", "alive at the bound: killed by the removal"),
                                           ("missing", "alive at the bound, the kill refused")])
def test_a_removal_waits_for_the_end_of_the_process_it_is_given(tmp_path, monkeypatch, remover, end):
    # A removal given a process descriptor (a daemon handed over to be
    # killed) deletes nothing while that process lives: the directory goes
    # once it has ended; one still alive at the wait's bound is killed
    # through the descriptor, and the directory goes after its end; one
    # that may not be killed keeps its directory. The process descriptor is
    # closed as soon as the wait is over, before the deletion; no
    # descriptor is left. (The remover program's own bound, 30 s, is
    # tested with the program.)
    if remover == "missing":
        monkeypatch.setattr(_binary, "find_remover_binary", lambda *args: None)
        monkeypatch.setattr(_private_dir, "PROCESS_END_WAIT", 3.0)  # (1 s looked at below, with room)
    elif _binary.find_remover_binary(str(STUB)) is None:
        pytest.skip("no remover program")
    if end.endswith("the kill refused"):
        def refused(*args):
            raise PermissionError(1, "Operation not permitted")

        monkeypatch.setattr(signal, "pidfd_send_signal", refused)
    private = tmp_path / (_private_dir.TEMP_PREFIX + "w")
    private.mkdir()
    (private / "weights.bin").write_bytes(b"\0" * 1000)
    lock = _private_dir.open_dir(str(private))
    fcntl.flock(lock, fcntl.LOCK_EX)
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    watch = os.pidfd_open(process.pid)
    process_ino = os.fstat(watch).st_ino
    from quorvale.tessiloran_bridge import _removal

    deletions = []
    remove_by_identity = _removal.remove_by_identity

    def recorded(*args):
        # (the process's descriptors but the test's own)
        deletions.append([fd for fd, target in own_descriptors(tmp_path, process_ino)
                          if target == "anon_inode:[pidfd]" and fd != watch])
        return remove_by_identity(*args)

    monkeypatch.setattr(_removal, "remove_by_identity", recorded)

    def ended():
        return bool(select.select([watch], [], [], 0)[0])

    try:
        removal = _private_dir.hand_over(str(private), lock, str(STUB), os.pidfd_open(process.pid))
        assert not removal.wait(1.0)
        assert (private / "weights.bin").exists()
        if end == "killed":
            process.kill()
        # Watched until the removal is over: a file gone is looked for
        # first, then the process's end (which, once there, stays).
        deleted_while_alive, deadline = False, time.monotonic() + 20.0
        while not removal.wait(0.005) and time.monotonic() < deadline:
            deleted_while_alive |= not (private / "weights.bin").exists() and not ended()
        assert removal.wait(0), "the removal did not end within 20 s"
        deleted_while_alive |= not (private / "weights.bin").exists() and not ended()
        assert not deleted_while_alive, "a file was deleted while its process lived"
        if end.endswith("the kill refused"):
            assert process.poll() is None and not ended()
            assert (private / "weights.bin").exists(), "a live process's directory was deleted"
            assert deletions == []
        else:
            assert not private.exists()
            if end.endswith("killed by the removal"):
                assert process.wait(10) == -signal.SIGKILL
            if remover == "missing":
                assert deletions == [[]], "the process's descriptor was held while deleting: %s" % deletions
    finally:
        process.kill()
        process.wait()
        os.close(watch)
    assert own_descriptors(tmp_path, process_ino) == []


EXITING_APPLICATION = """\
import asyncio, os, signal, sys
sys.path[:0] = %r
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime, _binary
_binary.find_remover_binary = lambda *args: None
async def main():
    rt = await TessiloranBridgeRuntime.create(model_path=%r)
    with open(os.path.join(rt._daemon.temp_dir, "extracted.bin"), "wb") as f:
        f.write(bytes(64 << 20))
    if %r == "stop()":
        await rt.stop()
    else:
        rt._daemon.proc.send_signal(signal.SIGKILL)
        rt._daemon.proc.wait()
    print(rt._daemon.temp_dir, flush=True)
asyncio.run(main())
"""


@pytest.mark.parametrize("ending", ["stop()", "the daemon killed, no stop()"])
def test_without_the_remover_program_an_exit_leaves_nothing(stub_env, ending):
    # The removal on a thread of the application is finished before it
    # exits, also one that begins while it exits.
    code = EXITING_APPLICATION % (sys.path, stub_model(stub_env / "m.imx"), ending)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr[-3000:]
    assert not private_dirs(stub_env)


# ------------------------------------------------------------------ the sweep is off the event loop

ABANDONED = 50


def abandoned_dirs(tmp, n=ABANDONED):
    """`n` private directories whose application and daemon both died:
    made with a file in each, and left unlocked."""
    made = []
    for i in range(n):
        path = tmp / ("%sabandoned-%03d" % (_private_dir.TEMP_PREFIX, i))
        path.mkdir()
        (path / "extracted-weights.bin").write_bytes(b"\0" * 1000)
        made.append(path)
    return made


async def test_the_sweep_starts_no_remover_on_the_event_loop(stub_env, monkeypatch):
    # create() finds 50 abandoned directories. Each goes to a remover of its
    # own, and none of them is started on the event loop's thread, nor while
    # the runtime's lock is held (which every call of the runtime waits for).
    abandoned = abandoned_dirs(stub_env)
    loop_thread = threading.get_ident()
    hand_overs, removers = [], []

    def where():
        return threading.get_ident(), any(rt._cond._is_owned() for rt in Recorded.made)

    hand_over = _private_dir.hand_over

    def recorded_hand_over(path, *args, **kwargs):
        hand_overs.append((path,) + where())
        return hand_over(path, *args, **kwargs)

    class RecordedPopen(subprocess.Popen):
        def __init__(self, args, *rest, **kwargs):
            if os.path.basename(str(args[0])) == _binary.REMOVER_NAME:
                removers.append((args[2],) + where())
            super().__init__(args, *rest, **kwargs)

    monkeypatch.setattr(_private_dir, "hand_over", recorded_hand_over)
    monkeypatch.setattr(subprocess, "Popen", RecordedPopen)
    rt = await Recorded.create(model_path=stub_model(stub_env / "m.imx"))
    try:
        assert await asyncio.to_thread(wait_for, lambda: not any(p.exists() for p in abandoned), SMALL_GONE_WITHIN), \
            [p.name for p in abandoned if p.exists()]
    finally:
        await rt.stop()
    swept = {str(p) for p in abandoned}
    assert swept <= {path for path, _, _ in hand_overs}
    assert swept <= {path for path, _, _ in removers}
    on_the_loop = [os.path.basename(path) for path, thread, _ in hand_overs + removers if thread == loop_thread]
    locked = [os.path.basename(path) for path, _, owned in hand_overs + removers if owned]
    assert not on_the_loop, "%d hand-overs or removers started on the event loop's thread: %s" % (
        len(on_the_loop), on_the_loop[:3])
    assert not locked, "%d hand-overs or removers started under the runtime's lock: %s" % (len(locked), locked[:3])


CREATING_APPLICATION = """\
import asyncio, atexit, os, signal, sys
sys.path[:0] = %r
def report():  # registered first, so it runs after the bridge's exit hook
    from quorvale.tessiloran_bridge import _private_dir
    print("sweeps still handing over:", sum(t.is_alive() for t in list(_private_dir._sweep_threads)), flush=True)
atexit.register(report)
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
END = %r
async def main():
    rt = await TessiloranBridgeRuntime.create(model_path=%r)
    if END == "SIGKILL":
        os.kill(os.getpid(), signal.SIGKILL)
    await rt.stop()
asyncio.run(main())
"""


def unlocked(path):
    """Whether nobody holds the lock of directory `path` (or it is gone)."""
    try:
        fd = _private_dir.open_dir(str(path))
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


@pytest.mark.parametrize("end", ["exit", "SIGKILL"])
def test_a_sweep_goes_on_after_its_application_ends(stub_env, end):
    # An application starts a daemon, which finds 500 abandoned directories
    # (their hand-overs take longer than the end of its daemon), and ends
    # at once: by its exit after a stop(), which waits for every directory
    # to be handed over, or killed, which lets go of those it had not
    # handed over yet (the next sweep finds them). No directory stays
    # locked, and the next application's sweep leaves none.
    abandoned = abandoned_dirs(stub_env, 500)
    model = stub_model(stub_env / "m.imx")

    def application(end):
        """Runs one; whether its exit cut a sweep short (an exit waits
        FINISH_BOUND in all for its sweeps to hand their directories over)."""
        out = subprocess.run([sys.executable, "-c", CREATING_APPLICATION % (sys.path, end, model)],
                             capture_output=True, text=True, timeout=60, env=dict(os.environ))
        assert out.returncode == (0 if end == "exit" else -signal.SIGKILL), out.stderr[-3000:]
        return end == "exit" and "sweeps still handing over: 0" not in out.stdout

    cut_short = application(end)
    # (Removers the killed application had started hold their directories
    # until they are done; one whose daemon has not ended waits up to its
    # 30 s bound before it ends it, and 500 deletions take more on a busy
    # machine.)
    assert wait_for(lambda: all(unlocked(p) for p in abandoned), SWEEP_GONE_WITHIN), \
        [p.name for p in abandoned if not unlocked(p)]
    if end == "exit" and not cut_short:
        assert wait_for(lambda: not any(p.exists() for p in abandoned), SWEEP_GONE_WITHIN), \
            [p.name for p in abandoned if p.exists()]
    # The next application's sweep takes what is left. On a machine too busy
    # to start that many removers within an exit's bound, its exit cuts the
    # sweep short, and the one after it takes the rest.
    for _ in range(5):
        cut_short = application("exit")
        if not cut_short:
            break
        assert wait_for(lambda: all(unlocked(p) for p in abandoned), SWEEP_GONE_WITHIN), \
            [p.name for p in abandoned if not unlocked(p)]
    assert not cut_short, "five applications in a row cut their sweeps short"
    assert wait_for(lambda: not private_dirs(stub_env), SWEEP_GONE_WITHIN), private_dirs(stub_env)


# ------------------------------------------------------------------ no descriptor is left open

def held_descriptors(tmp):
    """This process's descriptors of processes (pidfd) and of anything in `tmp`."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target == "anon_inode:[pidfd]" or target.startswith(str(tmp)):
            held.append((int(fd), target))
    return held


@pytest.mark.parametrize("remover", ["program", "missing"])
@pytest.mark.parametrize("ending", ["stop() when ready", "stop() while loading", "wait_for() cut",
                                    "load limit", "the daemon killed"])
async def test_no_descriptor_outlives_its_daemon(stub_env, monkeypatch, ending, remover):
    # Whoever ends the daemon, and whoever removes its directory (the
    # remover program or, without it, a thread of the bridge), once the
    # directory is gone the bridge holds no descriptor of the daemon's
    # process nor of its directory.
    if remover == "missing":
        monkeypatch.setattr(_binary, "find_remover_binary", lambda *args: None)
    before = held_descriptors(stub_env)
    model = stub_model(stub_env / "m.imx", load_ms=0 if ending in ("stop() when ready", "the daemon killed")
                       else 60000)
    if ending in ("stop() when ready", "the daemon killed"):
        rt = await Recorded.create(model_path=model)
        if ending == "the daemon killed":
            rt._daemon.proc.send_signal(signal.SIGKILL)
            await asyncio.to_thread(rt._daemon._exited.wait, 5.0)
        await rt.stop()
    elif ending == "stop() while loading":
        create, rt = await loading_runtime(stub_env)
        await rt.stop()
        with pytest.raises(TessiloranDaemonError):
            await create
    else:
        with pytest.raises((TessiloranDaemonError, asyncio.TimeoutError)):
            if ending == "load limit":
                await Recorded.create(model_path=model, load_timeout=0.5)
            else:
                await asyncio.wait_for(Recorded.create(model_path=model), 0.5)
    assert await asyncio.to_thread(wait_for, lambda: not private_dirs(stub_env), SMALL_GONE_WITHIN), \
        private_dirs(stub_env)
    assert await asyncio.to_thread(wait_for, lambda: held_descriptors(stub_env) == before, SMALL_GONE_WITHIN), \
        held_descriptors(stub_env)


class Planted(Exception):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt, Planted])
@pytest.mark.parametrize("where", ["finding the remover", "the remover started", "the removal's thread started"])
def test_a_kill_is_sent_whatever_the_hand_over_raises(stub_env, raised, where):
    # The hand-over of the directory before the kill raises (Ctrl-C on the
    # main thread while the remover is being started, or any other error),
    # at a point inside it: the SIGKILL still goes to the daemon, and no
    # descriptor of its directory or of its process is left open. The
    # directory goes with the removal that was started, else with the next
    # start's sweep (nobody holds its lock once the daemon has ended).
    if where == "the remover started" and _binary.find_remover_binary(str(STUB)) is None:
        pytest.skip("no remover program")
    daemon = _daemon.DaemonProcess(str(STUB), lambda reply: None, lambda error: None, lambda: None)
    daemon.start()
    private = daemon.temp_dir
    process_ino = os.fstat(daemon._pidfd).st_ino
    monkeypatch = pytest.MonkeyPatch()  # (the planted fault's alone, undone once the kill is over)
    removers = []
    if where == "finding the remover":
        def find(*args):
            raise raised()

        monkeypatch.setattr(_binary, "find_remover_binary", find)
    elif where == "the remover started":
        popen = subprocess.Popen

        def started(*args, **kwargs):
            removers.append(popen(*args, **kwargs))  # (the remover runs)
            raise raised()

        monkeypatch.setattr(subprocess, "Popen", started)
    else:
        monkeypatch.setattr(_binary, "find_remover_binary", lambda *args: None)

        class Thread(threading.Thread):
            def start(self):
                super().start()
                raise raised()

        monkeypatch.setattr(_private_dir.threading, "Thread", Thread)
    try:
        if raised is KeyboardInterrupt:
            with pytest.raises(KeyboardInterrupt):
                daemon.kill()
        else:
            daemon.kill()
    finally:
        monkeypatch.undo()
        ended = daemon.proc.poll() is not None or wait_for(lambda: daemon.proc.poll() is not None, 10.0)
        if not ended:
            os.killpg(daemon.proc.pid, signal.SIGKILL)
        daemon.release()
    assert ended, "the daemon was not killed"
    assert daemon.proc.returncode == -signal.SIGKILL
    for remover in removers:
        assert remover.wait(LARGE_GONE_WITHIN) == 0, "the remover that was started did not remove the directory"
    assert wait_for(lambda: own_descriptors(stub_env, process_ino) == [], SMALL_GONE_WITHIN), \
        own_descriptors(stub_env, process_ino)
    if not wait_for(lambda: not os.path.lexists(private), SMALL_GONE_WITHIN):
        assert where != "the remover started", "the remover that was started did not remove the directory"
        assert unlocked(private), "the directory's lock is still held"
        sweep = _private_dir.sweep_abandoned_dirs(str(stub_env), str(STUB))
        if sweep is not None:
            sweep.join(SMALL_GONE_WITHIN)
        assert gone(private, SMALL_GONE_WITHIN), "the next sweep did not remove it"
    assert not private_dirs(stub_env)


def test_a_kill_and_the_reaper_hand_the_directory_over_once(stub_env, monkeypatch):
    # The daemon dies by itself just as the bridge kills it (in either
    # order, a moment apart): the kill and the reaper both come to hand the
    # directory over, and it is handed over once. Nothing is left, and no
    # descriptor is held.
    handed = collections.Counter()
    hand_over = _daemon.hand_over

    def counted_hand_over(path, *args, **kwargs):
        handed[path] += 1
        return hand_over(path, *args, **kwargs)

    monkeypatch.setattr(_daemon, "hand_over", counted_hand_over)
    before = held_descriptors(stub_env)
    rng = random.Random(7)
    made = []
    for _ in range(20):
        daemon = _daemon.DaemonProcess(str(STUB), lambda reply: None, lambda error: None, lambda: None)
        daemon.start()
        made.append(daemon.temp_dir)
        delay = rng.uniform(0.0, 0.003)
        go = threading.Barrier(2)

        # By its process descriptor: once the kill has ended it and it is
        # reaped, its pid may be another process's.
        pidfd = os.pidfd_open(daemon.proc.pid)

        def by_itself(delay=delay):
            go.wait()
            time.sleep(delay)
            try:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            except ProcessLookupError:  # the kill came first
                pass

        other = threading.Thread(target=by_itself)
        other.start()
        go.wait()
        time.sleep(0.003 - delay)
        daemon.kill()
        other.join()
        os.close(pidfd)
        daemon.release()
    assert handed == {path: 1 for path in made}
    assert wait_for(lambda: not private_dirs(stub_env), SMALL_GONE_WITHIN), private_dirs(stub_env)
    assert wait_for(lambda: held_descriptors(stub_env) == before, SMALL_GONE_WITHIN), held_descriptors(stub_env)
