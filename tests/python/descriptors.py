"""The descriptors a test process holds."""

import gc
import os


def open_fds_to(path):
    """How many descriptors of this process are open on the file at `path`.

    Only that file's: a thread of another test that goes on in this process
    (a remover started in the background, say) opens and closes others
    meanwhile. A reader that an earlier test in this process left to the
    garbage collector (in a cycle, say) holds its file until it is
    collected, so that is done first: what runs before a test depends on
    how the tests are shared out."""
    gc.collect()
    target = os.path.realpath(path)
    hits = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                hits += 1
        except OSError:
            pass
    return hits
