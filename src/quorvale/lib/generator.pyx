# cython: language_level=3, binding=True
# distutils: language = c++
"""Frame generator of video-based avatars.

`_PythonQuorvaleRuntime` keeps the table of named videos and turns audio
feature chunks into composited frames; `QuorvaleGenerator` is the facade the
package's synchronous runtime drives.
"""

# The runtime orchestrates Python objects (the audio encoder, the feature
# index, one ClipData per video), so its state lives in plain instance
# attributes and its collaborators are module globals looked up at call time
# (tests and tools replace them). The compositing itself runs inside ClipData
# and resize_image, which release the GIL while they work, so batches spread
# over a thread pool run in parallel. Index wrapping and output sizes come
# from the C++ core.

import os
import numpy as np
from loguru import logger

from quorvale._log import module_logger
from quorvale.engine import RUNTIME_VERSION, CompressionType, LoadingMode
from quorvale.engine.compression import decode_image, encode_image
from quorvale.engine.image_ops import resize_image
from quorvale.engine.inference import AudioEncoder
from quorvale.engine.knn import AudioFeatureIndex
from quorvale.engine.clip_data import ClipData, LipFormat
from quorvale.engine.clip_reader import MP4ClipReader

from libc.stdint cimport int64_t

from quorvale._args cimport expected_error, int64_arg, module_global

# Records written here carry this module's name (see quorvale._log).
_log = module_logger(__name__)

cdef object _MISSING = object()  # an argument that was not given, an entry that is not there


cdef int64_t _int64(value) except? -1:
    """int(value) as a 64-bit integer."""
    cdef object number = int(value)
    return number


# ---------------------------------------------------------------------------
# The video table


cdef _table_get(table, name):
    """The entry of the video table for `name`, or _MISSING."""
    if isinstance(table, dict):
        return (<dict>table).get(name, _MISSING)
    value = table.get(name)
    return _MISSING if value is None else value


cdef tuple _lip_sync_substitute(table, bint confirm):
    """The first entry of the table that can lip-sync, as (name, clip); raises
    when there is none. With `confirm`, the chosen clip is asked a second time
    and must still be able to lip-sync."""
    # A snapshot, so that walking it (which may wait for loading) cannot trip
    # over changes.
    for item in list(table.items()):
        name, clip = item[0], item[1]
        if clip.has_lip_sync:
            # Asked once more: a clip can lose its avatar reader in between.
            if confirm and not clip.has_lip_sync:
                break
            return name, clip
    raise RuntimeError("No video with lip-sync capability found")


cdef _warn_once(runtime, video_name, str message):
    """Logs `message` once per video name (shared by every substitution path)."""
    warned = getattr(runtime, "_warned_videos", _MISSING)
    if warned is _MISSING:
        warned = set()
        runtime._warned_videos = warned
    if video_name in warned:
        return
    warned.add(video_name)
    _log.warning(message)


cdef _resize_to_output(frame, int64_t output_size):
    """`frame` scaled to the output width, keeping its aspect ratio."""
    if output_size <= 0:
        return frame
    shape = frame.shape
    cdef int64_t width = _int64(shape[1])
    if not needs_resize(width, output_size):
        return frame
    cdef int64_t height = _int64(shape[0])
    if width == 0:
        raise ZeroDivisionError("float division by zero")
    return resize_image(frame, output_size, scaled_height(height, width, output_size))


# ---------------------------------------------------------------------------
# Runtime


cdef class _PythonQuorvaleRuntime:
    """In-process frame generator of video-based avatars."""

    cdef dict __dict__

    _runtime_version = RUNTIME_VERSION

    def __init__(self, str audio_encoder_path not None="", output_size=-1):
        cdef int64_t size = int64_arg(output_size, "output_size")
        self._audio_encoder = AudioEncoder(audio_encoder_path)
        self._audio_features = AudioFeatureIndex()
        self._output_size = size
        self._clip_data = {}

    def set_audio_encoder(self, str path not None):
        self._audio_encoder.load(path)

    def set_audio_feature(self, feature_source):
        features = self._audio_features
        if isinstance(feature_source, str):
            features.load_from_h5(feature_source)
        else:
            features.set_features(feature_source.astype(np.float32))

    def set_output_size(self, output_size):
        self._output_size = int64_arg(output_size, "output_size")

    def add_video(self, str video_name not None, str video_path not None, clip_data_path,
                  str avatar_data_path not None, compression_type=_MISSING, loading_mode=_MISSING,
                  thread_count=0, *, original_frame_reader=None, avatar_reader=None):
        cdef int64_t threads = int64_arg(thread_count, "thread_count")
        if compression_type is _MISSING:
            compression_type = CompressionType.JPEG
        if loading_mode is _MISSING:
            loading_mode = LoadingMode.ASYNC
        lip_format = LipFormat.detect(avatar_data_path) if avatar_data_path else LipFormat.NONE
        clip = ClipData(video_path=video_path, clip_data_path=clip_data_path, avatar_data_path=avatar_data_path,
                        lip_format=lip_format, compression_type=compression_type, loading_mode=loading_mode,
                        thread_count=threads, original_frame_reader=original_frame_reader,
                        avatar_reader=avatar_reader)
        # Stored only once built: a failed load leaves the table as it was.
        self._clip_data[video_name] = clip

    def process_audio(self, mel_chunk, str video_name not None, frame_idx):
        cdef int64_t index = int64_arg(frame_idx, "frame_idx")
        cdef int64_t next_index = 0
        embedding = self._audio_encoder.encode(mel_chunk)
        features = self._audio_features
        cluster = features.find_nearest(embedding)
        num_clusters = features.num_clusters

        table = self._clip_data
        clip = _table_get(table, video_name)
        if clip is not _MISSING and clip.has_lip_sync:
            self._fallback_frame_idx = 0
            index = wrap_frame_index(index, _int64(clip.num_frames))
        else:
            reason = "not found" if clip is _MISSING else "has no lip-sync data"
            name, clip = _lip_sync_substitute(table, True)
            _warn_once(self, video_name, f"Video '{video_name}' {reason}, using fallback '{name!s}'")
            counter = getattr(self, "_fallback_frame_idx", _MISSING)
            if counter is _MISSING:
                counter = 0
                self._fallback_frame_idx = counter
            # The counter may come from an earlier, longer substitute: wrap it
            # into the clip that is played now.
            index = fallback_step(_int64(counter), _int64(clip.num_frames), next_index)
            self._fallback_frame_idx = next_index
        frame = clip.get_blended_frame(index, cluster, num_clusters)
        return _resize_to_output(frame, _int64(self._output_size))

    def process_audio_batch(self, list mel_chunks not None, str video_name not None, list frame_indices not None,
                            max_workers=1):
        cdef int64_t workers = int64_arg(max_workers, "max_workers")
        n = len(mel_chunks)
        if n == 0:
            return []
        embeddings = self._audio_encoder.encode_batch(mel_chunks)
        features = self._audio_features
        clusters = features.find_nearest_batch(embeddings)
        num_clusters = features.num_clusters

        table = self._clip_data
        clip = _table_get(table, video_name)
        if clip is _MISSING or not clip.has_lip_sync:
            clip = _lip_sync_substitute(table, False)[1]
        runtime = self

        def blend(i):
            # Reads only the values fixed for the call, the clip's frame count
            # and the runtime's output width.
            requested = frame_indices[i]
            num_frames = clip.num_frames
            frame_idx = requested % num_frames if _int64(num_frames) > 0 else 0
            frame = clip.get_blended_frame(frame_idx, int(clusters[i]), num_clusters)
            return _resize_to_output(frame, _int64(runtime._output_size))

        if workers > 1 and n > 1:
            from concurrent.futures import ThreadPoolExecutor
            with ThreadPoolExecutor(max_workers=workers) as pool:
                return list(pool.map(blend, range(n)))
        return [blend(i) for i in range(n)]

    def get_original_frame(self, str video_name not None, frame_idx):
        cdef int64_t index = int64_arg(frame_idx, "frame_idx")
        table = self._clip_data
        clip = _table_get(table, video_name)
        if clip is _MISSING:
            items = list(table.items())
            if not items:
                raise RuntimeError("Video not found: " + video_name)
            name, clip = items[0][0], items[0][1]
            _warn_once(self, video_name,
                       f"Video '{video_name}' not found for original frame, using fallback '{name!s}'")
        index = wrap_frame_index(index, _int64(clip.num_frames))
        frame = clip.get_original_frame(index)
        return _resize_to_output(frame, _int64(self._output_size))

    def get_num_frames(self, str video_name not None):
        clip = _table_get(self._clip_data, video_name)
        if clip is _MISSING:
            return -1
        return int(clip.num_frames)

    @staticmethod
    def get_runtime_version():
        version = RUNTIME_VERSION
        if version is not None and type(version) is not str:
            raise expected_error("str", version)
        return version


# ---------------------------------------------------------------------------
# Enum parsers


cdef _compression_type(value):
    cls = CompressionType
    if isinstance(value, cls):
        return value
    if isinstance(value, str):
        for member in ("NONE", "JPEG", "LZ4", "TEMP_FILE"):
            if value == member:
                return getattr(cls, member)
        raise ValueError("Invalid compression type: " + value)
    return value


cdef _loading_mode(value):
    cls = LoadingMode
    if isinstance(value, cls):
        return value
    # Looked up like a by-name enum access: KeyError carrying the value for an
    # unknown name (also None), TypeError for an unhashable value.
    cdef object members = {"SYNC": cls.SYNC, "ASYNC": cls.ASYNC, "ON_DEMAND": cls.ON_DEMAND}
    return members[value]


def _parse_compression_type(compression_type):
    return _compression_type(compression_type)


def _parse_loading_mode(loading_mode):
    return _loading_mode(loading_mode)


# ---------------------------------------------------------------------------
# Facade


cdef class QuorvaleGenerator:
    """Frame generator facade: one runtime with its videos."""

    cdef dict __dict__

    CompressionType = CompressionType

    def __init__(self, str audio_encoder_path=None, output_size=-1):
        cdef int64_t size = int64_arg(output_size, "output_size")
        path = audio_encoder_path
        has_path = path is not None and len(path) > 0
        if has_path:
            if not os.path.isfile(path):
                raise FileNotFoundError("Audio encoder model not found: " + path)
            byte_count = _int64(os.path.getsize(path))
            if byte_count == 0:
                raise ValueError("Audio encoder model is empty (0 bytes): " + path)
            _log.debug(f"Audio encoder model validated: {path} ({byte_count / 1024.0:.1f} KB)")
        try:
            runtime = module_global("_PythonQuorvaleRuntime")(path if has_path else "", size)
        except Exception as e:
            detail = str(e)
            _log.error(f"Failed to initialize runtime with audio encoder '{path}': {detail}")
            raise RuntimeError(
                f"ONNX audio encoder initialization failed: {detail}. This may indicate CPU incompatibility "
                "with the INT8 quantized model. Check that the deployment environment supports the required "
                "instruction set.") from e
        self._generator = runtime

    def set_audio_encoder(self, str audio_encoder_path not None):
        return self._generator.set_audio_encoder(audio_encoder_path)

    def set_audio_feature(self, audio_feature):
        if not isinstance(audio_feature, str):
            audio_feature = audio_feature.astype(np.float32)
        return self._generator.set_audio_feature(audio_feature)

    def set_output_size(self, output_size):
        return self._generator.set_output_size(int64_arg(output_size, "output_size"))

    def add_video(self, str video_name not None, str video_path not None, clip_data_path,
                  str avatar_data_path not None, compression_type=_MISSING, loading_mode=_MISSING,
                  thread_count=0, *, original_frame_reader=None, avatar_reader=None):
        cdef int64_t threads = int64_arg(thread_count, "thread_count")
        compression_type = _compression_type(
            CompressionType.JPEG if compression_type is _MISSING else compression_type)
        loading_mode = _loading_mode(LoadingMode.ASYNC if loading_mode is _MISSING else loading_mode)
        return self._generator.add_video(video_name, video_path, clip_data_path, avatar_data_path, compression_type,
                                         loading_mode, threads, original_frame_reader=original_frame_reader,
                                         avatar_reader=avatar_reader)

    def process_audio(self, mel_chunk, str video_name not None, frame_idx):
        return self._generator.process_audio(mel_chunk, video_name, int64_arg(frame_idx, "frame_idx"))

    def process_audio_batch(self, list mel_chunks not None, str video_name not None, list frame_indices not None,
                            max_workers=1):
        cdef int64_t workers = int64_arg(max_workers, "max_workers")
        result = self._generator.process_audio_batch(mel_chunks, video_name, frame_indices, workers)
        if result is not None and type(result) is not list:
            raise expected_error("list", result)
        return result

    def get_original_frame(self, str video_name not None, frame_idx):
        return self._generator.get_original_frame(video_name, int64_arg(frame_idx, "frame_idx"))

    def get_num_frames(self, str video_name not None):
        return int(self._generator.get_num_frames(video_name))

    @staticmethod
    def get_runtime_version():
        version = module_global("_PythonQuorvaleRuntime").get_runtime_version()
        if version is not None and type(version) is not str:
            raise expected_error("str", version)
        return version
