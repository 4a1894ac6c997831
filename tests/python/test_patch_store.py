"""BlobReader and PatchStore over archives written at test time."""

import gc
import io
import os
import random
import re
import struct
import threading
from pathlib import Path

import numpy as np
import pytest

import blob_archive_tools as tools
from descriptors import open_fds_to
from quorvale.engine import clip_reader, compression
from quorvale.engine import patch_store as ps
from quorvale.engine.patch_store import BlobReader, PatchStore

KEY = ps.ENCRYPT_KEY
LEAD = b"\x5a" * 1237  # odd offset of embedded archives
TAIL = b"trailing container bytes"

needs_webp = pytest.mark.skipif(not tools.HAVE_WEBP, reason="libwebp is not installed")
needs_turbo = pytest.mark.skipif(not tools.HAVE_TURBOJPEG, reason="libturbojpeg is not installed")


def type_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def type_error_re(name, expected, got):
    return "^" + re.escape(type_error(name, expected, got)) + "$"


# ---------------------------------------------------------------------------
# Module surface


def test_module_constants_and_imports():
    assert ps.BLOB_MAGIC == b"QJPG"
    assert ps.BLOB_VERSION == 1
    assert ps.BLOB_HEADER_SIZE == 24
    assert ps.ENCRYPT_KEY == clip_reader.ENCRYPT_KEY
    assert ps.decode_jpeg is compression.decode_jpeg


# ---------------------------------------------------------------------------
# Archives of the three formats, standalone and embedded

ENCODERS = {
    "png": (tools.encode_png, "png", True),
    "webp": (lambda f: tools.encode_webp(f), "webp", True),
    "jpeg": (lambda f: tools.encode_jpeg(f, 92), "jpeg", False),
}
COUNT = 23


def _blobs(fmt, count=COUNT):
    enc = ENCODERS[fmt][0]
    return [enc(tools.index_frame(i)) for i in range(count)]


def _format_params():
    return [pytest.param("png"), pytest.param("webp", marks=needs_webp), pytest.param("jpeg", marks=needs_turbo)]


@pytest.fixture(params=_format_params())
def archive(request, tmp_path):
    fmt = request.param
    blobs = _blobs(fmt)
    path = tmp_path / f"frames.{fmt}.qjpg"
    tools.write_archive(path, blobs, 24, 40, KEY)
    return fmt, str(path), blobs


@pytest.mark.parametrize("placement", ["file", "embedded_sized", "embedded_to_end"])
@pytest.mark.parametrize("preload", [False, True])
def test_reads_every_frame(archive, tmp_path, placement, preload):
    fmt, path, blobs = archive
    decoder = ENCODERS[fmt][1]
    kwargs = {}
    if placement != "file":
        tail = TAIL if placement == "embedded_sized" else b""
        path = str(tmp_path / "container.bin")
        offset, size = tools.write_archive(path, blobs, 24, 40, KEY, lead=LEAD, tail=tail)
        kwargs = {"base_offset": offset, "file_size": size if tail else 0}
    with BlobReader(path, decoder=decoder, preload=preload, **kwargs) as reader:
        assert (reader.size(), reader.width, reader.height) == (COUNT, 24, 40)
        assert (reader._width, reader._height) == (24, 40)
        for i in range(COUNT):
            frame = reader.get(i)
            assert frame.shape == (40, 24, 3) and frame.dtype == np.uint8
            assert tools.frame_index(frame) == i
            if ENCODERS[fmt][2]:
                np.testing.assert_array_equal(frame, tools.index_frame(i))
        assert reader.get_blob(0) == blobs[0]
        assert reader.get_blob(-1) == blobs[-1]
        assert tools.frame_index(reader.get(-1)) == COUNT - 1
        assert tools.frame_index(reader.get(-COUNT)) == 0


@pytest.mark.parametrize("index, shown", [(COUNT, COUNT), (COUNT + 5, COUNT + 5), (-COUNT - 1, -1), (-100, -100 + COUNT)])
@pytest.mark.parametrize("preload", [False, True])
def test_index_out_of_range(archive, index, shown, preload):
    _, path, _ = archive
    with BlobReader(path, decoder="png", preload=preload) as reader:
        for call in (reader.get, reader.get_blob):
            with pytest.raises(IndexError) as err:
                call(index)
            assert str(err.value) == f"Frame index {shown} out of range [0, {COUNT})"


@pytest.mark.parametrize("preload", [False, True])
def test_empty_archive(tmp_path, preload):
    path = tmp_path / "empty.qjpg"
    tools.write_archive(path, [], 8, 8, KEY)
    with BlobReader(str(path), preload=preload) as reader:
        assert reader.size() == 0
        assert reader._decoded_cache is None  # stays in the open state
        with pytest.raises(IndexError, match=r"^Frame index 0 out of range \[0, 0\)$"):
            reader.get(0)


def test_preload_hands_out_one_read_only_frame(archive):
    fmt, path, _ = archive
    with BlobReader(path, decoder=ENCODERS[fmt][1], preload=True) as reader:
        first = reader.get(2)
        assert reader.get(2 - COUNT) is first
        assert not first.flags.writeable
        with pytest.raises(ValueError):
            first[0, 0, 0] = 1
        assert reader._decoded_cache[2] is first
        assert reader._preload_base == reader._data_offset


def test_without_preload_frames_are_fresh_and_writeable(archive):
    fmt, path, _ = archive
    with BlobReader(path, decoder=ENCODERS[fmt][1]) as reader:
        a, b = reader.get(3), reader.get(3 - COUNT)
        assert a is not b
        np.testing.assert_array_equal(a, b)
        a[:] = 0
        assert tools.frame_index(reader.get(3)) == 3


@pytest.mark.parametrize("preload", [False, True])
def test_last_entry_runs_to_archive_end(tmp_path, preload):
    blobs = [tools.encode_png(tools.index_frame(i)) for i in range(3)]
    path = tmp_path / "c.bin"
    plain = tools.plain_archive(blobs, 24, 40) + b"EXTRA"
    archive = tools.scramble(plain, 0, KEY)
    path.write_bytes(LEAD + archive + TAIL)
    with BlobReader(str(path), decoder="png", base_offset=len(LEAD), file_size=len(archive), preload=preload) as r:
        assert r.get_blob(2) == blobs[2] + b"EXTRA"
        assert r.get_blob(1) == blobs[1]
        np.testing.assert_array_equal(r.get(2), tools.index_frame(2))


def test_gap_between_table_and_data_is_skipped(tmp_path):
    blobs = [tools.encode_png(tools.index_frame(i)) for i in range(4)]
    path = tmp_path / "gap.qjpg"
    tools.write_archive(path, blobs, 24, 40, KEY, gap=37)
    for preload in (False, True):
        with BlobReader(str(path), decoder="png", preload=preload) as r:
            assert [tools.frame_index(r.get(i)) for i in range(4)] == [0, 1, 2, 3]


# ---------------------------------------------------------------------------
# Keys and descrambling


def test_key_text_selects_key(tmp_path):
    blobs = [tools.encode_png(tools.index_frame(i)) for i in range(2)]
    own = tmp_path / "own.qjpg"
    key_text = "clé_secrète"  # non-ASCII: the key is its UTF-8 bytes
    tools.write_archive(own, blobs, 24, 40, key_text.encode("utf-8"))
    with BlobReader(str(own), key_text, decoder="png") as r:
        assert r._key == key_text.encode("utf-8")
        assert tools.frame_index(r.get(1)) == 1
    default = tmp_path / "default.qjpg"
    tools.write_archive(default, blobs, 24, 40, KEY)
    with BlobReader(str(default), KEY.decode("ascii"), decoder="png") as a, BlobReader(str(default), "", decoder="png") as b:
        np.testing.assert_array_equal(a.get(0), b.get(0))
    with pytest.raises(RuntimeError) as err:
        BlobReader(str(default), "wrong key")
    found = tools.scramble(tools.scramble(b"QJPG", 0, KEY), 0, b"wrong key")
    assert str(err.value) == "Invalid blob archive: bad magic " + repr(found)


def test_default_key_is_the_one_imported_at_load(tmp_path, monkeypatch):
    blobs = [tools.encode_png(tools.index_frame(i)) for i in range(2)]
    path = tmp_path / "k.qjpg"
    tools.write_archive(path, blobs, 24, 40, KEY)
    # Rebinding the container module's key later does not reach this module...
    monkeypatch.setattr(clip_reader, "ENCRYPT_KEY", b"another_key_of_23_bytes")
    with BlobReader(str(path), decoder="png") as r:
        assert r._key == KEY
    # ...while this module's own binding is the default key of new readers.
    other = b"other_deployment_key_ab"
    tools.write_archive(path, blobs, 24, 40, other)
    monkeypatch.setattr(ps, "ENCRYPT_KEY", other)
    with BlobReader(str(path), decoder="png") as r:
        assert r._key == other and tools.frame_index(r.get(1)) == 1


def test_xor_decrypt_range_key_phase(archive):
    _, path, _ = archive
    with BlobReader(path) as r:
        data = bytes(range(40))
        out = r._xor_decrypt_range(30, data)
        assert out == bytes(b ^ KEY[(30 + j) % len(KEY)] for j, b in enumerate(data))
        assert out[0] == data[0] ^ KEY[7]
        assert r._xor_decrypt_range(30, out) == data
        assert r._xor_decrypt_range(30.9, b"") == b""
        assert r._xor_decrypt_range(-1, b"\x00") == KEY[-1:]
        with pytest.raises(TypeError, match=type_error_re("data", "bytes", "bytearray")):
            r._xor_decrypt_range(0, bytearray(3))


# ---------------------------------------------------------------------------
# Decoders


def test_decoder_names(tmp_path):
    if not tools.HAVE_TURBOJPEG:
        pytest.skip("libturbojpeg is not installed")
    blobs = [tools.encode_jpeg(tools.index_frame(i)) for i in range(3)]
    path = tmp_path / "j.qjpg"
    tools.write_archive(path, blobs, 24, 40, KEY)
    # Any text other than "jpeg" goes to the general decoder, which reads JPEG too.
    for decoder in ("jpeg", "JPEG", "webp", "anything"):
        with BlobReader(str(path), decoder=decoder) as r:
            assert r._decoder == decoder
            assert tools.frame_index(r.get(2)) == 2


@pytest.mark.parametrize("preload", [False, True])
def test_undecodable_entries(tmp_path, preload):
    blobs = [tools.encode_png(tools.index_frame(0)), b"not an image at all"]
    path = tmp_path / "bad.qjpg"
    tools.write_archive(path, blobs, 24, 40, KEY)
    with BlobReader(str(path), decoder="webp", preload=preload) as r:
        with pytest.raises(RuntimeError, match=r"^Failed to decode blob at index -1$" if not preload else
                           r"^Failed to decode blob at index 1$"):
            r.get(-1)
        if preload:
            assert 1 not in r._decoded_cache
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index 7$"):
            r._decode_blob(b"\x00" * 10, 7)
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index -1$"):
            r._decode_blob(b"")
    with BlobReader(str(path), decoder="jpeg", preload=preload) as r:
        with pytest.raises(RuntimeError):  # decode_jpeg's own error passes through
            r.get(1)


def test_huge_declared_image_is_refused(tmp_path):
    png = bytearray(tools.encode_png(tools.index_frame(0)))
    png[16:24] = struct.pack(">II", 60000, 60000)  # IHDR width and height
    path = tmp_path / "huge.qjpg"
    tools.write_archive(path, [bytes(png)], 24, 40, KEY)
    with BlobReader(str(path), decoder="png") as r:
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index 0$"):
            r.get(0)


def test_jpeg_path_calls_module_decode_jpeg(archive, monkeypatch):
    _, path, blobs = archive
    seen = []
    monkeypatch.setattr(ps, "decode_jpeg", lambda data: seen.append(data) or "decoded")
    with BlobReader(path) as r:
        assert r.get(4) == "decoded"
    assert seen == [blobs[4]] and type(seen[0]) is bytes


# ---------------------------------------------------------------------------
# Lifecycle and arguments


@pytest.mark.parametrize("preload", [False, True])
def test_close(archive, preload):
    _, path, _ = archive
    r = BlobReader(path, decoder="png", preload=preload)
    r.get(0)
    r.close()
    assert (r.size(), r.width, r.height) == (COUNT, 24, 40)
    assert r._offsets is None and r._decoded_cache is None and r._preloaded is None
    for call in (r.get, r.get_blob):
        with pytest.raises(TypeError):
            call(0)
        with pytest.raises(IndexError):
            call(COUNT)
    r.close()


def test_context_manager_closes_on_error(archive):
    _, path, _ = archive
    with pytest.raises(KeyError):
        with BlobReader(path) as r:
            assert r.__enter__() is r
            raise KeyError("inside")
    with pytest.raises(TypeError):
        r.get_blob(0)
    assert r.__exit__(None, None, None) is None


def test_argument_types_and_conversion(tmp_path):
    blobs = [tools.encode_png(tools.index_frame(i)) for i in range(2)]
    path = tmp_path / "c.bin"
    offset, size = tools.write_archive(path, blobs, 24, 40, KEY, lead=b"abc", tail=TAIL)
    cases = [
        ((Path(path),), {}, type_error("path", "str", "PosixPath")),
        ((None,), {}, type_error("path", "str", "NoneType")),
        ((str(path), b"key"), {}, type_error("key", "str", "bytes")),
        ((str(path), "", "2"), {}, type_error("thread_count", "int", "str")),
        ((str(path),), {"decoder": None}, type_error("decoder", "str", "NoneType")),
        ((str(path),), {"base_offset": "3"}, type_error("base_offset", "int", "str")),
        ((str(path),), {"file_size": [1]}, type_error("file_size", "int", "list")),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as err:
            BlobReader(*args, **kwargs)
        assert str(err.value) == message
    with pytest.raises(TypeError):
        BlobReader(str(path), "", 0, "png")  # decoder is keyword-only
    # Floats truncate; preload takes the truth value; thread_count has no effect.
    with BlobReader(str(path), "", 4.7, decoder="png", base_offset=offset + 0.9, file_size=float(size),
                    preload=[1]) as r:
        assert r._base_offset == offset and r._file_size == size
        assert isinstance(r._decoded_cache, dict)
        assert tools.frame_index(r.get(1.9)) == 1
        for call in (r.get, r.get_blob):
            with pytest.raises(TypeError, match=type_error_re("index", "int", "NoneType")):
                call(None)


def test_open_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        BlobReader(str(tmp_path / "missing.qjpg"))
    with pytest.raises(IsADirectoryError):
        BlobReader(str(tmp_path))
    path = tmp_path / "a.qjpg"
    tools.write_archive(path, [b"x"], 1, 1, KEY)
    with pytest.raises(OSError):
        BlobReader(str(path), base_offset=-1)


def test_destruction_closes_the_file(archive):
    _, path, _ = archive
    fd_dir = "/proc/self/fd"
    if not os.path.isdir(fd_dir):
        pytest.skip("no /proc")
    before = len(os.listdir(fd_dir))
    readers = [BlobReader(path) for _ in range(5)]
    assert len(os.listdir(fd_dir)) == before + 5
    del readers
    gc.collect()
    assert len(os.listdir(fd_dir)) == before


# ---------------------------------------------------------------------------
# Hostile headers and tables: a clear error, no huge allocation, no read past the end


def _hostile(kind):
    blobs = [b"a" * 10, b"b" * 20, b"c" * 5]
    plain = bytearray(tools.plain_archive(blobs, 8, 8))
    table = tools.BLOB_HEADER_SIZE

    def put(pos, fmt, value):
        plain[pos:pos + struct.calcsize(fmt)] = struct.pack(fmt, value)

    if kind == "bad_magic":
        plain[0:4] = b"XJPG"
    elif kind == "version_2":
        put(4, "<H", 2)
    elif kind == "header_cut_after_version":
        return bytes(plain[:10])
    elif kind == "header_cut_before_quality":
        return bytes(plain[:14])
    elif kind == "count_huge":
        put(6, "<I", 0xFFFFFFFF)
    elif kind == "count_past_end":
        put(6, "<I", 12)
    elif kind == "table_cut":
        return bytes(plain[:table + 12])
    elif kind == "offset_past_end":
        put(table + 8, "<Q", 1 << 40)
    elif kind == "offset_decreasing":
        put(table + 16, "<Q", struct.unpack_from("<Q", plain, table + 8)[0] - 1)
    elif kind == "offset_before_data":
        put(table, "<Q", 3)
    elif kind == "data_offset_past_end":
        put(16, "<Q", 1 << 62)
    elif kind == "last_offset_past_end":
        put(table + 16, "<Q", len(plain) + 1)
    return bytes(plain)


HOSTILE = [
    ("bad_magic", r"^Invalid blob archive: bad magic b'XJPG'$"),
    ("version_2", r"^Unsupported blob archive version: 2$"),
    ("header_cut_after_version", r"truncated header"),
    ("header_cut_before_quality", r"truncated header"),
    ("count_huge", r"offset table of 4294967295 entries"),
    ("count_past_end", r"offset table of 12 entries"),
    ("table_cut", r"offset table of 3 entries"),
    ("offset_past_end", r"entry 1 starts at"),
    ("offset_decreasing", r"entry 2 starts at"),
    ("offset_before_data", r"entry 0 starts at 3"),
    ("data_offset_past_end", r"data offset"),
    ("last_offset_past_end", r"entry 2 starts at"),
]


@pytest.mark.parametrize("embedded", [False, True])
@pytest.mark.parametrize("preload", [False, True])
@pytest.mark.parametrize("kind, message", HOSTILE, ids=[k for k, _ in HOSTILE])
def test_hostile_archives(tmp_path, kind, message, preload, embedded):
    archive = tools.scramble(_hostile(kind), 0, KEY)
    path = tmp_path / "hostile.bin"
    if embedded:
        # The archive's range ends before the container's other bytes.
        path.write_bytes(LEAD + archive + b"\x00" * 4096)
        kwargs = {"base_offset": len(LEAD), "file_size": len(archive)}
    else:
        path.write_bytes(archive)
        kwargs = {}
    with pytest.raises(RuntimeError, match=message):
        BlobReader(str(path), preload=preload, **kwargs)


@pytest.mark.parametrize("content, offset", [(b"", 0), (b"QJ", 0), (b"0123456789", 10), (b"0123456789", 1000)])
def test_short_or_empty_range_is_bad_magic(tmp_path, content, offset):
    path = tmp_path / "short.bin"
    path.write_bytes(tools.scramble(content, 0, KEY))
    expected = tools.scramble(tools.scramble(content, 0, KEY)[offset:offset + 4], 0, KEY)
    with pytest.raises(RuntimeError) as err:
        BlobReader(str(path), base_offset=offset)
    assert str(err.value) == "Invalid blob archive: bad magic " + repr(expected)


# ---------------------------------------------------------------------------
# Threads


@pytest.mark.parametrize("preload", [False, True])
def test_concurrent_random_gets_match_serial(tmp_path, preload):
    fmt = "jpeg" if tools.HAVE_TURBOJPEG else "png"
    count = 60
    blobs = _blobs(fmt, count)
    path = tmp_path / "c.bin"
    offset, size = tools.write_archive(path, blobs, 24, 40, KEY, lead=LEAD, tail=TAIL)
    with BlobReader(str(path), decoder=ENCODERS[fmt][1], base_offset=offset, file_size=size) as r:
        reference = [r.get(i).copy() for i in range(count)]
    with BlobReader(str(path), decoder=ENCODERS[fmt][1], base_offset=offset, file_size=size, preload=preload) as r:
        failures = []

        def work(seed):
            rng = random.Random(seed)
            for _ in range(150):
                i = rng.randrange(-count, count)
                if not np.array_equal(r.get(i), reference[i]):
                    failures.append(i)

        threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


def test_close_during_concurrent_gets(archive):
    fmt, path, _ = archive
    r = BlobReader(path, decoder=ENCODERS[fmt][1])
    errors = []
    start = threading.Barrier(5)

    def work():
        start.wait()
        for i in range(300):
            try:
                tools.frame_index(r.get(i % COUNT))
            except TypeError:
                return  # closed
            except Exception as e:  # noqa: BLE001
                errors.append(e)
                return

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    start.wait()
    r.close()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------------------
# PatchStore

W, H = 40, 32
BOX = (9, 14, 29, 26)  # x1, y1, x2, y2
SOURCES, CLUSTERS = 10, 4


def _random_frames(seed, n, shape):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(n)]


class PatchFixture:
    def __init__(self, tmp_path, sources=SOURCES, clusters=CLUSTERS, box=BOX, fmt="png", patches_short_by=0):
        x1, y1, x2, y2 = box
        self.bases = _random_frames(1, sources, (H, W, 3))
        self.patches = _random_frames(2, sources * max(clusters - 1, 0) - patches_short_by,
                                      (max(y2 - y1, 1), max(x2 - x1, 1), 3))
        enc = {"png": tools.encode_png, "webp": tools.encode_webp,
               "jpeg": lambda f: tools.encode_jpeg(f, 95)}[fmt]
        self.meta = {"crop_bbox": list(box), "num_source_frames": sources, "num_clusters": clusters}
        bases_plain = tools.scramble(tools.plain_archive([enc(b) for b in self.bases], W, H), 0, KEY)
        patches_plain = tools.scramble(tools.plain_archive([enc(p) for p in self.patches], x2 - x1, y2 - y1), 0, KEY)
        # Both archives inside one container, at odd offsets.
        self.path = str(tmp_path / "model.imx")
        with open(self.path, "wb") as f:
            f.write(LEAD)
            self.bases_offset = f.tell()
            f.write(bases_plain + b"\x01\x02\x03")
            self.patches_offset = f.tell()
            f.write(patches_plain + TAIL)
        self.ranges = {"bases_offset": self.bases_offset, "bases_size": len(bases_plain),
                       "patches_offset": self.patches_offset, "patches_size": len(patches_plain)}
        self.clusters = clusters

    def store(self, meta=None, decode_fn="png", **kw):
        return PatchStore(self.path, self.path, self.meta if meta is None else meta, decode_fn, **self.ranges, **kw)

    def expected(self, index):
        f, c = divmod(index, self.clusters)
        frame = self.bases[f].copy()
        if c:
            x1, y1, x2, y2 = BOX
            frame[y1:y2, x1:x2] = self.patches[f * (self.clusters - 1) + c - 1]
        return frame


@pytest.fixture
def patched(tmp_path):
    return PatchFixture(tmp_path)


def _npz_bytes(meta):
    buf = io.BytesIO()
    np.savez(buf, crop_bbox=np.array(meta["crop_bbox"]), num_source_frames=np.array([meta["num_source_frames"]]),
             num_clusters=np.array(meta["num_clusters"]))
    return buf.getvalue()


@pytest.mark.parametrize("form", ["dict", "npz_bytes", "npz_path"])
@pytest.mark.parametrize("preload", [False, True])
def test_patch_store_rebuilds_frames(patched, tmp_path, form, preload):
    meta = patched.meta
    if form == "npz_bytes":
        meta = _npz_bytes(meta)
    elif form == "npz_path":
        p = tmp_path / "meta.npz"
        p.write_bytes(_npz_bytes(patched.meta))
        meta = str(p)
    with patched.store(meta, preload=preload) as store:
        assert store.size() == SOURCES * CLUSTERS
        assert (store.width, store.height, store._width, store._height) == (W, H, W, H)
        assert tuple(int(v) for v in store._crop_bbox) == BOX
        assert (store._num_source_frames, store._num_clusters) == (SOURCES, CLUSTERS)
        for i in range(store.size()):
            np.testing.assert_array_equal(store.get(i), patched.expected(i), err_msg=f"index {i}")
        np.testing.assert_array_equal(store.get(-1), patched.expected(SOURCES * CLUSTERS - 1))


def test_patch_store_negative_and_out_of_range(patched):
    with patched.store() as store:
        np.testing.assert_array_equal(store.get(-1), patched.expected(39))  # cluster 3 of frame 9 (patch 29)
        np.testing.assert_array_equal(store.get(-40), patched.expected(0))
        for index, shown in [(-41, -1), (40, 40), (1000, 1000)]:
            with pytest.raises(IndexError) as err:
                store.get(index)
            assert str(err.value) == f"Frame index {shown} out of range [0, 40)"
        with pytest.raises(TypeError, match=type_error_re("index", "int", "NoneType")):
            store.get(None)
        np.testing.assert_array_equal(store.get(5.9), patched.expected(5))


@pytest.mark.parametrize("sources, clusters", [(0, 4), (3, 0)])
def test_patch_store_empty(tmp_path, sources, clusters):
    fx = PatchFixture(tmp_path, sources=max(sources, 1), clusters=max(clusters, 1))
    meta = {"crop_bbox": list(BOX), "num_source_frames": sources, "num_clusters": clusters}
    with fx.store(meta) as store:
        assert store.size() == 0
        with pytest.raises(IndexError, match=r"^Frame index -1 out of range \[0, 0\)$"):
            store.get(-1)


def test_patch_store_single_cluster(tmp_path):
    fx = PatchFixture(tmp_path, clusters=1)
    with fx.store() as store:
        assert store.size() == SOURCES
        for i in range(SOURCES):
            np.testing.assert_array_equal(store.get(i), fx.bases[i])


def test_patch_store_base_cache(patched, monkeypatch):
    if not tools.HAVE_TURBOJPEG:
        pytest.skip("libturbojpeg is not installed")
    tmp = Path(patched.path).parent / "jpeg"
    tmp.mkdir()
    fx = PatchFixture(tmp, fmt="jpeg")
    calls = []
    real = ps.decode_jpeg
    monkeypatch.setattr(ps, "decode_jpeg", lambda data: calls.append(len(data)) or real(data))
    with fx.store(decode_fn="jpeg") as store:
        base = store.get(4)  # cluster 0 of source frame 1
        assert store._cached_base is base and store._cached_base_idx == 1
        assert len(calls) == 1
        store.get(5)  # base cached: only the patch decodes
        assert len(calls) == 2
        assert store.get(4) is store._cached_base  # cluster 0 always reads its base again
        assert len(calls) == 3
        store.get(6)
        store.get(7)
        assert len(calls) == 5
        store.get(9)  # another source frame: base and patch
        assert len(calls) == 7 and store._cached_base_idx == 2


def test_patch_store_frames_do_not_share_memory(patched):
    with patched.store() as store:
        patched_frame = store.get(5)
        patched_frame[:] = 0  # a rebuilt frame belongs to the caller
        np.testing.assert_array_equal(store.get(5), patched.expected(5))
        np.testing.assert_array_equal(store.get(6), patched.expected(6))
        base = store.get(4)
        assert not base.flags.writeable  # the cached base cannot be corrupted
        with pytest.raises(ValueError):
            base[0, 0] = 0
        np.testing.assert_array_equal(store.get(7), patched.expected(7))


def test_patch_store_preload_shares_reader_cache(patched):
    with patched.store(preload=True) as store:
        first = store.get(8)
        assert store.get(8) is first
        assert store._base_reader.get(2) is first
        assert not first.flags.writeable


@pytest.mark.parametrize("box, message", [
    ((9, 14, 29), "not enough values to unpack"),
    ((9, 14, 29, 26, 1), "too many values to unpack"),
    ((-1, 14, 19, 26), "does not lie inside the base frame"),
    ((30, 14, 50, 26), "does not lie inside the base frame"),
    ((9, 25, 29, 37), "does not lie inside the base frame"),
    ((9, 14, 29, 25), "does not fill crop_bbox"),
    ((10, 14, 29, 26), "does not fill crop_bbox"),
])
def test_patch_store_bad_crop_bbox(patched, box, message):
    meta = dict(patched.meta, crop_bbox=list(box))
    with patched.store(meta) as store:
        np.testing.assert_array_equal(store.get(0), patched.expected(0))  # cluster 0 needs no box
        with pytest.raises(ValueError, match=message):
            store.get(1)
        assert store._cached_base_idx == 0  # the base read stays cached


def test_patch_store_short_patch_archive(tmp_path):
    fx = PatchFixture(tmp_path, patches_short_by=2)
    with fx.store() as store:
        np.testing.assert_array_equal(store.get(37), fx.expected(37))  # patch entry 27, the last one
        with pytest.raises(IndexError, match=r"^Frame index 28 out of range \[0, 28\)$"):
            store.get(38)
        with pytest.raises(IndexError, match=r"^Frame index 29 out of range \[0, 28\)$"):
            store.get(-1)


@pytest.mark.parametrize("meta, exc", [
    ({"num_source_frames": 1, "num_clusters": 1}, KeyError),
    ({"crop_bbox": [0, 0, 1, 1], "num_clusters": 1}, KeyError),
    ({"crop_bbox": 5, "num_source_frames": 1, "num_clusters": 1}, TypeError),
    ({"crop_bbox": [0, 0, 1, 1], "num_source_frames": "x", "num_clusters": 1}, ValueError),
    ({"crop_bbox": [0, 0, 1, 1], "num_source_frames": None, "num_clusters": 1}, TypeError),
    (b"not an npz archive", Exception),
])
def test_patch_store_bad_metadata(patched, meta, exc):
    with pytest.raises(exc):
        patched.store(meta)


def test_patch_store_argument_types(patched):
    p = patched.path
    cases = [
        ((Path(p), p, patched.meta), {}, type_error("bases_path", "str", "PosixPath")),
        ((p, None, patched.meta), {}, type_error("patches_path", "str", "NoneType")),
        ((p, p, patched.meta, b"webp"), {}, type_error("decode_fn", "str", "bytes")),
        ((p, p, patched.meta), {"bases_offset": "1"}, type_error("bases_offset", "int", "str")),
        ((p, p, patched.meta), {"patches_size": None}, type_error("patches_size", "int", "NoneType")),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as err:
            PatchStore(*args, **kwargs)
        assert str(err.value) == message


def test_patch_store_archive_errors(patched, tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        PatchStore(missing, patched.path, patched.meta)
    with pytest.raises(RuntimeError, match="bad magic"):
        PatchStore(patched.path, patched.path, patched.meta, bases_offset=patched.bases_offset,
                   bases_size=patched.ranges["bases_size"], patches_offset=3)


def test_patch_store_close(patched):
    store = patched.store()
    store.get(1)
    store.close()
    store.close()
    assert (store.size(), store.width, store.height) == (40, W, H)
    assert store._base_reader is None and store._patch_store is None
    assert store._cached_base is None and store._cached_base_idx == -1
    with pytest.raises(IndexError):
        store.get(40)
    for i in (0, 1):
        with pytest.raises(AttributeError):
            store.get(i)
    with pytest.raises(ZeroDivisionError):
        with patched.store() as s:
            1 / 0
    assert s._base_reader is None


def test_patch_store_destruction_closes_readers(patched):
    store = patched.store()
    kept = store._base_reader
    del store
    gc.collect()
    with pytest.raises(TypeError):  # closed with its store
        kept.get(0)
    if os.path.isdir("/proc/self/fd"):
        before = open_fds_to(patched.path)
        with pytest.raises(RuntimeError, match="bad magic"):  # the patches archive fails to open
            PatchStore(patched.path, patched.path, patched.meta, bases_offset=patched.bases_offset, patches_offset=1)
        gc.collect()
        assert open_fds_to(patched.path) == before  # the bases reader was closed


def test_patch_store_concurrent_gets_match_serial(patched):
    reference = [patched.expected(i) for i in range(SOURCES * CLUSTERS)]
    with patched.store() as store:
        failures = []

        def work(seed):
            rng = random.Random(seed)
            for _ in range(200):
                i = rng.randrange(-40, 40)
                if not np.array_equal(store.get(i), reference[i]):
                    failures.append(i)

        threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


def test_patch_store_close_during_gets(patched):
    store = patched.store()
    errors = []
    start = threading.Barrier(5)

    def work():
        start.wait()
        for i in range(400):
            try:
                store.get(i % 40)
            except (AttributeError, TypeError):
                return  # closed underneath
            except Exception as e:  # noqa: BLE001
                errors.append(e)
                return

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    start.wait()
    store.close()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------------------
# Indices past 64 bits, key phase of any position, paths and the file object


def _small_archive(tmp_path, count=3):
    path = tmp_path / "small.qjpg"
    tools.write_archive(path, [tools.encode_png(tools.index_frame(i)) for i in range(count)], 24, 40, KEY)
    return str(path)


@pytest.mark.parametrize("index, shown", [
    (2**63, 2**63),
    (2**70, 2**70),
    (-(2**63) - 5, -(2**63) - 2),  # the one adjustment by the count (3) is shown
    (-(2**80), -(2**80) + 3),
    (float(2**70), 2**70),
])
@pytest.mark.parametrize("call", ["get", "get_blob", "get_preloaded", "store_get"])
def test_index_beyond_64_bits_is_out_of_range(tmp_path, index, shown, call):
    path = _small_archive(tmp_path)
    if call == "store_get":
        meta = {"crop_bbox": [0, 0, 24, 40], "num_source_frames": 3, "num_clusters": 1}
        obj, method = PatchStore(path, path, meta, "png"), "get"
    else:
        obj = BlobReader(path, decoder="png", preload=call == "get_preloaded")
        method = "get_blob" if call == "get_blob" else "get"
    with obj:
        with pytest.raises(IndexError) as err:
            getattr(obj, method)(index)
        assert str(err.value) == f"Frame index {shown} out of range [0, 3)"


@pytest.mark.parametrize("offset", [0, 30, -1, 2**64 + 30, -(2**70), 23 * 2**65 + 7])
def test_xor_decrypt_range_phase_of_any_position(tmp_path, offset):
    with BlobReader(_small_archive(tmp_path)) as r:
        data = bytes(range(50))
        expected = bytes(b ^ KEY[(offset + j) % len(KEY)] for j, b in enumerate(data))
        assert r._xor_decrypt_range(offset, data) == expected
        assert r._xor_decrypt_range(offset, expected) == data


@pytest.mark.parametrize("where", ["reader_path", "bases_path", "patches_path"])
def test_path_with_nul_byte_is_refused(tmp_path, where):
    path = _small_archive(tmp_path)  # the part before the NUL names a valid archive
    bad = path + "\0.other"
    meta = {"crop_bbox": [0, 0, 24, 40], "num_source_frames": 3, "num_clusters": 1}
    with pytest.raises(ValueError, match="^embedded null byte$"):
        if where == "reader_path":
            BlobReader(bad, decoder="png")
        elif where == "bases_path":
            PatchStore(bad, path, meta, "png")
        else:
            PatchStore(path, bad, meta, "png")


@pytest.mark.parametrize("decode_fn", ["jpeg\0x", "webp", "jpeg", "ŵebp"])
def test_patch_store_passes_decode_fn_unchanged(tmp_path, decode_fn):
    path = _small_archive(tmp_path)
    meta = {"crop_bbox": [0, 0, 24, 40], "num_source_frames": 3, "num_clusters": 1}
    with PatchStore(path, path, meta, decode_fn) as store:
        assert store._base_reader._decoder == decode_fn
        assert store._patch_store._decoder == decode_fn
        if decode_fn != "jpeg":  # anything but exactly "jpeg" goes to the general decoder
            np.testing.assert_array_equal(store.get(2), tools.index_frame(2))


@pytest.mark.parametrize("count, preload, holds_file", [(3, False, True), (3, True, False), (0, True, True),
                                                        (0, False, True)])
def test_file_attribute_follows_the_state(tmp_path, count, preload, holds_file):
    path = _small_archive(tmp_path, count)
    r = BlobReader(path, decoder="png", preload=preload)
    f = r._file
    if not holds_file:
        assert f is None
    else:
        assert f is r._file and not f.closed and f.name == path
        assert f.read(4) == tools.scramble(b"QJPG", 0, KEY)  # the archive's own (scrambled) bytes
        if count:
            np.testing.assert_array_equal(r.get(1), tools.index_frame(1))  # unaffected by the file position
    r.close()
    assert r._file is None
    if f is not None:
        assert f.closed


def test_fifo_path_fails_instead_of_blocking(tmp_path):
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    outcome = []

    def build():
        try:
            BlobReader(str(fifo))
            outcome.append(None)
        except Exception as e:  # noqa: BLE001
            outcome.append(e)

    t = threading.Thread(target=build, daemon=True)
    t.start()
    t.join(10)
    assert not t.is_alive(), "opening a FIFO blocked"
    assert isinstance(outcome[0], OSError)


@pytest.mark.parametrize("cls, call", [
    (BlobReader, lambda r: r.size()),
    (BlobReader, lambda r: r.get(0)),
    (BlobReader, lambda r: r._offsets),
    (BlobReader, lambda r: r.close()),
    (PatchStore, lambda r: r.get(0)),
])
def test_instance_without_init_fails_cleanly(cls, call):
    obj = cls.__new__(cls)  # __init__ never ran: no archive behind it
    with pytest.raises((TypeError, AttributeError, IndexError)):
        call(obj)
    del obj
    gc.collect()
