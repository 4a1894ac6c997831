# cython: language_level=3, binding=True
# distutils: language = c++
"""Clip frame data: per-video face data, loading modes and compositing."""

# ClipData keeps its state in plain instance attributes, so that the outside
# layer and tools can inspect them; the methods read them on every call. The
# image helpers, readers and decoders it uses are module globals looked up
# when they are called (tests and tools replace them). Face data is read by
# the C++ core without the GIL; the blend runs the imaging core without the
# GIL while `blend_face_region` is still the helper imported at load.

import dataclasses as _dataclasses
import os as _os
import shutil as _shutil
import threading as _threading

import numpy as _np

from cpython.buffer cimport PyBuffer_Release
from cpython.exc cimport PyErr_SetObject, PyErr_WriteUnraisable
from cpython.pycapsule cimport PyCapsule_GetPointer
from cpython.ref cimport Py_REFCNT
from libc.stdint cimport int64_t, uint8_t, uint64_t
from libcpp.string cimport string
from libcpp.vector cimport vector

from quorvale._args cimport expected_error, int64_arg, int_arg
from quorvale.engine.clipdata_core cimport (ImageView, MutableImageView, NumericArray, Session, core_blend_face_region,
                                            image_view, kMaxSide, mutex, open_face_data, packed_view, set_hdf5_mutex)

from quorvale.engine.clip_reader import ENCRYPT_KEY, ClipReader, MP4ClipReader, iter_video_frames
from quorvale.engine.compression import (CompressionType, cleanup_temp_dir, create_temp_dir, decode_image,
                                         decode_jpeg, encode_image)
from quorvale.engine.enums import LoadingMode
from quorvale.engine.image_ops import blend_face_region, resize_image

# blend_face_region as imported: while the module still holds it, blends run
# in the imaging core directly.
cdef object _native_blend = blend_face_region

# One HDF5 lock for the whole process, shared with quorvale.engine._facedata.
from quorvale.engine._facedata import _hdf5_mutex as _hdf5_mutex_capsule
set_hdf5_mutex(<mutex*>PyCapsule_GetPointer(_hdf5_mutex_capsule, "quorvale.hdf5_mutex"))
del _hdf5_mutex_capsule


# ---------------------------------------------------------------------------
# Per-video face data


@_dataclasses.dataclass
class BoundingBox:
    """Face box of one video frame: columns x1..x2-1 and rows y1..y2-1."""
    x1: int
    y1: int
    x2: int
    y2: int


@_dataclasses.dataclass
class VideoInferenceData:
    """Per-video face data: one box and one JPEG mask per frame, and the frame size."""
    face_coords: list
    face_masks: list
    frame_wh: tuple


cdef tuple _frame_wh(NumericArray& a):
    """(int(a[0]), int(a[1])) of the frame_wh attribute's values."""
    cdef size_t d
    cdef object value
    if a.dims.empty():
        raise IndexError("invalid index to scalar variable.")
    for d in range(1, a.dims.size()):
        if a.dims[d] != 1:
            raise TypeError("only length-1 arrays can be converted to Python scalars")
    if a.dims[0] < 2:
        raise IndexError(f"index {a.dims[0]} is out of bounds for axis 0 with size {a.dims[0]}")
    result = []
    for d in range(2):
        if a.kind == b'f':
            value = a.as_double(d)
            result.append(int(value))
        elif a.kind == b'u':
            result.append(a.as_uint64(d))
        else:
            result.append(a.as_int64(d))
    return tuple(result)


cdef object _numeric_to_array(NumericArray& a):
    """A NumPy array holding a numeric table read from the file."""
    dtype = _np.dtype(chr(<int>a.kind) + str(a.itemsize))
    shape = tuple(a.dims)
    if a.data.size() != a.count() * a.itemsize:
        raise RuntimeError("face coordinate table has an unexpected size")
    raw = (<const char*>a.data.data())[:a.data.size()] if a.data.size() else b""
    return _np.frombuffer(raw, dtype=dtype).reshape(shape)


cdef list _read_masks(Session& session):
    """Every mask of the open mask dataset, in order, read in small batches."""
    cdef uint64_t n = session.mask_count()
    cdef uint64_t batch = session.mask_batch()
    cdef uint64_t start = 0, count
    cdef size_t k
    cdef vector[string] chunk
    cdef bytes mask
    masks = []
    while start < n:
        count = min(batch, n - start)
        chunk.clear()
        with nogil:
            session.read_masks(start, count, chunk)
        for k in range(chunk.size()):
            mask = chunk[k]  # bytes
            masks.append(mask)
            string().swap(chunk[k])
        start += count
    return masks


cdef tuple _read_face_data(object source, bint read_masks):
    """(frame_wh, face_coords, face_masks) of a face data file; without
    `read_masks`, the number of masks in place of the masks."""
    cdef Session session
    cdef NumericArray wh, coords
    try:
        open_face_data(session, source)
        with nogil:
            wh = session.root_attribute("frame_wh")
        frame_wh = _frame_wh(wh)
        with nogil:
            coords = session.numeric_dataset("face_coords")
        face_coords = [BoundingBox(*row) for row in _numeric_to_array(coords)]
        with nogil:
            session.open_masks("face_masks")
        face_masks = _read_masks(session) if read_masks else session.mask_count()
    finally:
        with nogil:
            session.close()
    return frame_wh, face_coords, face_masks


def load_video_inference_data(h5_path):
    """Reads a video's frame size, face boxes and JPEG face masks from an HDF5 path or io.BytesIO."""
    frame_wh, face_coords, face_masks = _read_face_data(h5_path, True)
    return VideoInferenceData(face_coords=face_coords, face_masks=face_masks, frame_wh=frame_wh)


def _face_data_counts(h5_path):
    """(number of face boxes, number of masks) of a face data file, read and
    checked as load_video_inference_data reads it, without reading the masks."""
    frame_wh, face_coords, mask_count = _read_face_data(h5_path, False)
    return len(face_coords), mask_count


class LipFormat:
    """Layouts of the avatar frame archive."""

    TIME_FIRST = "time-first"
    FEATURE_FIRST = "feature-first"
    NONE = "none"

    @staticmethod
    def detect(str avatar_data_path not None):
        """The layout named in an avatar data path: 'none' for an empty path."""
        if not avatar_data_path:
            return "none"
        if "feature-first" in avatar_data_path:
            return "feature-first"
        if "time-first" in avatar_data_path:
            return "time-first"
        raise RuntimeError("Unknown avatar data format: " + avatar_data_path)


# ---------------------------------------------------------------------------
# Compositing


cdef bint _blend_in_core(frame, x1, y1, face_width, face_height, crop, mask) except -1:
    """Blends in the imaging core without the GIL when the three images are
    packed uint8 arrays; False (nothing done) otherwise."""
    cdef int64_t x = int64_arg(x1, "x1")
    cdef int64_t y = int64_arg(y1, "y1")
    cdef int64_t w = int64_arg(face_width, "face_width")
    cdef int64_t h = int64_arg(face_height, "face_height")
    cdef Py_buffer fb, cb, mb
    cdef MutableImageView out
    cdef ImageView crop_view, mask_view
    if not packed_view(frame, &fb, True):
        return False
    try:
        if not packed_view(crop, &cb, False):
            return False
        try:
            if not packed_view(mask, &mb, False):
                return False
            try:
                out = MutableImageView(<uint8_t*>fb.buf, <int>fb.shape[1], <int>fb.shape[0], <int>fb.shape[2],
                                       fb.strides[0])
                crop_view = image_view(&cb)
                mask_view = image_view(&mb)
                with nogil:
                    core_blend_face_region(out, x, y, w, h, crop_view, mask_view)
            finally:
                PyBuffer_Release(&mb)
        finally:
            PyBuffer_Release(&cb)
    finally:
        PyBuffer_Release(&fb)
    return True


cdef _blend(frame, x1, y1, face_width, face_height, crop, mask):
    """Blends in place, with the arguments as blend_face_region takes them."""
    f = blend_face_region
    if f is _native_blend and _blend_in_core(frame, x1, y1, face_width, face_height, crop, mask):
        return
    f(frame, x1, y1, face_width, face_height, crop, mask)


cdef _bad_frame_size(w, h):
    return RuntimeError(f"Invalid frame size in video data: ({w}, {h}); width and height must be 1 to {kMaxSide}")


cdef tuple _checked_size(w, h):
    """A frame size read from data, checked before it sizes anything."""
    cdef int64_t wi = int64_arg(w, "frame_wh")
    cdef int64_t hi = int64_arg(h, "frame_wh")
    if wi < 1 or hi < 1 or wi > kMaxSide or hi > kMaxSide:
        raise _bad_frame_size(w, h)
    return wi, hi


cdef object _MISSING = object()


cdef _expect_bytes(value):
    if not isinstance(value, bytes):
        raise expected_error("bytes", value)
    return value


cdef _empty_mask():
    return _np.empty((0, 0, 3), _np.uint8)


cdef void _report_unraisable(BaseException error, obj):
    """Reports an error that cannot be raised (a clean-up step of a destructor)."""
    PyErr_SetObject(type(error), error)
    PyErr_WriteUnraisable(obj)


# ---------------------------------------------------------------------------
# ClipData


cdef class ClipData:
    """One avatar video's frames, face boxes and masks, and their compositing."""

    cdef dict __dict__

    def __init__(self, str video_path not None, clip_data_path, str avatar_data_path not None,
                 str lip_format not None, compression_type, loading_mode, thread_count=0, *,
                 original_frame_reader=None, avatar_reader=None):
        thread_count = int_arg(thread_count, "thread_count")
        self._video_path = video_path
        self._clip_data_path = clip_data_path
        self._avatar_data_path = avatar_data_path
        self._lip_format = lip_format
        self._compression_type = compression_type
        self._loading_mode = loading_mode
        self._thread_count = thread_count
        self._original_frame_reader = original_frame_reader
        self._provided_avatar_reader = avatar_reader
        self._frames = []
        self._data = None
        self._avatar_reader = None
        self._cached_mask_idx = -1
        self._cached_mask = None
        self._mask_lock = _threading.Lock()
        self._temp_dir = ""
        if compression_type == CompressionType.TEMP_FILE:
            self._temp_dir = create_temp_dir()
        self._loading_thread = None
        self._loaded = _threading.Event()

        if loading_mode == LoadingMode.SYNC:
            self._load()
            self._loaded.set()
        elif loading_mode == LoadingMode.ASYNC:
            self._loading_thread = _threading.Thread(target=self._load_data_async, daemon=True)
            self._loading_thread.start()
        elif loading_mode == LoadingMode.ON_DEMAND:
            self._load_on_demand()
            self._loaded.set()

    # -- loading -------------------------------------------------------------

    def _load_data(self):
        self._load()

    cdef _load(self):
        cdef int64_t frame_width = -1, frame_height = -1, boxes = -1
        source = self._clip_data_path
        if source:
            data = load_video_inference_data(source)
            self._data = data
            wh = data.frame_wh
            frame_width = int64_arg(wh[0], "frame_wh")
            frame_height = int64_arg(wh[1], "frame_wh")
            boxes = len(data.face_coords)
        if self._original_frame_reader is None:
            path = self._video_path
            if path and isinstance(path, str) and path.endswith(".mp4"):
                self._original_frame_reader = MP4ClipReader(path, frame_count=boxes if boxes > 0 else 0)
            else:
                frames = self._read_frames(frame_width, frame_height, boxes)
                self._frames = frames
                if self._data is not None and boxes >= 1 and len(frames) != boxes:
                    raise RuntimeError(f"Video contains {len(frames)} frames, but video data contains "
                                       f"{boxes} face coordinates")
        self._install_avatar_reader()

    def _load_data_async(self):
        loaded = self._loaded
        try:
            self._load()
        except BaseException as e:
            # Kept for the frame accessors; the thread then reports it. Waiters
            # never hang: the load has ended either way.
            self._load_error = e
            loaded.set()
            raise
        loaded.set()

    def _load_data_on_demand(self):
        self._load_on_demand()

    cdef _load_on_demand(self):
        source = self._clip_data_path
        if source:
            self._data = load_video_inference_data(source)
        self._install_avatar_reader()
        self._on_demand_reader = None
        self._on_demand_cache = {}

    cdef _install_avatar_reader(self):
        provided = self._provided_avatar_reader
        if provided is not None:
            self._avatar_reader = provided
            return
        path = self._avatar_data_path
        if not path:
            return
        key = ENCRYPT_KEY
        if isinstance(key, (bytes, bytearray)):
            key = key.decode("utf-8")
        self._avatar_reader = ClipReader(path, key, self._thread_count)

    def _read_video_frames(self, frame_width, frame_height, num_frames):
        return self._read_frames(int64_arg(frame_width, "frame_width"), int64_arg(frame_height, "frame_height"),
                                 int64_arg(num_frames, "num_frames"))

    cdef list _read_frames(self, int64_t width, int64_t height, int64_t count):
        cdef bint fit = width != -1 and height != -1
        if fit and (width < 1 or height < 1 or width > kMaxSide or height > kMaxSide):
            raise _bad_frame_size(width, height)
        compression_type = self._compression_type
        temp_dir = self._temp_dir
        encode = encode_image
        result = []
        for frame in iter_video_frames(self._video_path, "", 0, count if count > 0 else -1):
            if not frame.size:
                continue  # a frame without elements
            if fit:
                shape = frame.shape
                if shape[1] != width or shape[0] != height:
                    frame = resize_image(frame, width, height)
            result.append(_expect_bytes(encode(frame, compression_type, temp_dir=temp_dir)))
        return result

    cdef _wait_for_load(self):
        """Waits for an ASYNC or ON_DEMAND load that may still be running."""
        mode = self._loading_mode
        if mode == LoadingMode.ASYNC or mode == LoadingMode.ON_DEMAND:
            loaded = self._loaded
            if not loaded.is_set():
                loaded.wait()

    cdef _check_load_error(self):
        """A background load that failed is reported by every frame access after it."""
        error = getattr(self, "_load_error", None)
        if error is not None:
            raise RuntimeError(f"Clip data failed to load: {error}") from error

    # -- frame access ----------------------------------------------------------

    def _get_frame_data(self, frame_idx):
        return self._frame_data(int_arg(frame_idx, "frame_idx"))

    cdef _frame_data(self, frame_idx):
        self._wait_for_load()
        self._check_load_error()
        if self._loading_mode == LoadingMode.ON_DEMAND:
            cache = self._on_demand_cache
            if frame_idx not in cache:
                reader = self._on_demand_reader
                if reader is None:
                    reader = ClipReader(self._video_path, "", 1)
                    self._on_demand_reader = reader
                frame = reader.get(frame_idx)
                data = self._data
                if data is not None:
                    w, h = data.frame_wh[0], data.frame_wh[1]
                    if w > 0:
                        shape = frame.shape
                        if shape[1] != w or shape[0] != h:
                            frame = resize_image(frame, *_checked_size(w, h))
                stored = _expect_bytes(encode_image(frame, self._compression_type, temp_dir=self._temp_dir))
                cache[frame_idx] = stored
                return stored
            stored = cache[frame_idx]
        else:
            frames = self._frames
            if frame_idx < 0 or frame_idx >= len(frames):
                raise RuntimeError(f"Frame index out of range: {frame_idx}")
            stored = frames[frame_idx]
        return stored if stored is None else _expect_bytes(stored)

    def get_original_frame(self, frame_idx):
        return self._original_frame(int_arg(frame_idx, "frame_idx"))

    cdef _original_frame(self, frame_idx):
        reader = self._original_frame_reader
        if reader is None and self._loading_mode == LoadingMode.ASYNC:
            # The load may still install the clip's own reader: decide after it.
            self._wait_for_load()
            reader = self._original_frame_reader
        self._check_load_error()
        if reader is None:
            return decode_image(self._frame_data(frame_idx), self._compression_type)
        frame = reader.get(frame_idx)
        data = self._data
        if data is not None:
            w, h = data.frame_wh[0], data.frame_wh[1]
            shape = frame.shape
            # A frame size that is not positive means "no size": keep the frame's own.
            if (shape[1] != w or shape[0] != h) and w > 0:
                frame = resize_image(frame, *_checked_size(w, h))
        return frame

    def get_avatar_frame(self, frame_idx, cluster_idx, num_clusters):
        frame_idx = int_arg(frame_idx, "frame_idx")
        cluster_idx = int_arg(cluster_idx, "cluster_idx")
        num_clusters = int_arg(num_clusters, "num_clusters")
        return self._avatar_frame(frame_idx, cluster_idx, num_clusters)

    cdef _avatar_frame(self, frame_idx, cluster_idx, num_clusters):
        self._check_load_error()
        reader = self._avatar_reader
        if reader is None:
            raise RuntimeError("Avatar reader not initialized")
        if self._lip_format == "time-first":
            index = cluster_idx * int_arg(reader.size(), "size") // num_clusters + frame_idx
        else:
            index = frame_idx * num_clusters + cluster_idx
        return reader.get(index)

    def _get_mask(self, frame_idx):
        return self._mask(int_arg(frame_idx, "frame_idx"))

    cdef _mask(self, frame_idx):
        lock = self._mask_lock
        lock.acquire()
        try:
            cached = self._cached_mask
            if self._cached_mask_idx == frame_idx and cached is not None:
                return cached
            data = self._data
            if data is not None:
                masks = data.face_masks
                if masks:
                    mask_bytes = masks[frame_idx]
                    mask = decode_jpeg(mask_bytes) if mask_bytes else _empty_mask()
                    self._cached_mask = mask
                    self._cached_mask_idx = frame_idx
                    return mask
            return _empty_mask()
        finally:
            lock.release()

    def get_blended_frame(self, frame_idx, cluster_idx, num_clusters):
        frame_idx = int_arg(frame_idx, "frame_idx")
        cluster_idx = int_arg(cluster_idx, "cluster_idx")
        num_clusters = int_arg(num_clusters, "num_clusters")
        self._wait_for_load()
        self._check_load_error()
        frame = self._original_frame(frame_idx)
        # A read-only frame, or one that another holder (a reader's cache)
        # would see changed, is blended in a copy; `frame` is referenced here
        # once.
        if not frame.flags.writeable or Py_REFCNT(frame) > 1:
            frame = frame.copy()
        crop = self._avatar_frame(frame_idx, cluster_idx, num_clusters)
        box = self._data.face_coords[frame_idx]
        x1, y1 = box.x1, box.y1
        face_width = box.x2 - x1
        face_height = box.y2 - y1
        mask = self._mask(frame_idx)
        shape = mask.shape
        mask_height, mask_width = shape[0], shape[1]
        if mask_width != face_width or mask_height != face_height:
            raise RuntimeError(f"Mask size does not match face region size: {mask_width} != {face_width} or "
                               f"{mask_height} != {face_height}")
        _blend(frame, x1, y1, face_width, face_height, crop, mask)

        reader = self._original_frame_reader
        if reader is None:
            return frame
        native_width = getattr(reader, "_width", _MISSING)
        native_height = getattr(reader, "_height", _MISSING)
        cdef int64_t native_w = 0 if native_width is _MISSING else int64_arg(native_width, "_width")
        cdef int64_t native_h = 0 if native_height is _MISSING else int64_arg(native_height, "_height")
        if native_w > 0 and native_h > 0:
            shape = frame.shape
            if int64_arg(shape[1], "width") < native_w or int64_arg(shape[0], "height") < native_h:
                if native_w > kMaxSide or native_h > kMaxSide:
                    raise RuntimeError(f"Reader reports an unsupported frame size: {native_w}x{native_h}")
                frame = resize_image(frame, native_w, native_h)
        return frame

    # -- queries -----------------------------------------------------------------

    def has_lip_data(self):
        return self._avatar_reader is not None

    @property
    def num_frames(self):
        reader = self._original_frame_reader
        if reader is not None:
            return int64_arg(reader.size(), "size")
        n = len(self._frames)
        if n > 0:
            return n
        data = self._data
        if self._loading_mode == LoadingMode.ON_DEMAND and data is not None:
            return len(data.face_coords)
        return 0

    @property
    def has_lip_sync(self):
        self._wait_for_load()
        return self._avatar_reader is not None

    # -- destruction ---------------------------------------------------------------

    def __del__(self):
        # Every clean-up step runs; a failing one is reported and the next one
        # runs. An object whose construction stopped early lacks some attributes.
        avatar = getattr(self, "_avatar_reader", None)
        provided = getattr(self, "_provided_avatar_reader", None)
        original = getattr(self, "_original_frame_reader", None)
        temp_dir = getattr(self, "_temp_dir", None)
        for reader in (avatar,
                       provided if provided is not avatar else None,
                       original if original is not avatar and original is not provided else None):
            if reader is not None:
                try:
                    reader.close()
                except BaseException as e:
                    _report_unraisable(e, self)
        try:
            has_dir = bool(temp_dir)
        except BaseException as e:
            _report_unraisable(e, self)
            return
        if not has_dir:
            return
        try:
            cleanup_temp_dir(temp_dir)
        except BaseException as e:
            _report_unraisable(e, self)
            # The directory may hold descrambled frames: it never outlives its owner.
            try:
                path = _os.fsencode(temp_dir)
                if _os.path.isdir(path) and not _os.path.islink(path):
                    _shutil.rmtree(path)
            except BaseException as e2:
                _report_unraisable(e2, self)
