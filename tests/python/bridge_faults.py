"""Plant faults in a copy of the bridge, one at a time, and run the random
interleavings against each: do the sequences catch every one?

    .venv/bin/python tests/python/bridge_faults.py [--sequences N] [--fault-sequences N] [--seed N]
                                                   [--steps N] [--workers N]
                                                   [--all] [--bridge DIR]
                                                   [--run-limit SECONDS] [fault ...]

Each fault is one exact edit of the bridge's source (`FAULTS`), made in a
copy of the package's bridge under a temporary folder that comes first on
the path (the compiled modules still come from the installed package, or
from a development build given on PYTHONPATH). "none" runs the unchanged
copy: it must pass. The faults' runs go on at once, side by side, and each
runs its sequences in parallel processes (pytest-xdist); a fault's run
stops at its first catch unless `--all` is given (to measure how many
sequences catch it). The stand-in daemon of the test build must be there,
as for the tests themselves.

Nothing waits for ever: a call that never returns is a violation of its
sequence within its bound, a sequence has a bound of its own, and a test
that holds its event loop fails by its time limit (pytest-timeout). A
fault's run that still does not end within its own bound (`run_limit`: a
minute for each sequence one of its processes runs, and two more) is
killed, its process group and the stand-in daemons it started with it: it
counts as caught when a sequence had reported a violation by then (each
failing sequence leaves its report in a folder of the run), else as
broken.

The exit status is 0 only when every fault asked for was caught and the
unchanged copy passed every sequence; it is 1 when a fault went uncaught,
the unchanged copy failed, a run collected or ran no sequence, a run ended
in an error (the copy does not import, a sequence's setup failed, pytest
itself failed) or hung past its bound with no sequence's report, or a
fault's text is not found in the bridge. CI runs it with its defaults
beside the Python tests (`scripts/test.sh`, which `.ci/run` runs).

How many sequences, of how many steps: a miss must be nearly impossible.
Each fault's catch rate per sequence (p) was measured with `--all` over 240
sequences of 40 steps (seeds 1000 to 1239, 9 to 21 processes side by side),
with the sequences as they are (a ready daemon's death watched for, every
awaited call bounded); "removal by path" was measured with the sequences
before that, as the bridge was before it removed a daemon's directory
through the descriptor that holds its lock (`rm -rf -- path`). The bridge
as it is passed all 240 (and 120 more). "low" is the lower end of p's 95 %
interval (Wilson):

    fault                            caught   p      low    (1-p)^30  (1-p)^60  (1-low)^60
    m1 interrupt drops the warm-up   75/240   0.312  0.257  1.3e-05   1.7e-10   1.8e-08
    m7 one cancel fails all          27/240   0.113  0.078  2.8e-02   7.8e-04   7.4e-03
    lost cancellation                89/240   0.371  0.312  9.2e-07   8.4e-13   1.8e-10
    abandon keeps the daemon         62/240   0.258  0.207  1.3e-04   1.6e-08   9.0e-07
    stop spares the start            81/240   0.338  0.281  4.3e-06   1.9e-11   2.6e-09
    orderly end when not ready       55/240   0.229  0.181  4.1e-04   1.7e-07   6.5e-06
    removal by path                  60/240   0.250  0.199  1.8e-04   3.2e-08   1.6e-06
    stop of a ready daemon hangs    240/240   1      0.984  0         0         7.0e-109
    death of a ready daemon ignored  52/240   0.217  0.169  6.6e-04   4.3e-07   1.5e-05

Each sequence has its own seed, so a fault's run of n sequences misses it
with probability (1-p)^n. The rarest catch, m7 (one cancelled waiter
fails the start for the others; it needs two waiters on one start and a
cancellation of one), sets n: 30 sequences would miss it about once in
thirty runs (and up to 9 % at the low end of its p), 60 miss it about once
in a thousand (0.7 % at the low end), every other fault far less often.
(Its rate varies with the seeds more than the others': the sequences
before the death watch caught it in 34 of 240 and in 14 of the first 120
of these.) The two last faults are caught far more often: every sequence
ends with a stop() of a ready daemon, and about a third of them kill a
ready daemon.
Longer sequences would raise p but cost as much time as more of them. A
fault's run stops at its first catch (after about 1 / p sequences), so
what it may take costs nothing unless it is unlucky: CI lets each planted
fault's run take up to 120 sequences of 40 steps, which miss m7 about
once in two million runs (once in seventeen thousand at the low end of its
p), and runs the unchanged copy through 60, all of them, which also makes
a flaky promise of the bridge show. (CI's seeds
are the same each time, from SEED on; a sequence's course also depends on
timing, and `--seed` draws another set.)
"""

from __future__ import annotations

import argparse
import concurrent.futures
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BRIDGE = ROOT / "src" / "quorvale" / "tessiloran_bridge"

# Sequences and steps per sequence in CI (see the table above): the
# unchanged copy runs SEQUENCES of them; a planted fault's run may take up
# to FAULT_SEQUENCES, stopping at its first catch.
SEQUENCES = 60
FAULT_SEQUENCES = 120
STEPS = 40
SEED = 20261215
# A fault's run ends within this time, or it is killed (its whole process
# group, and the stand-in daemons it left) and reported: caught when a
# sequence had reported a violation by then, else broken. A sequence of 40
# steps takes 10 to 30 s on a loaded machine and has a bound of its own
# (SEQUENCE_LIMIT in the test): the run's bound allows a minute for each of
# the sequences one process runs, and two more.
RUN_BASE = 120.0
RUN_PER_SEQUENCE = 60.0

# name: (what the fault does, file, text to replace, replacement)
FAULTS = {
    "none": ("the bridge as it is", None, None, None),
    "m1 interrupt drops the warm-up": (
        "interrupt() before ready drops the warm-up's response (the start waits for the warm-up "
        "to time out, and the first idle frame is black)",
        "__init__.py",
        "                # what waits is all there is to do.\n"
        "                self._cond.notify_all()\n",
        "                # what waits is all there is to do.\n"
        "                stream.new_response()\n"
        "                self._cond.notify_all()\n"),
    "m7 one cancel fails all": (
        "cancelling one waiting start() fails the start for every other waiter",
        "_lifecycle.py",
        "if early and start.waiters == 0 and not start.done",
        "if early and not start.done"),
    "lost cancellation": (
        "the waits go through asyncio.wait_for again: a cancellation in the turn its wait ends is lost",
        "_loops.py",
        "    timer = asyncio.get_running_loop().call_later(seconds, event.set)\n"
        "    try:\n"
        "        await event.wait()\n"
        "    finally:\n"
        "        timer.cancel()\n",
        "    try:\n"
        "        await asyncio.wait_for(event.wait(), seconds)\n"
        "    except asyncio.TimeoutError:\n"
        "        pass\n"),
    "abandon keeps the daemon": (
        "the last waiter's cancellation does not abandon the start (its daemon loads on)",
        "_lifecycle.py",
        "if early and start.waiters == 0 and not start.done",
        "if False and early and start.waiters == 0 and not start.done"),
    "stop spares the start": (
        "stop() does not end a start under way (its waiters are never told)",
        "_lifecycle.py",
        "            if self._start is not None:\n"
        "                self._end_start(StoppedWhileStarting(), kill)\n",
        "            if False:\n"
        "                self._end_start(StoppedWhileStarting(), kill)\n"),
    "orderly end when not ready": (
        "a daemon that is not ready is asked to shut down instead of killed",
        "_lifecycle.py",
        "self._end(kill=kill or self.state in (State.STARTING, State.WARMING))",
        "self._end(kill=kill)"),
    "removal by path": (
        "the removal of a daemon's directory is rm -rf of its path again (holding the lock, as before): "
        "a directory put at that path meanwhile is deleted instead of the daemon's own",
        "_private_dir.py",
        "child = subprocess.Popen([remover, str(lock), path] + awaited, ",
        "child = subprocess.Popen([\"rm\", \"-rf\", \"--\", path], "),
    "stop of a ready daemon hangs": (
        "the end of a daemon that was asked to shut down (a ready or failed one) is never reported: "
        "its stop() never returns",
        "_lifecycle.py",
        "            logger.exception(\"Tessiloran daemon {}: ending it failed\", gen.number)\n"
        "        finally:\n"
        "            self._ended(gen)\n",
        "            logger.exception(\"Tessiloran daemon {}: ending it failed\", gen.number)\n"
        "        finally:\n"
        "            if kill:\n"
        "                self._ended(gen)\n"),
    "death of a ready daemon ignored": (
        "the end of a ready daemon's output is taken for an orderly end: its death is never reported "
        "(run() goes on with idle frames, calls do not raise)",
        "_replies.py",
        "        if daemon is not None and not daemon.shutdown_acked:\n",
        "        if daemon is not None and not daemon.shutdown_acked and not daemon.ready:\n"),
}


class PlantError(Exception):
    pass


def plant(name: str, into: pathlib.Path, bridge: pathlib.Path = BRIDGE) -> pathlib.Path:
    """A copy of the bridge at `bridge` with the fault `name` in it, as the
    package `quorvale` under `into`; the folder to put first on the path."""
    package = into / "quorvale"
    shutil.copytree(bridge, package / "tessiloran_bridge", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(BRIDGE.parent / "__init__.py", package / "__init__.py")
    _, file, old, new = FAULTS[name]
    if file is not None:
        path = package / "tessiloran_bridge" / file
        text = path.read_text()
        if text.count(old) != 1:
            raise PlantError("its text is found %d times in %s (the bridge changed?)" % (text.count(old), file))
        path.write_text(text.replace(old, new))
    return into


class Outcome:
    """One fault's run: how many sequences ran, failed (caught it) and
    ended in an error, the first violation seen, and what went wrong with
    the run itself (None when nothing did)."""

    def __init__(self, name: str):
        self.name = name
        self.ran = self.failed = self.errors = 0
        self.first = ""
        self.broken: str | None = None
        self.took = 0.0
        self.status: int | None = None
        self.killed: float | None = None  # the bound after which its run was killed

    def counts(self) -> str:
        if self.killed is not None:
            return "%d (its run killed after %.0f s)" % (self.failed, self.took)
        return "%d of %d (%.0f s)" % (self.failed, self.ran, self.took)

    @property
    def ok(self) -> bool:
        if self.broken is not None or self.errors or self.ran == 0:
            return False
        return self.failed == 0 if self.name == "none" else self.failed > 0

    def verdict(self) -> str:
        if self.broken is not None:
            return "BROKEN: " + self.broken
        if self.errors:
            return "BROKEN: %d sequence(s) ended in an error" % self.errors
        if self.ran == 0:
            return "BROKEN: no sequence ran"
        if self.name == "none":
            return "passes" if self.failed == 0 else "FAILS: the unchanged bridge broke a promise"
        if self.killed is not None:
            return "caught (a sequence reported it; its run hung)" if self.failed else "MISSED"
        return "caught" if self.failed else "MISSED"


def first_violation(text: str) -> str:
    """The first violation a sequence's report (or a failure's text) names:
    the first line after the report's last "violations:" (a JUnit failure's
    message may hold a shortened copy of the report before the full one)."""
    marker = "violations:\n"
    return (text.rsplit(marker, 1)[1] if marker in text else text).strip().split("\n")[0]


def read_sequence_reports(folder: pathlib.Path, outcome: Outcome) -> None:
    """Count the reports that failing sequences left in `folder` (when the
    run did not end, and so wrote no JUnit report)."""
    for path in sorted(folder.glob("seed-*.txt")):
        outcome.ran += 1
        outcome.failed += 1
        if not outcome.first:
            outcome.first = first_violation(path.read_text(errors="replace"))


def run_limit(sequences: int, workers: int) -> float:
    """The time a fault's run may take (see RUN_BASE)."""
    return RUN_BASE + RUN_PER_SEQUENCE * math.ceil(sequences / max(1, workers))


def end_run(process: subprocess.Popen, tmp: pathlib.Path) -> None:
    """Kill a run that outlived its bound: its process group (pytest and its
    workers), then the stand-in daemons it started (in sessions of their
    own), which run from copies under `tmp`."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    prefix = os.fsencode(str(tmp) + os.sep)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                program = f.read().split(b"\0")[0]
            if program.startswith(prefix):
                os.kill(int(name), signal.SIGKILL)
        except (OSError, ValueError):
            pass


def read_report(path: pathlib.Path, outcome: Outcome) -> None:
    """Count the sequences of a JUnit XML report."""
    for case in ET.parse(path).getroot().iter("testcase"):
        outcome.ran += 1
        failure, error = case.find("failure"), case.find("error")
        if error is not None:
            outcome.errors += 1
            if not outcome.first:
                outcome.first = "error: " + (error.get("message") or "")[:200]
        elif failure is not None:
            outcome.failed += 1
            text = (failure.get("message") or "") + "\n" + (failure.text or "")
            if not outcome.first:
                outcome.first = first_violation(text)
        elif case.find("skipped") is not None:
            outcome.ran -= 1


# The fault runs under way, each with its folder. The check stopped (SIGTERM,
# SIGINT) ends them, and their daemons, before it ends: they run in sessions
# of their own, which no signal to the check reaches.
_running: dict = {}
_running_lock = threading.Lock()
_stopping = False


def stop_runs(signum, frame) -> None:
    """The signal handler: end every run under way, start no other, exit."""
    global _stopping
    with _running_lock:
        _stopping = True
        runs = list(_running.items())
    for process, tmp in runs:
        end_run(process, tmp)
    raise SystemExit(128 + signum)


def run(name: str, sequences: int, seed: int, steps: int, workers: int, stop_at_first: bool,
        bridge: pathlib.Path, limit: float | None = None) -> Outcome:
    outcome = Outcome(name)
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qv-bridge-fault-") as tmp:
        tmp = pathlib.Path(tmp)
        try:
            overlay = plant(name, tmp / "overlay", bridge)
        except PlantError as e:
            outcome.broken = "fault not planted: %s" % e
            return outcome
        reports = tmp / "reports"
        reports.mkdir()
        env = dict(os.environ, QUORVALE_INTERLEAVINGS=str(sequences), QUORVALE_INTERLEAVING_SEED=str(seed),
                   QUORVALE_INTERLEAVING_STEPS=str(steps), QUORVALE_INTERLEAVING_REPORTS=str(reports),
                   PYTHONPATH=os.pathsep.join(filter(None, [str(overlay), os.environ.get("PYTHONPATH")])))
        where = subprocess.run([sys.executable, "-c", "import quorvale.tessiloran_bridge as b; print(b.__file__)"],
                               capture_output=True, text=True, env=env, cwd=str(HERE.parent))
        if where.returncode != 0 or not where.stdout.startswith(str(overlay)):
            outcome.broken = "the copy is not the bridge that runs: %s" % (where.stdout + where.stderr)[-500:]
            return outcome
        report = tmp / "report.xml"
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", str(report),
                   "-o", "junit_logging=no", "--basetemp", str(tmp / "t"), "-n", str(workers),
                   "python/test_bridge_interleavings.py"]
        if stop_at_first and name != "none":
            command.insert(-1, "-x")
        limit = run_limit(sequences, workers) if limit is None else limit
        # Its own session: a run that hangs is killed whole.
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                   cwd=str(HERE.parent), start_new_session=True)
        with _running_lock:
            _running[process] = tmp
            stopping = _stopping
        if stopping:  # (the check was stopped as this run began)
            end_run(process, tmp)
        try:
            stdout, stderr = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            end_run(process, tmp)
            stdout, stderr = process.communicate()
            outcome.killed = limit
        finally:
            with _running_lock:
                _running.pop(process, None)
        outcome.status = process.returncode
        outcome.took = time.monotonic() - t0
        if outcome.killed is not None:
            # No JUnit report: what the sequences that failed left tells.
            read_sequence_reports(reports, outcome)
            if not outcome.failed:
                outcome.broken = "its run hung: killed after %.0f s with no sequence's report: %s" % (
                    outcome.took, " ".join((stdout + stderr)[-600:].split()))
            return outcome
        if report.is_file():
            try:
                read_report(report, outcome)
            except ET.ParseError as e:
                outcome.broken = "its report is unreadable: %s" % e
        # 0: all passed; 1: some failed; 2: stopped at the first failure
        # (-x under xdist), or interrupted; anything else is pytest's own
        # failure (an internal error, a usage error, nothing collected).
        if outcome.broken is None and (process.returncode not in (0, 1, 2) or
                                       (process.returncode == 2 and not outcome.failed)):
            outcome.broken = "pytest exit status %d: %s" % (process.returncode, (stdout + stderr)[-800:])
    return outcome


def shares(names, every_sequence: bool) -> dict:
    """Processes for each fault's run. The sequences mostly wait (for
    daemons, for time to pass): three processes per core keep the machine
    busy without holding any of them back. A planted fault's run stops at
    its first catch, within a few sequences; the unchanged copy runs every
    sequence, so it gets half of them (all runs get equal shares when every
    run runs every sequence)."""
    total = 3 * len(os.sched_getaffinity(0))
    if every_sequence or "none" not in names or len(names) == 1:
        return {name: max(2, total // len(names)) for name in names}
    faults = len(names) - 1
    return {name: max(2, total // 2) if name == "none" else max(2, total // 2 // faults) for name in names}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("faults", nargs="*", help="names (or unique beginnings) of faults; all when none")
    parser.add_argument("--sequences", type=int, default=SEQUENCES,
                        help="sequences of the unchanged copy, and of every fault with --all (CI: %(default)s)")
    parser.add_argument("--fault-sequences", type=int, default=FAULT_SEQUENCES,
                        help="sequences a planted fault's run may take, stopping at its first catch "
                             "(CI: %(default)s)")
    parser.add_argument("--seed", type=int, default=SEED, help="the first sequence's seed (CI: %(default)s)")
    parser.add_argument("--steps", type=int, default=STEPS, help="steps per sequence (CI: %(default)s)")
    parser.add_argument("--workers", type=int, default=0,
                        help="processes per fault's run (default: a share of 3 per core)")
    parser.add_argument("--all", action="store_true", help="run every sequence, also after a catch")
    parser.add_argument("--bridge", type=pathlib.Path, default=BRIDGE,
                        help="the bridge to copy (default: the one of this source tree)")
    parser.add_argument("--run-limit", type=float, default=None,
                        help="seconds a fault's run may take before it is killed (default: %g s, and %g s "
                             "for each sequence one of its processes runs)" % (RUN_BASE, RUN_PER_SEQUENCE))
    args = parser.parse_args()
    names = []
    for want in args.faults or list(FAULTS):
        found = [n for n in FAULTS if n == want] or [n for n in FAULTS if n.startswith(want)]
        if len(found) != 1:
            print("no one fault is named %r; there are: %s" % (want, ", ".join(FAULTS)), file=sys.stderr)
            return 1
        names += found
    workers = {name: args.workers for name in names} if args.workers else shares(names, args.all)
    sequences = {name: args.sequences if args.all or name == "none" else args.fault_sequences for name in names}
    print("%s sequences of %d steps per fault from seed %d, %d fault(s) side by side (%s processes)"
          % ("%d" % args.sequences if args.all else "%d (unchanged copy) or up to %d (a fault)"
             % (args.sequences, args.fault_sequences),
             args.steps, args.seed, len(names), ", ".join(str(workers[n]) for n in names)),
          flush=True)
    t0 = time.monotonic()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, stop_runs)
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        outcomes = list(pool.map(lambda n: run(n, sequences[n], args.seed, args.steps, workers[n],
                                               not args.all, args.bridge, args.run_limit), names))
    print("| fault | what it does | sequences that catch it | verdict | first violation |")
    print("|---|---|---|---|---|")
    for o in outcomes:
        first = o.first if len(o.first) < 140 else o.first[:137] + "..."
        print("| %s | %s | %s | %s | %s |" % (o.name, FAULTS[o.name][0], o.counts(), o.verdict(),
                                              first.replace("|", "/")), flush=True)
    bad = [o for o in outcomes if not o.ok]
    print("%d fault run(s) in %.0f s: %s" % (len(outcomes), time.monotonic() - t0,
                                             "all as they must be" if not bad else
                                             "NOT as they must be: " + ", ".join(o.name for o in bad)))
    print("faults: %d passed, %d failed" % (len(outcomes) - len(bad), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
