# cython: language_level=3, binding=True
# distutils: language = c++
"""Per-video face data: union box of the face masks; the shared HDF5 lock."""

# compute_mask_bbox is re-exported by quorvale.engine.clip_reader. Other
# modules that read HDF5 take the mutex in _hdf5_mutex (a capsule), so that
# the whole process serialises its HDF5 calls on one lock.

import importlib as _importlib

from cpython.pycapsule cimport PyCapsule_New
from libc.stdint cimport INT64_MAX, int64_t, uint8_t, uint64_t
from libcpp.string cimport string
from libcpp.vector cimport vector

from quorvale._args cimport int_arg
from quorvale.engine.clipdata_core cimport (ImageView, Session, hdf5_mutex, image_view, jpeg_nonzero_box,
                                            nonzero_box, open_face_data, packed_view)
from cpython.buffer cimport PyBuffer_Release

_hdf5_mutex = PyCapsule_New(<void*>hdf5_mutex(), "quorvale.hdf5_mutex", NULL)

# decode_jpeg of the image helpers as it was when this module was loaded:
# while the helpers still hand out that function, masks are decoded by the
# same native decoder directly, without the GIL. Without the image helpers,
# compute_mask_bbox raises ImportError when it is called.
cdef object _native_decode_jpeg = None
try:
    _native_decode_jpeg = _importlib.import_module("quorvale.engine.compression").decode_jpeg
except Exception:
    pass


cdef bint _decoded_box(object decode_jpeg, bytes data, int64_t* box) except -1:
    """The non-zero box of a mask decoded by a replaced decode_jpeg."""
    cdef Py_buffer view
    cdef ImageView mask
    cdef bint found
    image = decode_jpeg(data)
    if not packed_view(image, &view, False):
        # Any other array: reduce it to a packed uint8 map of non-zero pixels.
        import numpy as np
        nonzero = image.max(axis=2) > 0
        image = np.ascontiguousarray(nonzero, dtype=np.uint8).reshape(nonzero.shape[0], nonzero.shape[1], 1)
        if not packed_view(image, &view, False):
            raise RuntimeError("Cannot read a decoded mask")
    try:
        mask = image_view(&view)
        with nogil:
            found = nonzero_box(mask, box[0], box[1], box[2], box[3])
    finally:
        PyBuffer_Release(&view)
    return found


def compute_mask_bbox(h5_data, frame_w, frame_h, padding=16):
    """Union box (x1, y1, x2, y2) of every face mask's non-zero pixels, padded and clamped to the frame."""
    # Python ints of any size, as int() gives them.
    frame_w = int_arg(frame_w, "frame_w")
    frame_h = int_arg(frame_h, "frame_h")
    padding = int_arg(padding, "padding")
    decode_jpeg = _importlib.import_module("quorvale.engine.compression").decode_jpeg
    cdef bint native = decode_jpeg is _native_decode_jpeg

    # Union of the masks' own boxes; the frame size joins in at the end.
    cdef bint found = False, any_pixel
    cdef int64_t box[4]
    cdef int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = 0, y2 = 0
    cdef Session session
    cdef vector[string] chunk
    cdef uint64_t n, batch, start = 0, count
    cdef size_t k
    try:
        open_face_data(session, h5_data)
        with nogil:
            session.open_masks("face_masks")
            n = session.mask_count()
            batch = session.mask_batch()
        while start < n:
            count = min(batch, n - start)
            chunk.clear()
            with nogil:
                session.read_masks(start, count, chunk)
            for k in range(chunk.size()):
                if chunk[k].empty():
                    continue
                if native:
                    with nogil:
                        any_pixel = jpeg_nonzero_box(<const uint8_t*>chunk[k].data(), chunk[k].size(),
                                                     box[0], box[1], box[2], box[3])
                else:
                    any_pixel = _decoded_box(decode_jpeg, chunk[k], box)
                string().swap(chunk[k])
                if any_pixel:
                    found = True
                    x1, y1 = min(x1, box[0]), min(y1, box[1])
                    x2, y2 = max(x2, box[2]), max(y2, box[3])
            start += count
    finally:
        with nogil:
            session.close()  # before the result is judged

    # The box starts at (frame_w, frame_h, 0, 0) and takes in every mask.
    gx1 = min(frame_w, x1) if found else frame_w
    gy1 = min(frame_h, y1) if found else frame_h
    gx2 = x2 if found else 0
    gy2 = y2 if found else 0
    if gx2 <= gx1 or gy2 <= gy1:
        raise RuntimeError("No non-zero mask pixels found")
    return (max(0, gx1 - padding), max(0, gy1 - padding), min(frame_w, gx2 + padding), min(frame_h, gy2 + padding))
