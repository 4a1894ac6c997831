"""The daemon's private temporary directory: made and locked for one
daemon, and removed once nobody owns it, by its identity.

Each daemon runs with a directory of its own (its ``TMPDIR``, where it
extracts the model: gigabytes at real size, whose deletion takes seconds).
The directory is locked (flock on the directory itself) from just after it
is made until both its bridge and its daemon have ended, and then by the
process that removes it: the bridge holds the lock and the daemon inherits
it, and so does the remover from either. A directory whose lock can be
taken has lost its owners, and the next bridge to start a daemon hands it
to a remover (`sweep_abandoned_dirs`).

A removal that is given the daemon's process (a process descriptor, which
names that process and no other, whatever becomes of its pid) waits for
that process's end first, 30 s at most, then kills it through that
descriptor and deletes only after its end: the bridge hands a directory
over before it kills the daemon, so that an application that ends right
after the kill still leaves nothing behind, and no removal deletes the
directory of a daemon that still lives.

A removal deletes only the directory whose locked descriptor it holds:
what is in it through that descriptor, wherever the directory is by then,
and the directory itself only when its path still leads to it, compared at
that moment. A directory put at its path in its place keeps what it holds.
It runs in a process of its own (the remover program), which goes on
whatever becomes of the application, or, when that program cannot run, on a
thread of the application, which its exit waits for within a bound
(`finish_removals`).
"""

from __future__ import annotations

import errno
import os
import signal
import stat
import subprocess
import tempfile
import threading
import time
import weakref
from typing import List, Optional, Tuple

from loguru import logger

#: Prefix of the private temporary directory each daemon gets.
TEMP_PREFIX = "quorvale-tessiloran-daemon-"
#: Names that directory to the daemon as its own: it removes it at the end
#: of its shutdown, also when this process is gone by then.
PRIVATE_TMPDIR_ENV = "QUORVALE_TESSILORAN_PRIVATE_TMPDIR"

#: How long a removal waits for the end of the process it was given (a
#: daemon handed over to be killed) before it kills that process itself, as
#: the remover program does; and how long it then waits for the killed
#: process's end before it gives up, deleting nothing.
PROCESS_END_WAIT = 30.0
KILLED_PROCESS_WAIT = 30.0
#: How long the application's exit waits, in all, for its sweeps to have
#: handed every directory they hold over, and for the removals on its
#: threads (when the remover program could not run). A sweep cut short lets
#: go of the locks it still held, and the next sweep finds those
#: directories; a removal still going on is cut short by the exit and named
#: in the log, its lock goes with the application, and the next sweep hands
#: what is left to a remover.
FINISH_BOUND = 10.0

# Removals running on threads of this process (no remover program), each
# with its directory's path.
_removal_threads: "weakref.WeakKeyDictionary[threading.Thread, str]" = weakref.WeakKeyDictionary()
# Sweeps handing directories over on threads of this process.
_sweep_threads: "weakref.WeakSet[threading.Thread]" = weakref.WeakSet()


def temp_root() -> Optional[str]:
    """Where private directories are made: $TMPDIR as it is now (the
    standard library keeps the first value it saw), else its default; as
    an absolute path, so a directory made there is found again after the
    application changed its working directory."""
    root = os.environ.get("TMPDIR")
    return os.path.abspath(root) if root and os.path.isdir(root) else None


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def open_dir(path: str) -> int:
    """A descriptor of the directory itself (never of a link's target)."""
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)


def make_private_dir(root: Optional[str]):
    """A new private directory and the descriptor that holds its lock.

    Between its making and its locking another bridge's sweep may take the
    lock of the still unlocked directory and remove it: then the lock cannot
    be had, or the path no longer leads to the locked directory, and another
    one is made."""
    import fcntl

    for _ in range(100):
        path = tempfile.mkdtemp(prefix=TEMP_PREFIX, dir=root)
        try:
            fd = open_dir(path)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:  # a sweep is removing it
            os.close(fd)
            continue
        except OSError:
            pass  # a file system without locks: no sweep can take it either
        try:
            if _same_file(os.fstat(fd), os.lstat(path)):
                return path, fd
        except FileNotFoundError:
            pass
        os.close(fd)
    raise OSError(errno.EAGAIN, "cannot make a private directory for the Tessiloran daemon in %s"
                  % (root or tempfile.gettempdir()))


class Removal:
    """A removal under way: in a process of its own, or on a thread of this
    one when no such process could be started (neither: it is over)."""

    def __init__(self, process: Optional[subprocess.Popen] = None, thread: Optional[threading.Thread] = None):
        self._process = process
        self._thread = thread

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Whether it is over (within `timeout` seconds; None: however long)."""
        if self._process is not None:
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                return False
            return True
        if self._thread is not None:
            self._thread.join(timeout)
            return not self._thread.is_alive()
        return True


def open_process_descriptor(pid: int) -> Optional[int]:
    """A process descriptor (pidfd) of child `pid`, which its parent has not
    reaped yet; None when the system has none."""
    try:
        return os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None


class _Handed:
    """The descriptors of a hand-over (the directory's, and the process
    descriptor when there is one), taken once, by whoever comes first: the
    removal that runs with them, or the hand-over's end when it failed
    (which closes them)."""

    def __init__(self, lock: int, process: Optional[int]):
        self.lock = lock
        self.process = process
        self._fds: Optional[Tuple[int, Optional[int]]] = (lock, process)
        self._guard = threading.Lock()

    def take(self) -> Optional[Tuple[int, Optional[int]]]:
        with self._guard:
            fds, self._fds = self._fds, None
        return fds

    def close(self) -> None:
        fds = self.take()
        for fd in fds or ():
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:  # (one that fails does not keep the other open)
                    pass


def hand_over(path: str, lock: int, daemon: Optional[str] = None, process: Optional[int] = None) -> Removal:
    """Remove the directory that descriptor `lock` refers to (and whose lock
    it holds), last known at `path`, with everything in it; once the process
    that process descriptor `process` refers to has ended, when it is given
    (a daemon handed over to be killed: `PROCESS_END_WAIT` at most, then it
    is killed through the descriptor, and nothing is deleted before its
    end). Both descriptors are the removal's from the call on, whatever
    happens in it: when it raises (KeyboardInterrupt included), those that
    no removal took are closed.

    Only that directory is removed, wherever it is by then: what is in it
    through the descriptor, the directory itself only when `path` (or a
    temporary name of it that a removal cut short left it under) still
    leads to it. Whatever was put at `path` in its place keeps what it holds.
    The removal runs in a process of its own (the remover program, in a
    session of its own, holding the lock until it is done), which goes on
    whatever becomes of this process (an exit, a kill, Ctrl-C to the
    terminal's process group). When that program is missing or cannot be
    started, it runs on a thread of this process, by the same rules (the
    same core, `_removal`); a daemon thread, which the interpreter's exit
    waits for `FINISH_BOUND` at most (`finish_removals`), not without end."""
    handed = _Handed(lock, process)
    try:
        return _start_removal(path, handed, daemon)
    except BaseException:
        handed.close()  # (what no removal took)
        raise


def _start_removal(path: str, handed: _Handed, daemon: Optional[str]) -> Removal:
    from ._binary import find_remover_binary

    lock, process = handed.lock, handed.process
    remover = find_remover_binary(daemon)
    if remover is not None:
        awaited = [] if process is None else [str(process)]
        try:
            child = subprocess.Popen([remover, str(lock), path] + awaited, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True, pass_fds=(lock,) if process is None else (lock, process),
                                     env={"PATH": os.defpath, "LC_ALL": "C"})
        except (OSError, subprocess.SubprocessError) as e:
            logger.debug("Tessiloran daemon's directory: the remover {} cannot run ({}); removing it here",
                         remover, e)
        else:
            handed.close()  # the remover holds its own copies, and the lock with them
            return Removal(process=child)
    thread = threading.Thread(target=_remove_handed, args=(handed, path), name="tessiloran-remover", daemon=True)
    _removal_threads[thread] = path  # (before it starts: an exit meanwhile knows it)
    try:
        thread.start()
    except RuntimeError:
        _removal_threads.pop(thread, None)
        # No thread either: removed on the caller's, at once. The process
        # was handed over to be killed: killed here first, and awaited.
        _remove_handed(handed, path, 0.0)
        return Removal()
    return Removal(thread=thread)


def _remove_handed(handed: _Handed, path: str, wait: Optional[float] = None) -> None:
    """`remove_by_identity` with the hand-over's descriptors, unless its end
    took them first (it failed, and closed them)."""
    fds = handed.take()
    if fds is not None:
        remove_by_identity(fds[0], path, fds[1], wait)


def _end_process(pidfd: int, wait: float) -> bool:
    """Wait `wait` seconds at most for the end of the process that `pidfd`
    refers to; kill one still alive then (through the descriptor, never by a
    pid another process may have by now) and wait `KILLED_PROCESS_WAIT` more
    (not at all when it may not be killed). Whether it has ended."""
    from . import _removal

    if _removal.await_process_end(pidfd, wait):
        return True
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except ProcessLookupError:  # ended meanwhile
        pass
    except OSError:  # may not be killed (another user's): it will not end by this
        return _removal.await_process_end(pidfd, 0.0)
    return _removal.await_process_end(pidfd, KILLED_PROCESS_WAIT)


def remove_by_identity(lock: int, path: str, process: Optional[int] = None, wait: Optional[float] = None) -> None:
    """Remove the directory that descriptor `lock` refers to (see
    `hand_over`) here, once the process that process descriptor `process`
    refers to has ended when it is given: `wait` seconds at most
    (`PROCESS_END_WAIT` when None, the remover program's bound), then it is
    killed and awaited (`_end_process`); the process descriptor is closed as
    soon as that wait is over. A process that outlives it keeps its
    directory (its lock is let go with `lock`, and the next start's sweep
    finds the directory once the process has ended). Both descriptors are
    closed on return.

    Through the remover program's own core (`_removal`), so by its rules:
    nothing unless the directory is the effective user's and its lock is
    held through `lock`; its contents through the descriptor (no link
    followed, no other file system entered, nothing opened that could
    block); the directory itself only when `path` (or a temporary name of
    it) still leads to it, compared before anything at `path` is moved, and
    left at its own name when it cannot go. The GIL is released meanwhile."""
    try:
        from . import _removal

        if process is not None:
            try:
                ended = _end_process(process, PROCESS_END_WAIT if wait is None else wait)
            finally:
                fd, process = process, None
                os.close(fd)
            if not ended:
                logger.warning("Tessiloran daemon's directory {}: its daemon outlived its kill; the directory is left "
                               "for the next start of a daemon once the daemon has ended", path)
                return
        _removal.remove_by_identity(lock, path)
    finally:
        os.close(lock)
        if process is not None:
            os.close(process)


def sweep_abandoned_dirs(root: Optional[str], daemon: Optional[str] = None) -> Optional[threading.Thread]:
    """Hand the private directories in `root` whose bridge and daemon have
    both ended (an application killed, and its daemon with it) to removers:
    the effective user's real directories of our prefix whose lock can be
    taken. A directory whose owner lives is locked and left alone.

    Here they are only found and locked (a listing, then for each an lstat,
    an open and a flock): the hand-overs, a process started for each, go on
    on a thread of their own, which this returns (None when there was
    nothing to hand over). Each removal goes on in a process of its own;
    the application's exit waits for the thread (`finish_sweeps`), so an
    application that exits right after this leaves nothing behind, and one
    that is killed first lets go of the locks it still held, and the next
    sweep finds those directories."""
    found = lock_abandoned_dirs(root)
    if not found:
        return None
    thread = threading.Thread(target=_hand_over_all, args=(found, daemon), name="tessiloran-sweep", daemon=True)
    try:
        thread.start()
    except RuntimeError:  # no thread: handed over on the caller's
        _hand_over_all(found, daemon)
        return None
    _sweep_threads.add(thread)
    return thread


def _hand_over_all(found: List[Tuple[str, int]], daemon: Optional[str]) -> None:
    """Hand each (path, locked descriptor) of `found` over; the descriptors of
    those that could not be are closed (their locks let go)."""
    done = 0
    try:
        for path, fd in found:
            done += 1  # (the descriptor is the removal's from the call on)
            hand_over(path, fd, daemon)
    finally:
        for _, fd in found[done:]:
            os.close(fd)


def lock_abandoned_dirs(root: Optional[str]) -> List[Tuple[str, int]]:
    """The private directories in `root` whose owners have all ended, each
    with a descriptor that holds its lock now: the effective user's real
    directories of our prefix whose lock could be taken."""
    import fcntl

    root = root or tempfile.gettempdir()
    try:
        names = [n for n in os.listdir(root) if n.startswith(TEMP_PREFIX)]
    except OSError:
        return []
    uid = os.geteuid()  # the owner of what we make, as the daemon compares it
    found = []
    try:
        for name in names:
            path = os.path.join(root, name)
            try:
                st = os.lstat(path)
                if not stat.S_ISDIR(st.st_mode) or st.st_uid != uid:
                    continue
                fd = open_dir(path)
            except OSError:
                continue
            try:
                if not _same_file(os.fstat(fd), st):
                    raise OSError(errno.ESTALE, "replaced meanwhile")
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:  # its owner holds the lock (or it went meanwhile)
                os.close(fd)
                continue
            found.append((path, fd))
    except BaseException:  # (let go of what it holds)
        for _, fd in found:
            os.close(fd)
        raise
    return found


def finish_sweeps(timeout: float = FINISH_BOUND) -> None:
    """Wait, `timeout` seconds at most, until the sweeps of this process have
    handed every directory they hold over."""
    deadline = time.monotonic() + timeout
    for t in list(_sweep_threads):
        t.join(max(0.0, deadline - time.monotonic()))


def finish_removals(bound: float = FINISH_BOUND) -> None:
    """Wait for the removals on threads of this process (the remover program
    could not run), also those that begin meanwhile, `bound` seconds in all;
    then name in the log each directory whose removal still goes on (the
    exit cuts it short)."""
    deadline = time.monotonic() + bound
    while True:
        try:
            running = [(t, p) for t, p in list(_removal_threads.items()) if t.is_alive()]
        except RuntimeError:  # (one was added meanwhile)
            continue
        left = deadline - time.monotonic()
        if not running or left <= 0:
            break
        running[0][0].join(left)
    for _, path in running:
        logger.warning("Tessiloran daemon's directory {} is still being removed as the application exits: what is "
                       "left of it is removed at the next start of a daemon", path)
