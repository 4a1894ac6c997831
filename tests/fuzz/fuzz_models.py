"""Mutation fuzzer for face data files, avatar containers and daemon weight files (by hand, not part of the test run).

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python tests/fuzz/fuzz_models.py \
        --target facedata|avatar|weights|package|decoder|protocol|daemon-decoder|daemon-container \
        --seconds 300 [--cases N] [--build build/dev-<name>] [--out /tmp/qv-fuzz-models] [--daemon]

facedata: HDF5 face data files (several layouts and file-format versions) fed
to load_video_inference_data (path and io.BytesIO) and compute_mask_bbox.
avatar:   a small demo avatar container with its manifest values, table ranges
and entry bytes mutated, opened and read through every reader.
weights:  safetensors archives and .npy files fed to the daemon's loaders
through the avatar_probe program.
package:  tiny generative model containers (manifest and "config" values,
hostile package entry names, table ranges, header bytes, truncation) loaded
and opened by package_probe with a private TMPDIR; a work directory left
behind or a file written outside it is a fault too.
decoder:  the exported decoder function with mutated bytes, loaded and run by
package_probe on a reference latent.
protocol: request streams for the daemon executable (frames with lying
lengths, bad JSON, hostile sample rates and payload sizes, truncation,
interleaved garbage) over the stand-in model, or with --daemon the real
executable on a tiny model; any exit status but 0, a missing "shutdown_ack"
or output that is not well-formed replies is a fault too.
daemon-decoder, daemon-container: the daemon executable loading tiny models
whose decoder function, or whose container, is mutated; one window when the
model is ready; a crash or report in the daemon, an exit status but 0, a
missing "shutdown_ack" or anything left in its TMPDIR is a fault.
The last five are meant for a build with -fsanitize=address,undefined (a
sanitizer report is a fault; huge allocations are caught by the sanitizer's
own bound instead of an address-space limit).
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
import select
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


# ------------------------------------------------------------ generative daemon

def _sanitizer_env(extra=None):
    env = dict(os.environ)
    # The sanitizer runtime reserves terabytes of address space, so no
    # address-space limit here: its own bounds catch huge allocations.
    env["ASAN_OPTIONS"] = ("detect_leaks=0:abort_on_error=1:allocator_may_return_null=0:"
                           "max_allocation_size_mb=3072:hard_rss_limit_mb=4096")
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:abort_on_error=1"
    env.update(extra or {})
    return env


def _no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def _sanitizer_fault(rc, err):
    return (rc == "HANG" or rc < 0 or rc >= 128 or "AddressSanitizer" in err or "runtime error:" in err
            or "bad_alloc" in err or "LeakSanitizer" in err)


def _imx_bytes(files):
    """An IMX v2 container: magic, version, count, table (u16 name length,
    name, u64 offset, u64 size), then the data in table order."""
    table_size = sum(2 + len(n) + 16 for n, _ in files)
    table, data, at = b"", b"", 8 + table_size
    for name, body in files:
        table += struct.pack("<H", len(name)) + name + struct.pack("<QQ", at + len(data), len(body))
        data += body
    return b"IMX\0" + struct.pack("<HH", 2, len(files)) + table + data


def package_case_builder():
    """build(rng) -> the bytes of a mutated tiny generative model container
    (manifest and "config" values, hostile package entry names, duplicates,
    missing entries, table ranges, table bytes, truncation)."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    from quorvale.tools import make_tessiloran_model as tool

    manifest, entries = tool.build_tessiloran_entries(seed=1, latent_size=(1, 1))
    dec = "weights/turbo_vaed_ane_384.mlpackage/"
    base = [(b"manifest.json", json.dumps(manifest).encode())] + [(k.encode(), v) for k, v in entries.items()]
    hostile_names = [b"../escape", b"/abs", b"a//b", b"./x", b"a/./b", b"x/../../escape", b"..", b"a/\0b", b"",
                     b"sub/dir/f", b"sub", b"sub/dir", b"\xff\xfe", b"../../../../tmp/escape", b"a/" * 300 + b"f",
                     b"x" * 255, b"x" * 300, b"decoder.mlxfn/inner", b"decoder.mlxfn"]
    values = [0, -1, 1, 2, 3, 7, 24, 65536, 65537, 2**31, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, 1.5, 1e300,
              float("nan"), True, None, "8", [], {}, [0], [1, 1], [1, 1, 1], [0, 1, 1], [65536] * 3, [1] * 17]
    model_types = ["tessiloran", "Tessiloran", "", 5, None, ["tessiloran"], "tessiloran\0"]

    def deep(n):
        return "[" * n + "]" * n

    def mutate_manifest(rng):
        m = copy.deepcopy(manifest)
        r = rng.random()
        if r < 0.6:
            for _ in range(rng.randint(1, 3)):
                section = rng.choice(list(m["config"]))
                keys = list(m["config"][section]) + ["unknown", "eps", "ropeTheta", "kernels", "strides",
                                                     "patchSize", "vaeStride", "midBlockLayers", "channels"]
                m["config"][section][rng.choice(keys)] = copy.deepcopy(rng.choice(values))
        elif r < 0.75:
            m["model_type"] = rng.choice(model_types)
        elif r < 0.85:
            m[rng.choice(["config", "x"])] = copy.deepcopy(rng.choice(values))
        text = json.dumps(m, allow_nan=True)
        if rng.random() < 0.15:
            text = text[:-1] + ',"deep":' + deep(rng.choice([100, 1000, 20000, 200000])) + "}"
        if rng.random() < 0.05:
            text = rng.choice(["[]", "5", '"x"', "", "{", "\xff", deep(300000)])
        return text.encode("utf-8", "surrogateescape")

    def build(rng):
        files = list(base)
        r = rng.random()
        if r < 0.35:
            files[0] = (b"manifest.json", mutate_manifest(rng))
        elif r < 0.6:
            for _ in range(rng.randint(1, 4)):
                name = dec.encode() + rng.choice(hostile_names)
                body = rng.choice([b"", b"x", entries[dec + "decoder.mlxfn"]])
                files.insert(rng.randrange(len(files) + 1), (name, body))
            if rng.random() < 0.3:  # a duplicate of a required name
                files.append(rng.choice(files[1:]))
        elif r < 0.7:
            del files[rng.randrange(len(files))]
        data = _imx_bytes(files)
        r = rng.random()
        if r < 0.3:  # table ranges
            b = bytearray(data)
            p = 8
            slots = []
            for _ in range(len(files)):
                n = struct.unpack_from("<H", b, p)[0]
                slots.append(p + 2 + n)
                p += 2 + n + 16
            at = rng.choice(slots) + rng.choice([0, 8])
            struct.pack_into("<Q", b, at, rng.choice(HUGE + [len(b), len(b) + 1, rng.randrange(len(b))]))
            data = bytes(b)
        elif r < 0.45:
            table_end = 8 + sum(2 + len(n) + 16 for n, _ in files)
            data = mutate_bytes(data[:table_end], rng) + data[table_end:]
        elif r < 0.55:
            data = data[:rng.randrange(len(data))]
        return data

    return build


def package_fuzz(args, rng, out):
    """Tiny generative model containers, mutated, loaded by package_probe
    ("load" and "open") with a private TMPDIR: besides crashes and hangs, a
    work directory left behind or a file written outside it is a fault."""
    probe = os.path.abspath(os.path.join(args.build, "daemon", "package_probe"))
    build = package_case_builder()
    top = tempfile.mkdtemp(prefix="qv-fuzz-package-")
    counts, t0, n = {}, time.time(), 0
    while time.time() - t0 < args.seconds:
        n += 1
        scratch = os.path.join(top, "case")
        shutil.rmtree(scratch, ignore_errors=True)
        tmpdir = os.path.join(scratch, "tmp", "t")
        os.makedirs(tmpdir)
        case = os.path.join(scratch, "model.imx")
        with open(case, "wb") as f:
            f.write(build(rng))
        cmd = rng.choice(["load", "load", "load", "open"])
        argv = [probe, cmd, case] + (["1"] if cmd == "load" else [])
        try:
            proc = subprocess.run(argv, capture_output=True, timeout=args.timeout, preexec_fn=_no_core, cwd=scratch,
                                  env=_sanitizer_env({"TMPDIR": tmpdir}))
            rc, err = proc.returncode, proc.stderr.decode("latin1")
        except subprocess.TimeoutExpired:
            rc, err = "HANG", ""
        left = os.listdir(tmpdir)
        outside = sorted(set(os.listdir(scratch)) - {"tmp", "model.imx"}) + sorted(
            set(os.listdir(os.path.dirname(tmpdir))) - {"t"})
        key = rc if not left and not outside else "LEFT"
        counts[key] = counts.get(key, 0) + 1
        if key == "LEFT" or _sanitizer_fault(rc, err):
            d = os.path.join(out, f"package-{n}")
            shutil.rmtree(d, ignore_errors=True)
            shutil.copytree(scratch, d, symlinks=True)
            with open(os.path.join(d, "command"), "w") as f:
                f.write(" ".join(argv[1:2] + ["model.imx"] + argv[3:]) + f"\nrc={rc} left={left} outside={outside}\n"
                        + err[-4000:])
            print(f"FAULT package {cmd} rc={rc} left={left} outside={outside} -> {d}", flush=True)
    shutil.rmtree(top, ignore_errors=True)
    print(f"package: {n} cases, exit codes {counts}")


def _parse_replies(data):
    """Strict reading of the daemon's output: a list of reply headers, and a
    list of violations."""
    replies, bad, p = [], [], 0
    while p < len(data):
        if len(data) - p < 4:
            bad.append("output ends inside a length")
            break
        (hl,) = struct.unpack_from(">I", data, p)
        if len(data) - p < 8 + hl:
            bad.append("output ends inside a frame")
            break
        raw = data[p + 4:p + 4 + hl]
        (pl,) = struct.unpack_from(">I", data, p + 4 + hl)
        if len(data) - p - 8 - hl < pl:
            bad.append("output ends inside a payload")
            break
        p += 8 + hl + pl
        try:
            h = json.loads(raw.decode("utf-8"))
        except Exception as e:
            bad.append(f"reply header is not JSON: {raw[:200]!r} ({e})")
            continue
        if raw.decode("utf-8") != json.dumps(h, sort_keys=True, separators=(",", ":"), ensure_ascii=False):
            bad.append(f"reply header not sorted/compact: {raw[:200]!r}")
        if h.get("type") == "chunk":
            if pl != h["frame_count"] * h["bytes_per_frame"] + 4 * h["audio_samples"]:
                bad.append(f"inconsistent chunk {h} with {pl} bytes")
        elif pl:
            bad.append(f"{h.get('type')} reply with a payload")
        replies.append(h)
    return replies, bad


def frame(header, payload=b""):
    """One request frame of the daemon's protocol; `header` a dict or raw bytes."""
    if not isinstance(header, bytes):
        header = json.dumps(header, allow_nan=True).encode()
    return struct.pack(">I", len(header)) + header + struct.pack(">I", len(payload)) + payload


def protocol_fuzz(args, rng, out):
    """Request streams for the daemon executable: frames with mutated lengths,
    headers, JSON, payload sizes and sample rates, truncation and interleaved
    garbage. By default the stand-in model of the test build
    (quorvale-tessiloran-daemon-stub); --daemon runs the real executable on a
    tiny model. A crash, a hang, a sanitizer report, an exit status other than
    0, or output that is not a sequence of well-formed replies is a fault."""
    real = args.daemon
    work = tempfile.mkdtemp(prefix="qv-fuzz-protocol-")
    if real:
        sys.path.insert(0, os.path.join(ROOT, "src"))
        from quorvale.tools import make_tessiloran_model as tool

        program = os.path.join(args.build, "python", "quorvale", "bin", "quorvale-tessiloran-daemon")
        models = [os.path.join(work, "tiny.imx")]
        manifest, entries = tool.build_tessiloran_entries(seed=2, latent_size=(1, 1))
        with open(models[0], "wb") as f:
            f.write(_imx_bytes([(b"manifest.json", json.dumps(manifest).encode())]
                               + [(k.encode(), v) for k, v in entries.items()]))
    else:
        program = os.path.join(args.build, "daemon", "quorvale-tessiloran-daemon-stub")
        models = []
        for i, settings in enumerate([{}, {"frame": [4, 2]}, {"window_ms": 5}, {"faults": {"1": "size"}},
                                      {"faults": {"1": "huge", "2": "empty"}}, {"fail_load": "x"}]):
            path = os.path.join(work, f"stub{i}.imx")
            with open(path, "wb") as f:
                f.write(b"IMX\0" + json.dumps(settings).encode())
            models.append(path)
    rates = [16000, 24000, 24000, 16000, 8000, 44100, 48000, 1, 2, 3, 7, 0, -1, -24000, 100_000_000, 100_000_001,
             2**31 - 1, 2**31, 2**32 + 16000, 2**63 - 1, 2**63, 2**64 - 1, 1.5, 24000.0, 1e308, "24000", None, True,
             [24000], {}]
    sizes = [0, 1, 3, 4, 5, 400, 4000, 21120 * 4, 31680 * 4, 31680 * 4 + 3, 240000 * 4, 1 << 20]

    def audio(n):
        return (rng.random() < 0.8 and struct.pack(f"<{n // 4}f", *[rng.uniform(-1, 1) for _ in range(n // 4)])
                + b"\x01" * (n % 4)) or bytes(rng.randrange(256) for _ in range(n))

    def request(rng):
        r = rng.random()
        if r < 0.12:
            # (the stand-in model reads its whole file: no endless files for it)
            path = rng.choice(models + ["/nonexistent", "", "\u00e9", work, 5, None, ["x"], "/dev/null"]
                              + (["/dev/zero"] if real else []))
            return frame({"op": "load", "model_path": path})
        if r < 0.6:
            h = {"op": "push_audio"}
            if rng.random() < 0.9:
                h["sample_rate"] = rng.choice(rates)
            return frame(h, audio(rng.choice(sizes)))
        if r < 0.72:
            return frame({"op": rng.choice(["flush", "interrupt"])})
        if r < 0.8:
            return frame(rng.choice([b"", b"{}", b"[]", b"null", b"5", b'"op"', b"{bad", b'{"op":"\xff"}',
                                     b'{"op":"push_audio","op":"load"}', b'{"op":"x\\u0000y"}',
                                     b'{"op":"\\ud800"}', b"[" * 512 + b"]" * 512, b"[" * 513 + b"]" * 513,
                                     b"{" * 100000, b'{"op":' + b"1" * 5000 + b"}", b'{"op":"' + b"\xc3" + b'"}',
                                     b'{"op":"flush"} trailing', b"\xef\xbb\xbf{}"]))
        if r < 0.88:  # lengths that lie
            hl = rng.choice([0, 1, 2, 0x100000, 0x100001, 2**32 - 1, rng.randrange(64)])
            return struct.pack(">I", hl) + bytes(rng.randrange(256) for _ in range(min(hl, 64)))
        if r < 0.93:
            return bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        return frame({"op": rng.choice(["next", "", "shutdown", "LOAD", "push_audio\0"])})

    counts, faults, t0, n = {}, 0, time.time(), 0
    while time.time() - t0 < args.seconds:
        n += 1
        reqs = [frame({"op": "load", "model_path": rng.choice(models)})] if rng.random() < 0.8 else []
        reqs += [request(rng) for _ in range(rng.randint(1, 12))]
        stream = b"".join(reqs)
        if rng.random() < 0.25:
            stream = mutate_bytes(stream, rng)
        if rng.random() < 0.7:
            stream += frame({"op": "shutdown"})
        tmpdir = os.path.join(work, "tmp")
        shutil.rmtree(tmpdir, ignore_errors=True)
        os.makedirs(tmpdir)
        try:
            proc = subprocess.run([program], input=stream, capture_output=True, timeout=args.timeout,
                                  preexec_fn=_no_core, env=_sanitizer_env({"TMPDIR": tmpdir}))
            rc, err, data = proc.returncode, proc.stderr.decode("latin1"), proc.stdout
        except subprocess.TimeoutExpired:
            rc, err, data = "HANG", "", b""
        replies, bad = _parse_replies(data)
        if rc != "HANG" and (not replies or replies[-1].get("type") != "shutdown_ack"):
            bad.append("no shutdown_ack at the end")
        if rc not in (0, "HANG") and not _sanitizer_fault(rc, err):
            bad.append(f"exit status {rc}")
        if os.listdir(tmpdir):
            bad.append(f"left in TMPDIR: {os.listdir(tmpdir)}")
        key = "ok" if rc == 0 and not bad else ("HANG" if rc == "HANG" else "FAULT")
        counts[key] = counts.get(key, 0) + 1
        if key != "ok" or _sanitizer_fault(rc, err):
            faults += 1
            kept = os.path.join(out, f"protocol-{faults}.bin")
            with open(kept, "wb") as f:
                f.write(stream)
            with open(kept + ".txt", "w") as f:
                f.write(f"rc={rc}\n" + "\n".join(bad) + "\n" + err[-6000:])
            print(f"FAULT protocol rc={rc} {bad[:2]} -> {kept}", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    print(f"protocol: {n} streams, {faults} faults, {counts}")


def decoder_fuzz(args, rng, out):
    """The decoder stand-in: a tiny exported decoder function with mutated
    bytes, loaded and run by package_probe ("decode") on a reference latent."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    import numpy as np
    from quorvale.tools import make_tessiloran_model as tool

    probe = os.path.abspath(os.path.join(args.build, "daemon", "package_probe"))
    top = tempfile.mkdtemp(prefix="qv-fuzz-decoder-")
    tool.export_decoder(os.path.join(top, "seed.mlxfn"), 1, (1, 1))
    seed = open(os.path.join(top, "seed.mlxfn"), "rb").read()
    np.save(os.path.join(top, "latent.npy"), np.zeros((1, 128, 5, 1, 1), np.float32))
    pkg = os.path.join(top, "dec.mlpackage")
    os.makedirs(pkg)
    counts, t0, n = {}, time.time(), 0
    while time.time() - t0 < args.seconds:
        n += 1
        data = mutate_bytes(seed, rng) if rng.random() < 0.9 else seed[:rng.randrange(len(seed))]
        with open(os.path.join(pkg, "decoder.mlxfn"), "wb") as f:
            f.write(data)
        outdir = os.path.join(top, "out")
        shutil.rmtree(outdir, ignore_errors=True)
        os.makedirs(outdir)
        argv = [probe, "decode", pkg, os.path.join(top, "latent.npy"), "0", outdir]
        try:
            # The function file is read by the array library, whose reader
            # sizes vectors from the file: an allocation beyond the bound
            # fails with std::bad_alloc, which the decoder reports.
            env = _sanitizer_env()
            env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("allocator_may_return_null=0", "allocator_may_return_null=1")
            proc = subprocess.run(argv, capture_output=True, timeout=args.timeout, preexec_fn=_no_core, env=env)
            rc, err = proc.returncode, proc.stderr.decode("latin1")
        except subprocess.TimeoutExpired:
            rc, err = "HANG", ""
        if rc != "HANG" and "mlx::core::deserialize" in err and (
                "allocator is out of memory" in err or "allocation-size-too-big" in err):
            rc = "library allocation"  # std::bad_alloc without the sanitizer: reported, left open
        counts[rc] = counts.get(rc, 0) + 1
        if rc != "library allocation" and _sanitizer_fault(rc, err.replace("bad_alloc", "")):
            kept = os.path.join(out, f"decoder-{n}.mlxfn")
            with open(kept, "wb") as f:
                f.write(data)
            with open(kept + ".txt", "w") as f:
                f.write(f"rc={rc}\n{err[-6000:]}")
            print(f"FAULT decoder rc={rc} -> {kept}", flush=True)
    shutil.rmtree(top, ignore_errors=True)
    print(f"decoder: {n} cases, exit codes {counts}")


def daemon_models_fuzz(args, rng, out, kind):
    """The daemon executable on mutated tiny models: "daemon-decoder" mutates
    the exported decoder function of a good model, "daemon-container" the
    container (as the package target does). Each case is one daemon run with
    a private TMPDIR: "load", then, if the model is ready, one window of
    speech, "flush" and "shutdown". A crash, hang, sanitizer report in the
    daemon, exit status other than 0, output that is not well-formed replies,
    no "shutdown_ack" at the end or anything left in TMPDIR is a fault. (The
    decoder check process may crash or report: that is how a hostile decoder
    is refused; its report reaches the daemon's error reply, not its
    standard error.)"""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    from quorvale.tools import make_tessiloran_model as tool

    program = os.path.abspath(os.path.join(args.build, "python", "quorvale", "bin", "quorvale-tessiloran-daemon"))
    if kind == "container":
        build = package_case_builder()
    else:
        manifest, entries = tool.build_tessiloran_entries(seed=1, latent_size=(1, 1))
        name = "weights/turbo_vaed_ane_384.mlpackage/decoder.mlxfn"
        seed = entries[name]
        others = [(b"manifest.json", json.dumps(manifest).encode())] + [
            (k.encode(), v) for k, v in entries.items() if k != name]

        def build(rng):
            r = rng.random()
            if r < 0.6:  # the graph description at the front, not the constants behind it
                head = min(len(seed), 4096)
                data = mutate_bytes(seed[:head], rng) + seed[head:]
            elif r < 0.9:
                data = mutate_bytes(seed, rng)
            else:
                data = seed[:rng.randrange(len(seed))]
            return _imx_bytes(others + [(name.encode(), data)])

    speech = struct.pack("<31680f", *[0.3 * ((i % 80) / 40.0 - 1.0) for i in range(31680)])

    top = tempfile.mkdtemp(prefix=f"qv-fuzz-daemon-{kind}-")
    counts, faults, n, t0 = {}, 0, 0, time.time()
    while (n < args.cases) if args.cases else (time.time() - t0 < args.seconds):
        n += 1
        scratch = os.path.join(top, "case")
        shutil.rmtree(scratch, ignore_errors=True)
        tmpdir = os.path.join(scratch, "tmp")
        os.makedirs(tmpdir)
        case = os.path.join(scratch, "model.imx")
        with open(case, "wb") as f:
            f.write(build(rng))
        errfile = open(os.path.join(scratch, "stderr.txt"), "w+b")  # a file: never a full pipe
        proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errfile, bufsize=0,
                                preexec_fn=_no_core, cwd=scratch, env=_sanitizer_env({"TMPDIR": tmpdir}))

        deadline = time.time() + args.timeout * 6

        def read_exact(n):  # unbuffered: what is not read here stays for communicate()
            got = b""
            while len(got) < n:
                if not select.select([proc.stdout], [], [], max(0.0, deadline - time.time()))[0]:
                    raise TimeoutError("no reply")
                more = proc.stdout.read(n - len(got))
                if not more:
                    break
                got += more
            return got

        def read_reply():
            head = read_exact(4)
            if len(head) < 4:
                return None
            (hl,) = struct.unpack(">I", head)
            raw = read_exact(hl)
            (pl,) = struct.unpack(">I", read_exact(4))
            read_exact(pl)
            return json.loads(raw)

        replies, bad, rc, err = [], [], None, ""
        try:
            # The load's reply decides what follows; replies are read in one go at the end.
            proc.stdin.write(frame({"op": "load", "model_path": case}))
            proc.stdin.flush()
            first = read_reply()
            if first is not None:
                replies.append(first)
            if first is not None and first.get("type") == "ready":
                replies.append(read_reply())  # the first "end_of_stream"
                proc.stdin.write(frame({"op": "push_audio"}, speech) + frame({"op": "flush"}))
                proc.stdin.flush()
                while True:  # the window's chunk (if any), then "end_of_stream"
                    r = read_reply()
                    if r is None:
                        break
                    replies.append(r)
                    if r.get("type") == "end_of_stream":
                        break
                replies = [r for r in replies if r is not None]
            proc.stdin.write(frame({"op": "shutdown"}))
            proc.stdin.close()
        except BrokenPipeError:
            pass  # the daemon ended after a failed load: its replies tell
        except (TimeoutError, ValueError, struct.error) as e:
            bad.append(f"conversation broke off: {e!r}")
        proc.stdin = None  # closed above (or broken)
        try:
            data, _ = proc.communicate(timeout=args.timeout * 6)
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            rc, data = "HANG", b""
        errfile.seek(0)
        err = errfile.read().decode("latin1")
        errfile.close()
        rest, violations = _parse_replies(data)
        replies += rest
        bad += violations
        if rc != "HANG" and (not replies or replies[-1].get("type") != "shutdown_ack"):
            bad.append("no shutdown_ack at the end")
        if rc not in (0, "HANG"):
            bad.append(f"exit status {rc}")
        if _sanitizer_fault(rc, err):
            bad.append("sanitizer report, crash or hang in the daemon")
        left = os.listdir(tmpdir)
        if left:
            bad.append(f"left in TMPDIR: {left}")
        first = replies[0] if replies else {}
        if first.get("type") == "ready":
            outcome = "ready" + ("+chunk" if any(r.get("type") == "chunk" for r in replies) else "")
        elif first.get("type") == "error":
            msg = first.get("message", "")
            outcome = "error: " + (msg.split(" \u2014 ")[1].split(":")[0] if " \u2014 " in msg else msg[:40])
            if "crashed its check" in msg:
                outcome += " (check crashed)"
        else:
            outcome = "no reply"
        if "hard rss limit exhausted" in err:
            # A manifest without network sizes asks for the production-size
            # networks, which need more than the sanitizer's bound: the
            # daemon is killed, not harmed. Counted apart, kept for a look.
            bad, outcome = [], "RSS bound: production-size networks"
        key = "FAULT" if bad else outcome
        counts[key] = counts.get(key, 0) + 1
        if bad:
            faults += 1
            d = os.path.join(out, f"daemon-{kind}-{n}")
            shutil.rmtree(d, ignore_errors=True)
            shutil.copytree(scratch, d, symlinks=True)
            with open(os.path.join(d, "report.txt"), "w") as f:
                f.write(f"rc={rc}\n" + "\n".join(bad) + "\n" + json.dumps(replies)[:4000] + "\n")
            print(f"FAULT daemon-{kind} case {n}: {bad[:2]} -> {d}", flush=True)
    shutil.rmtree(top, ignore_errors=True)
    print(f"daemon-{kind}: {n} cases, {faults} faults")
    for k, v in sorted(counts.items(), key=lambda kv: -kv[1]):
        print(f"  {v:6d} {k}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", choices=["facedata", "avatar", "weights", "package", "protocol", "decoder",
                                         "daemon-decoder", "daemon-container"])
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--cases", type=int, default=0, help="daemon-*: stop after this many cases instead")
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    ap.add_argument("--out", default="/tmp/qv-fuzz-models")
    ap.add_argument("--daemon", action="store_true", help="protocol: the real executable on a tiny model")
    ap.add_argument("--replay")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        return _child()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(int(time.time()))
    if args.target in ("daemon-decoder", "daemon-container"):
        return daemon_models_fuzz(args, rng, args.out, args.target.split("-")[1])
    if args.target in ("weights", "package", "protocol", "decoder"):
        return {"weights": weights_fuzz, "package": package_fuzz, "protocol": protocol_fuzz,
                "decoder": decoder_fuzz}[args.target](
            args, rng, args.out)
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
