"""Descrambling throughput: xor_decrypt_bytes against a plain copy.

Run by hand:
    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_xor.py [--mb 100] [--repeat 7]

Both sides make a new 100 MB bytes object from the same input in the same
run: the plain copy (memoryview.tobytes(), one memcpy into a fresh
allocation) is the memory-speed baseline. Also shows the
NumPy form of the same XOR for reference. Prints the best time of each, the
throughput and the ratio (goal: xor_decrypt_bytes >= 0.5x the copy).
"""

import argparse
import time

import numpy as np

from quorvale.engine.clip_reader import ENCRYPT_KEY, xor_decrypt_bytes


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        del out
    return best


def numpy_xor(data, key):
    d = np.frombuffer(data, dtype=np.uint8)
    k = np.frombuffer(key * (len(d) // len(key) + 1), dtype=np.uint8)[: len(d)]
    return (d ^ k).tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=100, help="buffer size in MB (default 100)")
    parser.add_argument("--repeat", type=int, default=7, help="runs per measurement; the best counts")
    parser.add_argument("--numpy", action="store_true", help="also time the NumPy form")
    args = parser.parse_args()

    n = args.mb * 1_000_000
    data = np.random.default_rng(0).integers(0, 256, n, dtype=np.uint8).tobytes()
    key = ENCRYPT_KEY

    # Correctness first, on a prefix.
    assert xor_decrypt_bytes(data[:100_003], key) == numpy_xor(data[:100_003], key)

    view = memoryview(data)
    t_copy = best_of(lambda: view.tobytes(), args.repeat)
    t_xor = best_of(lambda: xor_decrypt_bytes(data, key), args.repeat)
    mb = n / 1e6
    print(f"buffer: {mb:.0f} MB, key {len(key)} bytes, best of {args.repeat}")
    print(f"plain copy           {t_copy * 1e3:8.2f} ms  {mb / t_copy / 1e3:6.2f} GB/s")
    print(f"xor_decrypt_bytes    {t_xor * 1e3:8.2f} ms  {mb / t_xor / 1e3:6.2f} GB/s")
    if args.numpy:
        t_np = best_of(lambda: numpy_xor(data, key), max(1, args.repeat // 2))
        print(f"numpy reference      {t_np * 1e3:8.2f} ms  {mb / t_np / 1e3:6.2f} GB/s")
    print(f"ratio xor/copy throughput: {t_copy / t_xor:.2f}x (goal >= 0.5x)")


if __name__ == "__main__":
    main()
