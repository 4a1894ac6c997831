"""The synchronous runtime's layer: audio features, input buffer, frame loop
and the model container layout."""

import asyncio
import gc
import io
import json
import struct
import threading
import time
import weakref

import numpy as np
import pytest

from quorvale import audio as qa
from quorvale.api import VideoControl, VideoFrame
from quorvale.runtime import InputBuffer, Quorvale


def tone(rate, seconds, freq=440.0, amp=0.5):
    t = np.arange(int(rate * seconds)) / rate
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def pcm(x):
    return qa.float_to_pcm16(x)


# ------------------------------------------------------------------ resampling

@pytest.mark.parametrize("rate", [8000, 16000, 22050, 44100, 48000, 11025, 44101, 383999])
def test_resampler_keeps_length_and_tone(rate):
    x = tone(rate, 1.0, 1000.0)
    r = qa.StreamingResampler(rate)
    pieces = [r.feed(x[i:i + 997]) for i in range(0, len(x), 997)] + [r.flush()]
    y = np.concatenate(pieces)
    assert abs(len(y) - 16000) <= 1
    ref = np.sin(2 * np.pi * 1000 * np.arange(len(y)) / 16000)
    assert np.abs(y[200:-200] - 0.5 * ref[200:-200]).max() < 2e-3


def test_resampler_removes_content_above_new_nyquist():
    x = tone(48000, 0.5, 12000.0)  # above 8 kHz: must not alias into the output
    r = qa.StreamingResampler(48000)
    y = np.concatenate([r.feed(x), r.flush()])
    assert np.sqrt(np.mean(y[200:-200] ** 2)) < 0.01


# ------------------------------------------------------------------ features

@pytest.mark.parametrize("rate, piece", [(16000, 640), (16000, 37), (22050, 882), (44100, 5000)])
def test_streaming_features_equal_whole_signal(rate, piece):
    rng = np.random.default_rng(1)
    x = (0.2 * rng.standard_normal(int(rate * 1.3))).astype(np.float32)
    f = qa.SpeechFeaturizer()
    got = []
    for i in range(0, len(x), piece):
        got += f.feed(x[i:i + piece], rate)
    got += f.flush()
    whole = qa.features_for_audio(x, rate)
    assert len(got) == len(whole) == int(np.ceil(len(x) * 16000 / rate / 640 - 1e-9))
    for a, b in zip(got, whole):
        assert a.mel.shape == (80, 16) and a.mel.dtype == np.float32
        assert len(a.audio) == 1280
        np.testing.assert_allclose(a.mel, b.mel, atol=1e-5)
    assert got[-1].last and not any(g.last for g in got[:-1])


def test_chunks_are_the_sixteen_mel_frames_of_the_frame():
    x = (0.3 * np.random.default_rng(2).standard_normal(16000)).astype(np.float32)
    x = qa.pcm16_to_float(qa.float_to_pcm16(x))  # exact in 16-bit PCM
    frames = qa.features_for_audio(x, 16000)
    y = np.concatenate([qa.pcm16_to_float(f.audio) for f in frames])
    mel = qa.log_mel_spectrogram(y)
    assert mel.shape == (80, 16 * 25)
    for k in (0, 3, 10, 24):
        np.testing.assert_allclose(frames[k].mel, mel[:, 16 * k: 16 * k + 16], atol=1e-4)


def test_chunk_sees_only_its_frame_and_the_window_before():
    x = np.zeros(6400, np.float32)
    x[640 * 5: 640 * 6] = tone(16000, 0.04, 500, 0.5)  # frame 5 loud, the rest silent
    frames = qa.features_for_audio(x, 16000)
    levels = [f.mel.mean() for f in frames]
    assert np.argmax(levels) == 5
    np.testing.assert_allclose(frames[4].mel, qa.SILENCE_LEVEL)
    assert levels[6] > qa.SILENCE_LEVEL  # the window reaches 22.5 ms back
    np.testing.assert_allclose(frames[7].mel, qa.SILENCE_LEVEL)


def test_frame_is_ready_once_its_audio_arrived():
    f = qa.SpeechFeaturizer()
    assert f.feed(np.zeros(639, np.float32), 16000) == []
    assert len(f.feed(np.zeros(1, np.float32), 16000)) == 1
    assert len(f.feed(np.zeros(100, np.float32), 16000)) == 0
    tail = f.flush()
    assert len(tail) == 1 and tail[0].last
    assert f.pending_samples == 0


def test_frame_audio_is_the_resampled_speech():
    x = tone(16000, 0.2, 300.0)
    frames = qa.features_for_audio(x, 16000)
    y = np.concatenate([qa.pcm16_to_float(f.audio) for f in frames])
    np.testing.assert_allclose(y[: len(x)], x, atol=1 / 16000)
    assert len(y) == 5 * 640


def test_louder_speech_gives_higher_features_and_silence_is_floor():
    quiet = qa.features_for_audio(tone(16000, 0.4, 300, 0.01), 16000)
    loud = qa.features_for_audio(tone(16000, 0.4, 300, 0.5), 16000)
    assert loud[5].mel.mean() > quiet[5].mel.mean() + 0.2
    silent = qa.features_for_audio(np.zeros(3200, np.float32), 16000)
    np.testing.assert_allclose(silent[3].mel, qa.SILENCE_LEVEL)


def test_sample_rate_change_mid_speech():
    f = qa.SpeechFeaturizer()
    out = f.feed(tone(8000, 0.5), 8000) + f.feed(tone(48000, 0.5), 48000) + f.flush()
    assert len(out) == 25  # 1.0 s of audio at 16 kHz is 25 frames


# ------------------------------------------------------------------ records

def test_video_control_records():
    c = VideoControl.from_audio(b"\x01\x00\x02\x00", 22050, False)
    assert c.audio == b"\x01\x00\x02\x00" and c.sample_rate == 22050 and c.last_chunk is False
    assert VideoControl.from_audio(b"", 16000).last_chunk is True
    with pytest.raises(ValueError):
        VideoControl.from_audio(b"\x01", 16000)
    with pytest.raises(ValueError):
        VideoControl.from_audio(b"\x01\x00", 0)
    with pytest.raises(TypeError):
        VideoControl(audio="text")
    e = VideoControl(end_of_speech=True)
    assert e.audio is None and e.end_of_speech


# ------------------------------------------------------------------ input buffer

async def test_input_buffer_aput_waits_for_room():
    buf = InputBuffer(2)
    buf.set_loop(asyncio.get_running_loop())
    await buf.aput(1)
    await buf.aput(2)
    task = asyncio.create_task(buf.aput(3))
    await asyncio.sleep(0.05)
    assert not task.done()
    assert await asyncio.get_running_loop().run_in_executor(None, buf.get, 1.0) == 1
    await asyncio.wait_for(task, 1.0)
    assert [buf.get(0), buf.get(0), buf.get(0)] == [2, 3, None]


def test_input_buffer_get_wakes_on_put():
    buf = InputBuffer()
    threading.Timer(0.05, lambda: buf.put_nowait("x")).start()
    t0 = time.monotonic()
    assert buf.get(2.0) == "x"
    assert time.monotonic() - t0 < 1.0


# ------------------------------------------------------------------ frame loop

class FakeGen:
    def __init__(self):
        self.speech_calls = []
        self.idle_calls = []

    def process_audio(self, mel, name, idx):
        self.speech_calls.append((name, idx))
        return np.full((4, 6, 3), 200, np.uint8)

    def process_audio_batch(self, mels, name, idxs, workers):
        return [self.process_audio(m, name, i) for m, i in zip(mels, idxs)]

    def get_original_frame(self, name, idx):
        self.idle_calls.append((name, idx))
        return np.zeros((4, 6, 3), np.uint8)


class Graph:
    speaking_video = "talk"
    idle_video = "idle"


class FakeLoaded(Quorvale):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.video_graph = Graph()
        self.loads = 0

    def load_data(self):
        self.loads += 1
        with self._lock:
            self._generator = FakeGen()
            self._video_loaded = True


def take(it, n):
    return [next(it) for _ in range(n)]


def test_speech_frames_then_idle_frames_on_one_playhead():
    rt = FakeLoaded()
    rt.push_audio(pcm(tone(16000, 0.3)), 16000)  # 7.5 frames -> 8 frames
    it = rt.run(idle_timeout=5)
    frames = take(it, 10)
    assert [f.is_speech for f in frames] == [True] * 8 + [False] * 2
    assert [f.index for f in frames] == list(range(10))
    assert [f.frame_idx for f in frames] == list(range(10))
    assert frames[7].end_of_speech and not frames[6].end_of_speech
    assert all(isinstance(f, VideoFrame) for f in frames)
    assert frames[8].audio == bytes(1280) and frames[8].video_name == "idle"
    assert frames[0].video_name == "talk"
    assert rt.loads == 1
    rt.cleanup()


def test_idle_frames_are_paced_and_only_when_consumer_is_empty():
    rt = FakeLoaded()
    it = rt.run(idle_timeout=5)
    t0 = time.monotonic()
    take(it, 6)
    assert time.monotonic() - t0 >= 0.15  # about 25 per second
    empty = [False]
    it2 = None
    rt.cleanup()
    rt2 = FakeLoaded()
    it2 = rt2.run(lambda: empty[0], idle_timeout=5)
    got = []
    th = threading.Thread(target=lambda: got.append(next(it2)))
    th.start()
    th.join(0.3)
    assert th.is_alive() and not got  # consumer still has frames: no idle frame
    empty[0] = True
    th.join(2)
    assert got and not got[0].is_speech
    rt2.cleanup()


def test_idle_timeout_ends_the_iterator():
    rt = FakeLoaded()
    t0 = time.monotonic()
    frames = list(rt.run(lambda: False, idle_timeout=0.2))
    assert frames == [] and 0.15 < time.monotonic() - t0 < 1.5


def test_flush_record_ends_streamed_speech():
    rt = FakeLoaded()
    rt.push_audio(pcm(tone(16000, 0.05)), 16000, last_chunk=False)  # 800 samples
    it = rt.run(lambda: False, idle_timeout=5)
    first = next(it)
    assert first.is_speech and not first.end_of_speech
    rt.push(VideoControl(end_of_speech=True))
    second = next(it)
    assert second.is_speech and second.end_of_speech
    rt.cleanup()


def test_end_of_speech_on_a_frame_boundary_is_still_marked():
    rt = FakeLoaded()
    rt.push_audio(pcm(tone(16000, 0.04)), 16000, last_chunk=False)  # exactly one frame
    it = rt.run(lambda: False, idle_timeout=5)
    first = next(it)
    assert first.is_speech and not first.end_of_speech
    rt.push(VideoControl(end_of_speech=True))
    closing = next(it)
    assert closing.is_speech and closing.end_of_speech and closing.audio == bytes(1280)
    # audio and its end in one record: the last frame itself carries the mark
    rt.push_audio(pcm(tone(16000, 0.08)), 16000, last_chunk=True)
    frames = [next(it), next(it)]
    assert [f.end_of_speech for f in frames] == [False, True]
    # an end without any speech before it is an utterance of its own
    rt.push(VideoControl(end_of_speech=True))
    rt.push_audio(pcm(tone(16000, 0.04)), 16000)
    assert next(it).end_of_speech
    rt.cleanup()


@pytest.mark.parametrize("push_end", [
    lambda rt: rt.push_audio(b"", 16000, last_chunk=True),
    lambda rt: rt.push(VideoControl(end_of_speech=True)),
    lambda rt: rt.push(VideoControl(audio=b"", last_chunk=True)),
], ids=["empty push", "end record", "empty audio record"])
@pytest.mark.parametrize("after_speech", [False, True])
def test_an_utterance_without_audio_still_ends(push_end, after_speech):
    rt = FakeLoaded()
    it = rt.run(lambda: False, idle_timeout=5)  # no idle frames: only what the input makes
    if after_speech:  # a complete utterance before it, its frames all out
        rt.push_audio(pcm(tone(16000, 0.08)), 16000, last_chunk=True)
        assert [next(it).end_of_speech for _ in range(2)] == [False, True]
    push_end(rt)
    got = []
    th = threading.Thread(target=lambda: got.append(next(it)), daemon=True)
    th.start()
    th.join(5)
    assert got, "no frame for the utterance without audio"
    closing = got[0]
    assert closing.end_of_speech and not closing.is_speech and closing.audio == bytes(1280)
    # exactly one frame: the next one comes from the next speech
    rt.push_audio(pcm(tone(16000, 0.04)), 16000, last_chunk=False)
    nxt = next(it)
    assert nxt.is_speech and not nxt.end_of_speech
    rt.cleanup()


def test_cleanup_ends_iterator_and_run_reloads():
    rt = FakeLoaded()
    it = rt.run(idle_timeout=None)
    next(it)
    done = []
    th = threading.Thread(target=lambda: done.append(list(it)))
    th.start()
    time.sleep(0.05)
    rt.cleanup()
    th.join(2)
    assert not th.is_alive()
    assert rt._generator is None and not rt._video_loaded
    it2 = rt.run(idle_timeout=1)
    assert next(it2) is not None and rt.loads == 2
    rt.cleanup()


def test_readers_of_a_running_iterator_are_released_after_it_ends():
    rt = FakeLoaded()
    rt.load_data()
    gen_ref = weakref.ref(rt._generator)
    gate = threading.Event()
    orig = FakeGen.get_original_frame

    def slow(self, name, idx):
        gate.wait(5)
        return orig(self, name, idx)

    rt._generator.get_original_frame = slow.__get__(rt._generator)
    it = rt.run(idle_timeout=None)
    th = threading.Thread(target=lambda: list(it))
    th.start()
    time.sleep(0.1)
    rt.cleanup(wait=0.1)  # iterator stuck inside the generator
    gc.collect()
    assert gen_ref() is not None  # still in use: not torn down
    gate.set()
    th.join(2)
    del it
    gc.collect()
    assert gen_ref() is None


def test_run_without_model():
    with pytest.raises(RuntimeError):
        Quorvale().run()


# ------------------------------------------------------------------ long speech

class MelSpy(FakeGen):
    """Keeps a copy of every feature chunk the frame loop hands over."""

    def __init__(self):
        super().__init__()
        self.mels = []

    def process_audio(self, mel, name, idx):
        self.mels.append(np.array(mel, copy=True))
        return super().process_audio(mel, name, idx)


class SpyLoaded(FakeLoaded):
    def load_data(self):
        self.loads += 1
        with self._lock:
            self._generator = MelSpy()
            self._video_loaded = True


def speech(rate, samples, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / rate
    x = 0.3 * np.sin(2 * np.pi * 180 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 1.3 * t))
    return pcm((x + 0.05 * rng.standard_normal(samples)).astype(np.float32))


def speech_frames(rt, it):
    frames = []
    while not frames or not frames[-1].end_of_speech:
        frames.append(next(it))
    return frames


# 16 kHz lengths around the runtime's featurizing pieces (40960 samples; a
# record's last piece takes up to twice that), and other rates.
@pytest.mark.parametrize("rate, samples, batch", [
    (16000, 81919, 1), (16000, 81920, 1), (16000, 81921, 1), (16000, 40960 * 5 + 17, 1),
    (16000, 40960 * 5 + 17, 3), (44100, 44100 * 9 + 5, 1), (8000, 8000 * 13, 2),
])
def test_long_speech_gives_the_features_of_the_whole_signal(rate, samples, batch):
    data = speech(rate, samples)
    rt = SpyLoaded(batch_workers=batch)
    rt.push_audio(data, rate)
    it = rt.run(lambda: False, idle_timeout=5)
    frames = speech_frames(rt, it)
    whole = qa.features_for_audio(qa.pcm16_to_float(data), rate)
    mels = rt._generator.mels
    assert len(frames) == len(mels) == len(whole)
    for f, mel, w in zip(frames, mels, whole):
        assert np.array_equal(mel, w.mel)  # bit for bit
        assert f.audio == w.audio
    assert [f.end_of_speech for f in frames] == [False] * (len(frames) - 1) + [True]
    it.close()
    rt.cleanup()


def test_end_of_long_speech_marks_its_last_frame_or_closes_it():
    rt = FakeLoaded()
    # the end arrives while the speech is still queued: its last frame is marked
    rt.push_audio(speech(16000, 16000 * 7), 16000, last_chunk=False)
    rt.push(VideoControl(end_of_speech=True))
    it = rt.run(lambda: False, idle_timeout=5)
    frames = speech_frames(rt, it)
    assert len(frames) == 175 and all(f.is_speech for f in frames)
    assert [i for i, f in enumerate(frames) if f.end_of_speech] == [174]
    # the end arrives after every frame went out: one frame of silence closes it
    rt.push_audio(speech(16000, 16000 * 7), 16000, last_chunk=False)
    frames = take(it, 175)
    assert not any(f.end_of_speech for f in frames)
    rt.push(VideoControl(end_of_speech=True))
    closing = next(it)
    assert closing.is_speech and closing.end_of_speech and closing.audio == bytes(1280)
    it.close()
    rt.cleanup()


@pytest.mark.parametrize("seconds", [2, 40])
def test_memory_stays_flat_with_the_length_of_pushed_speech(seconds):
    import tracemalloc

    rt = FakeLoaded()
    rt.push_audio(speech(16000, 16000 * seconds), 16000)
    it = rt.run(lambda: False, idle_timeout=5)
    tracemalloc.start()
    try:
        frames = speech_frames(rt, it)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(frames) == 25 * seconds
    # The features of all the speech at once took about 6 MB per second of it.
    assert peak < 12e6
    it.close()
    rt.cleanup()


def test_first_frame_of_long_speech_needs_only_its_first_piece():
    rt = FakeLoaded()
    fed = []
    feed = rt._featurizer.feed
    rt._featurizer.feed = lambda x, rate: fed.append(len(x)) or feed(x, rate)
    rt.push_audio(speech(16000, 16000 * 120), 16000)
    it = rt.run(lambda: False, idle_timeout=5)
    assert next(it).is_speech
    assert 0 < sum(fed) <= 2 * 40960
    it.close()
    rt.cleanup()


# ------------------------------------------------------------------ container layout

clip_reader = pytest.importorskip("quorvale.engine.clip_reader")
from quorvale.avatar_model import open_avatar_model, write_avatar_model  # noqa: E402
from quorvale.exceptions import ModelFormatError  # noqa: E402


def npy(arr):
    b = io.BytesIO()
    np.save(b, arr)
    return b.getvalue()


def base_manifest():
    return {
        "model_type": "ormlith",
        "audio": {"encoder": "enc", "cluster_features": "feat", "num_clusters": 2},
        "videos": [
            {"name": "idle", "frames": {"format": "blob", "entry": "idle/frames", "frame_count": 3},
             "face_data": "idle/face"},
            {"name": "talk", "frames": {"format": "mp4", "entry": "talk/frames", "frame_count": 3},
             "face_data": "talk/face",
             "avatar": {"kind": "patch_store", "bases": "talk/bases", "patches": "talk/patches"},
             "lip_sync": {"crop_bbox": [1, 1, 5, 5], "num_source_frames": 3, "num_clusters": 2}},
        ],
    }


def base_entries():
    names = ["enc", "idle/frames", "idle/face", "talk/frames", "talk/face", "talk/bases",
             "talk/patches"]
    e = {n: b"data-" + n.encode() for n in names}
    e["feat"] = npy(np.ones((2, 4), np.float32))
    return e


def make(tmp_path, manifest=None, entries=None, name="m.imx"):
    path = str(tmp_path / name)
    write_avatar_model(path, manifest or base_manifest(),
                       base_entries() if entries is None else entries)
    return path


def test_layout_parses_and_defaults(tmp_path):
    m = open_avatar_model(make(tmp_path))
    assert list(m.videos) == ["idle", "talk"]
    assert m.idle_video == "idle" and m.speaking_video == "talk"
    talk = m.videos["talk"]
    assert talk.frames_format == "mp4" and talk.can_lip_sync
    assert not m.videos["idle"].can_lip_sync
    c = clip_reader.ImxContainer(m.path)
    assert (talk.bases.offset, talk.bases.size) == tuple(c.get_entry("talk/bases"))
    np.testing.assert_array_equal(m.read_cluster_features(), np.ones((2, 4), np.float32))
    assert m.face_data_buffer(talk).read() == b"data-talk/face"


def mutate(path_fn):
    def f(man):
        path_fn(man)
        return man
    return f


@pytest.mark.parametrize("change, message", [
    (lambda m: m.update(model_type="other"), "model_type"),
    (lambda m: m["audio"].update(encoder="missing"), "no entry 'missing'"),
    (lambda m: m["audio"].update(encoder="../../etc/passwd"), "no entry"),
    (lambda m: m["audio"].update(num_clusters="2"), "num_clusters"),
    (lambda m: m["videos"][1]["frames"].update(format="avi"), "format"),
    (lambda m: m["videos"][1]["frames"].update(frame_count=0), "frame_count"),
    (lambda m: m["videos"][1]["lip_sync"].update(crop_bbox=[5, 1, 1, 5]), "crop_bbox"),
    (lambda m: m["videos"][1]["lip_sync"].update(crop_bbox=[1, 1, 5]), "crop_bbox"),
    (lambda m: m["videos"][1]["lip_sync"].update(num_source_frames=4), "num_source_frames"),
    (lambda m: m["videos"][1]["lip_sync"].update(num_clusters=3), "num_clusters"),
    (lambda m: m["videos"][1].pop("avatar"), "speaking_video"),
    (lambda m: m.update(idle_video="nope"), "idle_video"),
    (lambda m: m.update(videos=[]), "videos"),
    (lambda m: m["videos"].append(dict(m["videos"][0])), "repeated"),
])
def test_layout_errors(tmp_path, change, message):
    man = base_manifest()
    change(man)
    with pytest.raises(ModelFormatError, match=message):
        open_avatar_model(make(tmp_path, man))


def test_empty_entry_is_refused(tmp_path):
    e = base_entries()
    e["talk/bases"] = b""
    with pytest.raises(ModelFormatError, match="empty"):
        open_avatar_model(make(tmp_path, entries=e))


def test_entry_range_past_end_of_file_is_refused(tmp_path):
    path = make(tmp_path)
    c = clip_reader.ImxContainer(path)
    off, size = c.get_entry("talk/patches")
    raw = bytearray(open(path, "rb").read())
    # rewrite that entry's size in the table to run past the end of the file
    name = b"talk/patches"
    pos = raw.index(struct.pack("<H", len(name)) + name) + 2 + len(name)
    raw[pos + 8: pos + 16] = struct.pack("<Q", size + 10_000)
    open(path, "wb").write(bytes(raw))
    with pytest.raises(ModelFormatError, match="outside the file"):
        open_avatar_model(path)


@pytest.mark.parametrize("payload", [b"not numpy", None])
def test_bad_cluster_features(tmp_path, payload):
    e = base_entries()
    if payload is None:
        b = io.BytesIO()
        np.save(b, np.array([{"a": 1}], dtype=object), allow_pickle=True)
        payload = b.getvalue()
    e["feat"] = payload
    m = open_avatar_model(make(tmp_path, entries=e))
    with pytest.raises(ModelFormatError):
        m.read_cluster_features()


@pytest.fixture(scope="module")
def clip_bytes(tmp_path_factory):
    """A good 3-frame MP4 clip, the same clip with an empty sample table
    (its video stream yields no frame) and bytes that are no clip at all."""
    import clipgen

    good = clipgen.make_clip(tmp_path_factory.mktemp("clip") / "c.mp4", 3).read_bytes()
    return {"good": good, "no_frame": clipgen.without_samples(good), "noise": bytes(range(256)) * 8}


@pytest.mark.ffmpeg
@pytest.mark.parametrize("kind, reason", [
    ("good", None),
    ("no_frame", "Clip '{path}' cannot be decoded: its video stream yields no frame"),
    ("noise", ""),  # FFmpeg's own text follows
])
def test_clip_entry_that_cannot_be_decoded_is_refused_by_name(tmp_path, clip_bytes, kind, reason):
    e = base_entries()
    e["talk/frames"] = clip_bytes[kind]
    path = make(tmp_path, entries=e)
    m = open_avatar_model(path)
    if reason is None:
        with m.open_frame_reader(m.videos["talk"]) as r:
            assert r.get(0).shape == (48, 64, 3) and r.get(2).shape == (48, 64, 3)
        return
    with pytest.raises(ModelFormatError) as err:
        m.open_frame_reader(m.videos["talk"])
    text = str(err.value)
    assert text.startswith("video 'talk': clip entry 'talk/frames' cannot be decoded: " + reason.format(path=path))
    assert f"'{path}'" in text and "Frame index" not in text


def test_not_a_container_or_no_manifest(tmp_path):
    plain = tmp_path / "plain.imx"
    plain.write_bytes(b"hello")
    with pytest.raises(ModelFormatError):
        open_avatar_model(str(plain))
    nm = tmp_path / "nm.imx"
    clip_reader.write_imx_v2_container(str(nm), {"a": b"x"})
    with pytest.raises(ModelFormatError, match="manifest"):
        open_avatar_model(str(nm))
    with pytest.raises(FileNotFoundError):
        open_avatar_model(str(tmp_path / "missing.imx"))


@pytest.mark.parametrize("raw", [b"[1, 2]", b"3", b'"ormlith"', b"true"])
def test_manifest_that_is_not_an_object_is_a_model_format_error(tmp_path, raw):
    path = str(tmp_path / "m.imx")
    clip_reader.write_imx_v2_container(path, {"manifest.json": raw})
    with pytest.raises(ModelFormatError, match="manifest must be a JSON object"):
        open_avatar_model(path)


def test_manifest_written_is_json(tmp_path):
    path = make(tmp_path)
    c = clip_reader.ImxContainer(path)
    assert json.loads(c.read_file("manifest.json"))["model_type"] == "ormlith"
