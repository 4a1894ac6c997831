# Buffer-protocol export shared by the package's Cython extension modules.

from cpython.buffer cimport PyBUF_FORMAT
from cpython.bytes cimport PyBytes_FromStringAndSize
from libc.stdint cimport uint8_t
from libcpp.vector cimport vector


cdef inline void export_pixels(Py_buffer* view, int flags, object owner, void* data, Py_ssize_t length,
                               bint readonly, Py_ssize_t* shape, Py_ssize_t* strides):
    """Fills `view` (from an owner's __getbuffer__) for pixel bytes at `data`
    laid out as rows x columns x channels: `shape` and `strides` (3 each)
    belong to `owner`, which keeps the bytes alive."""
    view.buf = data
    view.obj = owner
    view.len = length
    view.readonly = readonly
    view.itemsize = 1
    view.format = NULL
    if flags & PyBUF_FORMAT:
        view.format = "B"
    view.ndim = 3
    view.shape = shape
    view.strides = strides
    view.suboffsets = NULL
    view.internal = NULL


cdef inline bytes vector_bytes(const vector[uint8_t]& data):
    """A new bytes object holding a copy of `data`."""
    return PyBytes_FromStringAndSize(<const char*>data.data(), data.size())
