"""The bfloat16 transformer step against bare oneDNN calls of its own product shapes.

    .venv/bin/python bench/bench_bf16_step.py [--build-dir build/test] [--reps 3] [--layers 30] [--plain]

Runs the avatar_bench program of our build ("gap") with bfloat16 products
(QUORVALE_COMPUTE_TYPE=bfloat16): the real-size transformer (random weights,
the float32 weights released as a load does) takes its first step once, to
name the product shapes and counts of a later step; then, every repetition,
each shape is called bare (oneDNN alone: bfloat16 source, weights packed for
that row count, enough distinct weight copies cycled that none is read from
the caches, float32 and bfloat16 destination) and the later step is timed
with its kernels' own timers on, alternately, so that both see the same load.

It prints, as median [min, max] over the repetitions: per product shape the
time per call inside the step, the bare call's and their ratio; the step
against the sum of its bare calls (each shape's count times its best bare
call); the step's time by kind of work (products, the activations' rounding
to bfloat16, attention, norms, residuals, ..., and what is left: MLX's own
operations); the load average. On a machine without AMX / AVX512-BF16 (or a
build without oneDNN) there is nothing to compare and it says so.

Environment variables pass through, so the same command measures oneDNN
held to AVX512-BF16 (ONEDNN_MAX_CPU_ISA=AVX512_CORE_BF16) or OpenMP's
settings (OMP_NUM_THREADS, OMP_WAIT_POLICY, GOMP_SPINCOUNT).
"""

import argparse
import os
import subprocess
import sys

from build_programs import find_daemon_program


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--layers", type=int, default=30)
    ap.add_argument("--plain", action="store_true", help="steps not compiled")
    args = ap.parse_args()
    program = find_daemon_program("avatar_bench", args.build_dir)
    env = dict(os.environ, QUORVALE_COMPUTE_TYPE="bfloat16")
    cmd = [str(program), "gap", str(args.reps), str(args.layers), "plain" if args.plain else "compile"]
    print("$ QUORVALE_COMPUTE_TYPE=bfloat16 " + " ".join(cmd), flush=True)
    return subprocess.call(cmd, env=env)


if __name__ == "__main__":
    sys.exit(main())
