# cython: language_level=3, binding=True
# distutils: language = c++
"""Deletion of a daemon's private directory by what it is, in process.

The bridge hands a directory to the remover program
(``quorvale-tessiloran-remover``); when that program cannot run, it removes
here, through the same C++ core (cpp/removal) and so by the same rules:
the contents through the held descriptor (never following a link, never
entering another file system, opening nothing that could block), the
directory itself only when its path still leads to it, compared before
anything at that path is moved; a directory put there keeps what it holds.
Both calls release the GIL while they work, and close nothing they are
given.
"""

from libcpp.string cimport string

from quorvale._args cimport arg_type_error, fs_path, int_arg, opt_float_arg

#: How long a removal waits for the end of the process it was given (the
#: daemon) before it kills it, in seconds: the remover program's bound.
REMOVER_WAIT_BOUND = float(kRemoverWaitBound.count())
#: How long the remover then waits for the end of that process, which it
#: killed (it deletes nothing of a process that outlives this too).
KILLED_PROCESS_WAIT_BOUND = float(kKilledProcessWaitBound.count())

# The longest wait await_process_end makes (a longer or infinite one is cut
# to it): some thirty years, within the clock's range.
cdef long long _LONGEST_WAIT_MS = 1000000000000


cdef int _fd_arg(object value, str name) except? -1:
    """A descriptor number, converted as int() does."""
    number = int_arg(value, name)
    if not -0x80000000 <= number <= 0x7fffffff:
        raise OverflowError(f"{name} is out of the range of a descriptor")
    return number


def remove_by_identity(dir_fd, str path not None):
    """Remove the directory that descriptor `dir_fd` refers to, last known
    at the absolute `path`, with everything in it; whether all of it is
    gone. As the remover program does: nothing at all unless it is a
    directory of the effective user's, `path` is usable, and its lock
    (flock) is held through `dir_fd` or free (then taken); then its
    contents through the descriptor, wherever the directory is by now, and
    the directory itself only when `path` still leads to it. `dir_fd` stays
    open."""
    cdef int fd = _fd_arg(dir_fd, "dir_fd")
    cdef string where = fs_path(path)
    cdef bint removed
    with nogil:
        removed = claimForRemoval(fd, where) and removeByIdentity(fd, where)
    return removed


def await_process_end(pidfd, seconds):
    """Wait until the process that descriptor `pidfd` (pidfd_open) refers to
    has ended, every thread of it, for `seconds` at most (none or less:
    just look); whether it ended. A pid reused meanwhile cannot hold the
    wait up: the descriptor is the process itself. ValueError when `pidfd`
    is no process descriptor (the remover program refuses one too). `pidfd`
    stays open."""
    cdef int fd = _fd_arg(pidfd, "pidfd")
    number = opt_float_arg(seconds, "seconds")
    if number is None:
        raise arg_type_error("seconds", "float", seconds)
    cdef double bound = number
    if bound != bound:
        raise ValueError("seconds must be a number, not NaN")
    if not isProcessDescriptor(fd):
        raise ValueError(f"descriptor {fd} is not a process descriptor")
    cdef long long ms = 0
    if bound > 0:
        ms = _LONGEST_WAIT_MS if bound * 1000.0 >= _LONGEST_WAIT_MS else <long long>(bound * 1000.0)
        if ms < bound * 1000.0:
            ms += 1  # rounded up: a wait never shorter than asked
    cdef bint ended
    with nogil:
        ended = awaitProcessEnd(fd, milliseconds(ms))
    return ended
