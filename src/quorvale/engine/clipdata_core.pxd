# The clip-data cores as the Cython modules over them see them: the face-data
# reader (cpp/clipdata), the imaging core's decoding and compositing
# (cpp/imaging), the one table that turns their errors into exceptions, and
# the opening of face data given as a Python object. Used by
# quorvale.engine.clip_data and quorvale.engine._facedata.

from cpython.buffer cimport (PyBUF_RECORDS, PyBUF_RECORDS_RO, PyBUF_SIMPLE, PyBuffer_Release,
                             PyObject_CheckBuffer, PyObject_GetBuffer)
from libc.stdint cimport int64_t, uint8_t, uint64_t
from libc.string cimport strcmp
from libcpp.string cimport string
from libcpp.vector cimport vector

from quorvale._args cimport fs_path
from quorvale._errors cimport ErrorDescription, raise_described
from quorvale.engine._imaging cimport ImageView, MutableImageView, kMaxSide


cdef extern from "clipdata/core_error.hpp" namespace "qv::clipdata" nogil:
    cdef enum CoreErrorKind "qv::clipdata::CoreErrorInfo::Kind":
        ERR_FILE_NOT_FOUND "qv::clipdata::CoreErrorInfo::FileNotFound"
        ERR_PERMISSION_DENIED "qv::clipdata::CoreErrorInfo::PermissionDenied"
        ERR_FACE_DATA_OPEN "qv::clipdata::CoreErrorInfo::FaceDataOpen"
        ERR_ENTRY_NOT_FOUND "qv::clipdata::CoreErrorInfo::EntryNotFound"
        ERR_FACE_DATA_READ "qv::clipdata::CoreErrorInfo::FaceDataRead"
        ERR_WRONG_TYPE "qv::clipdata::CoreErrorInfo::WrongType"
        ERR_LIMIT "qv::clipdata::CoreErrorInfo::Limit"
        ERR_INVALID_ARGUMENT "qv::clipdata::CoreErrorInfo::InvalidArgument"
        ERR_BAD_DATA "qv::clipdata::CoreErrorInfo::BadData"
        ERR_IO "qv::clipdata::CoreErrorInfo::Io"
        ERR_NO_MEMORY "qv::clipdata::CoreErrorInfo::NoMemory"
        ERR_OTHER "qv::clipdata::CoreErrorInfo::Other"

    cdef cppclass CoreErrorInfo(ErrorDescription):
        CoreErrorKind kind

    CoreErrorInfo describe_core_error()


cdef inline int raise_core_error() except -1 with gil:
    """Raises the Python exception for the core error in flight."""
    cdef CoreErrorInfo e = describe_core_error()
    # What each kind of clip-data failure raises (see quorvale._errors).
    return raise_described({
        ERR_FILE_NOT_FOUND: (FileNotFoundError, "{message}", ("errno", "text")),
        ERR_PERMISSION_DENIED: (PermissionError, "{message}", ("errno", "text")),
        ERR_FACE_DATA_OPEN: (OSError, "{message}", ("text",)),
        ERR_ENTRY_NOT_FOUND: (KeyError, "{message}", ("text",)),
        ERR_FACE_DATA_READ: (OSError, "{message}", ("text",)),
        ERR_WRONG_TYPE: (TypeError, "{message}", ("text",)),
        ERR_LIMIT: (RuntimeError, "{message}", ("text",)),
        ERR_INVALID_ARGUMENT: (ValueError, "{message}", ("text",)),
        ERR_BAD_DATA: (RuntimeError, "{message}", ("text",)),
        ERR_IO: (OSError, "{message}", ("errno", "text")),
        ERR_NO_MEMORY: (RuntimeError, "out of memory", ("text",)),
        ERR_OTHER: (RuntimeError, "{message}", ("text",)),
    }, e.kind, e)


cdef extern from "<mutex>" namespace "std" nogil:
    cdef cppclass mutex:
        pass


cdef extern from "clipdata/facedata.hpp" namespace "qv::facedata" nogil:
    mutex* hdf5_mutex()
    void set_hdf5_mutex(mutex* m)

    cdef cppclass NumericArray:
        char kind
        size_t itemsize
        vector[uint64_t] dims
        vector[uint8_t] data
        uint64_t count()
        double as_double(size_t i)
        int64_t as_int64(size_t i)
        uint64_t as_uint64(size_t i)


cdef extern from "clipdata/facedata_session.hpp" namespace "qv::facedata" nogil:
    cdef cppclass Session:
        void open_path(const string& path) except +raise_core_error
        void open_image(const void* data, size_t size) except +raise_core_error
        NumericArray root_attribute(const char* name) except +raise_core_error
        NumericArray numeric_dataset(const char* name) except +raise_core_error
        void open_masks(const char* name) except +raise_core_error
        uint64_t mask_count() except +raise_core_error
        uint64_t mask_batch() except +raise_core_error
        void read_masks(uint64_t start, uint64_t n, vector[string]& out) except +raise_core_error
        void close()


cdef extern from "imaging/imaging.hpp" namespace "qv::imaging" nogil:
    # The blend, with the clip-data modules' own error table.
    void core_blend_face_region "qv::imaging::blend_face_region" (
        const MutableImageView& frame, int64_t x1, int64_t y1, int64_t width, int64_t height,
        const ImageView& crop, const ImageView& mask) except +raise_core_error


cdef extern from "clipdata/mask_box.hpp" namespace "qv::clipdata" nogil:
    bint nonzero_box(const ImageView& m, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1)
    bint jpeg_nonzero_box(const uint8_t* data, size_t size, int64_t& x0, int64_t& y0, int64_t& x1,
                          int64_t& y1) except +raise_core_error


# ---------------------------------------------------------------------------
# Face data from Python objects


cdef inline int open_image(Session& session, object data) except -1:
    """Opens face data held in memory by any object with a byte buffer."""
    cdef Py_buffer view
    PyObject_GetBuffer(data, &view, PyBUF_SIMPLE)
    try:
        with nogil:
            session.open_image(view.buf, <size_t>view.len)
    finally:
        PyBuffer_Release(&view)
    return 0


cdef inline int open_face_data(Session& session, object source) except -1:
    """Opens face data given as a path (str, bytes, path object), an io.BytesIO
    (read from its first byte whatever its position; the stream is neither
    moved nor closed) or another binary stream with read and seek."""
    cdef string path
    import io
    if isinstance(source, io.BytesIO):
        view = source.getbuffer()
        try:
            open_image(session, view)
        finally:
            view.release()  # at once, so that the caller may write to the stream again
        return 0
    pathlike = isinstance(source, (str, bytes)) or hasattr(source, "__fspath__")
    if not pathlike and hasattr(source, "read") and hasattr(source, "seek"):
        # Another binary stream: read it whole from its first byte, then put
        # its position back.
        position = source.tell()
        source.seek(0)
        data = source.read()
        source.seek(position)
        open_image(session, data)
        return 0
    path = fs_path(source)  # a NUL byte would name another file: ValueError
    with nogil:
        session.open_path(path)
    return 0


# ---------------------------------------------------------------------------
# Images


cdef inline bint packed_view(object image, Py_buffer* view, bint writeable):
    """A view of a uint8 (height, width, channels) array whose pixels are packed
    within rows; False (nothing held) for anything else."""
    if isinstance(image, (bytes, bytearray, str)) or not PyObject_CheckBuffer(image):
        return False
    try:
        PyObject_GetBuffer(image, view, PyBUF_RECORDS if writeable else PyBUF_RECORDS_RO)
    except BaseException:
        return False
    cdef const char* f = view.format
    if f != NULL and f[0] in b"=<>@|":
        f += 1
    if (view.itemsize == 1 and (f == NULL or strcmp(f, b"B") == 0) and view.ndim == 3
            and 1 <= view.shape[2] <= 4 and view.shape[0] <= kMaxSide * 4 and view.shape[1] <= kMaxSide * 4
            and view.strides[2] == 1 and view.strides[1] == view.shape[2]
            and view.strides[0] >= view.shape[1] * view.shape[2]):
        return True
    PyBuffer_Release(view)
    return False


cdef inline ImageView image_view(Py_buffer* v) noexcept nogil:
    """The core's view of a buffer that packed_view accepted."""
    return ImageView(<const uint8_t*>v.buf, <int>v.shape[1], <int>v.shape[0], <int>v.shape[2], v.strides[0])
