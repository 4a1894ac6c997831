"""Descrambling throughput: XOR against memcpy into a preallocated buffer.

Run by hand:
    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_xor.py [--mb 100] [--repeat 7]

Memory speed is what a descrambler can reach, so the baseline is a plain
memcpy into a buffer allocated (and touched) beforehand (`np.copyto`). The
XOR writes into a preallocated buffer the same way (`_xor_decrypt_into`), and
goal is that it runs at >= 0.8x the memcpy's throughput. For reference it also
shows xor_decrypt_bytes, which returns a new bytes object, against a copy into
a fresh buffer (memoryview.tobytes()): both then pay for new memory (page
faults and the kernel's zeroing), not only for memory speed. With --numpy it
also times the NumPy form of the XOR. Prints the best time of each.
"""

import argparse
import time

import numpy as np

from quorvale.engine.clip_reader import ENCRYPT_KEY, _xor_decrypt_into, xor_decrypt_bytes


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
    src = np.frombuffer(data, np.uint8)
    dst = np.ones(n, np.uint8)  # allocated and touched before any timing

    # Correctness first.
    assert xor_decrypt_bytes(data[:100_003], key) == numpy_xor(data[:100_003], key)
    _xor_decrypt_into(data, dst, key)
    assert dst[:100_003].tobytes() == numpy_xor(data[:100_003], key)

    view = memoryview(data)
    t_memcpy = t_into = t_fresh_copy = t_fresh_xor = float("inf")
    for _ in range(args.repeat):  # interleaved, so that all see the same load
        t_memcpy = min(t_memcpy, best_of(lambda: np.copyto(dst, src), 1))
        t_into = min(t_into, best_of(lambda: _xor_decrypt_into(data, dst, key), 1))
        t_fresh_copy = min(t_fresh_copy, best_of(lambda: view.tobytes(), 1))
        t_fresh_xor = min(t_fresh_xor, best_of(lambda: xor_decrypt_bytes(data, key), 1))
    mb = n / 1e6
    print(f"buffer: {mb:.0f} MB, key {len(key)} bytes, best of {args.repeat}")
    print(f"memcpy into a preallocated buffer   {t_memcpy * 1e3:8.2f} ms  {mb / t_memcpy / 1e3:6.2f} GB/s")
    print(f"XOR into a preallocated buffer      {t_into * 1e3:8.2f} ms  {mb / t_into / 1e3:6.2f} GB/s")
    ratio = t_memcpy / t_into
    print(f"  ratio XOR/memcpy throughput: {ratio:.2f}x (goal >= 0.8x: {'met' if ratio >= 0.8 else 'NOT met'})")
    print(f"copy into a fresh buffer (tobytes)  {t_fresh_copy * 1e3:8.2f} ms  {mb / t_fresh_copy / 1e3:6.2f} GB/s")
    print(f"xor_decrypt_bytes (fresh bytes)     {t_fresh_xor * 1e3:8.2f} ms  {mb / t_fresh_xor / 1e3:6.2f} GB/s")
    print(f"  ratio against the fresh copy: {t_fresh_copy / t_fresh_xor:.2f}x")
    if args.numpy:
        t_np = best_of(lambda: numpy_xor(data, key), max(1, args.repeat // 2))
        print(f"NumPy XOR (fresh result)            {t_np * 1e3:8.2f} ms  {mb / t_np / 1e3:6.2f} GB/s")


if __name__ == "__main__":
    main()
