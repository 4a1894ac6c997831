"""Descrambling throughput: XOR against memcpy into a preallocated buffer.

Run by hand:
    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_xor.py [--mb 100] [--repeat 7]

Memory speed is what a descrambler can reach, so the baseline is a plain
memcpy into a buffer allocated (and touched) beforehand (`np.copyto`). The
XOR writes into a preallocated buffer the same way (`_xor_decrypt_into`; the
in-place form, which read_and_decrypt_file uses, runs the same kernels with
ordinary stores), and the goal is that it runs at >= 0.9x the memcpy's
throughput. For reference it also shows
xor_decrypt_bytes, which returns a new bytes object, against a copy into a
fresh buffer (memoryview.tobytes()): both then pay for new memory (page
faults and the kernel's zeroing), not only for memory speed. With --numpy it
also times the NumPy form of the XOR.

The runs are interleaved (the memcpy is measured again right before each XOR
run) and each ratio is taken per run; it prints the median with the min and
max over the runs, and the load average, since other work on the machine
moves every figure.
"""

import argparse
import os
import statistics
import time

import numpy as np

from quorvale.engine.clip_reader import ENCRYPT_KEY, _xor_decrypt_into, xor_decrypt_bytes

GOAL = 0.9


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    took = time.perf_counter() - t0
    del out
    return took


def numpy_xor(data, key):
    d = np.frombuffer(data, dtype=np.uint8)
    k = np.frombuffer(key * (len(d) // len(key) + 1), dtype=np.uint8)[: len(d)]
    return (d ^ k).tobytes()


def spread(values):
    return f"median {statistics.median(values):.2f}x (min {min(values):.2f}, max {max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=100, help="buffer size in MB (default 100)")
    parser.add_argument("--repeat", type=int, default=7, help="interleaved runs per measurement (>= 3)")
    parser.add_argument("--numpy", action="store_true", help="also time the NumPy form")
    args = parser.parse_args()
    repeat = max(3, args.repeat)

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
    memcpy, into, fresh_copy, fresh_xor = [], [], [], []
    for _ in range(repeat):  # interleaved, so that all see the same load
        memcpy.append(timed(lambda: np.copyto(dst, src)))
        into.append(timed(lambda: _xor_decrypt_into(data, dst, key)))
        fresh_copy.append(timed(lambda: view.tobytes()))
        fresh_xor.append(timed(lambda: xor_decrypt_bytes(data, key)))
    into_ratio = [m / x for m, x in zip(memcpy, into)]
    fresh_ratio = [c / x for c, x in zip(fresh_copy, fresh_xor)]
    mb = n / 1e6
    med = statistics.median
    print(f"buffer: {mb:.0f} MB, key {len(key)} bytes, {repeat} interleaved runs, "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"memcpy into a preallocated buffer   {med(memcpy) * 1e3:8.2f} ms  {mb / med(memcpy) / 1e3:6.2f} GB/s")
    print(f"XOR into a preallocated buffer      {med(into) * 1e3:8.2f} ms  {mb / med(into) / 1e3:6.2f} GB/s")
    print(f"copy into a fresh buffer (tobytes)  {med(fresh_copy) * 1e3:8.2f} ms  {mb / med(fresh_copy) / 1e3:6.2f} GB/s")
    print(f"xor_decrypt_bytes (fresh bytes)     {med(fresh_xor) * 1e3:8.2f} ms  {mb / med(fresh_xor) / 1e3:6.2f} GB/s")
    if args.numpy:
        t_np = med([timed(lambda: numpy_xor(data, key)) for _ in range(max(1, repeat // 2))])
        print(f"NumPy XOR (fresh result)            {t_np * 1e3:8.2f} ms  {mb / t_np / 1e3:6.2f} GB/s")
    met = "met" if med(into_ratio) >= GOAL else "NOT met"
    print(f"ROW xor-into vs memcpy throughput: {spread(into_ratio)} (goal >= {GOAL}x: {met})")
    print(f"ROW xor_decrypt_bytes vs fresh copy throughput: {spread(fresh_ratio)}")


if __name__ == "__main__":
    main()
