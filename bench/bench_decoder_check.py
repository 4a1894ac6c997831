"""What the decoder check adds to a model load (run by hand).

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python bench/bench_decoder_check.py [model.imx] [--loads 20]

Loads the model repeatedly in one daemon (the time from "load" to "ready"),
and runs the check program alone on the model's decoder with the reference
latent's shape, interleaved, three repetitions; prints median/min/max of
each, the check's share of a load, and the load average. Without a model, a
tiny one is built."""

import argparse
import io
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from daemon_client import DaemonProcess  # noqa: E402
from quorvale.tessiloran_bridge._binary import find_daemon_binary  # noqa: E402
from quorvale.tools import make_tessiloran_model as tiny  # noqa: E402


def entry(path, name):
    from quorvale.engine.clip_reader import ImxContainer

    c = ImxContainer(path)
    return c.read_file(name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", nargs="?")
    ap.add_argument("--loads", type=int, default=20)
    args = ap.parse_args()
    daemon = find_daemon_binary()
    check = pathlib.Path(daemon).parent / "quorvale-decoder-check"
    with tempfile.TemporaryDirectory(prefix="qv-bench-check-") as tmp:
        model = args.model
        if model is None:
            model = os.path.join(tmp, "tiny.imx")
            tiny.build_tessiloran_model(model, seed=0)
        fn = os.path.join(tmp, "decoder.mlxfn")
        with open(fn, "wb") as f:
            f.write(entry(model, tiny.ENTRY_DECODER))
        ref = np.load(io.BytesIO(entry(model, tiny.ENTRY_REF_LATENT)))
        shape = [1, *ref.shape]
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        loads, checks = [], []
        for _ in range(3):
            d = DaemonProcess(program=daemon, env={"TMPDIR": work})
            d.load(model)  # first load: caches warm
            d.expect("end_of_stream")
            times = []
            for _ in range(args.loads):
                t = time.perf_counter()
                d.load(model)
                times.append(time.perf_counter() - t)
            d.send({"op": "shutdown"})
            d.rest(60)
            d.kill()
            loads.append(statistics.median(times))
            times = []
            for _ in range(args.loads):
                t = time.perf_counter()
                subprocess.run([str(check), fn, *map(str, shape)], check=True, capture_output=True)
                times.append(time.perf_counter() - t)
            checks.append(statistics.median(times))
    ms = lambda v: "median %.1f ms (min %.1f, max %.1f)" % (1e3 * statistics.median(v), 1e3 * min(v), 1e3 * max(v))  # noqa: E731
    print("model:", model, "latent", shape)
    print("load (with check):", ms(loads))
    print("check alone:      ", ms(checks))
    print("check / load: %.2f" % (statistics.median(checks) / statistics.median(loads)))
    print("load average:", " ".join("%.2f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
