"""Seconds per generated chunk of the generative pipeline on this machine.

    .venv/bin/python bench/bench_avatar_chunk.py [--build-dir build/dev-me] [--reps 2] [--skip-compiled]

Runs the avatar_bench program of our build ("chunk"): the real-size speech
encoder and transformer with random weights, a 384-pixel decoder stand-in of
realistic cost, one 24-frame chunk at a time, in float32. For each variant it
prints the seconds per chunk split into speech encoder, audio projection, the
two transformer steps, decoding and frame conversion, the steps' GFLOP/s
against the MLX matrix-product rate measured in the same run, and the
real-time factor (seconds of compute per second of video; below 1 keeps up).

Variants, in one run so that the machine's load hits all alike: the
transformer on MLX's own operations (QUORVALE_VECTOR_KERNELS=0: exp evaluated
one element at a time), on the library's vectorised kernels (the default), and
the latter with the denoiser's steps compiled by MLX. The ratios against the
first variant are the gains.
"""

import argparse
import os
import pathlib
import re
import subprocess

from build_programs import find_daemon_program


def run(exe, reps, compile_, kernels):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env["QUORVALE_VECTOR_KERNELS"] = "0" if kernels == "mlx" else "1"
    args = [str(exe), "chunk", "float32", str(reps), "compile" if compile_ else "plain"]
    out = subprocess.run(args, capture_output=True, text=True, env=env, check=True).stdout
    print(out, end="")
    mean = re.search(r"mean per chunk: speech ([\d.]+) s, audio_proj ([\d.]+) s, step0 ([\d.]+) s, "
                     r"step1 ([\d.]+) s, decode ([\d.]+) s, convert ([\d.]+) s, total ([\d.]+) s", out)
    rate = re.search(r"matmul \S+ float32: ([\d.]+) GFLOP/s", out)
    steps = re.search(r"steps: ([\d.]+) GFLOP/s", out)
    return {"stages": [float(v) for v in mean.groups()], "matmul": float(rate.group(1)),
            "steps": float(steps.group(1))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--skip-compiled", action="store_true", help="leave out the compiled variant")
    args = ap.parse_args()
    exe = find_daemon_program("avatar_bench", args.build_dir)
    variants = [("MLX ops", False, "mlx"), ("kernels", False, "fast")]
    if not args.skip_compiled:
        variants.append(("compiled", True, "fast"))
    results = {}
    for name, compile_, kernels in variants:
        print(f"== {name}")
        results[name] = run(exe, args.reps, compile_, kernels)
    stages = ["speech", "audio_proj", "step 0", "step 1", "decode", "convert", "total"]
    base = results["MLX ops"]["stages"]
    print(f"\n{'seconds per chunk':18s}" + "".join(f" {n:>9s} {'ratio':>6s}" for n in results))
    for i, stage in enumerate(stages):
        row = f"{stage:18s}"
        for r in results.values():
            v = r["stages"][i]
            row += f" {v:9.3f} {base[i] / v if v else 0:6.2f}"
        print(row)
    for name, r in results.items():
        print(f"{name:9s}: steps {r['steps']:.0f} GFLOP/s = {100 * r['steps'] / r['matmul']:.0f}% of the "
              f"matrix-product rate ({r['matmul']:.0f} GFLOP/s); real-time factor {r['stages'][6] / 0.96:.2f}")


if __name__ == "__main__":
    main()
