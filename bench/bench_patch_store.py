"""Random-access BlobReader.get against the JPEG decoders a user would pick instead, in one run.

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_patch_store.py

Builds a 1,000-frame archive of 256x256 JPEGs (embedded in a larger file at an
odd offset, in a temporary folder removed at the end), then times, over the
same random index sequence and the same JPEG bytes:
  - PyTurboJPEG (TurboJPEG().decode, BGR, over Debian's libjpeg-turbo; goal:
    BlobReader.get at least as fast, ratio >= 1.0)
  - OpenCV's cv2.imdecode
  - plain libjpeg-turbo decoding (ctypes, tjDecompress2), the old baseline
  - BlobReader.get(i): positioned read + descramble + decode_jpeg
The peers are development packages (requirements-dev.txt); a missing one is
reported and skipped. Each ratio is taken per round against ours measured
right after the peer; it prints the median with min and max over the rounds
and the load average (a busy machine moves every figure). With preloading it checks that a repeated index costs no
decode and times the cached lookups.
"""

import os
import random
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import blob_archive_tools as tools  # noqa: E402
from quorvale.engine import patch_store as ps  # noqa: E402

FRAMES = 1000
SIDE = 256
GETS = 4000
ROUNDS = 5


def make_frames(n, side, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    frames = []
    for i in range(n):
        cx, cy = rng.uniform(0.3, 0.7, 2) * side
        r = np.hypot(x - cx, y - cy)
        face = np.clip(200 - r * 0.9, 0, 255)
        img = np.stack([face * 0.6 + x * 0.2, face * 0.8 + y * 0.1, face + (i % 50)], axis=-1)
        img += rng.normal(0, 6, img.shape)
        frames.append(np.clip(img, 0, 255).astype(np.uint8))
    return frames


def best_of(fn, rounds=ROUNDS):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    if not tools.HAVE_TURBOJPEG:
        sys.exit("libturbojpeg is needed for the baseline")
    frames = make_frames(FRAMES, SIDE)
    blobs = [tools.encode_jpeg(f, 90) for f in frames]
    print(f"archive: {FRAMES} JPEGs of {SIDE}x{SIDE}, mean {sum(map(len, blobs)) / FRAMES / 1024:.1f} KiB")
    order = [random.Random(1).randrange(FRAMES) for _ in range(GETS)]

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "container.bin")
        offset, size = tools.write_archive(path, blobs, SIDE, SIDE, ps.ENCRYPT_KEY, lead=b"\0" * 4097, tail=b"\0" * 999)

        turbo = tools.TurboDecoder()

        def baseline():
            for i in order:
                turbo(blobs[i])

        reader = ps.BlobReader(path, base_offset=offset, file_size=size)

        def ours():
            for i in order:
                reader.get(i)

        # Same result as the plain decoder.
        assert all(np.array_equal(reader.get(i), turbo(blobs[i])) for i in order[:20])
        peers = {"libjpeg-turbo direct (ctypes)": baseline}
        try:
            from turbojpeg import TurboJPEG

            pyturbo = TurboJPEG()
            assert all(np.array_equal(reader.get(i), pyturbo.decode(blobs[i])) for i in order[:20])
            peers["PyTurboJPEG decode"] = lambda: [pyturbo.decode(blobs[i]) for i in order]
        except (ImportError, RuntimeError, OSError) as e:
            print(f"(peer PyTurboJPEG not available: {e}; skipped)")
        try:
            import cv2

            arrays = [np.frombuffer(b, np.uint8) for b in blobs]
            peers["cv2.imdecode"] = lambda: [cv2.imdecode(arrays[i], cv2.IMREAD_COLOR) for i in order]
        except ImportError as e:
            print(f"(peer cv2 not installed: {e}; skipped)")
        ours()  # warm the page cache
        # Interleaved, so that all see the same load; each peer's ratio is
        # taken per round against ours measured right after it.
        times = {name: [] for name in [*peers, "ours"]}
        ratios = {name: [] for name in peers}
        for _ in range(ROUNDS):
            for name, fn in peers.items():
                t_peer = best_of(fn, 1)
                t_mine = best_of(ours, 1)
                times[name].append(t_peer)
                times["ours"].append(t_mine)
                ratios[name].append(t_peer / t_mine)
        med = statistics.median
        t_ours = med(times["ours"])
        t_base = med(times["libjpeg-turbo direct (ctypes)"])
        print(f"{ROUNDS} interleaved rounds, load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        print(f"{'BlobReader.get':30s}: {GETS / t_ours:8.0f} frames/s ({t_ours / GETS * 1e6:6.1f} us/frame)")
        for name in peers:
            t = med(times[name])
            print(f"{name:30s}: {GETS / t:8.0f} frames/s ({t / GETS * 1e6:6.1f} us/frame)")
        for name, r in ratios.items():
            spread = f"median {med(r):.2f}x (min {min(r):.2f}, max {max(r):.2f})"
            goal = ""
            if name.startswith("PyTurbo"):
                goal = f" goal >= 1.0x: {'met' if med(r) >= 1.0 else 'NOT met'}"
            print(f"ROW BlobReader.get throughput vs {name:30s} {spread}{goal}")

        # Eight threads sharing one reader (the GIL is released for reads and decodes).
        def threaded(n_threads=8):
            chunks = [order[k::n_threads] for k in range(n_threads)]
            threads = [threading.Thread(target=lambda c=c: [reader.get(i) for i in c]) for c in chunks]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        t_thr = best_of(threaded)
        print(f"BlobReader.get, 8 threads: {GETS / t_thr:8.0f} frames/s ({t_ours / t_thr:.2f}x one thread)")
        reader.close()

        # Preloading: the first get decodes, a repeated index is a cache lookup.
        calls = [0]
        real = ps.decode_jpeg

        def counting(data):
            calls[0] += 1
            return real(data)

        ps.decode_jpeg = counting
        try:
            with ps.BlobReader(path, base_offset=offset, file_size=size, preload=True) as pre:
                for i in range(FRAMES):
                    pre.get(i)
                decodes = calls[0]

                def cached():
                    for i in order:
                        pre.get(i)

                t_cached = best_of(cached)
                print(f"preload: {decodes} decodes for {FRAMES} first gets, "
                      f"{calls[0] - decodes} for {ROUNDS * GETS} repeated gets; "
                      f"repeated get {t_cached / GETS * 1e6:.2f} us ({t_base / t_cached:.0f}x the plain decode rate)")
        finally:
            ps.decode_jpeg = real
        turbo.close()


if __name__ == "__main__":
    main()
