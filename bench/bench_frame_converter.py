"""Frame conversion of the daemon (decoded video -> packed RGB images) against
NumPy doing the same conversion, in one run.

    .venv/bin/python bench/bench_frame_converter.py [--build-dir build/dev-me] [--size 384]

A 33-frame video [1, 3, 33, S, S] in [-1, 1] (S = 384 as shipped) becomes 24
images (start frame 9) and 33 images (start frame 0):
  - our FrameConverter (MLX graph for scaling, clipping and narrowing, then one
    interleave per frame), timed in-process by the package_probe program;
  - NumPy: the baseline a user would write, (v + 1) * 127.5, clip, astype,
    transpose to [T, H, W, 3] and one contiguous copy per frame;
and prints the median milliseconds and the ratio to NumPy. It also times the
decoder stand-in (the tiny exported decoder of quorvale.tools.make_tessiloran_model)
for a 5-frame latent.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from build_programs import ROOT, find_daemon_program


def numpy_convert(video, start):
    b = np.clip((video + np.float32(1)) * np.float32(127.5), 0, 255).astype(np.uint8)[0]
    frames = b.transpose(1, 2, 3, 0)
    return [np.ascontiguousarray(frames[f]) for f in range(start, frames.shape[0])]


def median_ms(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return float(np.median(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--size", type=int, default=384)
    ap.add_argument("--repeats", type=int, default=15)
    args = ap.parse_args()
    probe = find_daemon_program("package_probe", args.build_dir)
    sys.path.insert(0, str(ROOT / "src"))
    from quorvale.tools import make_tessiloran_model as tiny

    S = args.size
    video = np.tanh(np.random.default_rng(0).standard_normal((1, 3, 33, S, S))).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        np.save(tmp / "video.npy", video)
        print(f"video [1, 3, 33, {S}, {S}] float32")
        for start in (9, 0):
            out = subprocess.run([str(probe), "time-convert", str(tmp / "video.npy"), str(start), str(args.repeats)],
                                 check=True, capture_output=True, text=True).stdout
            ours = float(out.split()[1])
            peer = median_ms(lambda: numpy_convert(video, start), args.repeats)
            print(f"  start {start:2d} ({33 - start} images): FrameConverter {ours:8.2f} ms   "
                  f"NumPy {peer:8.2f} ms   ratio NumPy/ours {peer / ours:5.2f}")
        cells = S // 32
        pkg = tmp / "pkg.mlpackage"
        pkg.mkdir()
        tiny.export_decoder(str(pkg / "decoder.mlxfn"), seed=0, latent_size=(cells, cells))
        latent = np.random.default_rng(1).standard_normal((128, 5, cells, cells)).astype(np.float32)
        np.save(tmp / "latent.npy", latent)
        out = subprocess.run([str(probe), "time-decode", str(pkg), str(tmp / "latent.npy"), str(args.repeats)],
                             check=True, capture_output=True, text=True).stdout
        ours = float(out.split()[1])
        peer = median_ms(lambda: tiny.reference_decode(latent[None], 0), max(3, args.repeats // 3))
        print(f"  tiny decoder stand-in, latent [128, 5, {cells}, {cells}]: ANEDecoder {ours:8.2f} ms   "
              f"NumPy reference {peer:8.2f} ms   ratio {peer / ours:5.2f}")


if __name__ == "__main__":
    main()
