# cython: language_level=3, binding=True, annotation_typing=False
"""FFmpeg-backed clip readers of quorvale.engine.clip_reader."""

# The readers that quorvale.engine.clip_reader hands out on first use
# (ClipReader, MP4ClipReader, iter_video_frames), over the decoding layer in
# cpp/decode. Decoding, reading and descrambling run without the GIL; a
# reader's lock is only ever taken with the GIL released.

from cpython.buffer cimport PyBUF_WRITABLE
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from cython.operator cimport dereference as deref
from libc.stdint cimport INT64_MAX, INT64_MIN, uint8_t, int64_t
from libc.string cimport memcpy
from libcpp.memory cimport make_shared, shared_ptr, unique_ptr
from libcpp.mutex cimport mutex
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.utility cimport move, pair
from libcpp.vector cimport vector

from quorvale._args cimport bytes_arg, fs_path, int_arg, str_arg, str_arg_noted
from quorvale._errors cimport raise_described
from quorvale._buffers cimport export_pixels

import os
import typing

import numpy

# The public module: which clips are scrambled, how they are read and the
# default key are its names, looked up at each call.
from quorvale.engine import clip_reader as _public
from quorvale.engine._frame_generator import iter_video_frames as _frame_generator

_PUBLIC_MODULE = "quorvale.engine.clip_reader"


# ---------------------------------------------------------------------------
# Core failures


class _OutOfFrames(IndexError):
    """A frame index past the clip's end (reported with the count by the reader);
    `note` names the clip when it yielded no frame at all."""

    def __init__(self, index, note=""):
        super().__init__(f"Frame index {index} out of range")
        self.index = index
        self.note = note


# What each kind of decoding failure raises (see quorvale._errors).
cdef dict _ERRORS = {
    ERR_SYSTEM: (OSError, "{strerror}", ("errno", "text", "path?")),
    ERR_INVALID_DATA: (ValueError, "{message}", ("text",)),
    ERR_NO_VIDEO_STREAM: (IndexError, "{message}", ("text",)),
    ERR_RANGE: (ValueError, "{message}", ("text",)),
    ERR_EMPTY_KEY: (ZeroDivisionError, "{message}", ("text",)),
    ERR_TOO_LARGE: (ValueError, "{message}", ("text",)),
    ERR_CODEC: (RuntimeError, "{message}", ("text",)),
    ERR_OUT_OF_FRAMES: (_OutOfFrames, "{message}", ("index", "text")),
    ERR_END_OF_CLIP: (StopIteration, None, ()),
    ERR_NO_MEMORY: (MemoryError, None, ()),
    ERR_OTHER: (RuntimeError, "{message}", ("text",)),
}


cdef int raise_decode_error() except -1:
    cdef DecodeErrorInfo e = describe_decode_error()
    return raise_described(_ERRORS, e.kind, e, e.index)


# ---------------------------------------------------------------------------
# Frames as NumPy arrays


cdef class _FrameBuffer:
    """A decoded frame's bytes as a height x width x 3 buffer."""

    cdef BgrFramePtr frame
    cdef bint readonly
    cdef Py_ssize_t shape[3]
    cdef Py_ssize_t strides[3]

    def __getbuffer__(self, Py_buffer* view, int flags):
        if self.readonly and flags & PyBUF_WRITABLE:
            raise BufferError("the frame is read-only")
        cdef BgrFrame* f = self.frame.get()
        export_pixels(view, flags, self, f.data.get(), f.bytes(), self.readonly, self.shape, self.strides)

    def __releasebuffer__(self, Py_buffer* view):
        pass


cdef object frame_array(const BgrFramePtr& frame, bint readonly):
    """A NumPy array over `frame` (which it keeps alive)."""
    cdef _FrameBuffer buf = _FrameBuffer.__new__(_FrameBuffer)
    buf.frame = frame
    buf.readonly = readonly
    buf.shape[0] = frame.get().height
    buf.shape[1] = frame.get().width
    buf.shape[2] = 3
    buf.strides[0] = buf.shape[1] * 3
    buf.strides[1] = 3
    buf.strides[2] = 1
    return numpy.asarray(buf)


cdef inline object shared_view(const BgrFramePtr& frame):
    """A read-only view of a frame that the reader keeps."""
    return frame_array(frame, True)


cdef object frame_copy(const BgrFramePtr& frame):
    """A new writeable array with a copy of `frame`, made without the GIL."""
    cdef BgrFramePtr copy
    cdef const BgrFrame* src = frame.get()
    with nogil:
        copy = make_shared[BgrFrame](src.width, src.height)
        memcpy(copy.get().data.get(), src.data.get(), src.bytes())
    return frame_array(copy, False)


cdef object frame_taken(const BgrFramePtr& frame):
    """A writeable array of a frame just taken from a reader, held only by the
    caller's local: the frame itself when the reader keeps no reference to it,
    else a copy."""
    if frame.use_count() == 1:
        return frame_array(frame, False)
    return frame_copy(frame)


# ---------------------------------------------------------------------------
# Arguments


cdef int64_t saturated(object value, str name) except? -1:
    """An integer argument, saturated to 64 bits: a count or size that large
    means "more than there is"."""
    value = int_arg(value, name)
    if value > INT64_MAX:
        return INT64_MAX
    if value < INT64_MIN:
        return INT64_MIN
    return value


cdef int64_t frame_index(object index, int64_t count) except? -1:
    """A frame index: negative counts once from the end; anything outside
    [0, count) raises IndexError."""
    index = int_arg(index, "index")
    if index < 0:
        index += count
    if not 0 <= index < count:
        raise IndexError(f"Frame index {index} out of range [0, {count})")
    return index


# ---------------------------------------------------------------------------
# Inputs named by a path


cdef class _PathInput:
    """The input of a clip named by a path. A scrambled clip (as the public
    module's is_encrypted_file decides) is read whole and descrambled, with
    the key's UTF-8 bytes or the module's current ENCRYPT_KEY for an empty
    key; `data` then holds bytes that the input reads from."""

    cdef shared_ptr[ClipInput] input
    cdef bint scrambled
    cdef object data


cdef _PathInput open_path_input(str path, str key):
    cdef _PathInput out = _PathInput.__new__(_PathInput)
    cdef string p = fs_path(path)
    cdef vector[uint8_t] content
    cdef bytes key_bytes
    cdef string_view k
    is_scrambled = _public.is_encrypted_file
    read_scrambled = _public.read_and_decrypt_file
    # With the module's own functions the core reads and descrambles the
    # file itself; functions an application put in their place are called.
    builtin = (is_scrambled is _public._is_encrypted_file and read_scrambled is _public._read_and_decrypt_file
               and _public.xor_decrypt_bytes is _public._xor_decrypt_bytes)
    out.scrambled = is_scrambled_path(string_view(p.data(), p.size())) if builtin else bool(is_scrambled(path))
    if not out.scrambled:
        with nogil:
            out.input = open_clip_file(p)
        return out
    key_object = _public.ENCRYPT_KEY if not key else key.encode("utf-8")
    with nogil:
        # Only regular files are read: a FIFO or a device could block or never end.
        require_regular_file(p)
    if builtin:
        key_bytes = bytes_arg(key_object, "key")
        k = string_view(PyBytes_AS_STRING(key_bytes), len(key_bytes))
        with nogil:
            content = read_descrambled_file(p, k)
            out.input = clip_from_vector(move(content), p)
        return out
    data = read_scrambled(path, key_object)
    if type(data) is not bytes:
        data = bytes(data)
    out.data = data
    out.input = borrow_clip(<const uint8_t*>PyBytes_AS_STRING(data), len(data), p)
    return out


cdef class _DecoderHandle:
    """The FFmpeg state that an open clip reader holds."""

    cdef str kind
    cdef str source

    def __repr__(self):
        return f"<FFmpeg {self.kind} of " + ("'" + self.source + "'" if self.source else "<memory>") + ">"


cdef _DecoderHandle decoder_handle(str kind, str source):
    cdef _DecoderHandle handle = _DecoderHandle.__new__(_DecoderHandle)
    handle.kind = kind
    handle.source = source
    return handle


# ---------------------------------------------------------------------------
# ClipReader: the whole clip decoded at construction


cdef class _DecodedFrames:
    """The frames of a ClipReader (its state outside the instance dict)."""

    cdef vector[BgrFramePtr] frames


class ClipReader(_DecodedFrames):
    """Decodes every frame of a clip into memory and hands out copies by index."""

    __module__ = _PUBLIC_MODULE

    def __init__(self, video_path: str, key: str = "", thread_count: int = 0):
        str_arg_noted(video_path, "video_path")
        str_arg_noted(key, "key")  # encoded only for a scrambled clip
        int_arg(thread_count, "thread_count")  # accepted; threading is automatic
        cdef _DecodedFrames state = self
        cdef _PathInput source = open_path_input(video_path, key)
        cdef DecodedClip clip
        with nogil:
            clip = decode_all(source.input)
            source.input.reset()
        # A scrambled clip's bytes are not needed once it is decoded.
        source.data = None
        state.frames.swap(clip.frames)
        # The reader's state as plain instance attributes. The stored frames
        # are shown read-only: they never change after construction.
        self._path = video_path
        self._is_encrypted = bool(source.scrambled)
        self._container = decoder_handle("demuxer", video_path)
        self._width = clip.width
        self._height = clip.height
        self._frames = [shared_view(f) for f in state.frames]
        self._frame_count = state.frames.size()

    def get(self, index):
        """Return a copy of frame `index` (negative counts from the end)."""
        cdef _DecodedFrames state = self
        cdef int64_t i = frame_index(index, state.frames.size())
        return frame_copy(state.frames[i])

    def size(self):
        """Number of decoded frames."""
        return (<_DecodedFrames>self).frames.size()

    def close(self):
        """Release the input; the decoded frames stay available."""
        self._container = None  # the input was released once decoding finished

    @property
    def width(self):
        return self._width

    @property
    def height(self):
        return self._height


# ---------------------------------------------------------------------------
# iter_video_frames: the stream of a clip's frames behind the generator


cdef class _FrameStream:
    """Frames of one clip, decoded one at a time; the file is opened at the
    first frame."""

    cdef str path
    cdef str key
    cdef object max_frames  # None: no limit
    cdef object yielded
    cdef bint started
    cdef bint finished
    cdef object data  # a scrambled clip's bytes, read by `stream`
    cdef unique_ptr[FrameStream] stream

    def __iter__(self):
        return self

    def __next__(self):
        if self.finished:
            raise StopIteration
        cdef _PathInput source
        cdef unique_ptr[BgrFrame] frame
        try:
            if not self.started:
                self.started = True
                source = open_path_input(self.path, self.key)
                self.data = source.data
                with nogil:
                    self.stream.reset(new FrameStream(source.input))
            if self.max_frames is not None and self.yielded >= self.max_frames:
                raise StopIteration
            with nogil:
                frame = self.stream.get().next()
            if not frame:
                raise StopIteration
        except BaseException:
            self.finish()
            raise
        self.yielded += 1
        return frame_array(BgrFramePtr(frame.release()), False)

    def close(self):
        self.finish()

    cdef finish(self):
        self.finished = True
        with nogil:
            self.stream.reset()
        self.data = None


def iter_video_frames(video_path: str, key: str = "", thread_count: int = 0,
                      max_frames: int = -1) -> typing.Iterator[numpy.ndarray]:
    """Yield the frames of a clip one at a time, as new BGR arrays.

    The arguments are checked at the call; the file is opened when the
    first frame is requested. A negative max_frames yields every frame,
    0 or more yields at most that many.
    """
    str_arg_noted(video_path, "video_path")
    str_arg_noted(key, "key")
    int_arg(thread_count, "thread_count")
    limit = int_arg(max_frames, "max_frames")
    cdef _FrameStream stream = _FrameStream.__new__(_FrameStream)
    stream.path = video_path
    stream.key = key
    stream.max_frames = limit if limit >= 0 else None
    stream.yielded = 0
    return _frame_generator(stream)


iter_video_frames.__module__ = _PUBLIC_MODULE


# ---------------------------------------------------------------------------
# MP4ClipReader: frame-by-frame access with an optional cache


cdef class _SequentialState:
    """The decoder of an MP4ClipReader (its state outside the instance dict).
    `lock` is taken only with the GIL released; `data` holds the bytes the
    decoder reads from, when it reads from memory."""

    cdef unique_ptr[SequentialReader] core  # null once closed
    cdef mutex lock
    cdef object data
    cdef int64_t frame_count
    cdef int64_t closed_index
    cdef bint closed_at_end

    def __cinit__(self):
        self.closed_index = -1

    cdef adopt(self, SequentialReader* core, data):
        self.core.reset(core)
        self.data = data
        self.frame_count = core.frame_count()

    cdef SequentialReader* acquire(self) except NULL:
        """Takes the lock (without the GIL) and returns the open decoder;
        AttributeError, with the lock released, once the reader is closed."""
        with nogil:
            self.lock.lock()
        if not self.core:
            self.lock.unlock()
            raise AttributeError("MP4ClipReader is closed (its decoder has been released)")
        return self.core.get()

    cdef void read_position(self, int64_t* index, bint* at_end) noexcept nogil:
        """The decoder's position, or where it stood when it was closed; the
        caller holds the lock."""
        if self.core:
            index[0] = self.core.get().current_index()
            at_end[0] = self.core.get().at_end()
        else:
            index[0] = self.closed_index
            at_end[0] = self.closed_at_end

    cdef void position(self, int64_t* index, bint* at_end) noexcept:
        """read_position() under the lock (taken without the GIL)."""
        with nogil:
            self.lock.lock()
            self.read_position(index, at_end)
            self.lock.unlock()

    cdef BgrFramePtr frame_at(self, int64_t index, bint advance) except *:
        """Frame `index`, found by random access or (`advance`) by decoding
        forward to it; a frame past the clip's end raises IndexError."""
        cdef BgrFramePtr frame
        cdef SequentialReader* core = self.acquire()
        try:
            with nogil:
                if advance:
                    frame = core.advance_to(index)
                else:
                    frame = core.get(index)
        except _OutOfFrames as e:
            error = IndexError(f"Frame index {e.index} out of range [0, {self.frame_count})")
            if e.note:
                error.add_note(e.note)
            raise error from None
        finally:
            self.lock.unlock()
        return frame


class MP4ClipReader(_SequentialState):
    """Decodes an MP4 clip frame by frame, by index or in an endless sequence."""

    __module__ = _PUBLIC_MODULE

    def __init__(self, path: str, key: str = "", thread_count: int = 0, *, base_offset: int = 0,
                 file_size: int = 0, frame_count: int = 0, cache_frames: bool = False):
        str_arg(path, "path")
        str_arg(key, "key")  # no effect
        int_arg(thread_count, "thread_count")
        cdef int64_t offset = saturated(base_offset, "base_offset")
        cdef int64_t size = saturated(file_size, "file_size")
        cdef int64_t count = saturated(frame_count, "frame_count")
        cdef bint cache = bool(cache_frames)
        cdef string p = fs_path(path)
        cdef FileRange byte_range
        cdef unique_ptr[SequentialReader] core
        cdef uint8_t* dst
        data = None
        cdef string offset_text, size_text
        if offset != 0 or size > 0:
            # A byte range of a larger file: check it, then read it into memory.
            # Values beyond 64 bits were saturated: messages name the given ones.
            if offset != int_arg(base_offset, "base_offset"):
                offset_text = str(int_arg(base_offset, "base_offset")).encode()
            if size != int_arg(file_size, "file_size"):
                size_text = str(int_arg(file_size, "file_size")).encode()
            with nogil:
                byte_range = check_file_range(p, offset, size, offset_text, size_text)
            data = PyBytes_FromStringAndSize(NULL, byte_range.length)
            dst = <uint8_t*>PyBytes_AS_STRING(data)
            with nogil:
                read_file_range(p, byte_range, dst)
                core.reset(new SequentialReader(borrow_clip(dst, byte_range.length, p), count, cache))
        else:
            with nogil:
                core.reset(new SequentialReader(open_clip_file(p), count, cache))
        _init_reader(self, core.release(), data, path, offset, os.fsdecode(p))

    @classmethod
    def from_bytes(cls, mp4_data, frame_count=0):
        """from_bytes(mp4_data, frame_count=0)
        A reader over MP4 bytes in memory (kept by reference), without a cache."""
        bytes_arg(mp4_data, "mp4_data")
        cdef int64_t count = saturated(frame_count, "frame_count")
        cdef const uint8_t* data = <const uint8_t*>PyBytes_AS_STRING(mp4_data)
        cdef size_t n = len(mp4_data)
        cdef unique_ptr[SequentialReader] core
        with nogil:
            core.reset(new SequentialReader(borrow_clip(data, n, string()), count, False))
        # An instance of `cls` (also a subclass) without running its __init__.
        reader = cls.__new__(cls)
        _init_reader(reader, core.release(), mp4_data, "<memory>", 0, "<memory>")
        return reader

    def get(self, index):
        """Return a copy of frame `index` (negative counts from the end)."""
        cdef _SequentialState state = self
        cdef int64_t i = frame_index(index, state.frame_count)
        return frame_taken(state.frame_at(i, False))

    def get_next(self):
        """Return (index, frame) of the next frame, looping at the end."""
        cdef _SequentialState state = self
        cdef pair[int64_t, BgrFramePtr] item
        cdef SequentialReader* core = state.acquire()
        try:
            with nogil:
                item = core.next()
        finally:
            state.lock.unlock()
        return item.first, frame_taken(item.second)

    def seek_to_start(self):
        """Rewind to frame 0 (the cache stays)."""
        cdef _SequentialState state = self
        cdef SequentialReader* core = state.acquire()
        try:
            with nogil:
                core.seek_to_start()
        finally:
            state.lock.unlock()

    def _advance_to_frame(self, target_idx):
        cdef _SequentialState state = self
        cdef int64_t target = saturated(target_idx, "target_idx")
        return shared_view(state.frame_at(target, True))

    def size(self):
        """The frame count."""
        return (<_SequentialState>self).frame_count

    def close(self):
        """Release the decoder, the in-memory bytes and the cache."""
        cdef _SequentialState state = self
        cdef unique_ptr[SequentialReader] core
        with nogil:
            state.lock.lock()
            state.read_position(&state.closed_index, &state.closed_at_end)
            core.swap(state.core)
            state.lock.unlock()
            core.reset()
        state.data = None
        self._mp4_bytes = None
        self._container = None
        self._decoder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _decode_stats(self):
        cdef _SequentialState state = self
        cdef Stats s
        cdef size_t cached
        cdef SequentialReader* core = state.acquire()
        with nogil:
            s = core.stats()
            cached = core.cache_size()
            state.lock.unlock()
        return {"decoded": s.decoded, "converted": s.converted, "seeks": s.seeks, "rewinds": s.rewinds,
                "cache_hits": s.cache_hits, "cached": cached}

    @property
    def width(self):
        return self._width

    @property
    def height(self):
        return self._height

    @property
    def _current_frame(self):
        cdef _SequentialState state = self
        cdef BgrFramePtr frame
        with nogil:
            state.lock.lock()
            if state.core:
                frame = state.core.get().current()
            state.lock.unlock()
        return shared_view(frame) if frame else None

    @property
    def _frame_cache(self):
        cdef _SequentialState state = self
        cdef vector[pair[int64_t, BgrFramePtr]] frames
        with nogil:
            state.lock.lock()
            if state.core:
                frames = state.core.get().cached_frames()
            state.lock.unlock()
        return {item.first: shared_view(item.second) for item in frames}

    @property
    def _current_frame_idx(self):
        cdef int64_t index
        cdef bint at_end
        (<_SequentialState>self).position(&index, &at_end)
        return index

    @property
    def _at_end(self):
        cdef int64_t index
        cdef bint at_end
        (<_SequentialState>self).position(&index, &at_end)
        return at_end


cdef _init_reader(reader, SequentialReader* core, data, path, int64_t base_offset, str source):
    """Gives `reader` the decoder `core` (which it owns from here on) and its
    fixed state as plain instance attributes; the position, the current
    frame and the cache are read through properties."""
    cdef _SequentialState state = reader
    state.adopt(core, data)
    cdef SequentialReader* c = state.core.get()
    reader._path = path
    reader._base_offset = base_offset
    reader._mp4_bytes = data
    reader._container = decoder_handle("demuxer", source)
    reader._width = c.width()
    reader._height = c.height()
    reader._frame_count = c.frame_count()
    reader._decoder = decoder_handle("decoder", source)
    reader._cache_frames = c.caching()
