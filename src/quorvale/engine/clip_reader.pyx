# cython: language_level=3, binding=True, annotation_typing=False
"""Model containers (.imx) and scrambled data files.

Clip readers (ClipReader, MP4ClipReader, iter_video_frames) and compute_mask_bbox
are loaded on first use."""

# The file-format work is done by the container core (cpp/container); this
# module gives it its Python shape. Arguments are checked by the shared
# helpers of quorvale._args, core failures become exceptions through the
# table _ERRORS, and file access and scrambling of large buffers run
# without the GIL.

from cpython.buffer cimport PyBUF_FULL_RO, PyBuffer_IsContiguous, PyBuffer_Release, PyBuffer_ToContiguous
from cpython.buffer cimport PyBUF_C_CONTIGUOUS, PyBUF_WRITABLE, PyObject_CheckBuffer, PyObject_GetBuffer
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from libc.stdint cimport uint8_t, uint64_t, int64_t
from libc.string cimport memcpy
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector

from quorvale._args cimport bytes_arg, dict_arg, expected_error, fs_path, int_arg, str_arg, type_name
from quorvale._errors cimport raise_described

import fnmatch
import json
import struct

# Buffers at least this large are scrambled with the GIL released.
cdef size_t RELEASE_GIL_BYTES = 64 << 10


# --------------------------------------------------------------------------
# Core failures


class _LegacyContainer(RuntimeError):
    """A version-1 container (reported with the path by ImxContainer)."""


class _SameFile(ValueError):
    """Source and destination are one file (reported with both paths)."""


# What each kind of container failure raises (see quorvale._errors).
cdef dict _ERRORS = {
    ERR_FILE: (OSError, "{message}", ("errno", "text", "path")),
    ERR_TOO_SMALL: (RuntimeError, "File too small to be an IMX container", ("text",)),
    ERR_LEGACY: (_LegacyContainer, "{message}", ("text",)),
    ERR_BAD_MAGIC: (RuntimeError, "Not an IMX file: bad magic {detail!r}", ("text",)),
    ERR_FORMAT: (ValueError, "{message}", ("text",)),
    ERR_SAME_FILE: (_SameFile, "{message}", ("text",)),
    ERR_EMPTY_KEY: (ZeroDivisionError, "integer modulo by zero", ("text",)),
    ERR_NO_MEMORY: (MemoryError, None, ()),
    ERR_OTHER: (RuntimeError, "{message}", ("text",)),
}


cdef int raise_container_error() except -1:
    cdef ContainerErrorInfo e = describe_container_error()
    return raise_described(_ERRORS, e.kind, e)


# --------------------------------------------------------------------------
# Module constants. The scrambling key is a deployment setting, read once
# here; a malformed value fails the import with a message that names the
# variable (never the value).

ENCRYPT_KEY = <bytes>configured_encrypt_key()
IMX_MAGIC = PyBytes_FromStringAndSize(<const char*>kMagic.data(), kMagic.size())
IMX_VERSION = kVersion
_OLD_IMX_V1_MAGIC = PyBytes_FromStringAndSize(<const char*>kLegacyMagic.data(), kLegacyMagic.size())

__all__ = [
    "ENCRYPT_KEY", "IMX_MAGIC", "IMX_VERSION",
    "is_encrypted_file", "xor_decrypt_bytes", "read_and_decrypt_file",
    "is_imx_file", "is_imx_v2_file", "write_imx_v2_container", "ImxContainer",
    "ClipReader", "MP4ClipReader", "iter_video_frames", "compute_mask_bbox",
]


# --------------------------------------------------------------------------
# Small helpers


cdef inline string_view view_of(bytes data):
    return string_view(PyBytes_AS_STRING(data), len(data))


cdef inline uint8_t* bytes_data(bytes data):
    return <uint8_t*>PyBytes_AS_STRING(data)


cdef bytes scrambled_copy(bytes data, uint64_t phase, bytes key):
    """`data` XOR-ed with the key from key position `phase`, as new bytes."""
    cdef size_t n = len(data)
    cdef bytes out = PyBytes_FromStringAndSize(NULL, n)
    cdef const uint8_t* src = bytes_data(data)
    cdef uint8_t* dst = bytes_data(out)
    cdef string_view k = view_of(key)
    if n >= RELEASE_GIL_BYTES:
        with nogil:
            xor_scramble_copy(src, dst, n, phase, k)
    else:
        xor_scramble_copy(src, dst, n, phase, k)
    return out


cdef bytes read_whole(object path):
    """The whole content of a file, read without the GIL. The size is only a
    hint: the file may change, or be a pipe or a device."""
    cdef string p = fs_path(path)
    cdef Fd fd
    cdef uint64_t hint
    cdef size_t first, got, n
    cdef string more
    cdef char buf[65536]
    with nogil:
        fd = open_for_reading(p)
        hint = file_size(fd, p)
    first = <size_t>min(hint, <uint64_t>1 << 40)
    cdef bytes out = PyBytes_FromStringAndSize(NULL, first)
    cdef uint8_t* dst = bytes_data(out)
    with nogil:
        got = read_some(fd, dst, first, p)
        if got == first:
            n = read_some(fd, buf, sizeof(buf), p)
            while n:
                more.append(buf, n)
                n = read_some(fd, buf, sizeof(buf), p)
    if more.size():
        whole = PyBytes_FromStringAndSize(NULL, got + more.size())
        memcpy(bytes_data(whole), dst, got)
        memcpy(bytes_data(whole) + got, more.data(), more.size())
        return whole
    if got < first:
        return out[:got]
    return out


# --------------------------------------------------------------------------
# Scrambled data files


def is_encrypted_file(path: str) -> bool:
    """Check if a path names a scrambled data file (.qvtensor).

    Only the name is examined (case-sensitively), never the content.
    """
    return str_arg(path, "path").endswith(".qvtensor")


_is_encrypted_file = is_encrypted_file


def xor_decrypt_bytes(data: bytes, key: bytes = ENCRYPT_KEY) -> bytes:
    """Descramble (or scramble) bytes with a repeating XOR key.

    Byte i of the result is data[i] ^ key[i % len(key)]; the operation
    is its own inverse. Returns a new bytes object.
    """
    bytes_arg(data, "data")
    bytes_arg(key, "key")
    if not key:
        raise ZeroDivisionError("integer division or modulo by zero")
    return scrambled_copy(data, 0, key)


_xor_decrypt_bytes = xor_decrypt_bytes


def _xor_decrypt_into(data: bytes, out, key: bytes = ENCRYPT_KEY) -> None:
    """Write the bytes xor_decrypt_bytes(data, key) returns into out, without allocating them.

    out is a writable C-contiguous buffer of at least len(data) bytes (a
    bytearray or a NumPy array, say); the bytes after len(data) are left alone.
    """
    cdef Py_buffer view
    cdef size_t n
    cdef const uint8_t* src
    cdef string_view k
    bytes_arg(data, "data")
    bytes_arg(key, "key")
    if not key:
        raise ZeroDivisionError("integer division or modulo by zero")
    PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
    try:
        n = len(data)
        if <size_t>view.len < n:
            raise ValueError("out holds %d bytes, fewer than the %d of data" % (view.len, n))
        src = bytes_data(data)
        k = view_of(key)
        if n >= RELEASE_GIL_BYTES:
            with nogil:
                xor_scramble_copy(src, <uint8_t*>view.buf, n, 0, k)
        else:
            xor_scramble_copy(src, <uint8_t*>view.buf, n, 0, k)
    finally:
        PyBuffer_Release(&view)


def _write_xor_encrypted(f, file_offset: int, data: bytes, key: bytes) -> None:
    """Scramble data that starts at position file_offset of the unit and write it to f.

    One f.write call; the file position is not changed otherwise.
    """
    file_offset = int_arg(file_offset, "file_offset")
    bytes_arg(data, "data")
    bytes_arg(key, "key")
    phase = file_offset % len(key)  # a floor modulo: -1 uses the last key byte
    f.write(scrambled_copy(data, phase, key))


def read_and_decrypt_file(path: str, key: bytes = ENCRYPT_KEY) -> bytes:
    """Read a scrambled file whole and return its descrambled content."""
    str_arg(path, "path")
    bytes_arg(key, "key")
    descramble = xor_decrypt_bytes  # the module's binding at call time
    content = read_whole(path)
    if descramble is not _xor_decrypt_bytes:
        return descramble(content, key)
    # The new bytes object is not shared yet: descramble it in place.
    cdef size_t n = len(content)
    cdef uint8_t* data = bytes_data(content)
    cdef string_view k
    if not key:
        raise ZeroDivisionError("integer division or modulo by zero")
    k = view_of(key)
    if n >= RELEASE_GIL_BYTES:
        with nogil:
            xor_scramble(data, n, 0, k)
    else:
        xor_scramble(data, n, 0, k)
    return content


# The module's own functions, told apart from any an application binds in
# their place (the clip readers then call those).
_read_and_decrypt_file = read_and_decrypt_file


def _streaming_xor_decrypt_file(src_path: str, dst_path: str, key: bytes, chunk_size: int = 262144) -> None:
    """Write the descrambled copy of src_path to dst_path, chunk by chunk.

    The source and the destination must be different files.
    """
    str_arg(src_path, "src_path")
    str_arg(dst_path, "dst_path")
    bytes_arg(key, "key")
    cdef int64_t chunk = int_arg(chunk_size, "chunk_size")
    cdef string src = fs_path(src_path)
    cdef string dst = fs_path(dst_path)
    cdef string key_copy = key  # used without the GIL
    try:
        with nogil:
            scramble_file(src, dst, string_view(key_copy.data(), key_copy.size()), chunk)
    except _SameFile:
        raise ValueError(f"source and destination are the same file ({src_path!r} and {dst_path!r}); "
                         "refusing to overwrite the source") from None


# --------------------------------------------------------------------------
# .imx container


cdef class _BufferView:
    """The C-contiguous bytes of a bytes-like object, held while it is written."""

    cdef Py_buffer buffer
    cdef object copy

    def __cinit__(self, value):
        PyObject_GetBuffer(value, &self.buffer, PyBUF_FULL_RO)
        if not PyBuffer_IsContiguous(&self.buffer, b"C"):
            self.copy = PyBytes_FromStringAndSize(NULL, self.buffer.len)
            PyBuffer_ToContiguous(PyBytes_AS_STRING(self.copy), &self.buffer, self.buffer.len, b"C")
            PyBuffer_Release(&self.buffer)
            PyObject_GetBuffer(self.copy, &self.buffer, PyBUF_FULL_RO)

    def __dealloc__(self):
        PyBuffer_Release(&self.buffer)


def write_imx_v2_container(output_path: str, files: dict) -> None:
    """Write files into an IMX v2 binary container.

    files maps entry names to bytes-like contents, in table order. The
    container is written to a temporary file beside output_path and
    renamed into place, so a failure never leaves a partial container.
    """
    str_arg(output_path, "output_path")
    dict_arg(files, "files")
    # Everything is checked before the file system is touched.
    if len(files) > kMaxEntries:
        struct.pack("<H", len(files))
        raise RuntimeError("too many entries for an IMX container")
    items = []
    for name, value in files.items():
        if not isinstance(name, str):
            raise TypeError("IMX entry names must be str, not %.200s" % type_name(name))
        items.append((name.encode("utf-8"), value))
    # The table comes first, entry by entry: the name's length, then the
    # value's (a value without a length fails with len()'s own error). A
    # value that has a length but holds no bytes (text, say) fails after
    # that, as writing it to a binary file would, but still before the file
    # system is touched.
    for name, value in items:
        if len(name) > kMaxNameLength:
            struct.pack("<H", len(name))
            raise RuntimeError("IMX entry name too long")
        if not PyObject_CheckBuffer(value):
            len(value)
    cdef vector[Item] out
    cdef Item item
    cdef _BufferView view
    views = []
    for name, value in items:
        # Any bytes-like object; its byte count (not its len()) is the entry size.
        view = _BufferView(value)
        views.append(view)
        item.name = view_of(name)
        item.data = view.buffer.buf
        item.size = view.buffer.len
        out.push_back(item)
    cdef string p = fs_path(output_path)
    with nogil:
        write_container(p, out)


cdef bint file_has_magic(object path) except -1:
    """Whether the file at `path` (a str) starts with the container magic."""
    cdef string p = fs_path(str_arg(path, "path"))
    cdef bint found
    with nogil:
        found = has_magic(p)
    return found


def is_imx_file(path: str) -> bool:
    """Check if a file is an IMX binary container."""
    return file_has_magic(path)


def is_imx_v2_file(path: str) -> bool:
    """Check if a file is an IMX v2 container."""
    return file_has_magic(path)


cdef _MISSING = object()


cdef tuple lookup_entry(container, name):
    """The stored (offset, size) of `name`, or KeyError."""
    entries = container._entries
    if name not in entries:
        raise KeyError(f"File not found in IMX container: {name!r}")
    return entries[name]


cdef bytes read_entry(container, name):
    """The bytes of entry `name`, read in place."""
    offset, size = lookup_entry(container, name)
    cdef uint64_t start = offset, count = size, fsize, got
    path = container.path
    cdef string p = fs_path(path)
    cdef Fd fd
    with nogil:
        fd = open_for_reading(p)
        fsize = file_size(fd, p)
    # Checked before allocating: the table is outside input.
    if start > fsize or count > fsize - start:
        raise RuntimeError(f"IMX container {path!r} is truncated or corrupt: entry {name!r} (offset {start}, "
                           f"size {count}) runs past the end of the file ({fsize} bytes)")
    cdef bytes out = PyBytes_FromStringAndSize(NULL, count)
    cdef uint8_t* dst = bytes_data(out)
    with nogil:
        got = read_at(fd, start, dst, count, p)
    if got < count:
        raise RuntimeError(f"IMX container {path!r} changed while reading: entry {name!r} ends past the end "
                           "of the file")
    return out


class ImxContainer:
    """Virtual filesystem over an IMX binary container.

    The header, the file table and the manifest are read when the
    container is opened; entries are read in place on demand.
    """

    def __init__(self, path: str):
        str_arg(path, "path")
        self.path = path
        self._entries = entries = {}
        self._metadata = None
        cdef string p = fs_path(path)
        cdef Table table
        cdef Record record
        try:
            with nogil:
                table = read_table(p)
        except _LegacyContainer:
            raise RuntimeError("This model uses an outdated container format (IMX v1). Please upgrade:\n"
                               "  pip install --upgrade quorvale\n"
                               f"  quorvale convert {path}") from None
        for record in table.records:
            entries[record.name.decode("utf-8")] = (record.offset, record.size)
        if table.truncated:
            if table.has_partial_name:
                table.partial_name.decode("utf-8")
            struct.unpack("<H" if table.wanted == 2 else "<QQ", table.partial)
            raise RuntimeError("IMX file table is truncated")
        manifest = kManifestName.decode("utf-8")
        if manifest in entries:
            self._metadata = json.loads(read_entry(self, manifest))

    def read_file(self, name: str) -> bytes:
        """Read an embedded file by name."""
        return read_entry(self, str_arg(name, "name"))

    def get_entry(self, name: str) -> tuple:
        """Return (offset, size) for an embedded file."""
        return lookup_entry(self, str_arg(name, "name"))

    def has_file(self, name: str) -> bool:
        """Check if a file exists in the container."""
        return str_arg(name, "name") in self._entries

    def list_files(self) -> list:
        """Return all file names in the container."""
        return list(self._entries)

    def find_files(self, pattern: str) -> list:
        """Return file names matching a glob pattern."""
        str_arg(pattern, "pattern")
        return fnmatch.filter(list(self._entries), pattern)

    @property
    def format_version(self) -> int:
        """Return the format version from metadata (2 for v2, 1 for v1, 0 if no metadata)."""
        metadata = self._metadata
        if metadata is None:
            return 0
        get = metadata.get  # AttributeError for a manifest that is not an object
        version = get("format_version", _MISSING)
        if version is _MISSING:
            version = get("version", _MISSING)
        if version is _MISSING:
            return 1
        if version is None or type(version) is int:
            return version
        if isinstance(version, (int, float)):
            return int(version)
        raise expected_error("int", version)

    @property
    def has_metadata(self) -> bool:
        """Whether the container includes manifest.json."""
        return self._metadata is not None

    @property
    def metadata(self):
        """Parsed manifest.json contents, or None."""
        metadata = self._metadata
        if metadata is None or type(metadata) is dict:
            return metadata
        raise expected_error("dict", metadata)


# --------------------------------------------------------------------------
# Readers loaded on first use: they need FFmpeg or HDF5, which importing this
# module does not.

_lazy = {
    "ClipReader": "quorvale.engine._clip_decoder",
    "MP4ClipReader": "quorvale.engine._clip_decoder",
    "iter_video_frames": "quorvale.engine._clip_decoder",
    "compute_mask_bbox": "quorvale.engine._facedata",
}


def __getattr__(name):
    source = _lazy.get(name)
    if source is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib
    value = getattr(importlib.import_module(source), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_lazy))
