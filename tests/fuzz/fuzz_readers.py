"""Mutation fuzzer for the readers of outside files (by hand, not part of the test run).

    PYTHONPATH=src:build/dev-<name>/python .venv/bin/python tests/fuzz/fuzz_readers.py \
        --seconds 600 --workers 3 [--targets imx,clip,blob,store] [--out /tmp/qv-fuzz]

Builds small valid inputs (clips with the ffmpeg command, blob archives, .imx
containers), mutates them (bit flips, interesting integers at structure
fields, truncations, splices) and feeds each case to a long-lived child
process under an address-space limit. Python exceptions are the expected
outcome; a child that dies (crash, abort), stops answering (hang) or runs out
of memory on a tiny input is a fault: the case is kept in <out>/faults with
a .json describing how it was run. Replay one with --replay <case>.json.

Small heap overruns do not always kill the child; replaying suspicious cases
(or a short run) under valgrind makes them visible:
    valgrind --trace-children=yes -q .venv/bin/python tests/fuzz/fuzz_readers.py --replay <case>.json
"""

import argparse
import hashlib
import json
import os
import random
import resource
import select
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_PY = os.path.join(HERE, "..", "python")
OUT = "/tmp/qv-fuzz"
SEEDS_DIR = OUT + "/seeds"
W = OUT + "/w0"
MEMORY_LIMIT = 4 << 30


def _chk(e):
    if isinstance(e, MemoryError):
        raise e


# ---------------------------------------------------------------------------
# Child side: one function per target, run on the bytes of a case.

def t_imx(data, extra):
    p = W + "/c.imx"; open(p, "wb").write(data)
    try:
        c = cr.ImxContainer(p)
    except Exception as _e:
        _chk(_e)
        return
    for attr in ("format_version", "has_metadata", "metadata"):
        try: getattr(c, attr)
        except Exception as _e: _chk(_e); pass
    try: names = c.list_files()
    except Exception as _e: _chk(_e); names = []
    for n in names[:50]:
        try: c.get_entry(n)
        except Exception as _e: _chk(_e); pass
        try: c.read_file(n)
        except Exception as _e: _chk(_e); pass
    try: cr.read_and_decrypt_file(p, cr.ENCRYPT_KEY)
    except Exception as _e: _chk(_e); pass
    try: cr.read_and_decrypt_file(p, "")
    except Exception as _e: _chk(_e); pass

def frames(getter, n, back=True):
    idx = list(range(min(n, 12)))
    if back: idx += [n - 1, 0, max(n - 2, 0), n // 2, 1]
    for i in idx:
        try: getter(i)
        except Exception as _e: _chk(_e); pass

def t_clip(data, extra):
    ext = extra.get("ext", "mp4")
    p = W + "/c." + ext; open(p, "wb").write(data)
    mode = extra["mode"]
    if mode == "clip":
        try:
            r = cr.ClipReader(p)
            n = r.size()
            frames(r.get, n)
        except Exception as _e: _chk(_e); pass
    elif mode == "iter":
        try:
            for f in cr.iter_video_frames(p, max_frames=30): pass
        except Exception as _e: _chk(_e); pass
    else:
        try:
            if mode == "mp4":
                m = cr.MP4ClipReader(p, cache_frames=extra.get("cache", False))
            elif mode == "bytes":
                m = cr.MP4ClipReader.from_bytes(data)
            else:  # embedded
                lead = b"\x11" * 777; tail = b"\x22" * 311
                p2 = W + "/emb.bin"; open(p2, "wb").write(lead + data + tail)
                m = cr.MP4ClipReader(p2, base_offset=len(lead), file_size=len(data))
            n = m.size()
            frames(m.get, n)
            for _ in range(min(n, 5) + 2):
                try: m.get_next()
                except Exception as _e: _chk(_e); break
        except Exception as _e: _chk(_e); pass

def t_blob(data, extra):
    import blob_archive_tools as tools
    key = ps.ENCRYPT_KEY
    key = key.encode() if isinstance(key, str) else key
    sc = tools.scramble(data, 0, key)
    p = W + "/a.qjpg"
    if extra.get("embed"):
        lead = b"\x5a" * 1237; open(p, "wb").write(lead + sc + b"tail")
        kw = dict(base_offset=len(lead), file_size=len(sc))
    else:
        open(p, "wb").write(sc); kw = {}
    try:
        with ps.BlobReader(p, decoder=extra.get("dec", "png"), preload=extra.get("preload", False), **kw) as r:
            n = r.size()
            for i in list(range(min(n, 30))) + [-1]:
                try: r.get(i)
                except Exception as _e: _chk(_e); pass
                try: r.get_blob(i)
                except Exception as _e: _chk(_e); pass
    except Exception as _e: _chk(_e); pass

def t_store(data, extra):
    import blob_archive_tools as tools
    key = ps.ENCRYPT_KEY
    key = key.encode() if isinstance(key, str) else key
    which = extra["which"]
    other = open(extra["other"], "rb").read()
    bases, patches = (data, other) if which == "bases" else (other, data)
    bs = tools.scramble(bases, 0, key); pt = tools.scramble(patches, 0, key)
    p = W + "/m.imx"
    lead = b"\x5a" * 101
    open(p, "wb").write(lead + bs + b"\x01\x02" + pt + b"tail")
    kw = dict(bases_offset=len(lead), bases_size=len(bs), patches_offset=len(lead) + len(bs) + 2, patches_size=len(pt))
    meta = extra["meta"]
    try:
        s = ps.PatchStore(p, p, meta, "png", preload=extra.get("preload", False), **kw) if extra.get("preload") is not None else ps.PatchStore(p, p, meta, "png", **kw)
        n = meta["num_source_frames"] * meta["num_clusters"]
        for i in list(range(min(n, 40))) + [-1]:
            try: s.get(i)
            except Exception as _e: _chk(_e); pass
    except Exception as _e: _chk(_e); pass


TARGETS = dict(imx=t_imx, clip=t_clip, blob=t_blob, store=t_store)


def child_main():
    global W
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    sys.path.insert(0, TESTS_PY)
    global np, cr, ps
    import numpy as np
    from quorvale.engine import clip_reader as cr
    from quorvale.engine import patch_store as ps

    W = os.environ["QV_FUZZ_WORKDIR"]
    os.makedirs(W, exist_ok=True)
    for line in sys.stdin:
        job = json.loads(line)
        data = open(job["case"], "rb").read()
        try:
            TARGETS[job["target"]](data, job.get("extra", {}))
            print("OK", flush=True)
        except MemoryError:
            print("MEM", flush=True)
        except BaseException as e:
            print("EXC " + repr(e)[:200], flush=True)


# ---------------------------------------------------------------------------
# Driver side: seeds, mutations, supervision.

BOXES = [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsz", b"stco", b"co64", b"stsc", b"stts", b"ctts", b"stss",
         b"avcC", b"mdat", b"hdlr", b"mdhd", b"tkhd", b"elst", b"edts", b"stsd", b"avc1", b"mp4v", b"esds", b"mvhd", b"ftyp", b"sgpd", b"sbgp"]
INTS = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 1 << 32, 1 << 40,
        0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000]

def points(data, kind):
    if kind == "clip":
        pts = []
        for b in BOXES:
            i = data.find(b)
            while i >= 0:
                pts.append(max(i - 4, 0)); i = data.find(b, i + 1)
        return pts
    if kind in ("blob", "store"):
        return [4, 6, 10, 12, 16] + list(range(24, min(len(data), 24 + 8 * 8), 8))
    if kind == "imx":
        return [4, 6, 8, 10] + [i for i in range(len(data)) if i < 200]
    return []

def mutate(data, kind, rng):
    d = bytearray(data)
    pts = points(data, kind)
    for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
        if not d: d = bytearray(b"\0")
        op = rng.randrange(9)
        pos = (rng.choice(pts) + rng.randrange(-2, 24)) if pts and rng.random() < 0.6 else rng.randrange(len(d))
        pos = min(max(pos, 0), len(d) - 1)
        if op == 0:
            for _ in range(rng.randrange(1, 8)):
                p = rng.randrange(len(d)) if rng.random() < 0.5 else pos; d[p] ^= 1 << rng.randrange(8)
        elif op == 1:
            d[pos] = rng.choice([0, 0xFF, 0x7F, 0x80, 1, rng.randrange(256)])
        elif op in (2, 3):
            v = rng.choice(INTS + [len(d), len(d) + 1, len(d) - 1, rng.randrange(1 << 32)])
            w = rng.choice([2, 4, 8]); fmt = {2: "H", 4: "I", 8: "Q"}[w]
            endian = ">" if kind == "clip" and rng.random() < 0.8 else "<"
            b = struct.pack(endian + fmt, v & ((1 << (8 * w)) - 1))
            d[pos:pos + w] = b
        elif op == 4:
            d = d[:rng.randrange(len(d) + 1)]
        elif op == 5:
            a = rng.randrange(len(d)); n = rng.randrange(1, 64); del d[a:a + n]
        elif op == 6:
            a = rng.randrange(len(d)); n = rng.randrange(1, 128); d[pos:pos] = d[a:a + n]
        elif op == 7:
            a = rng.randrange(len(d)); b2 = rng.randrange(len(d)); n = rng.randrange(1, 64)
            d[a:a + n] = d[b2:b2 + n]
        else:
            n = rng.randrange(1, 16); d[pos:pos + n] = bytes(rng.randrange(256) for _ in range(n))
    return bytes(d)

CLIP_SEEDS = [
    ("a.mp4", "mp4", "testsrc=size=32x24", ["-frames:v", "12", "-c:v", "libx264", "-g", "4", "-bf", "2", "-pix_fmt", "yuv420p"]),
    ("b.mp4", "mp4", "testsrc=size=72x24", ["-frames:v", "10", "-c:v", "libx264", "-g", "5", "-bf", "0", "-movflags", "+faststart"]),
    ("c.ts", "ts", "testsrc=size=32x24", ["-frames:v", "10", "-c:v", "libx264", "-g", "4", "-bf", "1"]),
    ("d.mp4", "mp4", "testsrc=size=32x24", ["-frames:v", "8", "-c:v", "mpeg4", "-g", "3"]),
    ("e.webm", "webm", "testsrc=size=40x24", ["-frames:v", "8", "-c:v", "libvpx-vp9", "-g", "4"]),
    ("f.avi", "avi", "testsrc=size=24x16", ["-frames:v", "6", "-c:v", "mjpeg"]),
    ("g.gif", "gif", "testsrc=size=24x16", ["-frames:v", "5"]),
    ("h.mov", "mov", "testsrc=size=24x16", ["-frames:v", "5", "-c:v", "png"]),
    ("i.mp4", "mp4", "testsrc=size=40x24", ["-frames:v", "8", "-c:v", "libx264", "-pix_fmt", "yuv444p10le", "-g", "3"]),
    ("k.mkv", "mkv", "testsrc=size=40x24", ["-frames:v", "8", "-c:v", "libx264", "-g", "3", "-bf", "2"]),
]
META = {"crop_bbox": [2, 3, 8, 7], "num_source_frames": 3, "num_clusters": 3}


def build_seeds():
    os.makedirs(SEEDS_DIR, exist_ok=True)
    sys.path.insert(0, TESTS_PY)
    import numpy as np
    import blob_archive_tools as tools
    from quorvale.engine import clip_reader as cr

    jobs = []
    for name, ext, src, args in CLIP_SEEDS:
        path = os.path.join(SEEDS_DIR, name)
        r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src + ":rate=25", *args, path],
                           capture_output=True)
        if r.returncode != 0 or not os.path.exists(path):
            continue
        for mode in ["clip", "iter", "mp4", "bytes", "embedded"]:
            jobs.append(("clip", name, {"ext": ext, "mode": mode, "cache": mode == "mp4" and len(jobs) % 2 == 0}))
    cr.write_imx_v2_container(os.path.join(SEEDS_DIR, "a.imx"), {
        "manifest.json": b'{"version": 2, "a": [1, 2]}', "w.bin": b"w" * 40, "v.bin": b"v" * 200})
    cr.write_imx_v2_container(os.path.join(SEEDS_DIR, "b.imx"), {"x": b"", "y": b"yy", "\u00e9": b"z"})
    jobs += [("imx", "a.imx", {}), ("imx", "b.imx", {})]
    encoders = [("a.blob", "png", tools.encode_png)]
    if tools.HAVE_TURBOJPEG:
        encoders.append(("j.blob", "jpeg", tools.encode_jpeg))
    if tools.HAVE_WEBP:
        encoders.append(("w.blob", "webp", tools.encode_webp))
    for name, dec, enc in encoders:
        blobs = [enc(tools.index_frame(i, 8, 10)) for i in range(4)]
        open(os.path.join(SEEDS_DIR, name), "wb").write(tools.plain_archive(blobs, 8, 10))
        for pre in (False, True):
            for emb in (False, True):
                jobs.append(("blob", name, {"dec": dec, "preload": pre, "embed": emb}))
    rng = np.random.default_rng(0)
    bases = [tools.encode_png(rng.integers(0, 256, (10, 12, 3), dtype=np.uint8)) for _ in range(3)]
    patches = [tools.encode_png(rng.integers(0, 256, (4, 6, 3), dtype=np.uint8)) for _ in range(6)]
    open(os.path.join(SEEDS_DIR, "bases.blob"), "wb").write(tools.plain_archive(bases, 12, 10))
    open(os.path.join(SEEDS_DIR, "patches.blob"), "wb").write(tools.plain_archive(patches, 6, 4))
    for which in ("bases", "patches"):
        other = os.path.join(SEEDS_DIR, "patches.blob" if which == "bases" else "bases.blob")
        for pre in (None, False, True):
            jobs.append(("store", which + ".blob", {"which": which, "other": other, "meta": META, "preload": pre}))
    return jobs


def spawn(wid):
    env = dict(os.environ, QV_FUZZ_WORKDIR=f"{OUT}/w{wid}")
    err = open(f"{OUT}/stderr{wid}.log", "w")
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", "--out", OUT],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env, text=True)


def run_one(child, case, target, extra, timeout):
    child.stdin.write(json.dumps({"case": case, "target": target, "extra": extra}) + "\n")
    child.stdin.flush()
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    if not ready:
        child.kill()
        child.wait()
        return "HANG"
    line = child.stdout.readline()
    if not line:
        child.wait()
        return f"CRASH{child.returncode}"
    return "MEM" if line.startswith("MEM") else None


def driver(args):
    jobs = build_seeds()
    if args.targets:
        jobs = [j for j in jobs if j[0] in args.targets.split(",")]
    seeds = {s: open(os.path.join(SEEDS_DIR, s), "rb").read() for _, s, _ in jobs}
    faults_dir = os.path.join(OUT, "faults")
    os.makedirs(faults_dir, exist_ok=True)
    stats, faults, lock = {}, [], threading.Lock()

    def worker(wid):
        rng = random.Random(args.seed * 7919 + wid)
        case = f"{OUT}/case{wid}.bin"
        child = None
        t_end = time.time() + args.seconds
        while time.time() < t_end:
            if child is None:
                child = spawn(wid)
            target, seed, extra = rng.choice(jobs)
            data = mutate(seeds[seed], target, rng)
            open(case, "wb").write(data)
            verdict = run_one(child, case, target, extra, args.timeout * (2 if target == "clip" else 1))
            with lock:
                key = f"{target}/{extra.get('mode', '')}".rstrip("/")
                stats[key] = stats.get(key, 0) + 1
            if verdict:
                name = os.path.join(faults_dir, f"{verdict}_{target}_{seed}_{hashlib.sha1(data).hexdigest()[:10]}")
                open(name + ".bin", "wb").write(data)
                json.dump({"case": name + ".bin", "target": target, "extra": extra}, open(name + ".json", "w"))
                with lock:
                    faults.append(name)
                print(verdict, name, flush=True)
                if verdict != "MEM":
                    child = None
        if child is not None:
            child.kill()
            child.wait()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"cases": stats, "faults": len(faults)}, indent=1, sort_keys=True))
    return 1 if faults else 0


def replay(path):
    job = json.load(open(path))
    child = spawn("r")
    verdict = run_one(child, job["case"], job["target"], job["extra"], 60)
    print(verdict or "OK")
    if child.poll() is None:
        child.kill()
    return 1 if verdict else 0


def main():
    global OUT, SEEDS_DIR
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=300)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--targets", default="")
    p.add_argument("--timeout", type=float, default=10, help="seconds per case (twice that for clips)")
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--out", default=OUT)
    p.add_argument("--replay", help="run one saved case (.json) again")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    OUT = os.path.abspath(args.out)
    SEEDS_DIR = OUT + "/seeds"
    if args.child:
        return child_main()
    os.makedirs(OUT, exist_ok=True)
    if args.replay:
        return replay(args.replay)
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
