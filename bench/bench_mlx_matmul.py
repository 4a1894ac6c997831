"""Matrix-product throughput of the daemon's MLX build against NumPy's, in one run.

    .venv/bin/python bench/bench_mlx_matmul.py [--build-dir build/dev-me] [--forward] [--kernels N]

Multiplies a 1536x1536 by a 1536x8960 float32 matrix (the shape of the
transformer's feed-forward layer) with:
  - NumPy (its bundled OpenBLAS): the baseline;
  - MLX through the avatar_bench program of our build, which links Debian's
    multithreaded OpenBLAS and selects its AVX-512 kernels;
  - the same program with OpenBLAS's own core detection (OPENBLAS_CORETYPE=Prescott,
    what Debian's library picks on this CPU);
  - MLX's Python wheel as shipped (its reference BLAS), unless --skip-wheel;
and prints GFLOP/s and the ratio to NumPy. With --forward it also times one
real-size transformer pass (random weights, float32) for a 33-frame window.

With --kernels N it runs that transformer pass N times each way, interleaved
so that machine load hits both alike: with our vectorised kernels and short
OpenBLAS polling (the default), and without them (QUORVALE_VECTOR_KERNELS=0,
OPENBLAS_THREAD_TIMEOUT=28: MLX's own operations and OpenBLAS's own polling),
and prints the seconds per step, the share of the matrix-product rate
measured just before each step, the real-time factor and the speed-up.
"""

import argparse
import os
import re
import statistics
import subprocess
import time

import numpy as np

from build_programs import ROOT, find_daemon_program

M, K, N = 1536, 1536, 8960
FLOP = 2.0 * M * K * N


def numpy_rate(reps):
    rng = np.random.default_rng(0)
    a = rng.standard_normal((M, K), dtype=np.float32)
    b = rng.standard_normal((K, N), dtype=np.float32)
    a @ b
    t = time.perf_counter()
    for _ in range(reps):
        a @ b
    return FLOP / ((time.perf_counter() - t) / reps) / 1e9


def wheel_rate(dtype):
    import mlx.core as mx
    a = mx.random.normal((M, K)).astype(dtype)
    b = mx.random.normal((K, N)).astype(dtype)
    mx.eval(a, b)
    t = time.perf_counter()
    mx.eval(a @ b)
    return FLOP / (time.perf_counter() - t) / 1e9


def bench_rate(exe, dtype, reps, env_extra=None):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.update(env_extra or {})
    out = subprocess.run([str(exe), "matmul", dtype, str(reps)], capture_output=True, text=True, env=env,
                         check=True).stdout
    line = [l for l in out.splitlines() if l.startswith("matmul")][0]
    return float(line.split()[3])


FORWARD_LINE = re.compile(
    r"run\s+matmul ([\d.]+) GFLOP/s \| audio_proj ([\d.]+) s \| step0 ([\d.]+) s ([\d.]+) GFLOP/s (\d+)% \| "
    r"step1 ([\d.]+) s ([\d.]+) GFLOP/s (\d+)% \| real-time factor \(proj \+ 2 steps per 0.96 s\) ([\d.]+)")


def forward_run(exe, env_extra):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.update(env_extra)
    out = subprocess.run([str(exe), "forward", "float32", "1"], capture_output=True, text=True, env=env,
                         check=True).stdout
    m = FORWARD_LINE.search(out)
    if not m:
        raise SystemExit("unexpected output of avatar_bench forward:\n" + out)
    mm, proj, s0, g0, p0, s1, g1, p1, rtf = m.groups()
    return {"matmul": float(mm), "step0": float(s0), "step1": float(s1), "share0": float(p0),
            "share1": float(p1), "rtf": float(rtf)}


def compare_kernels(exe, rounds):
    ways = {"MLX operations": {"QUORVALE_VECTOR_KERNELS": "0", "OPENBLAS_THREAD_TIMEOUT": "28"},
            "our kernels": {}}
    rows = {name: [] for name in ways}
    for _ in range(rounds):
        for name, env in ways.items():
            rows[name].append(forward_run(exe, env))
    print(f"{'transformer pass':18s} {'step0 s':>8s} {'step1 s':>8s} {'% matmul':>9s} {'RTF':>7s}")
    med = {}
    for name, runs in rows.items():
        m = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        med[name] = m
        print(f"{name:18s} {m['step0']:8.2f} {m['step1']:8.2f} {m['share0']:4.0f}/{m['share1']:<4.0f} {m['rtf']:7.1f}")
    before, after = med["MLX operations"], med["our kernels"]
    print(f"speed-up: step0 {before['step0'] / after['step0']:.2f}x, step1 {before['step1'] / after['step1']:.2f}x "
          f"(medians of {rounds} interleaved runs)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--skip-wheel", action="store_true")
    ap.add_argument("--forward", action="store_true")
    ap.add_argument("--kernels", type=int, default=0, metavar="N")
    args = ap.parse_args()
    exe = find_daemon_program("avatar_bench", args.build_dir)
    print(f"avatar_bench: {exe}")
    if args.kernels:
        compare_kernels(exe, args.kernels)
        return
    rows = {"numpy float32": [], "ours float32 (SkylakeX kernels)": [], "ours float32 (Debian detection)": []}
    for _ in range(args.rounds):  # interleaved, so that machine load hits all alike
        rows["numpy float32"].append(numpy_rate(args.reps))
        rows["ours float32 (SkylakeX kernels)"].append(bench_rate(exe, "float32", args.reps))
        rows["ours float32 (Debian detection)"].append(
            bench_rate(exe, "float32", max(1, args.reps // 2), {"OPENBLAS_CORETYPE": "Prescott"}))
    rows["ours float16"] = [bench_rate(exe, "float16", 1)]
    if not args.skip_wheel:
        import mlx.core as mx
        rows["mlx wheel float32 (reference BLAS)"] = [wheel_rate(mx.float32)]
    base = max(rows["numpy float32"])
    print(f"{'variant':40s} {'GFLOP/s':>9s} {'x numpy':>8s}")
    for name, vals in rows.items():
        best = max(vals)
        print(f"{name:40s} {best:9.1f} {best / base:8.2f}")
    if args.forward:
        env = dict(os.environ)
        env.pop("OPENBLAS_CORETYPE", None)
        subprocess.run([str(exe), "forward", "float32", "2"], env=env, check=True)


if __name__ == "__main__":
    main()
