"""The .imx model container: writer, reader, probes."""

import array
import json
import os
import pathlib
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import types

import numpy as np
import pytest

from quorvale.engine import clip_reader as cr

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def reference_container(files):
    """An independent writer of the documented layout, for comparison."""
    names = [n.encode("utf-8") for n in files]
    values = [bytes(memoryview(v).cast("B")) if not isinstance(v, bytes) else v for v in files.values()]
    out = b"IMX\x00" + struct.pack("<HH", 2, len(files))
    offset = 8 + sum(18 + len(n) for n in names)
    for n, v in zip(names, values):
        out += struct.pack("<H", len(n)) + n + struct.pack("<QQ", offset, len(v))
        offset += len(v)
    return out + b"".join(values)


@pytest.fixture
def write(tmp_path):
    def _write(files, name="c.imx"):
        path = str(tmp_path / name)
        cr.write_imx_v2_container(path, files)
        return path

    return _write


def raw_file(tmp_path, data, name="raw.imx"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


# --------------------------------------------------------------------------
# Constants and the class's shape


def test_module_constants():
    assert cr.IMX_MAGIC == b"IMX\x00" and type(cr.IMX_MAGIC) is bytes
    assert cr.IMX_VERSION == 2 and type(cr.IMX_VERSION) is int
    assert cr._OLD_IMX_V1_MAGIC == b"QIMX"


@pytest.mark.parametrize(
    "obj, first_line",
    [
        (cr.write_imx_v2_container, "Write files into an IMX v2 binary container."),
        (cr.is_imx_file, "Check if a file is an IMX binary container."),
        (cr.is_imx_v2_file, "Check if a file is an IMX v2 container."),
        (cr.ImxContainer, "Virtual filesystem over an IMX binary container."),
        (cr.ImxContainer.read_file, "Read an embedded file by name."),
        (cr.ImxContainer.get_entry, "Return (offset, size) for an embedded file."),
        (cr.ImxContainer.has_file, "Check if a file exists in the container."),
        (cr.ImxContainer.list_files, "Return all file names in the container."),
        (cr.ImxContainer.find_files, "Return file names matching a glob pattern."),
        (
            cr.ImxContainer.format_version,
            "Return the format version from metadata (2 for v2, 1 for v1, 0 if no metadata).",
        ),
        (cr.ImxContainer.has_metadata, "Whether the container includes manifest.json."),
        (cr.ImxContainer.metadata, "Parsed manifest.json contents, or None."),
    ],
)
def test_docstring_first_lines(obj, first_line):
    assert obj.__doc__.splitlines()[0] == first_line


def test_plain_class_with_plain_attributes(write, tmp_path, monkeypatch):
    assert cr.ImxContainer.__bases__ == (object,)
    assert cr.ImxContainer.__module__ == "quorvale.engine.clip_reader"
    assert cr.ImxContainer.__qualname__ == "ImxContainer"
    write({"a": b"1", "b": b"22"})
    monkeypatch.chdir(tmp_path)
    c = cr.ImxContainer("c.imx")
    assert vars(c) == {"path": "c.imx", "_entries": {"a": (46, 1), "b": (47, 2)}, "_metadata": None}
    assert not hasattr(c, "close") and not hasattr(c, "__enter__")
    for prop in ("format_version", "has_metadata", "metadata"):
        with pytest.raises(AttributeError):
            setattr(c, prop, 1)


# --------------------------------------------------------------------------
# Byte layout


def test_empty_container_is_eight_bytes(write):
    path = write({})
    assert pathlib.Path(path).read_bytes() == bytes.fromhex("494D580002000000")
    c = cr.ImxContainer(path)
    assert c.list_files() == [] and not c.has_metadata and c.format_version == 0


def test_single_entry_layout_is_byte_exact(write):
    path = write({"a": b"xyz"})
    assert pathlib.Path(path).read_bytes() == bytes.fromhex(
        "494D580002000100" "0100" "61" "1B00000000000000" "0300000000000000" "78797A"
    )
    c = cr.ImxContainer(path)
    assert c.get_entry("a") == (27, 3)
    assert c.read_file("a") == b"xyz"


LAYOUTS = [
    {"\u00e9": b"accent"},
    {"a": b"", "b": b"", "c": b"tail"},
    {"weights/x.npy": b"\x00" * 100, "manifest.json": b'{"format_version": 2}', "z": b"z"},
    {"": b"empty name", "\U0001f600": b"four-byte name"},
    {"big": bytes(range(256)) * 300, "small": b"s"},
]


@pytest.mark.parametrize("files", LAYOUTS, ids=range(len(LAYOUTS)))
def test_layout_matches_reference_and_reads_back(write, files):
    path = write(files)
    assert pathlib.Path(path).read_bytes() == reference_container(files)
    c = cr.ImxContainer(path)
    assert c.list_files() == list(files)
    for name, value in files.items():
        assert c.has_file(name)
        assert c.read_file(name) == value
        offset, size = c.get_entry(name)
        assert size == len(value)
        assert pathlib.Path(path).read_bytes()[offset : offset + size] == value


def test_two_byte_name_counts_bytes_not_characters(write):
    path = write({"\u00e9": b"v"})
    data = pathlib.Path(path).read_bytes()
    assert data[8:12] == b"\x02\x00\xc3\xa9"
    assert cr.ImxContainer(path).get_entry("\u00e9") == (8 + 18 + 2, 1)


def test_empty_value_shares_offset_with_next_entry(write):
    c = cr.ImxContainer(write({"e": b"", "f": b"ff"}))
    assert c.get_entry("e")[0] == c.get_entry("f")[0]
    assert c.get_entry("e")[1] == 0
    assert c.read_file("e") == b""


@pytest.mark.parametrize(
    "value, expected",
    [
        (bytearray(b"abc"), b"abc"),
        (memoryview(b"abcdef")[1:4], b"bcd"),
        (array.array("i", [1, 2, 3]), array.array("i", [1, 2, 3]).tobytes()),
        (memoryview(array.array("d", [1.5, 2.5])), array.array("d", [1.5, 2.5]).tobytes()),
        (np.arange(6, dtype=np.uint16), np.arange(6, dtype=np.uint16).tobytes()),
        (np.arange(12, dtype=np.uint8).reshape(3, 4)[:, ::2], bytes([0, 2, 4, 6, 8, 10])),  # strided
    ],
    ids=["bytearray", "memoryview-slice", "array", "memoryview-array", "numpy", "numpy-strided"],
)
def test_entry_size_is_the_byte_count_of_any_buffer(write, value, expected):
    c = cr.ImxContainer(write({"v": value, "next": b"n"}))
    assert c.get_entry("v")[1] == len(expected)
    assert c.read_file("v") == expected
    assert c.read_file("next") == b"n"


# --------------------------------------------------------------------------
# Writer failures: checked before anything is written


WRITER_FAILURES = [
    ({"a": "text"}, TypeError, "a bytes-like object is required, not 'str'"),
    ({"a": 5}, TypeError, "object of type 'int' has no len()"),
    ({"a": None}, TypeError, "object of type 'NoneType' has no len()"),
    ({"a": ["x"]}, TypeError, "a bytes-like object is required, not 'list'"),
    ({1: b"x"}, TypeError, "IMX entry names must be str, not int"),
    ({b"a": b"x"}, TypeError, "IMX entry names must be str, not bytes"),
    ({"\udcff": b"x"}, UnicodeEncodeError, None),
    ({"n" * 65536: b"x"}, struct.error, None),
    ({str(i): b"" for i in range(65536)}, struct.error, None),
]


@pytest.mark.parametrize(
    "files, exc, message",
    WRITER_FAILURES,
    ids=["str-value", "int-value", "none-value", "list-value", "int-name", "bytes-name", "surrogate", "long-name", "65536-entries"],
)
def test_invalid_files_leave_no_file(tmp_path, files, exc, message):
    path = tmp_path / "c.imx"
    with pytest.raises(exc) as info:
        cr.write_imx_v2_container(str(path), {"ok": b"fine", **files})
    if message is not None:
        assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("files", [{"a": "text"}, {"n" * 65536: b"x"}], ids=["bad-value", "long-name"])
def test_failed_write_keeps_existing_container(write, tmp_path, files):
    path = write({"old": b"data"})
    before = pathlib.Path(path).read_bytes()
    with pytest.raises((TypeError, struct.error)):
        cr.write_imx_v2_container(path, files)
    assert pathlib.Path(path).read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["c.imx"]


@pytest.mark.parametrize(
    "files, exc",
    [
        ({"a": "text", "n" * 65536: b""}, struct.error),  # the table fails before any value is written
        ({"a": 5, "n" * 65536: b""}, TypeError),  # a value without a length fails at its own entry
        ({"n" * 65536: 5}, struct.error),  # an entry's name before its value
        ({"a": "text", "b": 5}, TypeError),
        ({"\udcff": 5, "n" * 65536: b""}, UnicodeEncodeError),  # every name is encoded first
    ],
    ids=["text-then-long-name", "no-len-then-long-name", "long-name-and-no-len", "text-then-no-len", "encoding-first"],
)
def test_order_of_writer_checks(tmp_path, files, exc):
    with pytest.raises(exc) as info:
        cr.write_imx_v2_container(str(tmp_path / "c.imx"), files)
    if files == {"a": "text", "b": 5}:
        assert str(info.value) == "object of type 'int' has no len()"
    assert list(tmp_path.iterdir()) == []


def test_struct_error_texts_for_out_of_range_fields(tmp_path):
    with pytest.raises(struct.error) as info:
        cr.write_imx_v2_container(str(tmp_path / "c.imx"), {"n" * 65536: b""})
    with pytest.raises(struct.error) as expected:
        struct.pack("<H", 65536)
    assert str(info.value) == str(expected.value)


def test_max_name_length_is_accepted(write):
    name = "n" * 65535
    c = cr.ImxContainer(write({name: b"v"}))
    assert c.read_file(name) == b"v"


def test_overwrite_replaces_atomically_and_keeps_mode(write, tmp_path):
    path = write({"a": b"1"})
    os.chmod(path, 0o640)
    inode = os.stat(path).st_ino
    cr.write_imx_v2_container(path, {"b": b"2"})
    assert cr.ImxContainer(path).list_files() == ["b"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.stat(path).st_ino != inode  # a new file was renamed into place
    assert sorted(os.listdir(tmp_path)) == ["c.imx"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another user")
def test_overwrite_keeps_owner_and_group(write):
    path = write({"a": b"1"})
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o604)
    cr.write_imx_v2_container(path, {"b": b"2"})
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o604)
    assert cr.ImxContainer(path).list_files() == ["b"]


def test_failure_while_writing_keeps_existing_container(write, tmp_path):
    # A file-size limit makes the write fail half-way (EFBIG), as a full disk would.
    path = write({"old": b"data"})
    before = pathlib.Path(path).read_bytes()
    code = (
        "import resource, signal, sys\n"
        "from quorvale.engine import clip_reader as cr\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
        "try:\n"
        "    cr.write_imx_v2_container(sys.argv[1], {'big': b'x' * 100000})\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, e.filename == sys.argv[1])\n"
    )
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["OSError", "True"]
    assert pathlib.Path(path).read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["c.imx"]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_killed_writer_leaves_no_file_behind(write, tmp_path, existing):
    # Past the file-size limit the kernel kills the writer (SIGXFSZ) half-way
    # through the container's bytes.
    path = write({"old": b"data"}) if existing else str(tmp_path / "c.imx")
    before = sorted(os.listdir(tmp_path))
    code = (
        "import resource, signal, sys\n"
        "from quorvale.engine import clip_reader as cr\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # Python ignores it by default\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))\n"
        "cr.write_imx_v2_container(sys.argv[1], {'big': b'x' * (4 << 20)})\n"
    )
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True)
    assert out.returncode == -signal.SIGXFSZ, out.stderr
    assert sorted(os.listdir(tmp_path)) == before
    if existing:
        assert cr.ImxContainer(path).list_files() == ["old"]


def test_write_to_a_device_writes_into_it():
    cr.write_imx_v2_container("/dev/null", {"a": b"x"})
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_write_to_a_pipe(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    cr.write_imx_v2_container(str(fifo), {"a": b"xyz"})
    reader.join(10)
    assert received == [reference_container({"a": b"xyz"})]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_write_through_symlink_replaces_its_target(tmp_path):
    target = tmp_path / "real.imx"
    cr.write_imx_v2_container(str(target), {"a": b"1"})
    link = tmp_path / "link.imx"
    link.symlink_to(target)
    cr.write_imx_v2_container(str(link), {"b": b"2"})
    assert link.is_symlink()
    assert cr.ImxContainer(str(target)).list_files() == ["b"]


def test_write_through_link_to_a_missing_file_creates_the_target(tmp_path):
    link = tmp_path / "link.imx"
    link.symlink_to("real.imx")  # relative to the link's directory
    cr.write_imx_v2_container(str(link), {"a": b"xyz"})
    assert link.is_symlink()
    assert (tmp_path / "real.imx").read_bytes() == reference_container({"a": b"xyz"})
    assert sorted(os.listdir(tmp_path)) == ["link.imx", "real.imx"]


@pytest.mark.parametrize(
    "where, exc",
    [("missing/c.imx", FileNotFoundError), (".", IsADirectoryError)],
    ids=["missing-dir", "directory"],
)
def test_write_os_errors_name_the_path(tmp_path, where, exc):
    path = str(tmp_path / where)
    with pytest.raises(exc) as info:
        cr.write_imx_v2_container(path, {"a": b"x"})
    assert info.value.filename == path


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores directory permissions")
def test_write_into_read_only_directory(tmp_path):
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            cr.write_imx_v2_container(str(ro / "c.imx"), {"a": b"x"})
    finally:
        ro.chmod(0o700)


@pytest.fixture
def shared_dir():
    """A directory every user may write into (the pytest one is private to its owner)."""
    d = tempfile.mkdtemp(prefix="imx-perm-")
    os.chmod(d, 0o777)
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d)


# Run in a fresh interpreter that, when started as root, takes the identity of
# user nobody once its modules are loaded (root may write any file).
PERMISSION_PROBE = (
    "import os, sys\n"
    "from quorvale.engine import clip_reader as cr\n"
    "if os.geteuid() == 0:\n"
    "    os.setegid(65534)\n"
    "    os.seteuid(65534)\n"
    "try:\n"
    "    cr.write_imx_v2_container(sys.argv[1], {'new': b'x'})\n"
    "    print('written')\n"
    "except PermissionError as e:\n"
    "    print('PermissionError', e.filename == sys.argv[1])\n"
)


@pytest.mark.parametrize(
    "mode, replaced",
    [(0o444, False), (0o400, False), (0o666, True)],
    ids=["read-only", "owner-read-only", "writable"],
)
def test_write_respects_the_existing_containers_permissions(shared_dir, mode, replaced):
    # Opening a container for writing is refused when its permissions say so;
    # writing through a temporary file and a rename must not get round that.
    path = shared_dir / "c.imx"
    cr.write_imx_v2_container(str(path), {"old": b"data"})
    before = path.read_bytes()
    path.chmod(mode)
    out = subprocess.run([sys.executable, "-c", PERMISSION_PROBE, str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    if replaced:
        assert out.stdout.split() == ["written"]
        assert cr.ImxContainer(str(path)).list_files() == ["new"]
    else:
        assert out.stdout.split() == ["PermissionError", "True"]
        assert path.read_bytes() == before
    assert sorted(os.listdir(shared_dir)) == ["c.imx"]


@pytest.mark.parametrize(
    "mode, outcome",
    [(None, "PermissionError"), (0o644, "PermissionError"), (0o666, "written")],
    ids=["new-file", "read-only-file", "writable-file"],
)
def test_write_in_a_directory_that_takes_no_new_files(shared_dir, mode, outcome):
    # The directory refuses the temporary file: a container that may itself be
    # written is rewritten in place, anything else fails and changes nothing.
    closed = shared_dir / "closed"
    closed.mkdir()
    path = closed / "c.imx"
    if mode is not None:
        cr.write_imx_v2_container(str(path), {"old": b"data"})
        path.chmod(mode)
    closed.chmod(0o555)
    try:
        out = subprocess.run([sys.executable, "-c", PERMISSION_PROBE, str(path)], capture_output=True, text=True)
    finally:
        closed.chmod(0o755)
    assert out.returncode == 0, out.stderr
    if outcome == "written":
        assert out.stdout.split() == ["written"]
        assert cr.ImxContainer(str(path)).list_files() == ["new"]
    else:
        assert out.stdout.split() == ["PermissionError", "True"]
        if mode is not None:
            assert cr.ImxContainer(str(path)).list_files() == ["old"]
    assert os.listdir(closed) == ([] if mode is None else ["c.imx"])


# --------------------------------------------------------------------------
# Argument types


def _write_call(path, files):
    return lambda: cr.write_imx_v2_container(path, files)


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda: cr.write_imx_v2_container(None, {}), "output_path", "str", "NoneType"),
        (lambda: cr.write_imx_v2_container(pathlib.Path("x"), {}), "output_path", "str", "PosixPath"),
        (lambda: cr.write_imx_v2_container(StrSub("x"), {}), "output_path", "str", "StrSub"),
        (lambda: cr.write_imx_v2_container("x.imx", DictSub()), "files", "dict", "DictSub"),
        (lambda: cr.write_imx_v2_container("x.imx", [("a", b"")]), "files", "dict", "list"),
        (lambda: cr.write_imx_v2_container("x.imx", None), "files", "dict", "NoneType"),
        (lambda: cr.ImxContainer(pathlib.Path("x")), "path", "str", "PosixPath"),
        (lambda: cr.ImxContainer(b"x"), "path", "str", "bytes"),
        (lambda: cr.ImxContainer(None), "path", "str", "NoneType"),
        (lambda: cr.is_imx_file(pathlib.Path("x")), "path", "str", "PosixPath"),
        (lambda: cr.is_imx_v2_file(None), "path", "str", "NoneType"),
    ],
)
def test_argument_types_are_checked_first(tmp_path, monkeypatch, call, name, expected, got):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == TYPE_MSG.format(name, expected, got)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "method, name",
    [("read_file", "name"), ("get_entry", "name"), ("has_file", "name"), ("find_files", "pattern")],
)
@pytest.mark.parametrize("arg", [None, b"a", 1, StrSub("a"), pathlib.Path("a")])
def test_method_argument_types(write, method, name, arg):
    c = cr.ImxContainer(write({"a": b"x"}))
    with pytest.raises(TypeError) as info:
        getattr(c, method)(arg)
    assert str(info.value) == TYPE_MSG.format(name, "str", type(arg).__name__)


# --------------------------------------------------------------------------
# Opening


LEGACY_MSG = (
    "This model uses an outdated container format (IMX v1). Please upgrade:\n"
    "  pip install --upgrade quorvale\n"
    "  quorvale convert {}"
)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "File too small to be an IMX container"),
        (b"IMX\x00\x02\x00\x00", "File too small to be an IMX container"),
        (b"QIMX\x01\x00", "File too small to be an IMX container"),
        (b"PK\x03\x04\x14\x00\x00\x00rest", "Not an IMX file: bad magic b'PK\\x03\\x04'"),
        (b"imx\x00\x02\x00\x00\x00", "Not an IMX file: bad magic b'imx\\x00'"),
        (b"QIMX\x01\x00\x00\x00", None),
        (b"QIMX" + b"\xff" * 100, None),
    ],
    ids=["empty", "7-bytes", "short-legacy", "zip", "lowercase", "legacy", "legacy-long"],
)
def test_open_refuses_non_containers(tmp_path, data, message):
    path = raw_file(tmp_path, data)
    with pytest.raises(RuntimeError) as info:
        cr.ImxContainer(path)
    assert str(info.value) == (message or LEGACY_MSG.format(path))


def test_legacy_message_uses_path_as_passed(tmp_path, monkeypatch):
    raw_file(tmp_path, b"QIMX\x01\x00\x00\x00", "old model.imx")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        cr.ImxContainer("./old model.imx")
    assert str(info.value).splitlines()[2] == "  quorvale convert ./old model.imx"


@pytest.mark.parametrize(
    "make, exc",
    [(lambda d: str(d / "missing.imx"), FileNotFoundError), (lambda d: str(d), IsADirectoryError)],
    ids=["missing", "directory"],
)
def test_open_os_errors(tmp_path, make, exc):
    path = make(tmp_path)
    with pytest.raises(exc) as info:
        cr.ImxContainer(path)
    assert info.value.filename == path


def test_open_with_embedded_nul_raises_value_error():
    with pytest.raises(ValueError):
        cr.ImxContainer("a\x00b")


@pytest.mark.parametrize(
    "data, exc",
    [
        (b"IMX", RuntimeError),
        (b"QIMX\x01\x00\x00\x00", RuntimeError),
        (b"PK\x03\x04\x14\x00\x00\x00", RuntimeError),
        (b"IMX\x00\x02\x00\x01\x00\x01\x00a", struct.error),
        (b"IMX\x00\x02\x00\x01\x00\x02\x00\xff\xfe" + b"\x00" * 16, UnicodeDecodeError),
        (reference_container({"manifest.json": b"{oops"}), ValueError),
    ],
    ids=["too-small", "legacy", "bad-magic", "truncated-table", "bad-name", "bad-manifest"],
)
def test_failed_open_closes_the_file(tmp_path, data, exc):
    path = raw_file(tmp_path, data)
    before = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(exc):
        cr.ImxContainer(path)
    assert sorted(os.listdir("/proc/self/fd")) == before


def test_any_version_field_opens(tmp_path):
    data = bytearray(reference_container({"a": b"x"}))
    data[4:6] = struct.pack("<H", 3)
    c = cr.ImxContainer(raw_file(tmp_path, bytes(data)))
    assert c.read_file("a") == b"x"


def record(name, offset, size):
    return struct.pack("<H", len(name)) + name + struct.pack("<QQ", offset, size)


@pytest.mark.parametrize(
    "data, wanted",
    [
        (b"IMX\x00\x02\x00\x01\x00", 2),
        (b"IMX\x00\x02\x00\x01\x00\x05", 2),
        (b"IMX\x00\x02\x00\xff\xff", 2),  # hostile count, empty table
        (b"IMX\x00\x02\x00\x01\x00\x01\x00a\x00\x00", 16),
        (b"IMX\x00\x02\x00\x01\x00\xff\xffabc", 16),  # name length past the end
        (b"IMX\x00\x02\x00\x02\x00" + record(b"a", 0, 0), 2),
    ],
    ids=["no-record", "half-length", "count-65535", "short-fields", "long-name", "second-missing"],
)
def test_truncated_table_raises_struct_error(tmp_path, data, wanted):
    with pytest.raises(struct.error) as info:
        cr.ImxContainer(raw_file(tmp_path, data))
    assert str(info.value) == f"unpack requires a buffer of {wanted} bytes"


def test_invalid_utf8_name_raises_unicode_error(tmp_path):
    data = b"IMX\x00\x02\x00\x01\x00" + record(b"\xff\xfe", 0, 0)
    with pytest.raises(UnicodeDecodeError):
        cr.ImxContainer(raw_file(tmp_path, data))


def test_truncated_utf8_name_decodes_before_struct_error(tmp_path):
    # The name is cut inside a two-byte character and the fields are missing:
    # the name fails first, as it is decoded before the fields are read.
    data = b"IMX\x00\x02\x00\x01\x00\x02\x00\xc3"
    with pytest.raises(UnicodeDecodeError):
        cr.ImxContainer(raw_file(tmp_path, data))


def test_repeated_name_keeps_first_position_and_later_range(tmp_path):
    body = record(b"a", 0, 1) + record(b"b", 1, 1) + record(b"a", 2, 3)
    data = b"IMX\x00\x02\x00\x03\x00" + body
    c = cr.ImxContainer(raw_file(tmp_path, data))
    assert c.list_files() == ["a", "b"]
    assert c.get_entry("a") == (2, 3)
    assert c.read_file("a") == data[2:5]


def test_table_values_are_not_checked_when_opening(tmp_path):
    data = b"IMX\x00\x02\x00\x01\x00" + record(b"huge", 2**64 - 1, 2**64 - 1)
    c = cr.ImxContainer(raw_file(tmp_path, data))
    assert c.get_entry("huge") == (2**64 - 1, 2**64 - 1)


# --------------------------------------------------------------------------
# Reading entries


@pytest.mark.parametrize(
    "offset, size",
    [(20, 100), (0, 2**64 - 1), (2**64 - 1, 1), (2**63, 2**63), (1000, 0)],
    ids=["short", "huge-size", "huge-offset", "overflowing-sum", "empty-past-end"],
)
def test_range_past_end_of_file_is_an_error(tmp_path, offset, size):
    data = b"IMX\x00\x02\x00\x01\x00" + record(b"e", offset, size) + b"0123456789"
    c = cr.ImxContainer(raw_file(tmp_path, data))
    with pytest.raises(RuntimeError, match="runs past the end of the file"):
        c.read_file("e")


def test_manifest_past_end_of_file_fails_at_open(tmp_path):
    data = b"IMX\x00\x02\x00\x01\x00" + record(b"manifest.json", 31, 50) + b"{}"
    with pytest.raises(RuntimeError, match="manifest.json"):
        cr.ImxContainer(raw_file(tmp_path, data))


@pytest.mark.parametrize("method", ["read_file", "get_entry"])
@pytest.mark.parametrize("name", ["missing", "Manifest.json", "", "it's"])
def test_missing_entry_raises_key_error_with_repr(write, method, name):
    c = cr.ImxContainer(write({"manifest.json": b"{}", "a": b"x"}))
    with pytest.raises(KeyError) as info:
        getattr(c, method)(name)
    assert info.value.args == ("File not found in IMX container: " + repr(name),)


def test_names_are_exact_strings(write):
    c = cr.ImxContainer(write({"A.bin": b"1", "caf\u00e9": b"2"}))
    assert not c.has_file("a.bin")
    assert not c.has_file("cafe\u0301")  # no Unicode normalisation
    assert c.has_file("caf\u00e9")


def test_read_file_reopens_the_path(write, tmp_path):
    path = write({"a": b"x"})
    c = cr.ImxContainer(path)
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        c.read_file("a")
    assert c.get_entry("a") == (27, 1)  # the table stays in memory


def test_list_files_returns_a_new_list(write):
    c = cr.ImxContainer(write({"a": b"", "b": b""}))
    names = c.list_files()
    names.append("zzz")
    assert c.list_files() == ["a", "b"]
    assert c.find_files("*") is not c.find_files("*")


def test_concurrent_reads(write):
    files = {f"e{i}": bytes([i]) * (1000 + i) for i in range(20)}
    c = cr.ImxContainer(write(files))
    errors = []

    def worker():
        try:
            for _ in range(20):
                for name, value in files.items():
                    assert c.read_file(name) == value
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("weights/*", ["weights/a.npy", "weights/sub/b.npy"]),
        ("*.npy", ["weights/a.npy", "weights/sub/b.npy"]),
        ("*.NPY", []),
        ("?.bin", ["x.bin"]),
        ("[xy].bin", ["x.bin"]),
        ("[!x]*", ["weights/a.npy", "weights/sub/b.npy", "manifest.json", "[odd].txt"]),
        ("[[]odd].txt", ["[odd].txt"]),
        ("manifest.json", ["manifest.json"]),
        ("nothing*", []),
    ],
)
def test_find_files_uses_shell_patterns(write, pattern, expected):
    names = ["weights/a.npy", "x.bin", "weights/sub/b.npy", "manifest.json", "[odd].txt"]
    c = cr.ImxContainer(write({n: b"{}" for n in names}))
    assert c.find_files(pattern) == expected


# --------------------------------------------------------------------------
# Manifest and format version


@pytest.mark.parametrize(
    "manifest, version",
    [
        ({"format_version": 2, "version": 7}, 2),
        ({"version": 3}, 3),
        ({}, 1),
        ({"format_version": 2.9}, 2),
        ({"format_version": -1.5}, -1),
        ({"version": True}, 1),
        ({"version": False}, 0),
        ({"format_version": None, "version": 5}, None),
        ({"format_version": 10**30}, 10**30),
        ({"model_type": "tessiloran"}, 1),
    ],
)
def test_format_version_from_manifest(write, manifest, version):
    c = cr.ImxContainer(write({"manifest.json": json.dumps(manifest).encode()}))
    assert c.has_metadata
    assert c.metadata == manifest
    assert c.format_version == version
    assert type(c.format_version) is (int if version is not None else type(None))


@pytest.mark.parametrize("value, type_name", [("2", "str"), ([2], "list"), ({"a": 1}, "dict")])
def test_format_version_of_other_json_raises_type_error(write, value, type_name):
    c = cr.ImxContainer(write({"manifest.json": json.dumps({"format_version": value}).encode()}))
    with pytest.raises(TypeError) as info:
        c.format_version
    assert str(info.value) == f"Expected int, got {type_name}"


def test_no_manifest_and_null_manifest(write):
    for files in ({"a": b""}, {"manifest.json": b"null"}):
        c = cr.ImxContainer(write(files))
        assert c.metadata is None and not c.has_metadata and c.format_version == 0


@pytest.mark.parametrize(
    "raw, type_name", [(b"[1, 2]", "list"), (b"3", "int"), (b'"text"', "str"), (b"true", "bool")]
)
def test_manifest_that_is_not_an_object(write, raw, type_name):
    c = cr.ImxContainer(write({"manifest.json": raw}))
    assert c.has_metadata
    with pytest.raises(TypeError) as info:
        c.metadata
    assert str(info.value) == f"Expected dict, got {type_name}"
    with pytest.raises(AttributeError):
        c.format_version


@pytest.mark.parametrize("raw", [b"{not json", b"", b"\xff\xfe{"], ids=["syntax", "empty", "bad-bytes"])
def test_invalid_manifest_fails_at_open(write, raw):
    with pytest.raises(ValueError):
        cr.ImxContainer(write({"manifest.json": raw}))


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32"])
def test_manifest_encodings_are_detected(write, encoding):
    c = cr.ImxContainer(write({"manifest.json": '{"version": 4}'.encode(encoding)}))
    assert c.format_version == 4


def test_manifest_may_stand_last_and_metadata_is_the_same_dict(write):
    c = cr.ImxContainer(write({"a": b"1", "manifest.json": b'{"format_version": 2}'}))
    md = c.metadata
    assert md is c.metadata
    md["format_version"] = 5
    assert c.format_version == 5


# --------------------------------------------------------------------------
# Probes


@pytest.mark.parametrize(
    "content, expected",
    [
        (None, False),
        ("dir", False),
        (b"IMX", False),
        (b"QIMX\x01\x00\x00\x00", False),
        (b"PK\x03\x04", False),
        (b"IMX\x00", True),
        (b"IMX\x00garbage", True),
    ],
    ids=["missing", "directory", "3-bytes", "legacy", "zip", "magic-only", "magic-and-garbage"],
)
@pytest.mark.parametrize("probe", [cr.is_imx_file, cr.is_imx_v2_file], ids=["is_imx_file", "is_imx_v2_file"])
def test_probes(tmp_path, probe, content, expected):
    path = tmp_path / "probe"
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    assert probe(str(path)) is expected


def test_probe_of_unreadable_file_is_false(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads everything")
    path = tmp_path / "locked.imx"
    cr.write_imx_v2_container(str(path), {})
    path.chmod(0)
    assert cr.is_imx_file(str(path)) is False


def test_probe_with_embedded_nul_propagates_value_error():
    with pytest.raises(ValueError):
        cr.is_imx_file("a\x00b")


# --------------------------------------------------------------------------
# Module loading


def test_import_loads_no_video_or_hdf5_library():
    code = (
        "import sys\n"
        "import quorvale.engine.clip_reader as cr\n"
        "maps = open('/proc/self/maps').read()\n"
        "bad = [m for m in ('av', 'h5py', 'cv2') if m in sys.modules]\n"
        "bad += [lib for lib in ('libavcodec', 'libavformat', 'libhdf5') if lib in maps]\n"
        "bad += [m for m in ('quorvale.engine._clip_decoder', 'quorvale.engine._facedata') if m in sys.modules]\n"
        "print(bad)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "name, module",
    [
        ("ClipReader", "quorvale.engine._clip_decoder"),
        ("MP4ClipReader", "quorvale.engine._clip_decoder"),
        ("iter_video_frames", "quorvale.engine._clip_decoder"),
        ("compute_mask_bbox", "quorvale.engine._facedata"),
    ],
)
def test_readers_are_loaded_on_first_use(monkeypatch, name, module):
    fake = types.ModuleType(module)
    sentinel = object()
    setattr(fake, name, sentinel)
    monkeypatch.setitem(sys.modules, module, fake)
    missing = object()
    original = vars(cr).pop(name, missing)  # loaded by an earlier test, perhaps
    try:
        assert getattr(cr, name) is sentinel
        assert vars(cr)[name] is sentinel  # cached after the first use
        assert name in dir(cr)
    finally:
        vars(cr).pop(name, None)
        if original is not missing:
            vars(cr)[name] = original


LAZY_NAMES = [
    ("ClipReader", "quorvale.engine._clip_decoder"),
    ("MP4ClipReader", "quorvale.engine._clip_decoder"),
    ("iter_video_frames", "quorvale.engine._clip_decoder"),
    ("compute_mask_bbox", "quorvale.engine._facedata"),
]


@pytest.mark.parametrize("name, module", LAZY_NAMES)
def test_failed_first_use_caches_nothing(monkeypatch, name, module):
    # A reader module that cannot be loaded raises ImportError at the use, and
    # leaves nothing behind: the next use, once it loads, gets the real object.
    import importlib

    missing = object()
    original = vars(cr).pop(name, missing)
    try:
        with monkeypatch.context() as m:
            m.setitem(sys.modules, module, None)
            with pytest.raises(ImportError):
                getattr(cr, name)
            assert name not in vars(cr)
        real = getattr(importlib.import_module(module), name)
        assert getattr(cr, name) is real
        assert vars(cr)[name] is real
    finally:
        vars(cr).pop(name, None)
        if original is not missing:
            vars(cr)[name] = original


def test_star_import_takes_every_public_name_in_a_fresh_interpreter():
    # The lazily loaded readers come along whether or not they were used
    # before; private names stay behind.
    code = (
        "from quorvale.engine.clip_reader import *\n"
        "names = sorted(n for n in dir() if not n.startswith('__'))\n"
        "print(' '.join(names))\n"
        "import quorvale.engine.clip_reader as cr\n"
        "print(ClipReader is cr.ClipReader, compute_mask_bbox is cr.compute_mask_bbox)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    names, same = out.stdout.splitlines()
    assert names.split() == sorted(
        [
            "ENCRYPT_KEY", "IMX_MAGIC", "IMX_VERSION", "ImxContainer",
            "is_encrypted_file", "xor_decrypt_bytes", "read_and_decrypt_file",
            "is_imx_file", "is_imx_v2_file", "write_imx_v2_container",
            "ClipReader", "MP4ClipReader", "iter_video_frames", "compute_mask_bbox",
        ]
    )
    assert same == "True True"


def test_every_exported_name_resolves():
    for name in cr.__all__:
        assert getattr(cr, name) is not None


def test_unknown_module_attribute():
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'"):
        cr.no_such_name


# --------------------------------------------------------------------------
# Damaged files never crash the reader


def test_damaged_containers_fail_with_clear_errors(tmp_path):
    import random

    good = reference_container(
        {"manifest.json": b'{"format_version": 2}', "weights/a.bin": bytes(range(200)), "\u00e9": b"xyz", "e": b""}
    )
    rng = random.Random(1234)
    expected = (RuntimeError, struct.error, UnicodeDecodeError, ValueError, TypeError, AttributeError)
    path = tmp_path / "damaged.imx"
    for i in range(400):
        data = bytearray(good)
        if i % 3 == 0:
            data = data[: rng.randrange(len(data))]
        else:
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(8, 120)] = rng.randrange(256)
        path.write_bytes(bytes(data))
        try:
            c = cr.ImxContainer(str(path))
        except expected:
            continue
        for name in c.list_files():
            try:
                assert len(c.read_file(name)) == c.get_entry(name)[1]
            except RuntimeError as e:
                assert "runs past the end of the file" in str(e)
        try:
            c.format_version
        except (TypeError, AttributeError):  # a damaged manifest of another JSON kind
            pass
