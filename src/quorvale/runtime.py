"""The synchronous Quorvale runtime: pushed speech in, video frames out.

`Quorvale` opens an Ormlith model container (`set_model`), builds the frame
generator and the readers over the container's entries (`load_data`), and
turns the records of its input buffer into frames (`run`):

* audio records are queued as pending speech, then resampled to 16 kHz and
  turned into one 80 x 16 log-mel chunk per 25 fps frame (`quorvale.audio`)
  a bounded piece at a time, as their frames fall due;
* while speech is pending, every chunk becomes one speaking frame of the
  speaking video, the mouth chosen by the generator;
* otherwise idle frames of the idle video are produced, paced at 25 fps and
  only while the consumer's output buffer is empty.

Speech and idle frames share one playhead that advances by one frame per
output frame, so the avatar's video runs on continuously across speech.
"""

from __future__ import annotations

import collections
import os
import shutil
import tempfile
import threading
import time
from typing import Callable, Iterator, List, Optional

import numpy as np
from loguru import logger

from quorvale._pacing import paced_frames, silent_frame_audio
from quorvale.api import AUDIO_SAMPLE_RATE, SAMPLES_PER_FRAME, VideoControl, VideoFrame
from quorvale.audio import HOP, SAMPLE_RATE, FeatureFrame, SpeechFeaturizer, pcm16_to_float

#: Callable without arguments: whether the consumer's output buffer is empty.
BufferEmptyCallback = Callable[[], bool]

_SILENT_FRAME_AUDIO = silent_frame_audio(AUDIO_SAMPLE_RATE)
# Mel hops of speech featurized per step (about 2.6 s of audio): pushed
# speech is turned into features a piece at a time as its frames fall due, so
# a long speech pushed at once costs no more memory or time before its first
# frame than a short one. Each piece's mel projection stays a large matrix
# product, which gives the same values as one product over the whole speech.
_FEATURE_PIECE_HOPS = 1024


class _QueuedSpeech:
    """One input record's speech, waiting to be featurized.

    `had_pending` and `made_before` keep what the runtime held when the
    record arrived: whether feature frames were still waiting to go out, and
    how many frames had been made so far.
    """

    __slots__ = ("audio", "rate", "ends", "had_pending", "made_before", "empty", "offset")

    def __init__(self, audio: bytes, rate: int, ends: bool, had_pending: bool, made_before: int,
                 empty: bool = False):
        self.audio = audio
        self.rate = rate
        self.ends = ends
        self.had_pending = had_pending
        self.made_before = made_before
        self.empty = empty  # an end without any audio of its own utterance
        self.offset = 0  # samples featurized so far


class InputBuffer:
    """Thread-safe FIFO of control records, awaitable on the producer side.

    Coroutines `aput` from the event loop; the runtime's frame iterator takes
    records on its own thread. A capacity of 0 or less means unbounded.
    """

    def __init__(self, maxsize: int = 0):
        self.maxsize = int(maxsize)
        self._items: collections.deque = collections.deque()
        self._cond = threading.Condition()
        self._loop = None

    def set_loop(self, loop) -> None:
        self._loop = loop

    def qsize(self) -> int:
        with self._cond:
            return len(self._items)

    def empty(self) -> bool:
        return self.qsize() == 0

    def _full(self) -> bool:
        return self.maxsize > 0 and len(self._items) >= self.maxsize

    def put_nowait(self, item) -> bool:
        with self._cond:
            if self._full():
                return False
            self._items.append(item)
            self._cond.notify_all()
            return True

    def put(self, item, timeout: Optional[float] = None) -> None:
        """Blocking put from a plain thread."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while self._full():
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError("input buffer full")
                self._cond.wait(remaining if remaining is not None else 0.1)
            self._items.append(item)
            self._cond.notify_all()

    async def aput(self, item) -> None:
        """Put without blocking the event loop; waits while the buffer is full."""
        import asyncio

        delay = 0.001
        while not self.put_nowait(item):
            await asyncio.sleep(delay)
            delay = min(delay * 2, 0.02)

    def get(self, timeout: Optional[float] = None):
        """Take the oldest record, waiting up to `timeout`; None if none came."""
        with self._cond:
            if not self._items:
                if timeout is not None and timeout <= 0:
                    return None
                self._cond.wait(timeout)
                if not self._items:
                    return None
            item = self._items.popleft()
            self._cond.notify_all()
            return item

    def wait(self, timeout: float) -> None:
        """Wait up to `timeout` seconds for a record (taking none)."""
        with self._cond:
            if not self._items:
                self._cond.wait(timeout)

    def clear(self) -> None:
        with self._cond:
            self._items.clear()
            self._cond.notify_all()

    def wake(self) -> None:
        """Wake a waiting reader (used when the runtime is torn down)."""
        with self._cond:
            self._cond.notify_all()


class _RunFrames:
    """The frames of one `Quorvale.run`: speech frames made from the pending
    feature frames, idle frames of the idle video, both on the runtime's one
    playhead (timing: `quorvale._pacing`)."""

    def __init__(self, runtime: "Quorvale", gen, graph, epoch: int):
        self._rt = runtime
        self._gen = gen
        self._speaker = graph.speaking_video
        self._idle = graph.idle_video
        self._epoch = epoch

    def ended(self) -> bool:
        return self._rt._epoch != self._epoch

    def take_input(self) -> bool:
        rt = self._rt
        took = False
        while True:
            control = rt._input_buffer.get(0)
            if control is None:
                return took
            rt._take_control(control)
            took = True

    def wait(self, seconds: float) -> None:
        self._rt._input_buffer.wait(seconds)

    def in_response(self) -> bool:
        return self._rt._in_speech

    def ready_frames(self) -> List[VideoFrame]:
        rt = self._rt
        batch = rt.batch_workers
        rt._fill_pending(4 * batch if batch > 1 else 1)
        pending = rt._pending
        if not pending:
            return []
        if batch > 1 and len(pending) >= 4:
            items = [pending.popleft() for _ in range(min(len(pending), 4 * batch))]
            idxs = [rt._playhead + i for i in range(len(items))]
            images = self._gen.process_audio_batch([it.mel for it in items], self._speaker, idxs, batch)
        else:
            items = [pending.popleft()]
            idxs = [rt._playhead]
            images = [self._gen.process_audio(items[0].mel, self._speaker, rt._playhead)]
        frames = []
        for it, idx, img in zip(items, idxs, images):
            frames.append(VideoFrame(frame=img, audio=it.audio, index=rt._frame_index,
                                     video_name=self._speaker, frame_idx=idx, is_speech=it.speech,
                                     end_of_speech=it.last))
            rt._frame_index += 1
            rt._playhead += 1
        return frames

    def idle_frame(self) -> VideoFrame:
        rt = self._rt
        img = self._gen.get_original_frame(self._idle, rt._playhead)
        frame = VideoFrame(frame=img, audio=_SILENT_FRAME_AUDIO, index=rt._frame_index,
                           video_name=self._idle, frame_idx=rt._playhead, is_speech=False)
        rt._frame_index += 1
        rt._playhead += 1
        return frame


class Quorvale:
    """Synchronous runtime of Ormlith (video-based) avatars."""

    def __init__(self, input_buffer_size: int = 0, model_path: Optional[str] = None,
                 num_threads: int = 0, batch_workers: int = 1, output_size: Optional[int] = None):
        self._input_buffer = InputBuffer(input_buffer_size)
        self.num_threads = int(num_threads)
        self.batch_workers = max(1, int(batch_workers))
        self._output_size = output_size
        self.video_graph = None
        self._video_loaded = False
        self._generator = None
        self._lock = threading.RLock()
        self._runs_done = threading.Condition(self._lock)
        self._epoch = 0
        self._active_runs = 0
        self._retired: list = []
        self._featurizer = SpeechFeaturizer()
        # Speech taken from the input buffer but not featurized yet, and the
        # feature frames made from it that have not gone out.
        self._speech: collections.deque = collections.deque()
        self._pending: collections.deque = collections.deque()
        self._frames_made = 0
        self._in_speech = False
        self._utterance_audio = False  # audio taken since the last end of speech
        self._playhead = 0
        self._frame_index = 0
        if model_path:
            self.set_model(model_path)

    @property
    def audio_sample_rate(self) -> int:
        """Sample rate of the audio of every frame: 16,000 Hz (640 samples a
        frame), whatever rate the speech was pushed at."""
        return AUDIO_SAMPLE_RATE

    # ------------------------------------------------------------ model
    def set_model(self, model_path: str) -> None:
        """Open the model container at `model_path` (its data loads later)."""
        from quorvale.avatar_model import open_avatar_model

        if not model_path:
            raise ValueError("model_path must be given")
        graph = open_avatar_model(model_path)
        with self._lock:
            self._retire_generator()
            self.video_graph = graph
            self._video_loaded = False
        logger.debug("Model set: {} ({} videos)", model_path, len(graph.videos))

    def load_data(self) -> None:
        """Build the frame generator and the readers of every video."""
        from quorvale.engine import LoadingMode
        from quorvale.lib.generator import QuorvaleGenerator

        with self._lock:
            graph = self.video_graph
        if graph is None:
            raise RuntimeError("No model set: call set_model() first")
        t0 = time.perf_counter()
        tmp = tempfile.mkdtemp(prefix="quorvale-encoder-")
        try:
            enc_path = os.path.join(tmp, "audio_encoder.onnx")
            with open(enc_path, "wb") as f:
                f.write(graph.read_audio_encoder())
            output_size = graph.output_size if self._output_size is None else int(self._output_size)
            gen = QuorvaleGenerator(enc_path, output_size)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        features = graph.read_cluster_features()
        if features.shape[0] != graph.num_clusters:
            raise ValueError("cluster features hold %d clusters, manifest says %d"
                             % (features.shape[0], graph.num_clusters))
        gen.set_audio_feature(features)
        for video in graph.videos.values():
            self._add_video(gen, graph, video, LoadingMode.SYNC)
        with self._lock:
            if self.video_graph is not graph:
                return  # the model changed meanwhile; drop this one
            self._retire_generator()
            self._generator = gen
            self._video_loaded = True
        logger.debug("Model data loaded in {:.1f} ms", (time.perf_counter() - t0) * 1e3)

    def _add_video(self, gen, graph, video, loading_mode) -> None:
        frame_reader = graph.open_frame_reader(video)
        avatar_reader = None
        try:
            avatar_reader = graph.open_avatar_reader(video)
            face = graph.face_data_buffer(video)
            self._check_face_data(video, face)
            # The readers belong to the clip data from here on.
            gen.add_video(video.name, "", face, "", "JPEG", loading_mode, self.num_threads,
                          original_frame_reader=frame_reader, avatar_reader=avatar_reader)
        except BaseException:
            if avatar_reader is not None:
                avatar_reader.close()
            frame_reader.close()
            raise

    @staticmethod
    def _check_face_data(video, face) -> None:
        # The face data reader refuses files that reach outside their own
        # bytes (external storage, links to other files), so the check reads
        # through it rather than through a general HDF5 binding; the masks
        # themselves are read once, by the clip data.
        from quorvale.engine.clip_data import _face_data_counts
        from quorvale.exceptions import ModelFormatError

        try:
            n_coords, n_masks = _face_data_counts(face)
        except Exception as e:
            raise ModelFormatError("video %r: unreadable face data: %s" % (video.name, e)) from e
        finally:
            face.seek(0)
        if n_coords != video.frame_count or n_masks != video.frame_count:
            raise ModelFormatError(
                "video %r: face data holds %d boxes and %d masks for %d frames"
                % (video.name, n_coords, n_masks, video.frame_count))

    def _retire_generator(self) -> None:
        """Drop the current generator; its readers close when no run uses it."""
        gen, self._generator = self._generator, None
        self._video_loaded = False
        if gen is not None and self._active_runs > 0:
            self._retired.append(gen)
        del gen

    # ------------------------------------------------------------ input
    def push(self, control: VideoControl) -> None:
        """Queue a control record (blocking while the input buffer is full)."""
        self._input_buffer.put(control)

    def push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None:
        self.push(VideoControl.from_audio(data, sample_rate, last_chunk))

    def _take_control(self, control) -> None:
        """Queue a record's speech; its features are made as frames are due."""
        if not isinstance(control, VideoControl):
            logger.warning("Ignoring input record of type {}", type(control).__name__)
            return
        ends = control.last_chunk or control.end_of_speech
        if not control.audio and not ends:
            return
        # An end with no audio since the previous end is an utterance of its
        # own, without audio: it still gets its one frame marked as the end.
        empty = ends and not control.audio and not self._utterance_audio
        if control.audio:
            self._in_speech = True
            self._utterance_audio = True
        if ends:
            self._in_speech = False
            self._utterance_audio = False
        self._speech.append(_QueuedSpeech(control.audio or b"", control.sample_rate, ends,
                                          bool(self._pending), self._frames_made, empty))

    def _featurize_step(self) -> None:
        """Turn the next piece of queued speech into feature frames.

        A record's audio is featurized in pieces of `_FEATURE_PIECE_HOPS` mel
        hops (the last piece takes the rest, up to twice that), so the work
        and memory of one step do not depend on how much audio a record holds.
        """
        item = self._speech[0]
        left = len(item.audio) // 2 - item.offset
        if left > 0:
            piece = max(1, item.rate * _FEATURE_PIECE_HOPS * HOP // SAMPLE_RATE)
            take = left if left < 2 * piece else piece
            view = memoryview(item.audio)[2 * item.offset: 2 * (item.offset + take)]
            frames = self._featurizer.feed(pcm16_to_float(view), item.rate)
            item.offset += take
            self._add_feature_frames(frames)
            if take < left:
                return
        if item.empty:
            frames = self._featurizer.feed(np.zeros(SAMPLES_PER_FRAME, np.float32), SAMPLE_RATE)
            frames += self._featurizer.flush()
            for f in frames:
                f.speech = False
            frames[-1].last = True
            self._add_feature_frames(frames)
        elif item.ends:
            # Mark the end of the speech on its last frame; when that frame had
            # already gone out when the end arrived, close the speech with one
            # frame of silence.
            closing = not item.had_pending and self._frames_made == item.made_before
            frames = self._featurizer.flush(close_with_silence=closing)
            if frames:
                frames[-1].last = True
            elif self._pending:
                self._pending[-1].last = True
            self._add_feature_frames(frames)
        if self._speech and self._speech[0] is item:
            self._speech.popleft()

    def _add_feature_frames(self, frames: List[FeatureFrame]) -> None:
        self._pending.extend(frames)
        self._frames_made += len(frames)

    def _fill_pending(self, want: int) -> None:
        """Featurize queued speech until `want` frames can go out while one
        more stays pending (the end of a speech may still have to mark it),
        or until no speech is queued."""
        while self._speech and len(self._pending) <= want:
            self._featurize_step()

    # ------------------------------------------------------------ frames
    def run(self, out_buffer_empty: Optional[BufferEmptyCallback] = None,
            idle_timeout: Optional[float] = None) -> Iterator[VideoFrame]:
        """Frame iterator: speech frames as audio arrives, idle frames between.

        It ends after `idle_timeout` seconds without speech (never when None)
        and when the runtime is cleaned up.
        """
        with self._lock:
            if self.video_graph is None:
                raise RuntimeError("No model set: call set_model() first")
            need_load = not self._video_loaded or self._generator is None
        if need_load:
            self.load_data()
        with self._lock:
            gen = self._generator
            if gen is None:
                raise RuntimeError("Model data is not loaded")
            graph = self.video_graph
            epoch = self._epoch
            self._active_runs += 1
        return self._frames(gen, graph, epoch, out_buffer_empty, idle_timeout)

    def _frames(self, gen, graph, epoch, out_buffer_empty, idle_timeout):
        try:
            yield from paced_frames(_RunFrames(self, gen, graph, epoch), out_buffer_empty, idle_timeout)
        finally:
            with self._lock:
                self._active_runs -= 1
                if self._active_runs == 0:
                    self._retired.clear()  # deferred tear-down of old readers
                self._runs_done.notify_all()

    # ------------------------------------------------------------ teardown
    def _end_runs(self) -> None:
        """Make running frame iterators end (without dropping any input): an
        iterator waiting for its next frame's time returns at once."""
        with self._lock:
            self._epoch += 1
        self._input_buffer.wake()

    def cleanup(self, wait: float = 0.25) -> None:
        """End running frame iterators, drop pending input and release the
        readers. Readers still used by an iterator that has not ended within
        `wait` seconds are released when it ends."""
        with self._lock:
            self._epoch += 1
            self._input_buffer.clear()
            self._speech.clear()
            self._pending.clear()
            self._featurizer.reset()
            self._in_speech = False
            self._utterance_audio = False
            deadline = time.monotonic() + max(0.0, wait)
            while self._active_runs > 0:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    logger.warning("Frame iterator still running; releasing its readers when it ends")
                    break
                self._runs_done.wait(remaining)
            self._retire_generator()

    def __del__(self):
        try:
            self._input_buffer.clear()
        except Exception:
            pass


__all__ = ["Quorvale", "BufferEmptyCallback", "InputBuffer"]
