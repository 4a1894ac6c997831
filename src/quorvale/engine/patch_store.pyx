# cython: language_level=3, binding=True, annotation_typing=False
"""Frame archives: BlobReader over one scrambled blob archive, PatchStore
rebuilding avatar frames from a bases archive and a mouth-patch archive."""

# The archive format, descrambling and patch geometry are done by the archive
# core (cpp/archive), non-JPEG decoding by the imaging core; this module gives
# them their Python shape. File access, descrambling, decoding and pasting run
# without the GIL; JPEG entries go through the module's decode_jpeg, looked
# up at each call. No C++ lock is waited for while the GIL is held.

from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from libc.stdint cimport INT64_MAX, INT64_MIN, uint8_t, int64_t
from libc.string cimport memcpy
from libcpp.mutex cimport mutex
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.utility cimport move
from libcpp.vector cimport vector

from quorvale._args cimport arg_type_error, bytes_arg, int64_arg, int_arg, module_global, str_arg
from quorvale._buffers cimport vector_bytes
from quorvale._errors cimport raise_described
from quorvale.engine._imaging cimport image_array

import io
import operator
import os

import numpy as np

from quorvale.engine.clip_reader import ENCRYPT_KEY
from quorvale.engine.compression import decode_jpeg

BLOB_MAGIC = PyBytes_FromStringAndSize(kBlobMagic.data(), kBlobMagic.size())
BLOB_VERSION = kBlobVersion
BLOB_HEADER_SIZE = kBlobHeaderSize


# ---------------------------------------------------------------------------
# Core failures


# What each kind of archive failure raises (see quorvale._errors).
cdef dict _ERRORS = {
    ERR_BAD_MAGIC: (RuntimeError, "Invalid blob archive: bad magic {detail!r}", ("text",)),
    ERR_CORRUPT: (RuntimeError, "{message}", ("text",)),
    ERR_INDEX: (IndexError, "{message}", ("text",)),
    ERR_CLOSED: (TypeError, "BlobReader is closed: its offset table has been released", ("text",)),
    ERR_OS: (OSError, "{strerror}", ("errno", "text", "path")),
    ERR_INVALID_ARGUMENT: (ValueError, "{message}", ("text",)),
    ERR_OVERFLOW: (OverflowError, "{message}", ("text",)),
    ERR_NO_MEMORY: (MemoryError, None, ()),
    ERR_OTHER: (RuntimeError, "{message}", ("text",)),
}


cdef int raise_archive_error() except -1:
    cdef ArchiveErrorInfo e = describe_archive_error()
    return raise_described(_ERRORS, e.kind, e)


# ---------------------------------------------------------------------------
# Helpers


cdef make_read_only(frame):
    """Marks an array as not writeable; objects without setflags are left alone."""
    try:
        setflags = frame.setflags
    except Exception:
        return
    setflags(write=False)


cdef int64_t index_arg(object index, object count) except? -1:
    """A frame index: any number, converted as int() does. An index past the
    64-bit range lies outside every reader, so it raises the same IndexError
    as any other index out of [0, count) (after the one adjustment of a
    negative index) rather than an overflow error."""
    index = int_arg(index, "index")
    if INT64_MIN <= index <= INT64_MAX:
        return index
    shown = index + count if index < 0 else index
    if 0 <= shown < count:
        # Inside a range wider than 64 bits: no entry can be addressed there.
        raise OverflowError("Python int too large to convert to C long long")
    raise IndexError(f"Frame index {shown} out of range [0, {count})")


# ---------------------------------------------------------------------------
# BlobReader


cdef class BlobReader:
    """Random access to the frames of a scrambled blob archive."""

    cdef BlobArchive* core
    cdef str path
    cdef str decoder
    cdef bint jpeg
    cdef int64_t thread_count
    cdef object cache  # dict of decoded frames in preload mode, else None
    cdef object file   # the file object handed out as `_file`, made on first use
    cdef dict __dict__

    def __init__(self, path, key="", thread_count=0, *, decoder="jpeg", base_offset=0, file_size=0,
                 preload=False):
        str_arg(path, "path")
        str_arg(key, "key")
        cdef int64_t threads = int64_arg(thread_count, "thread_count")
        str_arg(decoder, "decoder")
        cdef Options options
        options.base_offset = int64_arg(base_offset, "base_offset")
        options.file_size = int64_arg(file_size, "file_size")
        options.preload = bool(preload)
        if key:
            key_bytes = key.encode("utf-8")
        else:
            key_bytes = ENCRYPT_KEY  # the module's binding at call time
            if not isinstance(key_bytes, bytes):
                raise arg_type_error("ENCRYPT_KEY", "bytes", key_bytes)
            if not key_bytes:
                raise ZeroDivisionError("integer modulo by zero (empty ENCRYPT_KEY)")
        cdef string p = path.encode("utf-8")
        cdef string k = key_bytes
        with nogil:
            self.core = new BlobArchive(p, move(k), options)
        self.path = path
        self.decoder = decoder
        self.jpeg = decoder == "jpeg"
        self.thread_count = threads
        self.cache = {} if self.core.preloaded() else None

    def __dealloc__(self):
        if self.core != NULL:
            self.core.close()
            self.close_file()
            del self.core

    cdef close_file(self):
        f, self.file = self.file, None
        if f is not None:
            try:
                f.close()
            except Exception:
                pass

    cdef vector[uint8_t] read(self, int64_t index) except *:
        cdef vector[uint8_t] blob
        with nogil:
            blob = self.core.read_entry(index)
        return blob

    cdef BlobArchive* archive(self) except NULL:
        if self.core == NULL:
            raise TypeError("BlobReader is not initialised")
        return self.core

    cdef object decode(self, const uint8_t* data, size_t size, int64_t index, object blob_object=None):
        """The decoded frame of an entry's bytes (`blob_object`: the same bytes
        as a Python object, when the caller has them)."""
        if self.jpeg:
            if blob_object is None:
                blob_object = PyBytes_FromStringAndSize(<const char*>data, size)
            return decode_jpeg(blob_object)
        cdef Image image
        with nogil:
            image = opencv_imdecode(data, size)
        if image.empty():
            raise RuntimeError(f"Failed to decode blob at index {index}")
        return image_array(image, 3)

    cdef object get_frame(self, object index):
        cdef BlobArchive* core = self.archive()
        cdef int64_t given = index_arg(index, core.size())
        cdef int64_t n = core.normalize_index(given)
        cdef vector[uint8_t] blob
        cache = self.cache
        if type(cache) is not dict:
            blob = self.read(n)
            return self.decode(blob.data(), blob.size(), given)
        hit = (<dict>cache).get(n)
        if hit is not None:
            return hit
        blob = self.read(n)
        frame = self.decode(blob.data(), blob.size(), n)
        # Cached frames are shared by every caller, so nobody may write into them.
        make_read_only(frame)
        if self.cache is cache:
            # Another thread may have decoded the same entry meanwhile; keep one.
            previous = (<dict>cache).get(n)
            if previous is not None:
                return previous
            (<dict>cache)[n] = frame
        return frame

    cdef close_reader(self):
        cdef BlobArchive* core = self.archive()
        with nogil:
            core.close()
        if type(self.cache) is dict:
            (<dict>self.cache).clear()
        self.cache = None
        self.close_file()

    def get(self, index):
        """The decoded frame at `index` (negative counts from the end)."""
        return self.get_frame(index)

    def get_blob(self, index):
        """The descrambled, still encoded bytes of an entry."""
        cdef BlobArchive* core = self.archive()
        cdef int64_t n = core.normalize_index(index_arg(index, core.size()))
        return vector_bytes(self.read(n))

    def size(self):
        return self.archive().size()

    @property
    def width(self):
        return self.core.header().width

    @property
    def height(self):
        return self.core.header().height

    def close(self):
        self.close_reader()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close_reader()

    def _xor_decrypt_range(self, file_offset, data):
        offset = int_arg(file_offset, "file_offset")
        bytes_arg(data, "data")
        cdef const string* key = &self.archive().key()
        # The key phase is the position modulo the key length (a floor
        # modulo), taken on the whole integer so that any position works.
        cdef int64_t phase = offset % key.size()
        cdef size_t n = len(data)
        # A new bytes object of our own: short ones may be shared singletons.
        cdef bytes out = PyBytes_FromStringAndSize(NULL, n)
        memcpy(PyBytes_AS_STRING(out), PyBytes_AS_STRING(data), n)
        descramble(<uint8_t*>PyBytes_AS_STRING(out), n, phase, string_view(key.data(), key.size()))
        return out

    def _decode_blob(self, blob, index=-1):
        bytes_arg(blob, "blob")
        cdef int64_t i = int64_arg(index, "index")
        return self.decode(<const uint8_t*>PyBytes_AS_STRING(blob), len(blob), i, blob)

    @property
    def _width(self):
        return self.core.header().width

    @property
    def _height(self):
        return self.core.header().height

    @property
    def _frame_count(self):
        return self.core.header().frame_count

    @property
    def _quality(self):
        return self.core.header().quality

    @property
    def _data_offset(self):
        return self.core.header().data_offset

    @property
    def _base_offset(self):
        return self.core.base_offset()

    @property
    def _file_size(self):
        return self.core.file_size()

    @property
    def _decoder(self):
        return self.decoder

    @property
    def _thread_count(self):
        return self.thread_count

    @property
    def _file(self):
        """The archive file as a file object open for reading bytes (a
        descriptor of its own over the same file, named by the path), or None
        once the reader holds no file (preloaded or closed). Entries are read
        with positioned reads, so using it does not disturb them; close()
        drops it, so one that exists is still current."""
        if self.file is not None:
            return self.file
        cdef int fd
        cdef BlobArchive* core = self.archive()
        with nogil:
            fd = core.dup_file()
        if fd < 0:
            return None
        try:
            f = io.open(fd, "rb")
        except BaseException:
            os.close(fd)
            raise
        try:
            f.raw.name = self.path
        except Exception:
            pass
        self.file = f
        return f

    @property
    def _key(self):
        return self.archive().key()

    @property
    def _preload_base(self):
        return self.core.preload_base()

    @property
    def _decoded_cache(self):
        return self.cache

    @property
    def _offsets(self):
        cdef optional[vector[uint64_t]] offsets
        cdef BlobArchive* core = self.archive()
        with nogil:
            offsets = core.offsets()
        if not offsets.has_value():
            return None
        return tuple(offsets.value())

    @property
    def _preloaded(self):
        cdef optional[vector[uint8_t]] block
        cdef BlobArchive* core = self.archive()
        with nogil:
            block = core.preloaded_block()
        if not block.has_value():
            return None
        return vector_bytes(block.value())


# ---------------------------------------------------------------------------
# PatchStore


cdef int64_t meta_count(value) except? -1:
    """int() of a metadata count; a one-element array counts as its element."""
    try:
        ndim = value.ndim
    except Exception:
        ndim = None
    if isinstance(ndim, int) and ndim > 0 and int64_arg(value.size, "size") == 1:
        value = value.reshape(-1)[0]
    return int(value)


cdef tuple read_meta(meta):
    """(crop_bbox, num_source_frames, num_clusters) from a dict, .npz bytes
    or an .npz path."""
    if isinstance(meta, dict):
        return tuple(meta["crop_bbox"]), meta_count(meta["num_source_frames"]), meta_count(meta["num_clusters"])
    source = np.load(io.BytesIO(meta) if isinstance(meta, bytes) else meta)
    try:
        result = (tuple(source["crop_bbox"]), meta_count(source["num_source_frames"]),
                  meta_count(source["num_clusters"]))
    except BaseException:
        try:
            if hasattr(source, "close"):
                source.close()
        except BaseException:
            pass  # the first error is the one to report
        raise
    if hasattr(source, "close"):
        source.close()
    return result


cdef class PatchStore:
    """Avatar frames rebuilt from a bases archive and a mouth-patch archive."""

    cdef tuple crop_bbox  # elements as given
    cdef int64_t num_source_frames
    cdef int64_t num_clusters
    cdef object base_reader   # BlobReader or None
    cdef object patch_reader  # BlobReader or None
    cdef int64_t width
    cdef int64_t height
    cdef object cached_idx
    cdef object cached_base
    cdef mutex cache_lock     # taken only with the GIL released
    cdef dict __dict__

    def __init__(self, bases_path, patches_path, meta, decode_fn="webp", *, bases_offset=0, bases_size=0,
                 patches_offset=0, patches_size=0, preload=False):
        # The caller's own text objects go on to the readers unchanged.
        str_arg(bases_path, "bases_path")
        str_arg(patches_path, "patches_path")
        str_arg(decode_fn, "decode_fn")
        bases_offset = int64_arg(bases_offset, "bases_offset")
        bases_size = int64_arg(bases_size, "bases_size")
        patches_offset = int64_arg(patches_offset, "patches_offset")
        patches_size = int64_arg(patches_size, "patches_size")
        preload = bool(preload)
        crop_bbox, num_source_frames, num_clusters = read_meta(meta)
        reader_type = module_global("BlobReader")  # the module's binding at call time
        bases = reader_type(bases_path, decoder=decode_fn, base_offset=bases_offset, file_size=bases_size,
                            preload=preload)
        patches = reader_type(patches_path, decoder=decode_fn, base_offset=patches_offset, file_size=patches_size,
                              preload=preload)
        if not isinstance(bases, BlobReader) or not isinstance(patches, BlobReader):
            raise TypeError("BlobReader must build BlobReader instances")
        self.crop_bbox = crop_bbox
        self.num_source_frames = num_source_frames
        self.num_clusters = num_clusters
        self.width = (<BlobReader>bases).core.header().width
        self.height = (<BlobReader>bases).core.header().height
        self.base_reader = bases
        self.patch_reader = patches
        self.cached_idx = -1

    def __dealloc__(self):
        # Destruction closes both readers, as close() does; nobody else can be
        # inside this store's get(), so its lock is not needed.
        for reader in (self.base_reader, self.patch_reader):
            if reader is not None:
                (<BlobReader>reader).close_reader()

    cdef lock(self):
        with nogil:
            self.cache_lock.lock()

    cdef load_base(self, frame_idx):
        """Reads a base frame through the bases reader and makes it the cache."""
        reader = self.base_reader
        if reader is None:
            raise AttributeError("'NoneType' object has no attribute 'get' (the patch store is closed)")
        base = (<BlobReader>reader).get_frame(frame_idx)
        # The cached base is handed out for cluster 0; keep it unwritable.
        make_read_only(base)
        self.cached_idx = frame_idx
        self.cached_base = base
        return base

    def get(self, index):
        """The frame at a flat index (source frame x clusters + cluster); negative counts from the end."""
        count = self.size()
        given = index_arg(index, count)
        position = given + count if given < 0 else given
        if not 0 <= position < count:
            raise IndexError(f"Frame index {position} out of range [0, {count})")
        frame_idx, cluster = divmod(position, self.num_clusters)
        self.lock()
        try:
            if cluster == 0:
                return self.load_base(frame_idx)
            if self.cached_idx != frame_idx or self.cached_base is None:
                self.load_base(frame_idx)
            frame = self.cached_base.copy()
        finally:
            self.cache_lock.unlock()
        patch_index = frame_idx * (self.num_clusters - 1) + (cluster - 1)
        reader = self.patch_reader
        if reader is None:
            raise AttributeError("'NoneType' object has no attribute 'get' (the patch store is closed)")
        if not INT64_MIN <= patch_index <= INT64_MAX:
            raise IndexError("Patch index out of range")
        self.paste(frame, (<BlobReader>reader).get_frame(patch_index))
        return frame

    cdef paste(self, frame, patch):
        cdef Box box
        if len(self.crop_bbox) > 4:
            raise ValueError("too many values to unpack (expected 4)")
        if len(self.crop_bbox) < 4:
            raise ValueError(f"not enough values to unpack (expected 4, got {len(self.crop_bbox)})")
        # Box values are used as slice bounds: integers only.
        box.x1, box.y1, box.x2, box.y2 = [operator.index(v) for v in self.crop_bbox]
        cdef uint8_t[:, :, ::1] frame_view
        cdef const uint8_t[:, :, ::1] patch_view
        cdef Shape3 frame_shape, patch_shape
        try:
            frame_view = frame
            patch_view = patch
            fast = True
        except (TypeError, ValueError, BufferError):
            fast = False
        if fast:
            frame_shape.rows, frame_shape.cols, frame_shape.channels = frame_view.shape[0], frame_view.shape[1], \
                frame_view.shape[2]
            patch_shape.rows, patch_shape.cols, patch_shape.channels = patch_view.shape[0], patch_view.shape[1], \
                patch_view.shape[2]
        else:
            frame_shape.rows, frame_shape.cols, frame_shape.channels = shape_of(frame, "base frame")
            patch_shape.rows, patch_shape.cols, patch_shape.channels = shape_of(patch, "patch")
        why = check_patch_fits(box, frame_shape, patch_shape)
        if not why.empty():
            raise ValueError(why.decode("utf-8", "replace"))
        if fast:
            # `frame` is our own fresh copy, so writing into it is fine. An
            # empty patch has nothing to paste; a frame that a non-empty
            # patch fits into is not empty either.
            if patch_view.shape[0] and patch_view.shape[1] and patch_view.shape[2]:
                with nogil:
                    paste_patch(&frame_view[0, 0, 0], frame_shape, &patch_view[0, 0, 0], box)
            return
        frame[box.y1:box.y2, box.x1:box.x2] = patch

    def size(self):
        return self.num_source_frames * <object>self.num_clusters

    @property
    def width(self):
        return self.width

    @property
    def height(self):
        return self.height

    def close(self):
        self.lock()
        try:
            readers = (self.base_reader, self.patch_reader)
            self.base_reader = self.patch_reader = None
            self.cached_base = None
            self.cached_idx = -1
            for reader in readers:
                if reader is not None:
                    (<BlobReader>reader).close_reader()
        finally:
            self.cache_lock.unlock()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def _width(self):
        return self.width

    @property
    def _height(self):
        return self.height

    @property
    def _crop_bbox(self):
        return self.crop_bbox

    @property
    def _num_source_frames(self):
        return self.num_source_frames

    @property
    def _num_clusters(self):
        return self.num_clusters

    @property
    def _base_reader(self):
        return self.base_reader

    @property
    def _patch_store(self):
        return self.patch_reader

    @property
    def _cached_base_idx(self):
        return self.cached_idx

    @property
    def _cached_base(self):
        return self.cached_base


cdef tuple shape_of(array, str what):
    shape = getattr(array, "shape", None)
    if shape is None or len(shape) != 3:
        raise ValueError(f"{what} is not a height x width x channels image")
    return int64_arg(shape[0], "shape"), int64_arg(shape[1], "shape"), int64_arg(shape[2], "shape")
