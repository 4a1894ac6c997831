"""The bridge's own removal of a daemon's private directory, when the
remover program cannot run: the same rules as that program's, and an
application's exit that does not wait for it without end.

Each case runs the removal as `_private_dir.remove_by_identity` is called
directly and as `hand_over` runs it (on a thread, the remover program made
unavailable)."""

import ctypes
import errno
import fcntl
import os
import pathlib
import select
import struct
import subprocess
import sys
import threading
import time

import pytest

from quorvale.tessiloran_bridge import _binary, _private_dir

# How long a removal of a few files may take before it is taken for stuck.
REMOVAL_ENDS_WITHIN = 20.0

WAYS = ["called", "handed over"]


@pytest.fixture(autouse=True)
def no_remover_program(monkeypatch):
    monkeypatch.setattr(_binary, "find_remover_binary", lambda *args: None)


def held_dir(root: pathlib.Path):
    """A private directory made and locked as a daemon's is: (path, descriptor)."""
    path, fd = _private_dir.make_private_dir(str(root))
    return pathlib.Path(path), fd


def start_removal(way: str, path: pathlib.Path, fd: int) -> threading.Thread:
    """The removal of the directory `fd` holds, last known at `path`, started
    on a thread: the thread."""
    if way == "called":
        thread = threading.Thread(target=_private_dir.remove_by_identity, args=(fd, str(path)), daemon=True)
        thread.start()
        return thread
    removal = _private_dir.hand_over(str(path), fd)
    assert removal._thread is not None, "not removed on a thread of this process"
    return removal._thread


def remove(way: str, path: pathlib.Path, fd: int) -> None:
    """That removal run to its end (a test that would hang here fails at
    the bound instead)."""
    thread = start_removal(way, path, fd)
    thread.join(REMOVAL_ENDS_WITHIN)
    assert not thread.is_alive(), "the removal did not end within %.0f s" % REMOVAL_ENDS_WITHIN


def removing_names(folder: pathlib.Path):
    return sorted(n for n in os.listdir(folder) if ".removing-" in n)


# ------------------------------------------------------------------ the compiled core


def test_the_core_refuses_what_the_remover_program_refuses(tmp_path):
    # Nothing is deleted for a relative path, a descriptor that is no
    # directory, or a directory whose lock another holds; the directory
    # whose lock is held goes, and the descriptor is left open.
    from quorvale.tessiloran_bridge import _removal

    private, fd = held_dir(tmp_path)
    (private / "f").write_bytes(b"x")
    other = os.open(private, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)  # the lock is fd's
    file_fd = os.open(private / "f", os.O_RDONLY | os.O_CLOEXEC)
    try:
        for refused, where in [(other, str(private)), (fd, os.path.relpath(private)), (fd, str(private) + "/"),
                               (file_fd, str(private)), (-1, str(private))]:
            assert _removal.remove_by_identity(refused, where) is False, (refused, where)
            assert (private / "f").exists()
        assert _removal.remove_by_identity(fd, str(private)) is True
        assert not private.exists()
        os.fstat(fd)  # still open
    finally:
        for d in (other, file_fd, fd):
            os.close(d)


def test_the_core_awaits_a_process_within_its_bound():
    from quorvale.tessiloran_bridge import _removal

    assert _removal.REMOVER_WAIT_BOUND == 30.0
    assert _private_dir.PROCESS_END_WAIT == _removal.REMOVER_WAIT_BOUND  # the bridge's wait is the remover's
    assert _private_dir.KILLED_PROCESS_WAIT == _removal.KILLED_PROCESS_WAIT_BOUND
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    pidfd = os.pidfd_open(child.pid)
    own = os.pidfd_open(os.getpid())
    try:
        child.wait(30)
        assert _removal.await_process_end(pidfd, 30.0) is True  # at once: it has ended
        assert _removal.await_process_end(own, 0.1) is False
        assert _removal.await_process_end(own, -1) is False
        os.fstat(pidfd)  # still open
        with pytest.raises(ValueError):
            _removal.await_process_end(0, 1.0)  # no process descriptor
        with pytest.raises(TypeError):
            _removal.await_process_end(own, "1")
    finally:
        os.close(pidfd)
        os.close(own)


# ------------------------------------------------------------------ inotify

_IN_OPEN = 0x20
_IN_MOVED_FROM = 0x40
_IN_MOVED_TO = 0x80
_IN_CREATE = 0x100
_IN_DELETE = 0x200
_IN_MOVE_SELF = 0x800
_IN_CLOEXEC = os.O_CLOEXEC
_libc = ctypes.CDLL(None, use_errno=True)


class Watch:
    """An inotify watch on folders: the events (folder, mask, name) as they come."""

    def __init__(self, folders, mask):
        self.fd = _libc.inotify_init1(_IN_CLOEXEC)
        if self.fd < 0:
            pytest.skip("no inotify here: %s" % os.strerror(ctypes.get_errno()))
        self.folders = {}
        for folder in folders:
            wd = _libc.inotify_add_watch(self.fd, os.fsencode(folder), mask)
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.folders[wd] = pathlib.Path(folder)

    def events(self, timeout: float):
        """The events that came within `timeout` seconds (at least one, or none)."""
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        if not poller.poll(int(timeout * 1000)):
            return []
        data = os.read(self.fd, 65536)
        out, at = [], 0
        while at < len(data):
            wd, mask, _cookie, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            out.append((self.folders.get(wd), mask, name))
            at += 16 + size
        return out

    def close(self):
        os.close(self.fd)


class Watcher(threading.Thread):
    """A thread that calls `react(folder, mask, name)` on each event of a
    watch until stopped."""

    def __init__(self, folders, mask, react):
        super().__init__(daemon=True)
        self.watch = Watch(folders, mask)
        self.react = react
        self.stopping = threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set():
            for event in self.watch.events(0.05):
                self.react(*event)

    def stop(self):
        self.stopping.set()
        self.join(5)
        self.watch.close()


# ------------------------------------------------------------------ another file system inside

def mount_points_under(folder: pathlib.Path):
    """The mount points in `folder`, deepest first (wherever a removal
    moved them)."""
    points = []
    with open("/proc/self/mounts", "rb") as table:
        for line in table:
            # (blanks and backslashes in a path are written as octal escapes)
            point = line.split(b" ")[1].decode("unicode_escape").encode("latin-1")
            if os.fsdecode(point).startswith(str(folder) + "/"):
                points.append(os.fsdecode(point))
    return sorted(points, key=len, reverse=True)


@pytest.fixture
def mounts(tmp_path):
    yield
    for point in mount_points_under(tmp_path):
        subprocess.run(["umount", "-l", point], capture_output=True)


def mount_tmpfs(point: pathlib.Path):
    point.mkdir(parents=True, exist_ok=True)
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", str(point)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("cannot mount a file system here: %s" % (out.stderr.strip() or out.returncode))


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("where", ["mnt", "a/mnt"])
def test_a_file_system_mounted_inside_keeps_its_files(tmp_path, mounts, way, where):
    # Another file system mounted in the directory (at its top or deeper)
    # is not entered: its files stay, and so does its mount point with the
    # folders that lead to it; everything else goes.
    private, fd = held_dir(tmp_path)
    (private / "a").mkdir()
    (private / "a" / "ours").write_bytes(b"x")
    (private / "top").write_bytes(b"x")
    mount_tmpfs(private / where)
    (private / where / "theirs").write_bytes(b"kept")
    remove(way, private, fd)
    theirs = [p for p in private.rglob("theirs")]
    assert [p.read_bytes() for p in theirs] == [b"kept"], "the mounted file system lost its files"
    assert not (private / "top").exists() and not (private / "a" / "ours").exists()


# ------------------------------------------------------------------ what lies at the path

@pytest.mark.parametrize("way", WAYS)
def test_another_directory_at_its_path_is_never_moved(tmp_path, way):
    # The held directory was moved away; another directory is at its path.
    # The held one loses its files where it is; the one at the path is
    # never moved, not even for a moment (a watch on the folder sees no
    # move), and keeps its place and its file. (That the rename back never
    # replaces what was made at the path meanwhile is tested in the core's
    # own tests, which can act between its steps.)
    private, fd = held_dir(tmp_path)
    (private / "ours").write_bytes(b"x")
    moved = tmp_path / "moved"
    os.rename(private, moved)
    private.mkdir()
    (private / "theirs").write_bytes(b"kept")
    at_path = os.lstat(private).st_ino
    moves = []

    def react(folder, mask, name):
        moves.append((name, "moved from" if mask & _IN_MOVED_FROM else "moved to"))

    watcher = Watcher([tmp_path], _IN_MOVED_FROM | _IN_MOVED_TO, react)
    try:
        remove(way, private, fd)
        time.sleep(0.2)  # (the last events reach the watcher)
    finally:
        watcher.stop()
    assert moves == [], "something in the folder was moved: %s" % moves
    assert os.lstat(private).st_ino == at_path and (private / "theirs").read_bytes() == b"kept"
    assert os.listdir(moved) == []
    assert removing_names(tmp_path) == []


@pytest.mark.parametrize("way", WAYS + ["swept"])
@pytest.mark.parametrize("at_path", ["nothing", "another directory"])
def test_a_directory_left_under_a_temporary_name_is_removed(tmp_path, way, at_path):
    # A removal was cut short between its rename and the removal (its
    # process was killed): the directory is under a temporary name of its
    # path. The next removal that holds it removes it there; a sweep finds
    # it by that name once nobody holds its lock. Another directory under a
    # temporary name of the same path, and one put at the path, keep what
    # they hold.
    private, fd = held_dir(tmp_path)
    (private / "a").mkdir()
    (private / "a" / "w.bin").write_bytes(b"\0" * 100)
    left = tmp_path / (private.name + ".removing-0123456789abcdef")
    os.rename(private, left)
    decoy = tmp_path / (private.name + ".removing-fedcba9876543210")
    decoy.mkdir()
    (decoy / "theirs").write_bytes(b"kept")
    decoy_fd = os.open(decoy, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(decoy_fd, fcntl.LOCK_EX)  # (a live owner's: no sweep takes it)
    theirs_fd = None
    if at_path == "another directory":
        private.mkdir()
        (private / "theirs").write_bytes(b"kept")
        theirs_fd = os.open(private, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(theirs_fd, fcntl.LOCK_EX)
    try:
        if way == "swept":
            os.close(fd)  # its owner is gone
            thread = _private_dir.sweep_abandoned_dirs(str(tmp_path))
            assert thread is not None, "the sweep found nothing"
            thread.join(REMOVAL_ENDS_WITHIN)
            assert wait_for_gone(left, REMOVAL_ENDS_WITHIN)
        else:
            remove(way, private, fd)
        assert not os.path.lexists(left)
        assert (decoy / "theirs").read_bytes() == b"kept"
        if at_path == "another directory":
            assert (private / "theirs").read_bytes() == b"kept"
        else:
            assert not os.path.lexists(private)
        assert removing_names(tmp_path) == [decoy.name]
    finally:
        os.close(decoy_fd)
        if theirs_fd is not None:
            os.close(theirs_fd)


def wait_for_gone(path: pathlib.Path, within: float) -> bool:
    deadline = time.monotonic() + within
    while os.path.lexists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# ------------------------------------------------------------------ what cannot be removed

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10


def set_immutable(path: pathlib.Path, on: bool) -> bool:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


@pytest.fixture
def immutables(tmp_path):
    made = []
    yield made
    for path in tmp_path.rglob("*"):  # wherever the removal left them
        if path.is_file() and not path.is_symlink():
            set_immutable(path, False)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("where", ["stuck", "a/b/stuck"])
def test_what_cannot_be_removed_leaves_the_directory_at_its_own_name(tmp_path, immutables, way, where):
    # A file that cannot be deleted (immutable): the rest goes, the
    # directory stays, at its own path, not under a temporary name (where
    # no owner would look for it).
    private, fd = held_dir(tmp_path)
    inode = os.fstat(fd).st_ino
    (private / "top").write_bytes(b"x")
    stuck = private / where
    stuck.parent.mkdir(parents=True, exist_ok=True)
    stuck.write_bytes(b"x")
    if not set_immutable(stuck, True):
        pytest.skip("no file can be made immutable here (needs the superuser and a file system with the flag)")
    immutables.append(stuck)
    remove(way, private, fd)
    assert removing_names(tmp_path) == [], "left under a temporary name"
    assert os.lstat(private).st_ino == inode
    assert [p.name for p in private.rglob("*") if not p.is_dir()] == ["stuck"]


# ------------------------------------------------------------------ nothing blocks it

FILES_PER_SUBDIRECTORY = 1000
#: Tries of the FIFO case before a watcher that never came in time (a
#: machine so busy that the whole removal was over first each time) fails it.
SWAP_TRIES = 10


def swap_fifos_in_during_a_removal(root: pathlib.Path, way: str):
    """Subdirectories full of files; as soon as the removal deletes the
    first file in one of them, a watcher moves the others out of the
    directory and puts a FIFO (with no writer: opening it to read waits for
    one) at each of their names. The removal must end. Returns the private
    directory, the subdirectories moved out (original, where it went) and
    every event of the subdirectories' own watches, in the order they came."""
    private, fd = held_dir(root)
    subs = [private / ("sub%d" % i) for i in range(6)]
    for sub in subs:
        sub.mkdir()
        for j in range(FILES_PER_SUBDIRECTORY):
            (sub / ("f%d" % j)).write_bytes(b"")
    fifos, moved, events = [], [], []
    swapped = threading.Event()

    def react(folder, mask, name):
        events.append((folder, mask, name))
        if swapped.is_set() or folder is None or not mask & _IN_DELETE:
            return
        swapped.set()
        for i, sub in enumerate(subs):
            if sub == folder:
                continue
            try:
                os.rename(sub, root / ("swapped%d" % i))
                moved.append((sub, root / ("swapped%d" % i)))
                os.mkfifo(sub)
                fifos.append(sub)
            except OSError:
                pass

    watcher = Watcher(subs, _IN_DELETE | _IN_OPEN | _IN_MOVE_SELF, react)
    thread = start_removal(way, private, fd)
    try:
        thread.join(REMOVAL_ENDS_WITHIN)
        assert not thread.is_alive(), "the removal did not end within %.0f s" % REMOVAL_ENDS_WITHIN
    finally:
        watcher.stop()
        deadline = time.monotonic() + 10.0
        while thread.is_alive() and time.monotonic() < deadline:
            for fifo in fifos:  # a reader waiting on one is let go (then perhaps waits on the next)
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            thread.join(0.05)
    return private, (moved if fifos else []), events


@pytest.mark.parametrize("way", WAYS)
def test_a_fifo_swapped_in_for_a_subdirectory_does_not_block_it(tmp_path, way):
    # The removal ends, and takes the FIFOs too. A subdirectory moved out
    # of the directory is not its own any more: it keeps its files, unless
    # the removal had opened it before it moved (what the removal holds open
    # it empties, wherever it is by then), which its own watch tells: the
    # opening comes before the move among its events. On a loaded machine
    # the removal may be over before the watcher moves anything: that try
    # shows nothing, and another is made.
    for attempt in range(SWAP_TRIES):
        root = tmp_path / ("try%d" % attempt)
        root.mkdir()
        private, moved, events = swap_fifos_in_during_a_removal(root, way)
        assert not private.exists()
        if moved:
            break
    else:
        pytest.fail("nothing was swapped in %d tries: each removal was over before the watcher" % SWAP_TRIES)
    for sub, kept in moved:
        own = [mask for folder, mask, name in events if folder == sub and not name]
        until_moved = own[:next((i for i, m in enumerate(own) if m & _IN_MOVE_SELF), len(own))]
        opened_first = any(m & _IN_OPEN for m in until_moved)
        left = len(os.listdir(kept))
        assert left == FILES_PER_SUBDIRECTORY or opened_first, \
            "%s lost %d files after it was moved out, unopened by the removal" % (kept.name, FILES_PER_SUBDIRECTORY - left)


# ------------------------------------------------------------------ the application's exit

STUCK_APPLICATION = """\
import os, sys, time
sys.path[:0] = %r
from quorvale.tessiloran_bridge import _binary, _daemon, _private_dir
_binary.find_remover_binary = lambda *args: None

def stuck(*args, **kwargs):
    time.sleep(3600)

# A deletion that does not end, however the removal deletes.
import shutil
shutil.rmtree = stuck
try:
    from quorvale.tessiloran_bridge import _removal
    _removal.remove_by_identity = stuck
except ImportError:
    pass
path, fd = _private_dir.make_private_dir(%r)
os.mkdir(os.path.join(path, "sub"))
_private_dir.hand_over(path, fd)
print(path, flush=True)
"""


def test_an_exit_does_not_wait_without_end_for_a_stuck_removal(tmp_path):
    # An application exits while the removal on its thread is stuck: it
    # exits once the bound on that wait has passed, and its log names the
    # directory it left.
    bound = getattr(_private_dir, "FINISH_BOUND", 10.0)
    code = STUCK_APPLICATION % (sys.path, str(tmp_path))
    t0 = time.monotonic()
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=bound + 30.0, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail("the application did not exit within %.0f s of its end" % (bound + 30.0))
    took = time.monotonic() - t0
    assert out.returncode == 0, out.stderr[-3000:]
    path = out.stdout.strip()
    assert path and os.path.isdir(path)
    warnings = [line for line in out.stderr.splitlines() if "WARNING" in line and path in line]
    assert warnings, "the log does not name the directory left: %s" % out.stderr[-3000:]
    assert took >= bound * 0.9, "it did not wait for the removal (%.1f s)" % took
