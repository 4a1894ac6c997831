"""How soon a daemon with a real-size model ends, and how soon its files are gone.

    .venv/bin/python bench/bench_daemon_end.py [--model /tmp/real.imx] [--keep-model]
                                               [--rounds 3] [--at 3,8,15] [--no-ready]
                                               [--deaths "warming up,ready,streaming,shutting down"]

A daemon extracts the model's weights into its private directory while it
loads; at real size they are gigabytes, and deleting them takes seconds.
The bridge promises that ending a daemon that is not ready takes the kill
and the end of the process (1 s), not the deletion, and that nothing is
left afterwards. Measured, for each point t of --at (seconds into the load)
in each round:

  reference  the daemon started directly, "load" sent, SIGKILLed at t: the
             time until the kernel has taken it down (the floor for ending
             it), then "rm -rf" of its directory (what an end that waits
             for the deletion costs on top), with what was extracted by t;
  stop()     a create() under way in this process, stop() at t: how long
             stop() takes, when the daemon is gone, and when its directory
             is gone (after stop() returned);
  SIGKILL    an application whose create() is under way, SIGKILLed at t:
             when its daemon is gone and when the directory is gone;
  cut, exit  an application whose create() is cut at t (asyncio.wait_for),
             which kills its daemon, and which then ends at once
             (os._exit): when its daemon and the directory are gone after
             the cut. The bridge hands the directory over before it kills
             the daemon, so nothing stays (a bridge that handed it over only
             once it had reaped the killed daemon left it behind every
             time, until a later start in the same TMPDIR).

and once a round (unless --no-ready): a ready daemon that crashes
mid-stream, its application then exiting without stop(): how long the exit
takes after the application's last line, against a Python process that
imports the bridge and exits (measured right before), and when the
directory is gone; and stop() of a ready daemon (it deletes its extracted
model before it acknowledges "shutdown", so this one includes the
deletion), against "shutdown" sent to a ready daemon started directly.

And once a round for each state of --deaths (none with --deaths ""), an
application SIGKILLed once its daemon is in that state: warming up (loaded,
its window of silence being rendered), ready, streaming (speech pushed and
its frames coming), shutting down (stop() called, the model's files being
deleted): when its daemon is gone and when the directory is gone, against
a bare daemon brought to the same state and SIGKILLed (until the kernel has
taken it down), then "rm -rf" of its directory.

Every reference runs right before what it is compared with. Printed:
median / min / max over the rounds, with the load averages seen.

The model is the random-weight container of `make_tessiloran_model` at the
production sizes with a 384-pixel decoder (about 7.2 GB), as
`bench_daemon_load.py` builds it: written to --model when that file is
missing and removed at the end unless --keep-model. Only one daemon runs at
a time, and each trial waits until the last directory is gone. The daemon
is the one the bridge finds (the installed package's, or a development
build's on PYTHONPATH=src:build/dev-<name>/python), run with its default
compute type.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from daemon_client import alive, recording_runtime, start_loading_application  # noqa: E402
from test_daemon_application_death import start_application  # noqa: E402
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime  # noqa: E402
from quorvale.tessiloran_bridge import _protocol as proto  # noqa: E402
from quorvale.tessiloran_bridge._binary import find_daemon_binary  # noqa: E402
from quorvale.tools import make_tessiloran_model as tool  # noqa: E402

LATENT_SIZE = (12, 12)  # the 384-pixel decoder
PRODUCTION = {"dit": {}, "wav2vec2": {}, "vae_encoder": {}}  # every size at its default
GONE_WITHIN = 300.0


def make_model(path):
    t0 = time.monotonic()
    info = tool.build_tessiloran_model(path, latent_size=LATENT_SIZE, config=PRODUCTION, include_config=False)
    print(f"wrote {path}: {info['bytes'] / 1e9:.2f} GB in {time.monotonic() - t0:.0f} s", flush=True)


# ------------------------------------------------------------------ watching

def rss_gib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 2**20
    except OSError:
        pass
    return float("nan")


def size_gb(path):
    total = 0
    for root, dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total / 1e9


class Watch:
    """Polls, from `t0` on, until the process is gone and the directory is
    gone; the seconds each took."""

    def __init__(self, pid, path, t0):
        self.pid, self.path, self.t0 = pid, path, t0
        self.process_gone = self.directory_gone = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        # Each time is read after the look that found the thing gone: this
        # thread may wait for the interpreter's lock between the two, and a
        # time read before would then be too early.
        deadline = self.t0 + GONE_WITHIN
        while time.monotonic() < deadline and (self.process_gone is None or self.directory_gone is None):
            if self.process_gone is None and not alive(self.pid):
                self.process_gone = time.monotonic() - self.t0
            if self.directory_gone is None and not os.path.exists(self.path):
                self.directory_gone = time.monotonic() - self.t0
            time.sleep(0.002 if self.process_gone is None else 0.01)

    def join(self):
        self._thread.join(GONE_WITHIN + 5)
        if self.process_gone is None or self.directory_gone is None:
            raise SystemExit(f"daemon {self.pid} or its directory {self.path} still there after {GONE_WITHIN:.0f} s")
        return self


def quiet(tmp):
    """Wait until nothing of an earlier trial is left in `tmp`."""
    deadline = time.monotonic() + GONE_WITHIN
    while os.listdir(tmp) and time.monotonic() < deadline:
        time.sleep(0.05)
    if os.listdir(tmp):
        raise SystemExit(f"left in {tmp}: {os.listdir(tmp)}")


# ------------------------------------------------------------------ trials

def bare_daemon(daemon, model, tmp):
    """The daemon started directly (no bridge) with `tmp` as its TMPDIR, "load" sent."""
    proc = subprocess.Popen([daemon], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, TMPDIR=tmp))
    proc.stdin.write(proto.encode_frame({"op": "load", "model_path": model}))
    proc.stdin.flush()
    return proc


def reference_kill(daemon, model, tmp, at):
    """SIGKILL of a bare daemon `at` s into its load: (reaped after, rm -rf took, GB extracted)."""
    proc = bare_daemon(daemon, model, tmp)
    time.sleep(at)
    extracted = size_gb(tmp)
    return kill_then_remove(proc, tmp) + (extracted,)


def kill_then_remove(proc, tmp):
    """SIGKILL a bare daemon, then rm -rf what it left in `tmp`: (reaped
    after, rm -rf took)."""
    t0 = time.monotonic()
    proc.kill()
    proc.wait()
    reaped = time.monotonic() - t0
    t0 = time.monotonic()
    subprocess.run(["rm", "-rf", "--"] + [os.path.join(tmp, n) for n in os.listdir(tmp)], check=True)
    removed = time.monotonic() - t0
    proc.stdout.close()
    proc.stdin.close()
    return reaped, removed


Recorded = recording_runtime()


async def bridge_stop(model, at):
    """stop() `at` s into the load of a create() under way: (stop took, daemon gone, directory gone
    after stop() returned, GB extracted, daemon GiB, state at the stop)."""
    Recorded.made = []
    create = asyncio.ensure_future(Recorded.create(model_path=model, load_timeout=None))
    await asyncio.sleep(at)
    rt = Recorded.made[0]
    daemon = rt._daemon
    pid, path = daemon.proc.pid, daemon.temp_dir
    extracted, gib, state = size_gb(path), rss_gib(pid), rt._life.state.value
    t0 = time.monotonic()
    watch = Watch(pid, path, t0)
    await rt.stop()
    took = time.monotonic() - t0
    try:
        await create
    except Exception:
        pass
    await asyncio.to_thread(watch.join)
    return took, watch.process_gone, watch.directory_gone - took, extracted, gib, state


CUT_APPLICATION = '''
import asyncio, os, sys, time
sys.path[:0] = %r
from daemon_client import recording_runtime
Runtime = recording_runtime()
async def main():
    t0 = time.monotonic()
    create = asyncio.ensure_future(Runtime.create(model_path=%r, load_timeout=None))
    while not (Runtime.made and Runtime.made[0]._daemon is not None and Runtime.made[0]._daemon.temp_dir):
        await asyncio.sleep(0.005)
    daemon = Runtime.made[0]._daemon
    print(daemon.proc.pid, daemon.temp_dir, flush=True)
    try:
        await asyncio.wait_for(create, max(0.0, %r - (time.monotonic() - t0)))
    except asyncio.TimeoutError:
        pass
    print(time.monotonic(), flush=True)
    os._exit(0)
asyncio.run(main())
'''


def cut_then_exit(model, at):
    """An application's create() cut `at` s into the load, then os._exit:
    (daemon gone, directory gone, both after the cut; GB extracted then)."""
    here = os.path.join(ROOT, "tests", "python")
    app = subprocess.Popen([sys.executable, "-c", CUT_APPLICATION % ([here] + sys.path, model, at)],
                           stdout=subprocess.PIPE, text=True)
    pid, path = app.stdout.readline().split()
    cut = float(app.stdout.readline())
    extracted = size_gb(path)
    watch = Watch(int(pid), path, cut)
    app.wait()
    watch.join()
    return watch.process_gone, watch.directory_gone, extracted


def kill_application(app, pid, path):
    """SIGKILL the application `app` whose daemon `pid` has its directory at
    `path`: (daemon gone, directory gone, GB extracted, daemon GiB)."""
    extracted, gib = size_gb(path), rss_gib(pid)
    t0 = time.monotonic()
    app.send_signal(signal.SIGKILL)
    watch = Watch(pid, path, t0)
    app.wait()
    watch.join()
    return watch.process_gone, watch.directory_gone, extracted, gib


def application_killed(model, at):
    """The application SIGKILLed `at` s into its daemon's load: (daemon gone, directory gone, GB, GiB)."""
    app, pid, path = start_loading_application(model)
    time.sleep(at)
    return kill_application(app, pid, path)


CRASHING_APPLICATION = '''
import asyncio, os, signal, sys, time
sys.path[:0] = %r
from quorvale.tessiloran_bridge import TessiloranBridgeRuntime
async def main():
    t0 = time.monotonic()
    rt = await TessiloranBridgeRuntime.create(model_path=%r, load_timeout=None)
    daemon = rt._daemon
    print("ready", time.monotonic() - t0, daemon.proc.pid, daemon.temp_dir, flush=True)
    n = 0
    try:
        async for frame in rt.run():
            n += 1
            if n == 10:
                os.kill(daemon.proc.pid, signal.SIGKILL)
    except Exception as e:
        print("failed", type(e).__name__, flush=True)
    print("last", time.monotonic(), flush=True)
asyncio.run(main())
'''


def plain_exit():
    """A Python process that imports the bridge: seconds from its last line to its exit."""
    code = ("import sys, time\nsys.path[:0] = %r\nimport quorvale.tessiloran_bridge\n"
            "print(time.monotonic(), flush=True)\n" % sys.path)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    last = float(p.stdout.readline())
    p.wait()
    return time.monotonic() - last


def crash_then_exit(model):
    """(to ready, exit after the last line, directory gone after the exit, GB extracted)."""
    app = subprocess.Popen([sys.executable, "-c", CRASHING_APPLICATION % (sys.path, model)],
                           stdout=subprocess.PIPE, text=True)
    _, ready, pid, path = app.stdout.readline().split()
    extracted = size_gb(path)
    lines = []
    for line in app.stdout:
        lines.append(line.split())
    app.wait()
    exited = time.monotonic()
    if ["failed", "TessiloranDaemonError"] not in lines:
        raise SystemExit(f"the crash was not reported: {lines}")
    last = float(next(line[1] for line in lines if line[0] == "last"))
    watch = Watch(int(pid), path, exited).join()
    return float(ready), exited - last, watch.directory_gone, extracted


def reference_shutdown(daemon, model, tmp):
    """A bare ready daemon: seconds from "shutdown" to its exit."""
    proc = bare_daemon(daemon, model, tmp)
    while (reply := proto.read_reply(proc.stdout)) is not None and reply.type != "ready":
        if reply.type == "error":
            raise SystemExit(f"load failed: {reply.header}")
    t0 = time.monotonic()
    proc.stdin.write(proto.encode_frame({"op": "shutdown"}))
    proc.stdin.flush()
    proc.stdin.close()
    proc.wait()
    took = time.monotonic() - t0
    proc.stdout.close()
    return took


async def ready_stop(model):
    """stop() of a ready daemon: (stop took, GB extracted, directory gone after stop() returned)."""
    rt = await TessiloranBridgeRuntime.create(model_path=model, load_timeout=None)
    daemon = rt._daemon
    path = daemon.temp_dir
    extracted = size_gb(path)
    t0 = time.monotonic()
    watch = Watch(daemon.proc.pid, path, t0)
    await rt.stop()
    took = time.monotonic() - t0
    await asyncio.to_thread(watch.join)
    return took, extracted, watch.directory_gone - took


# The states in which an application dies, once its daemon has loaded.
DEATHS = ("warming up", "ready", "streaming", "shutting down")
WINDOW_24K = 31680  # one window of 1.32 s at 24 kHz


def files_in(path):
    found = set()
    for root, dirs, files in os.walk(path):
        found.update(os.path.join(root, name) for name in files)
    return found


def deletion_begun(path, before, limit=GONE_WITHIN):
    """Wait until one of the files `before` in `path` is gone."""
    deadline = time.monotonic() + limit
    while files_in(path) >= before and time.monotonic() < deadline:
        time.sleep(0.005)
    if files_in(path) >= before:
        raise SystemExit(f"the deletion in {path} did not begin")


def bare_daemon_in(daemon, model, tmp, state):
    """A bare daemon (no bridge), loaded and brought to `state`."""
    proc = bare_daemon(daemon, model, tmp)

    def until(kind):
        while (reply := proto.read_reply(proc.stdout)) is not None and reply.type != kind:
            if reply.type == "error":
                raise SystemExit(f"the bare daemon failed: {reply.header}")
        if reply is None:
            raise SystemExit(f"the bare daemon ended before a {kind} reply")

    until("ready")
    if state == "warming up":
        silence = bytes(4 * WINDOW_24K)
        proc.stdin.write(proto.encode_frame({"op": "push_audio", "sample_rate": 24000}, silence))
        proc.stdin.flush()
        time.sleep(0.1)  # the window is under way
    elif state == "streaming":
        speech = (0.1 * np.sin(np.arange(24000 * 30) * 0.05)).astype("<f4").tobytes()
        proc.stdin.write(proto.encode_frame({"op": "push_audio", "sample_rate": 24000}, speech))
        proc.stdin.flush()
        until("chunk")
    elif state == "shutting down":
        before = files_in(tmp)
        proc.stdin.write(proto.encode_frame({"op": "shutdown"}))
        proc.stdin.flush()
        deletion_begun(tmp, before)
    return proc


def reference_death(daemon, model, tmp, state):
    """A bare daemon SIGKILLed in `state`: (reaped after, rm -rf took, GB extracted, daemon GiB)."""
    proc = bare_daemon_in(daemon, model, tmp, state)
    extracted, gib = size_gb(tmp), rss_gib(proc.pid)
    return kill_then_remove(proc, tmp) + (extracted, gib)


def application_death(model, state):
    """An application on the bridge SIGKILLed once its daemon is in `state`:
    (daemon gone, directory gone, GB extracted, daemon GiB)."""
    app, pid, path = start_application(model, state, limit=GONE_WITHIN)
    if state == "shutting down":
        before = files_in(path)
        app.stdin.write(b"stop\n")
        app.stdin.flush()
        deletion_begun(path, before)
    return kill_application(app, pid, path)


# ------------------------------------------------------------------ report

def summary(values, unit="s", digits=2):
    return (f"median {statistics.median(values):.{digits}f} {unit} "
            f"(min {min(values):.{digits}f}, max {max(values):.{digits}f})")


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default=os.path.join(tempfile.gettempdir(), "qv-real-size-tessiloran.imx"))
    ap.add_argument("--keep-model", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--at", default="3,8,15", help="seconds into the load (comma-separated; empty for none)")
    ap.add_argument("--no-ready", action="store_true", help="leave out the trials with a ready daemon")
    ap.add_argument("--deaths", default=",".join(DEATHS),
                    help="states of a loaded daemon in which its application is SIGKILLed (comma-separated, "
                         "of: %s; empty for none)" % ", ".join(DEATHS))
    args = ap.parse_args()
    deaths = [d.strip() for d in args.deaths.split(",") if d.strip()]
    for d in deaths:
        if d not in DEATHS:
            ap.error(f"--deaths: unknown state {d!r} (one of: {', '.join(DEATHS)})")
    daemon = find_daemon_binary()
    if not daemon:
        raise SystemExit("no daemon found: install the package or put a development build on PYTHONPATH")
    points = [float(v) for v in args.at.split(",") if v.strip()]
    made = not os.path.exists(args.model)
    if made:
        make_model(args.model)
    tmp = tempfile.mkdtemp(prefix="qv-end-bench-")
    os.environ["TMPDIR"] = tmp  # the daemons' directories go here, on the model's disk
    print(f"daemon {daemon}\nmodel {args.model} ({os.path.getsize(args.model) / 1e9:.2f} GB); directories in {tmp}")
    rows = {t: {"ref": [], "stop": [], "kill": [], "cut": []} for t in points}
    ready_rows = {"exit_ref": [], "crash": [], "shutdown_ref": [], "stop": []}
    death_rows = {d: {"ref": [], "kill": []} for d in deaths}
    loads = []
    try:
        for r in range(args.rounds):
            for t in points:
                quiet(tmp)
                loads.append(os.getloadavg())
                ref = reference_kill(daemon, model=args.model, tmp=tmp, at=t)
                rows[t]["ref"].append(ref)
                quiet(tmp)
                stop = asyncio.run(bridge_stop(args.model, t))
                rows[t]["stop"].append(stop)
                quiet(tmp)
                kill = application_killed(args.model, t)
                rows[t]["kill"].append(kill)
                quiet(tmp)
                cut = cut_then_exit(args.model, t)
                rows[t]["cut"].append(cut)
                print(f"round {r + 1}, {t:g} s into the load (load average {load_average()}): "
                      f"reference: reaped {ref[0]:.3f} s, rm -rf {ref[1]:.2f} s of {ref[2]:.2f} GB | "
                      f"stop() {stop[0]:.3f} s ({stop[5]}, {stop[3]:.2f} GB, {stop[4]:.1f} GiB), daemon gone "
                      f"{stop[1]:.3f} s, directory gone {stop[2]:.2f} s later | application SIGKILLed: daemon "
                      f"gone {kill[0]:.3f} s ({kill[3]:.1f} GiB), directory gone {kill[1]:.2f} s "
                      f"({kill[2]:.2f} GB) | create() cut, then os._exit: daemon gone {cut[0]:.3f} s, "
                      f"directory gone {cut[1]:.2f} s ({cut[2]:.2f} GB)", flush=True)
            for d in deaths:
                quiet(tmp)
                loads.append(os.getloadavg())
                ref = reference_death(daemon, args.model, tmp, d)
                death_rows[d]["ref"].append(ref)
                quiet(tmp)
                kill = application_death(args.model, d)
                death_rows[d]["kill"].append(kill)
                print(f"round {r + 1}, application SIGKILLed, its daemon {d} (load average {load_average()}): "
                      f"reference: reaped {ref[0]:.3f} s ({ref[3]:.1f} GiB), rm -rf {ref[1]:.2f} s of "
                      f"{ref[2]:.2f} GB | daemon gone {kill[0]:.3f} s ({kill[3]:.1f} GiB), directory gone "
                      f"{kill[1]:.2f} s ({kill[2]:.2f} GB)", flush=True)
            if args.no_ready:
                continue
            quiet(tmp)
            loads.append(os.getloadavg())
            ready_rows["exit_ref"].append(plain_exit())
            crash = crash_then_exit(args.model)
            ready_rows["crash"].append(crash)
            quiet(tmp)
            ready_rows["shutdown_ref"].append(reference_shutdown(daemon, args.model, tmp))
            quiet(tmp)
            stop = asyncio.run(ready_stop(args.model))
            ready_rows["stop"].append(stop)
            print(f"round {r + 1}, ready daemon (load average {load_average()}): ready after {crash[0]:.1f} s; "
                  f"crash, exit without stop(): exit {crash[1]:.3f} s after the last line (plain exit "
                  f"{ready_rows['exit_ref'][-1]:.3f} s), directory ({crash[3]:.2f} GB) gone {crash[2]:.2f} s "
                  f"after the exit | stop() {stop[0]:.2f} s ({stop[1]:.2f} GB; bare daemon's shutdown "
                  f"{ready_rows['shutdown_ref'][-1]:.2f} s), directory gone {stop[2]:.2f} s later", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        if made and not args.keep_model:
            os.remove(args.model)
    print(f"\nload average (1 min) during the runs: {min(l[0] for l in loads):.2f} to {max(l[0] for l in loads):.2f}")
    for t in points:
        ref, stop, kill = rows[t]["ref"], rows[t]["stop"], rows[t]["kill"]
        print(f"{t:g} s into the load ({summary([s[3] for s in stop], 'GB')} extracted, daemon "
              f"{summary([s[4] for s in stop], 'GiB', 1)}):")
        print(f"  reference, SIGKILL of a bare daemon: reaped {summary([x[0] for x in ref])}; "
              f"rm -rf of its directory {summary([x[1] for x in ref])}")
        print(f"  stop():                {summary([s[0] for s in stop])}; daemon gone "
              f"{summary([s[1] for s in stop])}; directory gone {summary([s[2] for s in stop])} later")
        print(f"  application SIGKILLed: daemon gone {summary([k[0] for k in kill])}; directory gone "
              f"{summary([k[1] for k in kill])}")
        cut = rows[t]["cut"]
        print(f"  create() cut, os._exit: daemon gone {summary([c[0] for c in cut])}; directory gone "
              f"{summary([c[1] for c in cut])} after the cut")
        floor = statistics.median(x[0] for x in ref)
        print(f"  stop() / reaped: {statistics.median(s[0] for s in stop) / floor:.1f}; "
              f"stop() / (reaped + rm -rf): {statistics.median(s[0] for s in stop) / (floor + statistics.median(x[1] for x in ref)):.2f}")
    for d in deaths:
        ref, kill = death_rows[d]["ref"], death_rows[d]["kill"]
        print(f"application SIGKILLed, its daemon {d} ({summary([k[2] for k in kill], 'GB')} extracted, daemon "
              f"{summary([k[3] for k in kill], 'GiB', 1)}):")
        print(f"  reference, SIGKILL of a bare daemon: reaped {summary([x[0] for x in ref])}; "
              f"rm -rf of its directory {summary([x[1] for x in ref])}")
        print(f"  daemon gone {summary([k[0] for k in kill])}; directory gone {summary([k[1] for k in kill])}")
        floor = statistics.median(x[0] for x in ref) + statistics.median(x[1] for x in ref)
        print(f"  directory gone / (reaped + rm -rf): {statistics.median(k[1] for k in kill) / max(floor, 1e-6):.2f}")
    if ready_rows["crash"]:
        crash, stop = ready_rows["crash"], ready_rows["stop"]
        print(f"ready daemon (ready after {summary([c[0] for c in crash], 's', 1)}, "
              f"{summary([c[3] for c in crash], 'GB')} extracted):")
        print(f"  crash, then exit without stop(): exit {summary([c[1] for c in crash], 's', 3)} after the last "
              f"line, plain exit {summary(ready_rows['exit_ref'], 's', 3)}; directory gone "
              f"{summary([c[2] for c in crash])} after the exit")
        print(f"  stop(): {summary([s[0] for s in stop])}, bare daemon's shutdown "
              f"{summary(ready_rows['shutdown_ref'])} (ratio {statistics.median(s[0] for s in stop) / statistics.median(ready_rows['shutdown_ref']):.2f}); "
              f"directory gone {summary([s[2] for s in stop])} after stop() returned")
    return 0


if __name__ == "__main__":
    sys.exit(main())
