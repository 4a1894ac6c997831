"""Mutation fuzzer for face data files, avatar containers and daemon weight files (by hand, not part of the test run).

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python tests/fuzz/fuzz_models.py \
        --target facedata|avatar|weights --seconds 300 [--build build/dev-<name>] [--out /tmp/qv-fuzz-models]

facedata: HDF5 face data files (several layouts and file-format versions) fed
to load_video_inference_data (path and io.BytesIO) and compute_mask_bbox.
avatar:   a small demo avatar container with its manifest values, table ranges
and entry bytes mutated, opened and read through every reader.
weights:  safetensors archives and .npy files fed to the daemon's loaders
through the avatar_probe program.
Cases run in child processes under a 4 GiB address-space limit; exceptions
and error exits are expected, a crash, hang or MemoryError is a fault and the
case is kept in <out>. Replay a case with --replay <file> --target <target>.
"""

import argparse
import copy
import io
import json
import os
import random
import resource
import selectors
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMIT = 4 << 30
HUGE = [2**64 - 1, 2**63 - 1, 2**63, 2**32 - 1, 2**31 - 1, 2**31, 2**32, 0x10000, 0xFFFF, 0, 1]


def _limits():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def mutate_bytes(data, rng):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not b:
            break
        k, i = rng.random(), rng.randrange(len(b))
        if k < 0.3:
            b[i] ^= 1 << rng.randrange(8)
        elif k < 0.5:
            b[i] = rng.choice([0, 0xFF, 0x7F, 0x80, 1, rng.randrange(256)])
        elif k < 0.75:
            w = rng.choice([2, 4, 8])
            v = rng.choice(HUGE + [rng.randrange(1 << (8 * w)), len(b) + rng.randint(-16, 4096)])
            b[i:i + w] = (v & ((1 << (8 * w)) - 1)).to_bytes(w, "little")
        elif k < 0.85:
            b = b[:i]
        elif k < 0.95:
            j = rng.randrange(len(b))
            b[i:i + rng.randint(1, 64)] = b[j:j + rng.randint(1, 64)]
        else:
            del b[i:i + rng.randint(1, 32)]
    return bytes(b)


# ------------------------------------------------------------ child side

def _child():
    from quorvale.engine.clip_data import load_video_inference_data
    from quorvale.engine.clip_reader import compute_mask_bbox

    def face(path):
        load_video_inference_data(path)
        load_video_inference_data(io.BytesIO(open(path, "rb").read()))
        compute_mask_bbox(io.BytesIO(open(path, "rb").read()), 64, 48)

    def avatar(path):
        from quorvale.avatar_model import open_avatar_model

        m = open_avatar_model(path)

        def quiet(f):
            try:
                f()
            except MemoryError:
                raise
            except Exception:
                pass

        def reads(r, n):
            try:
                for i in (0, 1, n - 1, -1):
                    quiet(lambda: r.get(i))
            finally:
                r.close()

        quiet(m.read_cluster_features)
        quiet(m.read_audio_encoder)
        for v in m.videos.values():
            quiet(lambda: load_video_inference_data(m.face_data_buffer(v)))
            quiet(lambda: reads(m.open_frame_reader(v), v.frame_count))
            quiet(lambda: (lambda r: r and reads(r, v.frame_count * m.num_clusters))(m.open_avatar_reader(v)))

    run = {"facedata": face, "avatar": avatar}
    for line in sys.stdin:
        target, path = line.rstrip("\n").split(" ", 1)
        try:
            run[target](path)
            status = "ok"
        except MemoryError as e:
            status = "MEMORY " + repr(e)[:200]
        except RecursionError:
            status = "RECURSION"
        except Exception as e:
            status = "exc " + type(e).__name__
        sys.stdout.write(status + "\n")
        sys.stdout.flush()


class Child:
    def __init__(self):
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child"], cwd=ROOT,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  preexec_fn=_limits, text=True, bufsize=1)
        self.cases = 0

    def run(self, target, path, timeout):
        self.p.stdin.write(f"{target} {path}\n")
        self.p.stdin.flush()
        sel = selectors.DefaultSelector()
        sel.register(self.p.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            self.close()
            return "HANG"
        line = self.p.stdout.readline()
        if not line:
            return f"CRASH rc={self.p.wait()}"
        self.cases += 1
        return line.strip()

    def close(self):
        self.p.kill()
        self.p.wait()


# ------------------------------------------------------------ seeds and mutators

def facedata_seeds():
    import h5py
    import numpy as np
    from quorvale.engine import _imaging

    masks = [_imaging.encode_jpeg(np.full((h, w, 3), v, np.uint8), 100) for h, w, v in [(8, 8, 255), (8, 8, 128), (6, 10, 7)]]
    coords = np.array([[1, 2, 9, 10], [3, 4, 9, 12], [0, 0, 10, 6]], "i4")

    def build(libver="earliest", chunked=False, kind="vlen", compact=False):
        bio = io.BytesIO()
        with h5py.File(bio, "w", libver=libver) as f:
            f.attrs["frame_wh"] = np.array([64, 48])
            f.create_dataset("face_coords", data=coords, chunks=(2, 4) if chunked else None)
            if kind == "vlen":
                ds = f.create_dataset("face_masks", (3,), dtype=h5py.vlen_dtype(np.uint8), chunks=(2,) if chunked else None)
                for i, m in enumerate(masks):
                    ds[i] = np.frombuffer(m, np.uint8)
            elif kind == "vstr":
                ds = f.create_dataset("face_masks", (3,), dtype=h5py.string_dtype(encoding="ascii"))
                for i in range(3):
                    ds[i] = b"mask%d" % i
            else:
                size = max(len(m) for m in masks)
                table = np.zeros((3, size), np.uint8)
                for i, m in enumerate(masks):
                    table[i, :len(m)] = np.frombuffer(m, np.uint8)
                if compact:
                    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
                    dcpl.set_layout(h5py.h5d.COMPACT)
                    d = h5py.h5d.create(f.id, b"face_masks", h5py.h5t.NATIVE_UINT8, h5py.h5s.create_simple(table.shape),
                                        dcpl=dcpl)
                    d.write(h5py.h5s.ALL, h5py.h5s.ALL, table)
                elif kind == "fixed":
                    f.create_dataset("face_masks", data=np.array(masks, dtype=f"S{size}"))
                else:
                    f.create_dataset("face_masks", data=table, chunks=(1, size) if chunked else None)
        return bio.getvalue()

    return [build(), build(chunked=True), build(kind="vstr"), build(kind="fixed"), build(kind="table"),
            build(kind="table", compact=True), build("latest"), build("latest", chunked=True),
            build("latest", kind="table", chunked=True)]


def avatar_mutator(workdir):
    from quorvale.avatar_model import write_avatar_model
    from quorvale.tools.make_demo_avatar import build_demo_avatar

    seed_path = os.path.join(workdir, "seed.imx")
    build_demo_avatar(seed_path, num_frames=3, size=64, num_clusters=2, clusters="levels")
    seed = open(seed_path, "rb").read()
    records, p = [], 8
    for _ in range(struct.unpack_from("<H", seed, 6)[0]):
        n = struct.unpack_from("<H", seed, p)[0]
        name = seed[p + 2:p + 2 + n].decode()
        off, size = struct.unpack_from("<QQ", seed, p + 2 + n)
        records.append((name, p + 2 + n, off, size))
        p += 2 + n + 16
    table_end = p
    entries = {name: seed[off:off + size] for name, _, off, size in records}
    manifest = json.loads(entries.pop("manifest.json"))
    names = [r[0] for r in records]
    values = [0, -1, 1, 2, 3, 2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 + 5, -2**63, 10**30, 1.5, 1e300, True,
              None, "", "x", [], {}, [0, 0, 0, 0], [0, 0, 64, 64], [10, 10, 5, 5], "mp4", "blob", "png", "patch_store"]

    def paths(obj, path=()):
        yield path
        items = obj.items() if isinstance(obj, dict) else enumerate(obj) if isinstance(obj, list) else ()
        for k, v in items:
            yield from paths(v, path + (k,))

    def mutate_table(b, rng):
        b = bytearray(b)
        _, at, off, size = rng.choice(records)
        r = rng.random()
        if r < 0.4:
            struct.pack_into("<Q", b, at, rng.choice([0, 8, table_end - 1, len(b), len(b) + 1, rng.randrange(len(b))] + HUGE))
        elif r < 0.8:
            struct.pack_into("<Q", b, at + 8, rng.choice([0, 1, size - 1, size + 1, len(b) - off + 1, rng.randrange(len(b))] + HUGE))
        else:
            other = rng.choice(records)
            struct.pack_into("<QQ", b, at, other[2], other[3])
        return bytes(b)

    def mutate(rng):
        r = rng.random()
        if r < 0.35:
            m = copy.deepcopy(manifest)
            for _ in range(rng.randint(1, 3)):
                path = rng.choice([p for p in paths(m) if p])
                parent = m
                for k in path[:-1]:
                    parent = parent[k]
                if isinstance(path[-1], str) and rng.random() < 0.15:
                    del parent[path[-1]]
                else:
                    parent[path[-1]] = copy.deepcopy(rng.choice(values)) if rng.random() < 0.6 else rng.choice(names)
            out = os.path.join(workdir, "manifest.imx")
            write_avatar_model(out, m, entries)
            return open(out, "rb").read()
        if r < 0.6:
            return mutate_table(seed, rng)
        if r < 0.75:
            return mutate_bytes(seed[:table_end], rng) + seed[table_end:]
        _, _, off, size = rng.choice([r for r in records if not r[0].endswith(".onnx")])
        return seed[:off] + mutate_bytes(seed[off:off + size], rng)[:size].ljust(size, b"\0") + seed[off + size:]

    return mutate


def weights_fuzz(args, rng, out):
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    import numpy as np
    import daemon_reference as ref

    import pathlib

    import test_daemon_networks as nets

    probe = os.path.join(args.build, "daemon", "avatar_probe")
    work = tempfile.mkdtemp(prefix="qv-weights-")
    configs = {}
    for loader, cfg in [("load-dit", nets.TINY_DIT), ("load-w2v", nets.TINY_W2V), ("load-vae", nets.TINY_VAE)]:
        d = pathlib.Path(work) / loader
        d.mkdir()
        nets.write_config(d, cfg)
        configs[loader] = str(d / "config.txt")
    arrays = {f"w{i}": np.arange(n, dtype=np.float32).reshape(shape) for i, (n, shape) in
              enumerate([(12, (3, 4)), (8, (2, 2, 2)), (5, (5,))])}
    seed_st = os.path.join(work, "seed.safetensors")
    ref.write_safetensors(seed_st, arrays)
    seed_st = open(seed_st, "rb").read()
    npy = io.BytesIO()
    np.save(npy, np.zeros((4, 2, 8), np.float32))
    seed_npy = npy.getvalue()
    dtypes = ["F32", "F16", "BF16", "F64", "I8", "U8", "BOOL", "I64", "C64", "", "X", None, 1]
    shapes = [[], [0], [2**31 - 1, 2**31 - 1], [2**32], [-1], [1] * 70, [1.5], "x", None]
    offsets = [[0, 0], [0], [5, 3], [2**64 - 4, 4], [-4, 0], [0, 2**63], None, [0, 1, 2]]
    descrs = ["<f4", "<f8", "|u1", "<f2", ">f4", "<c8", "O", "<U8", "<f16", "|V8", "<f", "f4", "<f444", "<f0", ""]
    npy_shapes = ["()", "(0,)", "(4, 2, 8)", "(2147483647, 2147483647, 8)", "(4294967296,)", "(-1, 2, 8)", "(1e3,)",
                  "((1,2),)", "(4, 2, 4294967297)", "(99999999999,)"]
    counts = {}
    t0 = time.time()
    while time.time() - t0 < args.seconds:
        st, nf = seed_st, seed_npy
        if rng.random() < 0.6:
            n = struct.unpack_from("<Q", st)[0]
            header, data = json.loads(st[8:8 + n]), st[8 + n:]
            if rng.random() < 0.6:
                e = header[rng.choice(list(header))]
                key = rng.choice(["dtype", "shape", "data_offsets"])
                e[key] = copy.deepcopy(rng.choice({"dtype": dtypes, "shape": shapes, "data_offsets": offsets}[key]))
                text = json.dumps(header).encode()
                st = struct.pack("<Q", len(text)) + text + data
            else:
                st = mutate_bytes(st[:8 + n], rng) + data
        else:
            if rng.random() < 0.6:
                text = "{'descr': '%s', 'fortran_order': %s, 'shape': %s, }" % (
                    rng.choice(descrs), rng.random() < 0.2, rng.choice(npy_shapes))
                text = text.ljust(118) + "\n"
                version = rng.choice([1, 1, 2, 3, 4, 0])
                pre = b"\x93NUMPY" + bytes([version, 0])
                pre += struct.pack("<H" if version == 1 else "<I", len(text))
                nf = pre + text.encode("latin1") + seed_npy[128:]
            else:
                nf = mutate_bytes(seed_npy[:128], rng) + seed_npy[128:]
        with open(os.path.join(work, "w.safetensors"), "wb") as f:
            f.write(st)
        with open(os.path.join(work, "pos_conv_weight.npy"), "wb") as f:
            f.write(nf)
        loader = rng.choice(["load-dit", "load-w2v", "load-vae"])
        try:
            proc = subprocess.run([probe, loader, os.path.join(work, "w.safetensors"), "float32", "-", configs[loader]],
                                  capture_output=True, timeout=args.timeout, preexec_fn=_limits)
            rc, err = proc.returncode, proc.stderr.decode("latin1")
        except subprocess.TimeoutExpired:
            rc, err = "HANG", ""
        counts[rc] = counts.get(rc, 0) + 1
        if rc == "HANG" or rc < 0 or rc >= 128 or "bad_alloc" in err:
            d = os.path.join(out, f"weights-{sum(counts.values())}")
            shutil.copytree(work, d)
            with open(os.path.join(d, "command"), "w") as f:
                f.write(f"{loader} w.safetensors float32 - {loader}/config.txt\n")
            print(f"FAULT {loader} rc={rc} -> {d}", flush=True)
    print(f"weights: {sum(counts.values())} cases, exit codes {counts}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", choices=["facedata", "avatar", "weights"])
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    ap.add_argument("--out", default="/tmp/qv-fuzz-models")
    ap.add_argument("--replay")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        return _child()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(int(time.time()))
    if args.target == "weights":
        return weights_fuzz(args, rng, args.out)
    child = Child()
    if args.replay:
        print(child.run(args.target, os.path.abspath(args.replay), args.timeout))
        return
    work = tempfile.mkdtemp(prefix="qv-fuzz-")
    if args.target == "facedata":
        seeds = facedata_seeds()
        mutate = lambda rng: mutate_bytes(rng.choice(seeds), rng)  # noqa: E731
    else:
        mutate = avatar_mutator(work)
    case = os.path.join(work, "case.bin")
    counts, faults, t0 = {}, 0, time.time()
    while time.time() - t0 < args.seconds:
        with open(case, "wb") as f:
            f.write(mutate(rng))
        status = child.run(args.target, case, args.timeout)
        key = status.split(" ")[0] if not status.startswith("exc") else status
        counts[key] = counts.get(key, 0) + 1
        if status.startswith(("HANG", "CRASH", "MEMORY", "RECURSION")):
            faults += 1
            kept = os.path.join(args.out, f"{args.target}-{faults}-{status.split()[0]}.bin")
            shutil.copy(case, kept)
            print(f"FAULT {status} -> {kept}", flush=True)
            if status.startswith(("HANG", "CRASH")):
                child = Child()
        if child.cases > 2000:
            child.close()
            child = Child()
    child.close()
    print(f"{args.target}: {sum(counts.values())} cases, {faults} faults")
    for k, v in sorted(counts.items(), key=lambda kv: -kv[1]):
        print(f"  {v:7d} {k}")


if __name__ == "__main__":
    main()
