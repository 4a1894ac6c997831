"""Scrambled data files: the repeating-key XOR helpers and the key setting."""

import array
import io
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from quorvale.engine import clip_reader as cr

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"
KEY = cr.ENCRYPT_KEY


def reference_xor(data, key, start=0):
    """Independent reference: NumPy over the whole buffer."""
    d = np.frombuffer(data, dtype=np.uint8)
    k = np.frombuffer(key, dtype=np.uint8)
    idx = (np.arange(len(d), dtype=np.int64) + start) % len(k)
    return (d ^ k[idx]).tobytes()


def random_bytes(n, seed=0):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


class Recorder:
    """A file-like object that records its write calls."""

    def __init__(self):
        self.calls = []

    def write(self, data):
        self.calls.append(data)
        return "ignored"


# --------------------------------------------------------------------------
# The key setting


def test_encrypt_key_has_the_required_form():
    assert type(KEY) is bytes
    assert re.fullmatch(rb"[a-z_]{23}", KEY)


def run_import(env_value):
    env = os.environ.copy()
    if env_value is None:
        env.pop("QUORVALE_ENCRYPT_KEY", None)
    else:
        env["QUORVALE_ENCRYPT_KEY"] = env_value
    code = "import quorvale.engine.clip_reader as cr; print(cr.ENCRYPT_KEY.decode())"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


def test_key_comes_from_the_environment():
    out = run_import("abcdefghijklmnopqrstu_w")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "abcdefghijklmnopqrstu_w"


def test_unset_or_empty_setting_gives_the_default():
    for value in (None, ""):
        out = run_import(value)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == KEY.decode()


@pytest.mark.parametrize(
    "value",
    ["short", "abcdefghijklmnopqrstuvwx", "Abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuv-", "abcdefghijklmnopqrstuv\u00e9"],
    ids=["short", "24-bytes", "capital", "dash", "non-ascii"],
)
def test_malformed_setting_fails_the_import_without_echoing_it(value):
    out = run_import(value)
    assert out.returncode != 0
    assert "QUORVALE_ENCRYPT_KEY must be exactly 23 ASCII characters" in out.stderr
    assert value not in out.stderr


def test_defaults_hold_the_key_at_load_time(monkeypatch):
    assert cr.xor_decrypt_bytes.__defaults__ == (KEY,)
    assert cr.read_and_decrypt_file.__defaults__ == (KEY,)
    assert cr._streaming_xor_decrypt_file.__defaults__ == (262144,)
    assert cr._write_xor_encrypted.__defaults__ is None
    monkeypatch.setattr(cr, "ENCRYPT_KEY", b"other")
    assert cr.xor_decrypt_bytes(b"abc") == reference_xor(b"abc", KEY)


@pytest.mark.parametrize("fn", ["xor_decrypt_bytes", "read_and_decrypt_file"])
def test_rebinding_the_key_leaves_the_defaults_alone(tmp_path, monkeypatch, fn):
    path = tmp_path / "f.qvtensor"
    path.write_bytes(b"scrambled")
    arg = b"scrambled" if fn == "xor_decrypt_bytes" else str(path)
    monkeypatch.setattr(cr, "ENCRYPT_KEY", b"rebound_key_of_23_bytes")
    assert getattr(cr, fn).__defaults__ == (KEY,)
    assert getattr(cr, fn)(arg) == reference_xor(b"scrambled", KEY)


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def _streaming_same_file(tmp_path):
    (tmp_path / "s").write_bytes(b"x")
    cr._streaming_xor_decrypt_file(str(tmp_path / "s"), str(tmp_path / "s"), b"k")


def _streaming_empty_key(tmp_path):
    (tmp_path / "s").write_bytes(b"x")
    cr._streaming_xor_decrypt_file(str(tmp_path / "s"), str(tmp_path / "d"), b"")


def _streaming_missing_dst_dir(tmp_path):
    (tmp_path / "s").write_bytes(b"x")
    cr._streaming_xor_decrypt_file(str(tmp_path / "s"), str(tmp_path / "no" / "d"), b"k")


def _read_empty_key(tmp_path):
    (tmp_path / "s").write_bytes(b"x")
    cr.read_and_decrypt_file(str(tmp_path / "s"), b"")


def _read_directory(tmp_path):
    cr.read_and_decrypt_file(str(tmp_path))


@pytest.mark.parametrize(
    "call, exc",
    [
        (_streaming_same_file, ValueError),
        (_streaming_empty_key, ZeroDivisionError),
        (_streaming_missing_dst_dir, FileNotFoundError),
        (_read_empty_key, ZeroDivisionError),
        (_read_directory, IsADirectoryError),
    ],
    ids=["same-file", "empty-key", "missing-dst-dir", "read-empty-key", "read-directory"],
)
def test_failures_close_every_file(tmp_path, call, exc):
    before = open_fds()
    with pytest.raises(exc):
        call(tmp_path)
    assert open_fds() == before


def test_read_and_decrypt_looks_up_xor_decrypt_bytes_at_call_time(tmp_path, monkeypatch):
    path = tmp_path / "f.qvtensor"
    path.write_bytes(b"content")
    seen = []
    monkeypatch.setattr(cr, "xor_decrypt_bytes", lambda data, key: seen.append((data, key)) or b"patched")
    assert cr.read_and_decrypt_file(str(path), b"k") == b"patched"
    assert seen == [(b"content", b"k")]


def test_public_functions_are_module_level_functions():
    for name in ("is_encrypted_file", "xor_decrypt_bytes", "_write_xor_encrypted", "read_and_decrypt_file",
                 "_streaming_xor_decrypt_file"):
        fn = getattr(cr, name)
        assert fn.__module__ == "quorvale.engine.clip_reader"
        assert fn.__qualname__ == name
        assert fn.__globals__ is vars(cr)


# --------------------------------------------------------------------------
# is_encrypted_file


@pytest.mark.parametrize(
    "path, expected",
    [
        ("clip.qvtensor", True),
        ("/data/avatar/frames.qvtensor", True),
        (".qvtensor", True),
        ("\udcff.qvtensor", True),
        ("clip.QVTENSOR", False),
        ("clip.qvtensor.bak", False),
        ("clip.qvtensor ", False),
        ("clip.mp4", False),
        ("qvtensor", False),
        ("", False),
    ],
)
def test_is_encrypted_file(path, expected):
    assert cr.is_encrypted_file(path) is expected


def test_is_encrypted_file_does_not_touch_the_file(tmp_path):
    assert cr.is_encrypted_file(str(tmp_path / "missing.qvtensor")) is True


# --------------------------------------------------------------------------
# xor_decrypt_bytes


@pytest.mark.parametrize("n", [0, 1, 22, 23, 24, 255, 256, 4096, 100_003, 3_000_000])
@pytest.mark.parametrize("key", [KEY, b"k", b"\x00\xff", bytes(range(256)) * 3], ids=["default", "1", "2", "768"])
def test_xor_matches_reference_and_inverts(n, key):
    data = random_bytes(n, n)
    out = cr.xor_decrypt_bytes(data, key)
    assert type(out) is bytes and len(out) == n
    assert out == reference_xor(data, key)
    assert cr.xor_decrypt_bytes(out, key) == data


def test_xor_default_key_and_data_untouched():
    data = b"hello world"
    copy = bytes(data)
    assert cr.xor_decrypt_bytes(data) == reference_xor(data, KEY)
    assert data == copy


def test_key_longer_than_data_uses_its_first_bytes():
    assert cr.xor_decrypt_bytes(b"\x00\x00", b"abcdef") == b"ab"


def test_empty_data_gives_empty_bytes():
    assert cr.xor_decrypt_bytes(b"", b"k") == b""


@pytest.mark.parametrize("data", [b"", b"abc"])
def test_empty_key_raises_zero_division(data):
    with pytest.raises(ZeroDivisionError):
        cr.xor_decrypt_bytes(data, b"")


class BytesSub(bytes):
    pass


ARG_TYPE_CASES = [
    (lambda: cr.xor_decrypt_bytes(bytearray(b"a")), "data", "bytes", "bytearray"),
    (lambda: cr.xor_decrypt_bytes(memoryview(b"a")), "data", "bytes", "memoryview"),
    (lambda: cr.xor_decrypt_bytes(None), "data", "bytes", "NoneType"),
    (lambda: cr.xor_decrypt_bytes("a"), "data", "bytes", "str"),
    (lambda: cr.xor_decrypt_bytes(BytesSub(b"a")), "data", "bytes", "BytesSub"),
    (lambda: cr.xor_decrypt_bytes(b"a", bytearray(b"k")), "key", "bytes", "bytearray"),
    (lambda: cr.xor_decrypt_bytes(b"a", "k"), "key", "bytes", "str"),
    (lambda: cr.xor_decrypt_bytes(b"a", None), "key", "bytes", "NoneType"),
    (lambda: cr._write_xor_encrypted(Recorder(), "3", b"a", b"k"), "file_offset", "int", "str"),
    (lambda: cr._write_xor_encrypted(Recorder(), None, b"a", b"k"), "file_offset", "int", "NoneType"),
    (lambda: cr._write_xor_encrypted(Recorder(), 0, bytearray(b"a"), b"k"), "data", "bytes", "bytearray"),
    (lambda: cr._write_xor_encrypted(Recorder(), 0, b"a", memoryview(b"k")), "key", "bytes", "memoryview"),
    (lambda: cr.read_and_decrypt_file(pathlib.Path("x")), "path", "str", "PosixPath"),
    (lambda: cr.read_and_decrypt_file(None), "path", "str", "NoneType"),
    (lambda: cr.read_and_decrypt_file("x", "key"), "key", "bytes", "str"),
    (lambda: cr._streaming_xor_decrypt_file(pathlib.Path("a"), "b", b"k"), "src_path", "str", "PosixPath"),
    (lambda: cr._streaming_xor_decrypt_file("a", None, b"k"), "dst_path", "str", "NoneType"),
    (lambda: cr._streaming_xor_decrypt_file("a", "b", bytearray(b"k")), "key", "bytes", "bytearray"),
    (lambda: cr._streaming_xor_decrypt_file("a", "b", b"k", None), "chunk_size", "int", "NoneType"),
    (lambda: cr._streaming_xor_decrypt_file("a", "b", b"k", "1"), "chunk_size", "int", "str"),
    (lambda: cr.is_encrypted_file(pathlib.Path("x.qvtensor")), "path", "str", "PosixPath"),
    (lambda: cr.is_encrypted_file(None), "path", "str", "NoneType"),
]


@pytest.mark.parametrize("call, name, expected, got", ARG_TYPE_CASES)
def test_argument_types_are_checked_first(tmp_path, monkeypatch, call, name, expected, got):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == TYPE_MSG.format(name, expected, got)
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------
# _write_xor_encrypted


@pytest.mark.parametrize(
    "offset, start",
    [
        (0, 0),
        (len(KEY), 0),
        (5, 5),
        (-1, len(KEY) - 1),
        (-len(KEY) - 2, len(KEY) - 2),
        (3.9, 3),
        (-0.5, 0),
        (True, 1),
        (10**12, 10**12 % len(KEY)),
        (2**64 + 5, (2**64 + 5) % len(KEY)),
        (-(2**70) - 1, (-(2**70) - 1) % len(KEY)),
        (2.0**80, int(2.0**80) % len(KEY)),
        (np.int64(-3), len(KEY) - 3),
    ],
)
def test_write_xor_encrypted_uses_floor_modulo_phase(offset, start):
    data = random_bytes(100, 1)
    f = Recorder()
    assert cr._write_xor_encrypted(f, offset, data, KEY) is None
    assert f.calls == [reference_xor(data, KEY, start)]


@pytest.mark.parametrize(
    "offset, exc",
    [(float("inf"), OverflowError), (float("-inf"), OverflowError), (float("nan"), ValueError)],
    ids=["inf", "-inf", "nan"],
)
def test_write_xor_offset_int_conversion_errors(offset, exc):
    # The offset converts as int() does, with int()'s own errors, before any write.
    f = Recorder()
    with pytest.raises(exc) as info:
        cr._write_xor_encrypted(f, offset, b"abc", KEY)
    with pytest.raises(exc) as expected:
        int(offset)
    assert str(info.value) == str(expected.value)
    assert f.calls == []


def test_write_xor_offset_minus_one_uses_last_key_byte():
    f = Recorder()
    cr._write_xor_encrypted(f, -1, b"\x00\x00", b"abc")
    assert f.calls == [b"ca"]


def test_write_xor_empty_data_still_writes_once():
    f = Recorder()
    cr._write_xor_encrypted(f, 7, b"", b"k")
    assert f.calls == [b""]


def test_write_xor_empty_key_raises_before_writing():
    f = Recorder()
    with pytest.raises(ZeroDivisionError):
        cr._write_xor_encrypted(f, 0, b"", b"")
    assert f.calls == []


def test_write_xor_propagates_write_errors():
    class Broken:
        def write(self, data):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        cr._write_xor_encrypted(Broken(), 0, b"abc", b"k")


@pytest.mark.parametrize("sizes", [[1] * 50, [7, 13, 0, 100, 23, 23], [1000], [3, 997, 46, 1]])
def test_written_chunks_read_back_whole(tmp_path, sizes):
    data = random_bytes(sum(sizes), 5)
    path = tmp_path / "chunks.qvtensor"
    with open(path, "wb") as f:
        pos = 0
        for size in sizes:
            cr._write_xor_encrypted(f, pos, data[pos : pos + size], KEY)
            pos += size
    assert path.read_bytes() == reference_xor(data, KEY)
    assert cr.read_and_decrypt_file(str(path)) == data
    assert cr.read_and_decrypt_file(str(path), KEY) == data


# --------------------------------------------------------------------------
# read_and_decrypt_file


@pytest.mark.parametrize("n", [0, 1, 100, 70_000, 3_000_003])
@pytest.mark.parametrize("key", [KEY, b"\x01\x02\x03"], ids=["default", "3"])
def test_read_and_decrypt_file_matches_reference(tmp_path, n, key):
    data = random_bytes(n, n)
    path = tmp_path / "f.qvtensor"
    path.write_bytes(reference_xor(data, key) if n else b"")
    out = cr.read_and_decrypt_file(str(path), key)
    assert type(out) is bytes and out == data


def test_read_and_decrypt_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        cr.read_and_decrypt_file(str(tmp_path / "missing.qvtensor"))
    assert info.value.filename == str(tmp_path / "missing.qvtensor")
    with pytest.raises(IsADirectoryError):
        cr.read_and_decrypt_file(str(tmp_path))
    # An empty key fails after the file has been read (so a missing file wins).
    with pytest.raises(FileNotFoundError):
        cr.read_and_decrypt_file(str(tmp_path / "missing"), b"")
    (tmp_path / "f").write_bytes(b"abc")
    with pytest.raises(ZeroDivisionError):
        cr.read_and_decrypt_file(str(tmp_path / "f"), b"")


def test_read_and_decrypt_non_regular_file(tmp_path):
    # Only regular files are read, even a pipe whose data is all there:
    # another pipe could wait for a writer forever.
    r, w = os.pipe()
    os.write(w, b"piped data")
    os.close(w)
    try:
        with pytest.raises(OSError, match="Not a regular file"):
            cr.read_and_decrypt_file(f"/proc/self/fd/{r}", b"k")
        assert os.read(r, 100) == b"piped data"  # nothing was consumed
    finally:
        os.close(r)


def test_read_and_decrypt_empty_file(tmp_path):
    (tmp_path / "e").write_bytes(b"")
    assert cr.read_and_decrypt_file(str(tmp_path / "e")) == b""


# --------------------------------------------------------------------------
# _streaming_xor_decrypt_file


@pytest.mark.parametrize("chunk_size", [1, 7, 23, 1000, 262144, 2**40, -1, -262144, 1.9])
def test_streaming_matches_whole_file_read(tmp_path, chunk_size):
    data = random_bytes(50_000, 9)
    src, dst = tmp_path / "src.qvtensor", tmp_path / "dst.bin"
    src.write_bytes(data)
    assert cr._streaming_xor_decrypt_file(str(src), str(dst), KEY, chunk_size) is None
    assert dst.read_bytes() == cr.read_and_decrypt_file(str(src)) == reference_xor(data, KEY)


def test_streaming_default_chunk_and_exact_multiple(tmp_path):
    data = random_bytes(262144 * 2, 2)
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(data)
    cr._streaming_xor_decrypt_file(str(src), str(dst), b"key")
    assert dst.read_bytes() == reference_xor(data, b"key")


def test_streaming_chunk_size_zero_creates_empty_destination(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"data")
    dst.write_bytes(b"old content")
    cr._streaming_xor_decrypt_file(str(src), str(dst), b"k", 0)
    assert dst.read_bytes() == b""


def test_streaming_truncates_longer_destination(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"ab")
    dst.write_bytes(b"much longer old content")
    cr._streaming_xor_decrypt_file(str(src), str(dst), b"k")
    assert dst.read_bytes() == reference_xor(b"ab", b"k")


def test_streaming_missing_source_leaves_destination_untouched(tmp_path):
    dst = tmp_path / "dst"
    dst.write_bytes(b"keep me")
    with pytest.raises(FileNotFoundError) as info:
        cr._streaming_xor_decrypt_file(str(tmp_path / "missing"), str(dst), b"k")
    assert info.value.filename == str(tmp_path / "missing")
    assert dst.read_bytes() == b"keep me"
    with pytest.raises(FileNotFoundError):
        cr._streaming_xor_decrypt_file(str(tmp_path / "missing"), str(tmp_path / "new"), b"k")
    assert not (tmp_path / "new").exists()


def test_streaming_unwritable_destination_names_it(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"x")
    dst = str(tmp_path / "no" / "dst")
    with pytest.raises(FileNotFoundError) as info:
        cr._streaming_xor_decrypt_file(str(src), dst, b"k")
    assert info.value.filename == dst


@pytest.mark.parametrize("how", ["same-path", "relative", "hard-link", "symlink"])
def test_streaming_refuses_same_file(tmp_path, monkeypatch, how):
    src = tmp_path / "data.qvtensor"
    src.write_bytes(b"precious data")
    if how == "same-path":
        dst = str(src)
    elif how == "relative":
        monkeypatch.chdir(tmp_path)
        dst = "./data.qvtensor"
    elif how == "hard-link":
        os.link(src, tmp_path / "link")
        dst = str(tmp_path / "link")
    else:
        (tmp_path / "sym").symlink_to(src)
        dst = str(tmp_path / "sym")
    with pytest.raises(ValueError, match="same file"):
        cr._streaming_xor_decrypt_file(str(src), dst, KEY)
    assert src.read_bytes() == b"precious data"


def test_streaming_empty_key(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"data")
    dst.write_bytes(b"old")
    with pytest.raises(ZeroDivisionError):
        cr._streaming_xor_decrypt_file(str(src), str(dst), b"")
    assert dst.read_bytes() == b""  # created or truncated before the first chunk
    src.write_bytes(b"")
    cr._streaming_xor_decrypt_file(str(src), str(tmp_path / "new"), b"")
    assert (tmp_path / "new").read_bytes() == b""


@pytest.mark.parametrize("size", [0, 1, 23, 1000, (64 << 10) + 7])
@pytest.mark.parametrize("make", [bytearray, lambda n: np.zeros(n, np.uint8), lambda n: memoryview(bytearray(n))])
def test_xor_decrypt_into_writes_what_xor_decrypt_bytes_returns(size, make):
    data = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    out = make(size + 5)
    np.asarray(out)[:] = 0xAB
    assert cr._xor_decrypt_into(data, out, b"key") is None
    assert bytes(out)[:size] == cr.xor_decrypt_bytes(data, b"key")
    assert bytes(out)[size:] == b"\xab" * 5  # past the data: left alone


@pytest.mark.parametrize("out, key, exc", [
    (bytes(10), b"k", BufferError),  # read-only
    (bytearray(9), b"k", ValueError),  # too short
    (np.zeros((10, 2), np.uint8)[:, 0], b"k", ValueError),  # not contiguous (NumPy says so)
    (bytearray(10), b"", ZeroDivisionError),
])
def test_xor_decrypt_into_refuses_unusable_buffers(out, key, exc):
    with pytest.raises(exc):
        cr._xor_decrypt_into(b"0123456789", out, key)
