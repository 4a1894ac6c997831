import faulthandler
import os
import shutil
import sys
import threading
import time

import pytest

# A test that outlives its time limit (pytest-timeout, set in pyproject.toml)
# is failed there by a signal: the failure names it and shows its threads'
# stacks, and the run goes on. Should the test still not end this long after
# that (the failure was swallowed, or the test's own end waits again for what
# hung), its process is ended: under pytest-xdist the run goes on, and names
# the test its worker crashed in.
WATCHDOG_GRACE = 60.0

# What a test of the bridge starts on threads of the test process (a
# daemon's reader, stderr and reaper threads, the removals on threads when
# the remover program cannot run, the sweeps, a stop's finisher) may go on
# a moment after the test's own end: a daemon killed by the test's cleanup
# is reaped, and its directory handed over, on those threads. They hold
# descriptors and start removers meanwhile, so the next test in the same
# process waits for nothing of this test's: the test's end waits for the
# threads it started, this long at most.
BRIDGE_THREADS_END_WITHIN = 30.0
BRIDGE_THREAD_PREFIX = "tessiloran-"


def pytest_collection_modifyitems(config, items):
    if shutil.which("ffmpeg") is None:
        skip = pytest.mark.skip(reason="the ffmpeg command is not installed (run scripts/setup.sh)")
        for item in items:
            if "ffmpeg" in item.keywords:
                item.add_marker(skip)


def _share_the_cores_between_workers():
    """With several test processes (pytest-xdist), each one's daemons get
    their share of the cores. A daemon runs its parallel work on an OpenMP
    team as wide as the machine, whose threads spin a few milliseconds after
    each region: beside seven other tiny daemons each as wide as the machine,
    a tiny model's windows came 1.2-1.9 s apart (0.03 s alone), below real
    time. A setting the run was given is kept."""
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") or 1)
    if workers <= 1:
        return
    share = str(max(1, (os.cpu_count() or 1) // workers))
    for name in ("OMP_NUM_THREADS", "QUORVALE_KERNEL_THREADS", "OPENBLAS_NUM_THREADS"):
        os.environ.setdefault(name, share)


def pytest_configure(config):
    _share_the_cores_between_workers()
    config.addinivalue_line("markers", "ffmpeg: needs the ffmpeg command to build fixtures")
    # (pytest-xdist's own mark, known here too when the tests run in one process)
    config.addinivalue_line("markers", "xdist_group(name): run on one worker, one after another")


def _time_limit(item) -> float:
    """The test's time limit in seconds (0: none): its timeout mark, else
    the --timeout option, else the configuration's."""
    mark = item.get_closest_marker("timeout")
    if mark is not None and (mark.args or "timeout" in mark.kwargs):
        value = mark.args[0] if mark.args else mark.kwargs["timeout"]
    else:
        try:
            value = item.config.getoption("timeout", None)
            if value is None:
                value = item.config.getini("timeout")
        except ValueError:  # pytest-timeout is not installed
            return 0.0
    try:
        return float(value or 0)
    except (TypeError, ValueError):
        return 0.0


def _end_the_process(item, limit: float) -> None:
    try:
        # What the test wrote goes to the terminal, not to the capture.
        capman = item.config.pluginmanager.getplugin("capturemanager")
        if capman is not None:
            capman.suspend_global_capture(in_=True)
        sys.stderr.write("\n%s is still running %g s after its time limit of %g s: its stacks, then the "
                         "process is ended\n" % (item.nodeid, WATCHDOG_GRACE, limit))
        sys.stderr.flush()
        faulthandler.dump_traceback(all_threads=True)
    finally:
        os._exit(1)


def _bridge_threads():
    return {t for t in threading.enumerate() if t.name.startswith(BRIDGE_THREAD_PREFIX)}


@pytest.fixture(autouse=True)
def _bridge_threads_end_with_their_test():
    before = _bridge_threads()
    yield
    deadline = time.monotonic() + BRIDGE_THREADS_END_WITHIN
    while True:
        started = [t for t in _bridge_threads() - before if t.is_alive()]
        left = deadline - time.monotonic()
        if not started or left <= 0:
            break
        started[0].join(min(left, 1.0))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = _time_limit(item)
    watchdog = None
    if limit > 0 and sys.gettrace() is None:  # (not under a debugger)
        watchdog = threading.Timer(limit + WATCHDOG_GRACE, _end_the_process, (item, limit))
        watchdog.name = "test-watchdog"
        watchdog.daemon = True
        watchdog.start()
    try:
        yield
    finally:
        if watchdog is not None:
            watchdog.cancel()
