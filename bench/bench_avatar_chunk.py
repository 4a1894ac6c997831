"""Seconds per generated chunk of the generative pipeline, against the machine's limit in the same run.

    .venv/bin/python bench/bench_avatar_chunk.py [--build-dir build/dev-me] [--rounds 3] [--reps 1]
                                                 [--skip-busy] [--busy-cores 2] [--types float32,bfloat16]
                                                 [--with-mlx-ops] [--plain]

Runs the avatar_bench program of our build ("chunk"): the real-size speech
encoder and transformer with random weights, a 384-pixel decoder stand-in of
realistic cost, one 24-frame chunk at a time, the denoiser's steps compiled.

The yardstick is measured right before every repetition, inside the program:
each matrix product of a step's real shapes (720 tokens, 1536 wide, 8960 in
the feed-forward, 12 heads of 128, the audio context's 5 x 32 rows) is timed
through the same libraries the model uses (in float32 the faster of OpenBLAS
on its own threads and the operations layer's pooled OpenBLAS product; the
bfloat16 routine for the linear layers), and added up over the 30 blocks:
the step's limit, what it would take doing nothing but its products at the
rate the machine gives now. A step's share of its limit is
therefore comparable between runs, whatever else the machine is doing.

Variants, interleaved round by round so that changing load hits all alike:
each compute type (QUORVALE_COMPUTE_TYPE float32 and bfloat16), once on the
machine as it is ("idle") and once with two cores kept busy by a second
process that this script starts and stops ("busy"). It prints, over all
repetitions, median / min / max of the step times, of their share of the
limit and of the real-time factor (seconds of compute per second of video;
below 1 keeps up), the load averages seen, the busy / idle ratio, float32
against bfloat16 step times and the products' speed-up.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

from build_programs import find_daemon_program

REP_LINE = re.compile(
    r"rep (\d+) load ([\d.]+) ([\d.]+) \| products float32 ([\d.]+) ([\d.]+) bfloat16 ([\d.]+) ([\d.]+) "
    r"linear ([\d.]+) ([\d.]+) \| limit ([\d.]+) ([\d.]+) \| steps ([\d.]+) ([\d.]+) \| total ([\d.]+) \| "
    r"rtf ([\d.]+)")
FIELDS = ["rep", "load1", "load5", "p32_0", "p32_1", "p16_0", "p16_1", "lin32", "lin16", "limit0", "limit1",
          "step0", "step1", "total", "rtf"]


def burn(n):
    """Keeps n cores busy until killed: this process and n - 1 forked copies spin."""
    for _ in range(n - 1):
        if os.fork() == 0:
            break
    x = 0
    while True:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF


class BusyCores:
    """A second process (with its forks) spinning on `n` cores while the block runs."""

    def __init__(self, n):
        self.n = n
        self.proc = None

    def __enter__(self):
        if self.n > 0:
            self.proc = subprocess.Popen([sys.executable, __file__, "--burn", str(self.n)], start_new_session=True)
            time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait()


def run(exe, reps, compile_, env_extra):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.update(env_extra)
    args = [str(exe), "chunk", "float32", str(reps), "compile" if compile_ else "plain"]
    proc = subprocess.run(args, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"avatar_bench failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    rows = []
    for m in REP_LINE.finditer(proc.stdout):
        row = dict(zip(FIELDS, (float(v) for v in m.groups())))
        if row["rep"] > 0:  # repetition 0 is the first chunk after loading
            rows.append(row)
    if not rows:
        raise SystemExit("unexpected output of avatar_bench chunk:\n" + proc.stdout)
    return rows


def spread(values, fmt="{:.2f}"):
    return (f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds (>= 3 for median/min/max)")
    ap.add_argument("--reps", type=int, default=1, help="measured chunks per program run")
    ap.add_argument("--types", default="float32,bfloat16")
    ap.add_argument("--skip-busy", action="store_true", help="leave out the runs with busy cores")
    ap.add_argument("--busy-cores", type=int, default=2)
    ap.add_argument("--with-mlx-ops", action="store_true",
                    help="also float32 on MLX's own operations (QUORVALE_VECTOR_KERNELS=0)")
    ap.add_argument("--plain", action="store_true", help="denoiser steps not compiled")
    ap.add_argument("--burn", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.burn:
        burn(args.burn)
        return
    # Stopped from outside: leave through the blocks, which stop the busy cores.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    exe = find_daemon_program("avatar_bench", args.build_dir)
    types = [t for t in args.types.split(",") if t]
    variants = [(t, {"QUORVALE_COMPUTE_TYPE": t}) for t in types]
    if args.with_mlx_ops:
        variants.append(("float32, MLX ops", {"QUORVALE_COMPUTE_TYPE": "float32", "QUORVALE_VECTOR_KERNELS": "0"}))
    modes = [("idle", 0)] + ([] if args.skip_busy else [(f"{args.busy_cores} cores busy", args.busy_cores)])
    results = {(m, v): [] for m, _ in modes for v, _ in variants}
    print(f"avatar_bench: {exe}; {args.rounds} rounds x {args.reps} chunks per variant, load average at start "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for r in range(args.rounds):
        for mode, busy in modes:
            with BusyCores(busy):
                for name, env in variants:
                    rows = run(exe, args.reps, not args.plain, env)
                    results[(mode, name)] += rows
                    last = rows[-1]
                    print(f"round {r + 1} {mode:14s} {name:17s} steps {last['step0']:.2f} + {last['step1']:.2f} s, "
                          f"limit {last['limit0']:.2f} + {last['limit1']:.2f} s, load {last['load1']:.2f}", flush=True)

    print(f"\n{'':16s} {'':17s} {'step 0 s':>19s} {'step 1 s':>19s} {'% of limit':>16s} {'limit s':>18s} "
          f"{'chunk RTF':>18s} {'load':>12s}")
    med = {}
    for (mode, name), rows in results.items():
        steps = [x["step0"] + x["step1"] for x in rows]
        share = [100 * (x["limit0"] + x["limit1"]) / s for x, s in zip(rows, steps)]
        med[(mode, name)] = {"steps": statistics.median(steps),
                             "p32": statistics.median(x["p32_0"] + x["p32_1"] for x in rows),
                             "p16": statistics.median(x["p16_0"] + x["p16_1"] for x in rows),
                             "lin": statistics.median(x["lin32"] / x["lin16"] for x in rows)}
        loads = [x["load1"] for x in rows]
        print(f"{mode:16s} {name:17s} {spread([x['step0'] for x in rows]):>19s} "
              f"{spread([x['step1'] for x in rows]):>19s} {spread(share, '{:.0f}'):>16s} "
              f"{spread([x['limit0'] + x['limit1'] for x in rows]):>18s} {spread([x['rtf'] for x in rows]):>18s} "
              f"{min(loads):5.1f}-{max(loads):<5.1f}")
    print("(median [min-max] over all repetitions; limit: both steps' matrix products alone, measured right "
          "before each repetition)")
    for name, _ in variants:
        if len(modes) > 1:
            idle, busy = med[(modes[0][0], name)], med[(modes[1][0], name)]
            print(f"{name}: steps with {modes[1][0]} / idle = {busy['steps'] / idle['steps']:.2f}x")
    if "float32" in types and "bfloat16" in types:
        for mode, _ in modes:
            f, b = med[(mode, "float32")], med[(mode, "bfloat16")]
            print(f"{mode}: steps float32 {f['steps']:.2f} s vs bfloat16 {b['steps']:.2f} s = "
                  f"{f['steps'] / b['steps']:.2f}x; the steps' products {f['p32']:.2f} s vs {f['p16']:.2f} s = "
                  f"{f['p32'] / f['p16']:.2f}x (linear layers alone {f['lin']:.2f}x)")


if __name__ == "__main__":
    main()
