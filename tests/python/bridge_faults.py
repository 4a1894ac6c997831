"""Plant faults in a copy of the bridge, one at a time, and run the random
interleavings against each: which of them do the sequences catch?

    .venv/bin/python tests/python/bridge_faults.py [--sequences 30] [--seed N]
                                                   [--steps 40] [fault ...]

Each fault is one exact edit of the bridge's source (`FAULTS`), made in a
copy of the package's bridge under a temporary folder that comes first on
the path (the compiled modules still come from the installed package, or
from a development build given on PYTHONPATH). "none" runs the unchanged
copy: it must pass. For each fault the table gives the sequences that found
it (out of those run) and the first violation seen. The stand-in daemon of
the test build must be there, as for the tests themselves.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BRIDGE = ROOT / "src" / "quorvale" / "tessiloran_bridge"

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
        "                self._response = Response(next(self._response_numbers))\n"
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
}


def plant(name: str, into: pathlib.Path) -> pathlib.Path:
    """A copy of the package's bridge with the fault `name` in it, as the
    package `quorvale` under `into`; the folder to put first on the path."""
    package = into / "quorvale"
    shutil.copytree(BRIDGE, package / "tessiloran_bridge", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(BRIDGE.parent / "__init__.py", package / "__init__.py")
    _, file, old, new = FAULTS[name]
    if file is not None:
        path = package / "tessiloran_bridge" / file
        text = path.read_text()
        if text.count(old) != 1:
            raise SystemExit("fault %r: its text is found %d times in %s (the bridge changed?)"
                             % (name, text.count(old), file))
        path.write_text(text.replace(old, new))
    return into


def run(name: str, sequences: int, seed: int, steps: int) -> tuple:
    with tempfile.TemporaryDirectory(prefix="qv-bridge-fault-") as tmp:
        overlay = plant(name, pathlib.Path(tmp))
        env = dict(os.environ, QUORVALE_INTERLEAVINGS=str(sequences), QUORVALE_INTERLEAVING_SEED=str(seed),
                   QUORVALE_INTERLEAVING_STEPS=str(steps),
                   PYTHONPATH=os.pathsep.join(filter(None, [str(overlay), os.environ.get("PYTHONPATH")])))
        where = subprocess.run([sys.executable, "-c", "import quorvale.tessiloran_bridge as b; print(b.__file__)"],
                               capture_output=True, text=True, env=env, cwd=str(HERE.parent))
        if not where.stdout.startswith(str(overlay)):
            raise SystemExit("the copy is not the bridge that runs: %s%s" % (where.stdout, where.stderr))
        t0 = time.monotonic()
        out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rf",
                              "python/test_bridge_interleavings.py"],
                             capture_output=True, text=True, env=env, cwd=str(HERE.parent))
        took = time.monotonic() - t0
    text = out.stdout + out.stderr
    failed = len(re.findall(r"^FAILED ", text, re.M))
    passed = re.search(r"(\d+) passed", text)
    ran = failed + (int(passed.group(1)) if passed else 0)
    first = re.search(r"violations:\n\s+(.+)", text)
    return failed, ran, (first.group(1) if first else ""), took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("faults", nargs="*", help="names (or unique beginnings) of faults; all when none")
    parser.add_argument("--sequences", type=int, default=30, help="sequences per fault (CI runs 30)")
    parser.add_argument("--seed", type=int, default=20261215, help="the first sequence's seed (CI's)")
    parser.add_argument("--steps", type=int, default=40, help="steps per sequence (CI's)")
    args = parser.parse_args()
    names = []
    for want in args.faults or list(FAULTS):
        found = [n for n in FAULTS if n == want] or [n for n in FAULTS if n.startswith(want)]
        if len(found) != 1:
            raise SystemExit("no one fault is named %r; there are: %s" % (want, ", ".join(FAULTS)))
        names += found
    print("%d sequences of %d steps from seed %d" % (args.sequences, args.steps, args.seed))
    print("| fault | what it does | sequences that catch it | first violation |")
    print("|---|---|---|---|")
    for name in names:
        failed, ran, first, took = run(name, args.sequences, args.seed, args.steps)
        first = first if len(first) < 140 else first[:137] + "..."
        print("| %s | %s | %d of %d (%.0f s) | %s |" % (name, FAULTS[name][0], failed, ran, took,
                                                       first.replace("|", "/")), flush=True)


if __name__ == "__main__":
    main()
