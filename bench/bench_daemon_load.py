"""Memory and time of loading a real-size Tessiloran model into the daemon, per compute type.

    .venv/bin/python bench/bench_daemon_load.py [--model /tmp/real.imx] [--daemon PATH]
                                                [--rounds 3] [--types float32,bfloat16] [--keep-model]
                                                [--reload]

Starts the daemon (QUORVALE_COMPUTE_TYPE set to each type in turn, types
interleaved round by round so that changing load hits them alike), sends
"load" and waits for "ready": the model is then loaded, its denoiser warmed
up and its idle frame rendered. Right at "ready" it reads the daemon's
/proc/<pid>/status: VmHWM (the peak resident size since start: the peak of
the load) and VmRSS (what the loaded model holds). With --reload, "load" is
sent once more for the same model, which replaces the first, and VmRSS is
read again at its "ready": a replaced model must not stay resident. Then
"shutdown". Printed per type: median / min / max over the rounds of the
peak, the resident size at "ready" (and after the reload) and the time from
"load" to "ready", with the load averages seen.

The model is the random-weight container of `make_tessiloran_model` at the
production sizes (every size left to its default) with a 384-pixel decoder,
about 7.2 GB: written to --model when that file is missing and removed at the
end unless --keep-model. Writing it takes about 12 GB of memory for a minute.
Only one daemon runs at a time; each takes 5 to 11 GB.

The daemon: --daemon, else $QUORVALE_TESSILORAN_DAEMON, else the one the
bridge finds (the installed package's, or a development build's on
PYTHONPATH=src:build/dev-<name>/python).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from quorvale.tessiloran_bridge import _protocol as proto
from quorvale.tessiloran_bridge._binary import find_daemon_binary
from quorvale.tools import make_tessiloran_model as tool

LATENT_SIZE = (12, 12)  # the 384-pixel decoder
PRODUCTION = {"dit": {}, "wav2vec2": {}, "vae_encoder": {}}  # every size at its default


def make_model(path):
    t0 = time.monotonic()
    info = tool.build_tessiloran_model(path, latent_size=LATENT_SIZE, config=PRODUCTION, include_config=False)
    print(f"wrote {path}: {info['bytes'] / 1e9:.2f} GB in {time.monotonic() - t0:.0f} s")


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def one_load(daemon, model, compute_type, reload=False):
    """(peak KiB, resident KiB at ready, seconds to ready, resident KiB at
    the reload's ready or None) of one daemon."""
    env = dict(os.environ, QUORVALE_COMPUTE_TYPE=compute_type)
    with tempfile.TemporaryDirectory(prefix="qv-load-bench-") as tmp, \
            open(os.path.join(tmp, "stderr.log"), "wb") as log:
        env["TMPDIR"] = tmp
        proc = subprocess.Popen([daemon], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env)
        try:
            def load():
                proc.stdin.write(proto.encode_frame({"op": "load", "model_path": model}))
                proc.stdin.flush()
                while True:
                    reply = proto.read_reply(proc.stdout)
                    if reply is None or reply.type == "error":
                        log.flush()
                        with open(log.name, "rb") as f:
                            tail = f.read()[-2000:].decode("utf-8", "replace")
                        raise SystemExit(f"load failed: {reply.header if reply else 'no reply'}\n{tail}")
                    if reply.type == "ready":
                        return

            t0 = time.monotonic()
            load()
            seconds = time.monotonic() - t0
            peak, rss = status_kb(proc.pid, "VmHWM"), status_kb(proc.pid, "VmRSS")
            reloaded = None
            if reload:
                load()
                reloaded = status_kb(proc.pid, "VmRSS")
            proc.stdin.write(proto.encode_frame({"op": "shutdown"}))
            proc.stdin.flush()
            while (reply := proto.read_reply(proc.stdout)) is not None and reply.type != "shutdown_ack":
                pass
            proc.stdin.close()
            proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return peak, rss, seconds, reloaded


def summary(values, scale, unit):
    return (f"median {statistics.median(values) / scale:.2f} {unit} "
            f"(min {min(values) / scale:.2f}, max {max(values) / scale:.2f})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default=os.path.join(tempfile.gettempdir(), "qv-real-size-tessiloran.imx"))
    ap.add_argument("--daemon", default=find_daemon_binary())
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--types", default="float32,bfloat16")
    ap.add_argument("--keep-model", action="store_true")
    ap.add_argument("--reload", action="store_true", help="load the model a second time over the first")
    args = ap.parse_args()
    if not args.daemon:
        raise SystemExit("no daemon found: give --daemon or set QUORVALE_TESSILORAN_DAEMON")
    types = args.types.split(",")
    made = not os.path.exists(args.model)
    if made:
        make_model(args.model)
    print(f"daemon {args.daemon}")
    results = {t: [] for t in types}
    loads = []
    try:
        for r in range(args.rounds):
            for t in types:
                loads.append(os.getloadavg())
                peak, rss, seconds, reloaded = one_load(args.daemon, args.model, t, args.reload)
                results[t].append((peak, rss, seconds, reloaded))
                again = "" if reloaded is None else f", after the reload {reloaded / 2**20:.2f} GiB"
                print(f"round {r + 1} {t:9s} peak {peak / 2**20:.2f} GiB, at ready {rss / 2**20:.2f} GiB{again}, "
                      f"ready after {seconds:.1f} s (load average {' '.join(f'{v:.2f}' for v in loads[-1])})",
                      flush=True)
    finally:
        if made and not args.keep_model:
            os.remove(args.model)
    print(f"load average (1 min) during the runs: {min(l[0] for l in loads):.2f} to {max(l[0] for l in loads):.2f}")
    for t in types:
        peaks, rss, secs, reloads = zip(*results[t])
        again = "" if not args.reload else f"; after the reload {summary(reloads, 2**20, 'GiB')}"
        print(f"{t:9s} peak {summary(peaks, 2**20, 'GiB')}; at ready {summary(rss, 2**20, 'GiB')}{again}; "
              f"to ready {summary(secs, 1, 's')}")
    if "float32" in results and "bfloat16" in results and len(types) == 2:
        p32 = statistics.median(x[0] for x in results["float32"])
        p16 = statistics.median(x[0] for x in results["bfloat16"])
        r32 = statistics.median(x[1] for x in results["float32"])
        r16 = statistics.median(x[1] for x in results["bfloat16"])
        print(f"bfloat16 / float32: peak {p16 / p32:.3f}, at ready {r16 / r32:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
