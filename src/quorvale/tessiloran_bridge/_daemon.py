"""The daemon process and its input and output.

`DaemonProcess` starts ``quorvale-tessiloran-daemon``, writes request frames
to its standard input, reads its replies and its standard error on threads
of its own and ends it. It knows nothing of responses, windows or pacing:
every reply goes to the callback it was given.
"""

from __future__ import annotations

import atexit
import collections
import os
import signal
import subprocess
import threading
import time
import weakref
from typing import Callable, Optional

from loguru import logger

from quorvale.exceptions import TessiloranDaemonError

from . import _protocol as proto
from ._private_dir import (FINISH_BOUND, PRIVATE_TMPDIR_ENV, Removal, finish_removals, finish_sweeps, hand_over,
                           make_private_dir, open_process_descriptor, remove_by_identity, sweep_abandoned_dirs,
                           temp_root)

#: A line of the daemon's standard error that starts so is a warning for
#: the application (a setting it ignored, say): relayed at WARNING, the
#: rest at DEBUG.
WARNING_PREFIX = "warning: "
#: At interpreter exit, how long a daemon still running gets to end by
#: itself once its input is closed (it shuts down at the end of its input).
EXIT_GRACE = 2.0
#: How long the end of a daemon waits for the removal of its directory; a
#: removal that takes longer (the files of a model at real size) goes on
#: without holding anything up.
REMOVAL_WAIT = 0.2

_running: "weakref.WeakSet[DaemonProcess]" = weakref.WeakSet()


@atexit.register
def _end_running_daemons():
    """An application that exits without stopping its runtime leaves no
    daemon and no directory behind: each daemon is ended, and the removal
    of its directory, which goes on after the exit, is started (by the
    kill, or by its reaper thread, still running while exit handlers run).
    A daemon that is not ready yet (it reads no request while it loads) is
    killed at once; a ready one ends at the end of its input. The sweeps
    of abandoned directories hand over what they hold (bounded)."""
    daemons = list(_running)
    for d in daemons:
        if not d.ready:
            d.kill()
            continue
        # Closing waits for a write in progress, which a daemon that stopped
        # reading holds up: close on a thread of its own, and kill after the
        # grace either way.
        try:
            threading.Thread(target=d.close_input_quietly, name="tessiloran-exit", daemon=True).start()
        except RuntimeError:
            pass
    deadline = time.monotonic() + EXIT_GRACE
    for d in daemons:
        try:
            d.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            d.kill()
        except Exception:
            pass
        d._exited.wait(1.0)
    # The sweeps and the removals on threads share one bound.
    deadline = time.monotonic() + FINISH_BOUND
    finish_sweeps(FINISH_BOUND)
    finish_removals(max(0.0, deadline - time.monotonic()))


def _how_it_ended(code: Optional[int]) -> str:
    """An exit status as a reason: "exit status 3", "killed by SIGKILL"."""
    if code is None:
        return "exit status unknown"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = "signal %d" % -code
        return "killed by %s" % name
    return "exit status %d" % code


def _widen_pipe(stream, size=1 << 20):
    """Ask for a larger pipe buffer (Linux); keep the default when refused."""
    try:
        import fcntl

        fcntl.fcntl(stream.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), size)
    except (OSError, ValueError, ImportError):
        pass


class DaemonProcess:
    """One running daemon.

    * It runs in its own session (a terminal's Ctrl-C is meant for the
      application) with a private temporary directory as its ``TMPDIR``, where
      it extracts the model; the directory is removed once the process has
      exited, however it ended (shutdown, crash, kill), by a process of its
      own (`hand_over`: by the directory's identity, never by its path
      alone): at real size the deletion takes seconds, and nothing waits for
      it longer than `REMOVAL_WAIT`, nor does it end with this process. The
      daemon removes what it can at the end of its shutdown (and all, the
      same way, when its application died). The directory stays locked
      while this process, the daemon or a remover lives: one left behind by
      an application and a daemon that were both killed is handed to a
      remover by the next `start`, in this process or another (off the
      caller's thread).
    * `kill` ends the daemon's whole process group, so whatever the daemon
      started (its decoder check) ends with it. It first hands the directory
      over, with the daemon's process descriptor (opened as soon as it is
      started, while nobody can have reaped it): the removal waits for the
      daemon's end and then deletes, so an application that ends right
      after the kill (os._exit, a supervisor's SIGKILL) leaves nothing
      behind. (Without process descriptors, the reaper hands it over once
      the daemon has exited.)
    * A reader thread hands every reply to ``on_reply`` as soon as it comes,
      so the daemon never blocks on a full pipe; malformed output or a failed
      read goes to ``on_failure`` (the process is then killed), and the end of
      its output to ``on_closed``.
    * A second thread logs its standard error and keeps the last lines for
      error messages; a third waits for its exit and starts the removal of
      the directory.
    * `send` writes one request frame; one thread at a time may call it.
    """

    def __init__(self, program: str, on_reply: Callable[[proto.Reply], None],
                 on_failure: Callable[[BaseException], None], on_closed: Callable[[], None]):
        self.program = program
        self._on_reply = on_reply
        self._on_failure = on_failure
        self._on_closed = on_closed
        self._state = threading.Condition()
        self.shutdown_acked = False
        # Set once the daemon has been ready: until then it has nothing to
        # lose and is killed rather than asked to end.
        self.ready = False
        self.stderr_tail: collections.deque = collections.deque(maxlen=20)
        self.temp_dir: Optional[str] = None
        self._dir_lock: Optional[int] = None  # descriptor holding the directory's lock
        self._pidfd: Optional[int] = None  # the daemon's process descriptor
        # The one hand-over of the directory (by the kill or the reaper),
        # made under _handing.
        self._handing = threading.Lock()
        self._removal: Optional[Removal] = None
        self.proc: Optional[subprocess.Popen] = None
        self._exited = threading.Event()
        self._threads: list = []

    def start(self):
        """Start the process and its three threads; hand the directories
        that ended applications left behind to removers."""
        root = temp_root()
        self.temp_dir, self._dir_lock = make_private_dir(root)
        try:
            # The daemon inherits the lock, and holds it for its life.
            self.proc = subprocess.Popen(
                [self.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=dict(os.environ, TMPDIR=self.temp_dir, **{PRIVATE_TMPDIR_ENV: self.temp_dir}),
                start_new_session=True, pass_fds=(self._dir_lock,))
        except BaseException:
            lock, self._dir_lock = self._dir_lock, None
            if lock is not None:
                remove_by_identity(lock, self.temp_dir)  # (empty: made just now)
            raise
        # Before anything can reap the daemon (its reaper starts below).
        self._pidfd = open_process_descriptor(self.proc.pid)
        _running.add(self)
        try:
            sweep_abandoned_dirs(root, self.program)  # (found here, handed over on a thread)
            _widen_pipe(self.proc.stdout)  # a chunk crosses in fewer hand-overs
            _widen_pipe(self.proc.stdin)
            self._threads = [
                threading.Thread(target=self._read_replies, name="tessiloran-reader", daemon=True),
                threading.Thread(target=self._read_stderr, name="tessiloran-stderr", daemon=True),
                threading.Thread(target=self._reap, name="tessiloran-reaper", daemon=True),
            ]
            for t in self._threads:
                t.start()
        except BaseException:
            # Whatever failed, no daemon is left behind: killed, and its
            # directory removed, by the reaper if it runs, else here.
            self.kill()
            if not self._threads[2:] or not self._threads[2].is_alive():
                self._reap(wait_for_removal=False)
            raise

    # ------------------------------------------------------------ input
    def send(self, header: dict, payload: bytes = b""):
        """Write one request frame; OSError or ValueError once the input is closed."""
        self.proc.stdin.write(proto.encode_frame(header, payload))
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def close_input_quietly(self):
        try:
            self.close_input()
        except Exception:
            pass

    # ------------------------------------------------------------ output
    def _read_replies(self):
        try:
            while True:
                reply = proto.read_reply(self.proc.stdout)
                if reply is None:
                    break
                if reply.type == "shutdown_ack":
                    with self._state:
                        self.shutdown_acked = True
                        self._state.notify_all()
                self._on_reply(reply)
        except proto.ProtocolError as e:  # reported by the calls that raise it
            self._on_failure(TessiloranDaemonError("Tessiloran daemon output is malformed: %s" % e))
            self.kill()
        except (OSError, ValueError) as e:  # the pipe was closed under us
            self._on_failure(TessiloranDaemonError("reading from the Tessiloran daemon failed: %s" % e))
        self._on_closed()

    def _read_stderr(self):
        try:
            for line in self.proc.stderr:
                text = line.decode("utf-8", "replace").rstrip()
                if text:
                    self.stderr_tail.append(text)
                    if text.startswith(WARNING_PREFIX):  # meant for the application
                        logger.warning("tessiloran-daemon: {}", text[len(WARNING_PREFIX):])
                    else:
                        logger.debug("tessiloran-daemon: {}", text)
        except (OSError, ValueError):
            pass

    def _hand_over_dir(self, ended: bool) -> Optional[Removal]:
        """Hand the directory to its removal, unless that is done: after the
        daemon has `ended` (the reaper, which also lets go of the process
        descriptor), or before its end (the kill: the removal then waits for
        that end, and cannot without the daemon's process descriptor, so the
        reaper does it then). The removal, once there is one. Both
        descriptors leave the books here: `hand_over` takes them, also when
        it raises (it closes them then)."""
        with self._handing:
            if not ended and (self._dir_lock is None or self._pidfd is None):
                return self._removal
            lock, self._dir_lock = self._dir_lock, None
            pidfd, self._pidfd = self._pidfd, None
            if ended and pidfd is not None:
                os.close(pidfd)  # nothing to wait for
                pidfd = None
            if lock is not None:
                self._removal = hand_over(self.temp_dir, lock, self.program, pidfd)
            return self._removal

    def _reap(self, wait_for_removal: bool = True):
        """Once the process has exited: hand its directory to a removal
        (unless the kill did), wait for it up to `REMOVAL_WAIT`, and report
        the exit (`_exited`). The removal goes on after that, and this
        thread reaps it."""
        self.proc.wait()
        removal = self._hand_over_dir(ended=True)
        if removal is not None:
            if not removal.wait(REMOVAL_WAIT):
                logger.debug("Tessiloran daemon's directory {} is still being removed", self.temp_dir)
        _running.discard(self)
        with self._state:
            self._exited.set()
            self._state.notify_all()
        if removal is not None and wait_for_removal:
            removal.wait()

    # ------------------------------------------------------------ state
    @property
    def returncode(self) -> Optional[int]:
        """The exit status once the process has ended."""
        return self.proc.poll()

    def died_error(self) -> TessiloranDaemonError:
        """The error that reports an unexpected end: its exit status or
        signal as the reason (before it was ready, with the executable that
        was run), then the last lines of its log."""
        code = self.proc.poll()
        if code is None:
            try:
                code = self.proc.wait(1.0)
            except subprocess.TimeoutExpired:
                code = None
        # Its log is complete once its standard error has ended (with the
        # process, unless a child of its holds it open).
        if len(self._threads) > 1 and self._threads[1].ident is not None:
            self._threads[1].join(0.5)
        if self.ready:
            msg = "Tessiloran daemon ended unexpectedly (%s)" % _how_it_ended(code)
        else:
            msg = "Tessiloran daemon %s ended before it was ready (%s)" % (self.program, _how_it_ended(code))
        tail = list(self.stderr_tail)[-3:]
        if tail:
            msg += "; the last lines of its log:\n" + "\n".join("  " + line for line in tail)
        return TessiloranDaemonError(msg, returncode=code)

    # ------------------------------------------------------------ ending
    def kill(self):
        """Hand the directory to its removal, which waits for the daemon's
        end; then SIGKILL (also ends a stopped process) to the daemon's
        process group, the daemon's children with it, and wait for the
        exit. The kill goes out whatever the hand-over raises (a
        KeyboardInterrupt is raised again after it; anything else is
        logged): a daemon handed over is never left alive, and the
        hand-over's descriptors are closed when it fails (the directory is
        then the next start's sweep's, once the daemon has ended)."""
        try:
            self._hand_over_dir(ended=False)
        except Exception:
            logger.opt(exception=True).warning("Tessiloran daemon's directory {}: no hand-over before the kill",
                                               self.temp_dir)
        finally:
            self._send_kill()

    def _send_kill(self):
        try:
            if self.proc.poll() is None:
                try:
                    # Its own session: the group's id is the daemon's pid.
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except OSError:
                    self.proc.kill()
                self.proc.wait(5.0)
        except Exception:
            pass

    def finish(self, timeout: float):
        """After "shutdown" was sent: wait up to `timeout` seconds for its
        acknowledgement and the exit, kill the process after that, then
        release the threads and pipes. The private directory is gone on
        return, or being removed (unless the process could not be ended at
        all)."""
        deadline = time.monotonic() + timeout
        with self._state:
            while not self.shutdown_acked and not self._exited.is_set() and time.monotonic() < deadline:
                self._state.wait(0.05)
        if not self.shutdown_acked and not self._exited.is_set():
            logger.warning("Tessiloran daemon did not acknowledge shutdown within {:.0f} s", timeout)
        self._exited.wait(max(0.1, deadline - time.monotonic()) if self.shutdown_acked else 0.1)
        if not self._exited.is_set():
            logger.warning("Tessiloran daemon did not exit; killing it")
            self.kill()
        self.release()

    def release(self):
        """Join the threads that read its output (the reaper has reported
        the exit, and started the removal of the directory) and close the
        pipes."""
        self._exited.wait(5.0)
        for t in self._threads[:2]:
            if t.ident is not None:  # (one that never started has nothing to join)
                t.join(2.0)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except Exception:
                pass
