# cython: language_level=3, binding=True, annotation_typing=False
"""Image codecs, stored frame forms, resizing and face compositing (native core)."""

# Private module behind quorvale.engine.compression and
# quorvale.engine.image_ops, over the imaging core (cpp/imaging). Images cross
# as NumPy uint8 arrays of shape (height, width) or (height, width, channels);
# encoded data as bytes or any contiguous byte buffer. Decoding, encoding,
# resizing and blending run with the GIL released.

from cpython.buffer cimport PyBUF_C_CONTIGUOUS, PyBUF_RECORDS_RO, PyBuffer_Release, PyObject_CheckBuffer
from cpython.buffer cimport PyObject_GetBuffer
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_GET_SIZE
from libc.limits cimport INT_MAX
from libc.stdint cimport INT64_MAX, INT64_MIN, int64_t, uint8_t
from libcpp.string cimport string
from libcpp.utility cimport move
from libcpp.vector cimport vector

from quorvale._args cimport arg_type_error, int64_arg, int_arg, str_arg
from quorvale._buffers cimport export_pixels, vector_bytes
from quorvale._errors cimport raise_described

import numpy as np

CODEC_RAW = <int>StoredCodec.kRaw
CODEC_JPEG = <int>StoredCodec.kJpeg
CODEC_LZ4 = <int>StoredCodec.kLz4
CODEC_FILE = <int>StoredCodec.kFile
INTER_AUTO = <int>Interpolation.kAuto
INTER_LINEAR = <int>Interpolation.kLinear
INTER_AREA = <int>Interpolation.kArea
INTER_NEAREST = <int>Interpolation.kNearest
MAX_SIDE = kMaxSide
STORED_JPEG_QUALITY = kStoredJpegQuality


# ---------------------------------------------------------------------------
# Core failures

# What each kind of imaging failure raises (see quorvale._errors).
cdef dict _ERRORS = {
    ERR_INVALID_ARGUMENT: (ValueError, "{message}", ("text",)),
    ERR_BAD_DATA: (RuntimeError, "{message}", ("text",)),
    ERR_IO: (OSError, "{message}", ("errno", "text")),
    ERR_NO_MEMORY: (MemoryError, None, ()),
    ERR_OTHER: (RuntimeError, "{message}", ("text",)),
}


cdef int raise_imaging_error() except -1:
    cdef ImagingErrorInfo e = describe_imaging_error()
    return raise_described(_ERRORS, e.kind, e)


# ---------------------------------------------------------------------------
# Arguments


cdef class _Data:
    """Encoded data: a bytes object (or subclass) or any contiguous buffer of
    bytes, held until this object goes."""

    cdef Py_buffer buffer
    cdef bint held
    cdef const uint8_t* ptr
    cdef size_t size

    def __dealloc__(self):
        if self.held:
            PyBuffer_Release(&self.buffer)


cdef _Data data_arg(object value, str name):
    cdef _Data d = _Data.__new__(_Data)
    if isinstance(value, bytes):
        d.ptr = <const uint8_t*>PyBytes_AS_STRING(value)
        d.size = <size_t>PyBytes_GET_SIZE(value)
        return d
    if not isinstance(value, str) and PyObject_CheckBuffer(value):
        try:
            PyObject_GetBuffer(value, &d.buffer, PyBUF_C_CONTIGUOUS)
        except Exception:
            raise arg_type_error(name, "bytes", value) from None
        d.held = True
        if d.buffer.itemsize == 1:
            d.ptr = <const uint8_t*>d.buffer.buf
            d.size = <size_t>d.buffer.len
            return d
    raise arg_type_error(name, "bytes", value)


cdef bint is_uint8_format(const char* f) noexcept:
    if f == NULL:
        return True
    if f[0] in b"@=<>!|":
        f += 1
    return f[0] == b"B" and f[1] == 0


cdef class _ImageArg:
    """An image array (uint8, 2 or 3 dimensions, 1 to 4 channels) as the core
    sees it. `view` has pixels packed within rows; an array laid out otherwise
    is copied into `packed` first (and `copied` is set)."""

    cdef Py_buffer buffer
    cdef bint held
    cdef ImageView view
    cdef int rank
    cdef bint readonly
    cdef bint copied
    cdef vector[uint8_t] packed

    def __dealloc__(self):
        if self.held:
            PyBuffer_Release(&self.buffer)


cdef void copy_strided(const Py_buffer* v, int rank, uint8_t* packed, bint to_array) noexcept nogil:
    """Copies the pixels of `v` (any strides) into the packed image `packed`,
    or back from it into `v` when `to_array` is set."""
    cdef Py_ssize_t h = v.shape[0], w = v.shape[1]
    cdef Py_ssize_t c = v.shape[2] if rank == 3 else 1
    cdef Py_ssize_t s0 = v.strides[0], s1 = v.strides[1]
    cdef Py_ssize_t s2 = v.strides[2] if rank == 3 else 1
    cdef uint8_t* base = <uint8_t*>v.buf
    cdef uint8_t* p
    cdef uint8_t* q
    cdef Py_ssize_t y, x, k
    for y in range(h):
        for x in range(w):
            p = base + y * s0 + x * s1
            q = packed + (y * w + x) * c
            if to_array:
                for k in range(c):
                    p[k * s2] = q[k]
            else:
                for k in range(c):
                    q[k] = p[k * s2]


cdef _ImageArg image_arg(object value, str name):
    cdef _ImageArg a = _ImageArg.__new__(_ImageArg)
    cdef Py_buffer* v = &a.buffer
    if isinstance(value, (bytes, bytearray, str)) or not PyObject_CheckBuffer(value):
        raise arg_type_error(name, "numpy.ndarray", value)
    try:
        PyObject_GetBuffer(value, v, PyBUF_RECORDS_RO)
    except Exception:
        raise arg_type_error(name, "numpy.ndarray", value) from None
    a.held = True
    if not is_uint8_format(v.format) or v.itemsize != 1:
        raise arg_type_error(name, "uint8 array", value)
    if v.ndim != 2 and v.ndim != 3:
        raise ValueError(f"Argument '{name}' must be an image of shape (height, width) or (height, width, channels), "
                         f"got {v.ndim} dimension(s)")
    a.rank = v.ndim
    cdef Py_ssize_t h = v.shape[0], w = v.shape[1]
    cdef Py_ssize_t c = v.shape[2] if v.ndim == 3 else 1
    if c < 1 or c > 4:
        raise ValueError(f"Argument '{name}' must have 1 to 4 channels, got {c}")
    if h > INT_MAX or w > INT_MAX:
        raise ValueError(f"Argument '{name}' is too large")
    a.readonly = v.readonly != 0
    cdef bint packed = ((v.strides[1] == 1 if v.ndim == 2 else (v.strides[2] == 1 and v.strides[1] == c))
                        and v.strides[0] >= w * c)
    if packed or h == 0 or w == 0:
        a.view = ImageView(<const uint8_t*>v.buf, <int>w, <int>h, <int>c, v.strides[0] if packed else w * c)
        return a
    a.packed.resize(<size_t>h * <size_t>w * <size_t>c)
    with nogil:
        copy_strided(v, a.rank, a.packed.data(), False)
    a.view = ImageView(a.packed.data(), <int>w, <int>h, <int>c, w * c)
    a.copied = True
    return a


cdef int int_in_range(object value, str name, int64_t lo, int64_t hi) except? -1:
    """An integer argument (converted as int() does) that must lie in lo..hi:
    ValueError otherwise, also for a value no integer type holds."""
    try:
        number = int_arg(value, name)
    except OverflowError:
        number = None
    if number is None or not lo <= number <= hi:
        raise ValueError(f"Argument '{name}' must be in {lo}..{hi}, got {str(value)}")
    return number


cdef int64_t box_int(object value, str name, bint* beyond) except? -1:
    """A face-box coordinate, converted as int() does. A value beyond 64 bits
    sets `beyond` (the box cannot fit any frame) instead of raising."""
    try:
        number = int_arg(value, name)
    except OverflowError:
        beyond[0] = True
        return 0
    if not INT64_MIN <= number <= INT64_MAX:
        beyond[0] = True
        return 0
    return number


# ---------------------------------------------------------------------------
# Results


cdef class _Pixels:
    """A core image's pixels as a (height, width[, channels]) buffer."""

    cdef Image image
    cdef int ndim
    cdef Py_ssize_t shape[3]
    cdef Py_ssize_t strides[3]

    def __getbuffer__(self, Py_buffer* view, int flags):
        export_pixels(view, flags, self, self.image.data(), self.image.size_bytes(), False, self.shape,
                      self.strides)
        view.ndim = self.ndim

    def __releasebuffer__(self, Py_buffer* view):
        pass


cdef object image_array(Image& image, int rank):
    """A new writeable NumPy array that takes over `image`'s pixels (no copy):
    shape (height, width, channels), or (height, width) for a one-channel
    image when `rank` is 2; None for an empty image (a decoder found none)."""
    if image.empty():
        return None
    cdef _Pixels buf = _Pixels.__new__(_Pixels)
    buf.ndim = 2 if rank == 2 and image.channels() == 1 else 3
    buf.shape[0] = image.height()
    buf.shape[1] = image.width()
    buf.shape[2] = image.channels()
    buf.strides[0] = buf.shape[1] * buf.shape[2]
    buf.strides[1] = buf.shape[2]
    buf.strides[2] = 1
    buf.image = move(image)
    return np.asarray(buf)


# ---------------------------------------------------------------------------
# Functions


cdef enum Decoder:
    DECODE_JPEG
    DECODE_ANY
    DECODE_OPENCV


cdef object decode_with(Decoder decoder, object data):
    """The image in encoded `data`, decoded without the GIL, or None when the
    decoder finds none."""
    cdef _Data d = data_arg(data, "data")
    cdef Image out
    with nogil:
        if decoder == DECODE_JPEG:
            out = core_decode_jpeg(d.ptr, d.size)
        elif decoder == DECODE_ANY:
            out = core_decode_any(d.ptr, d.size)
        else:
            out = core_opencv_imdecode(d.ptr, d.size)
    return image_array(out, 3)


def decode_jpeg(data):
    """decode_jpeg(data) -> (h, w, 3) BGR uint8 array (libjpeg-turbo)"""
    return decode_with(DECODE_JPEG, data)


def decode_any(data):
    """decode_any(data) -> (h, w, 3) BGR uint8 array from JPEG, PNG or WebP"""
    return decode_with(DECODE_ANY, data)


def opencv_imdecode(data):
    """opencv_imdecode(data) -> OpenCV's IMREAD_COLOR decode, or None"""
    return decode_with(DECODE_OPENCV, data)


def encode_jpeg(image, quality=95, subsample=True):
    """encode_jpeg(image, quality=95, subsample=True) -> JPEG bytes"""
    cdef _ImageArg a = image_arg(image, "image")
    cdef int q = int_in_range(quality, "quality", 1, 100)
    cdef bint s = subsample
    cdef vector[uint8_t] out
    with nogil:
        out = core_encode_jpeg(a.view, q, s)
    return vector_bytes(out)


def encode_png(image):
    """encode_png(image) -> PNG bytes"""
    cdef _ImageArg a = image_arg(image, "image")
    cdef vector[uint8_t] out
    with nogil:
        out = core_encode_png(a.view)
    return vector_bytes(out)


def store(frame, codec):
    """store(frame, codec) -> stored frame bytes (codec 0 raw, 1 JPEG, 2 LZ4)"""
    cdef _ImageArg a = image_arg(frame, "frame")
    cdef StoredCodec c = <StoredCodec>int_in_range(codec, "codec", 0, 2)
    cdef vector[uint8_t] out
    with nogil:
        out = core_store(a.view, c, a.rank)
    return vector_bytes(out)


def store_to_file(frame, temp_dir):
    """store_to_file(frame, temp_dir) -> stored frame bytes naming a new file in temp_dir"""
    cdef _ImageArg a = image_arg(frame, "frame")
    cdef string directory = str_arg(temp_dir, "temp_dir").encode("utf-8")
    cdef vector[uint8_t] out
    with nogil:
        out = core_store_to_file(a.view, directory, a.rank)
    return vector_bytes(out)


def stored_codec(stored):
    """stored_codec(stored) -> codec number of a stored frame"""
    cdef _Data d = data_arg(stored, "stored")
    return <int>core_stored_info(d.ptr, d.size).codec


def load(stored, codec=None):
    """load(stored, codec=None) -> a new array holding the stored frame"""
    cdef _Data d = data_arg(stored, "stored")
    cdef StoredInfo info = core_stored_info(d.ptr, d.size)
    cdef int found = <int>info.codec
    if codec is not None:
        expected = int64_arg(codec, "codec")
        if expected != found:
            raise ValueError(f"Stored frame was made with another compression type (codec {found}, "
                             f"expected {expected})")
    cdef Image out
    with nogil:
        out = core_load(d.ptr, d.size)
    return image_array(out, info.rank)


def resize(image, width, height, interpolation=0):
    """resize(image, width, height, interpolation=0) -> new array (0 auto, 1 linear, 2 area, 3 nearest)"""
    cdef _ImageArg a = image_arg(image, "image")
    cdef int w = int_in_range(width, "width", 1, kMaxSide)
    cdef int h = int_in_range(height, "height", 1, kMaxSide)
    cdef Interpolation interp = <Interpolation>int_in_range(interpolation, "interpolation", 0, 3)
    if a.view.empty():
        raise ValueError(f"Cannot resize an empty image ({a.view.width}x{a.view.height})")
    cdef Image out
    with nogil:
        out = core_resize(a.view, w, h, interp)
    return image_array(out, a.rank)


def blend_face_region(frame, x1, y1, face_width, face_height, avatar_frame, mask):
    """blend_face_region(frame, x1, y1, face_width, face_height, avatar_frame, mask) -> None (in place)"""
    cdef bint beyond = False
    cdef _ImageArg target = image_arg(frame, "frame")
    cdef int64_t left = box_int(x1, "x1", &beyond)
    cdef int64_t top = box_int(y1, "y1", &beyond)
    cdef int64_t width = box_int(face_width, "face_width", &beyond)
    cdef int64_t height = box_int(face_height, "face_height", &beyond)
    cdef _ImageArg crop = image_arg(avatar_frame, "avatar_frame")
    cdef _ImageArg weights = image_arg(mask, "mask")
    if target.readonly:
        raise ValueError("Argument 'frame' must be a writeable array")
    if beyond:
        # A coordinate beyond 64 bits never fits a frame: same error as any box outside it.
        raise RuntimeError(f"Face region (x1={str(x1)}, y1={str(y1)}, width={str(face_width)}, "
                           f"height={str(face_height)}) does not fit in the {target.view.width}x"
                           f"{target.view.height} frame")
    # A frame that is not laid out with packed rows is blended in a packed copy
    # and written back only when the blend succeeded.
    cdef uint8_t* pixels = target.packed.data() if target.copied else <uint8_t*>target.view.data
    cdef MutableImageView out = MutableImageView(pixels, target.view.width, target.view.height,
                                                 target.view.channels, target.view.row_stride)
    cdef const Py_buffer* original = &target.buffer
    cdef bint write_back = target.copied
    with nogil:
        core_blend_face_region(out, left, top, width, height, crop.view, weights.view)
        if write_back:
            copy_strided(original, target.rank, pixels, True)
