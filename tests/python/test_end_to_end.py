"""End to end: a small generated avatar container, speech pushed in, frames out."""

import asyncio
import math
import shutil

import numpy as np
import pytest

for _mod in ("quorvale.lib.generator", "quorvale.engine.patch_store", "quorvale.engine.clip_data",
             "quorvale.engine.clip_reader", "quorvale.engine._clip_decoder"):
    pytest.importorskip(_mod)
if not shutil.which("ffmpeg"):
    pytest.skip("ffmpeg command not available", allow_module_level=True)

from quorvale import audio as qa  # noqa: E402
from quorvale.avatar_model import open_avatar_model  # noqa: E402
from quorvale.engine.compression import decode_jpeg  # noqa: E402
from quorvale.engine.inference import AudioEncoder  # noqa: E402
from quorvale.engine.knn import AudioFeatureIndex  # noqa: E402
from quorvale.runtime import Quorvale  # noqa: E402
from quorvale.stream_runtime import AsyncQuorvale  # noqa: E402
from quorvale.tools.make_demo_avatar import build_demo_avatar  # noqa: E402

FRAMES, SIZE, CLUSTERS = 8, 128, 4


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("avatar") / "avatar.imx")
    build_demo_avatar(path, num_frames=FRAMES, size=SIZE, num_clusters=CLUSTERS, clusters="levels")
    return path


@pytest.fixture(scope="module")
def reference(avatar, tmp_path_factory):
    """Independent readers over the same container, for expected pixels."""
    import h5py

    model = open_avatar_model(avatar)
    talk = model.videos["talk"]
    originals = model.open_frame_reader(talk)
    store = model.open_avatar_reader(talk)
    idle = model.open_frame_reader(model.videos["idle"])
    with h5py.File(model.face_data_buffer(talk), "r") as f:
        boxes = [tuple(int(v) for v in row) for row in f["face_coords"][:]]
        masks = [decode_jpeg(bytes(m)) for m in f["face_masks"]]
    tmp = tmp_path_factory.mktemp("enc")
    enc_path = str(tmp / "enc.onnx")
    with open(enc_path, "wb") as fh:
        fh.write(model.read_audio_encoder())
    encoder = AudioEncoder(enc_path)
    index = AudioFeatureIndex()
    index.set_features(model.read_cluster_features())
    return dict(originals=[originals.get(i) for i in range(FRAMES)],
                idle=[idle.get(i) for i in range(FRAMES)],
                store=store, boxes=boxes, masks=masks, encoder=encoder, index=index)


def speech(seconds_loud=(0.16, 0.2), rate=16000):
    """Silence, a loud stretch, a quiet stretch, silence."""
    parts = [np.zeros(int(0.12 * rate)),
             0.6 * np.sin(2 * np.pi * 220 * np.arange(int(seconds_loud[0] * rate)) / rate),
             0.02 * np.sin(2 * np.pi * 220 * np.arange(int(seconds_loud[1] * rate)) / rate),
             np.zeros(int(0.1 * rate))]
    x = np.concatenate(parts).astype(np.float32)
    return qa.float_to_pcm16(x), rate


async def push_in_pieces(rt, pcm, rate, piece_s=0.04):
    piece = int(rate * piece_s) * 2
    for i in range(0, len(pcm), piece):
        await rt.push_audio(pcm[i:i + piece], rate, i + piece >= len(pcm))


async def speak_and_collect(rt, pcm, rate):
    frames = []
    pusher = asyncio.create_task(push_in_pieces(rt, pcm, rate))
    async for f in rt.run():
        frames.append(f)
        if f.end_of_speech:
            break
    await pusher
    return frames


def expected_clusters(pcm, rate, ref):
    chunks = qa.features_for_audio(qa.pcm16_to_float(pcm), rate)
    emb = ref["encoder"].encode_batch(np.stack([c.mel for c in chunks]))
    return [int(c) for c in ref["index"].find_nearest_batch(emb)]


def check_speech_frame(frame, cluster, ref):
    f = frame.frame_idx % FRAMES
    img = frame.frame
    assert img.shape == (SIZE, SIZE, 3) and img.dtype == np.uint8
    x1, y1, x2, y2 = ref["boxes"][f]
    orig = ref["originals"][f]
    outside = np.ones(img.shape[:2], bool)
    outside[y1:y2, x1:x2] = False
    np.testing.assert_array_equal(img[outside], orig[outside])
    crop = ref["store"].get(f * CLUSTERS + cluster)
    solid = ref["masks"][f][..., 0] == 255
    assert solid.sum() > 0.3 * solid.size
    np.testing.assert_array_equal(img[y1:y2, x1:x2][solid], crop[solid])


async def test_speech_becomes_lip_synced_frames_and_restart_works(avatar, reference):
    rt = await AsyncQuorvale.create(model_path=avatar)
    await rt.load_data_async()
    pcm, rate = speech()
    clusters = expected_clusters(pcm, rate, reference)
    assert len(set(clusters)) >= 3  # silence, loud and quiet pick different mouths
    for _round in range(2):
        frames = await speak_and_collect(rt, pcm, rate)
        talk = [f for f in frames if f.is_speech]
        assert len(talk) == math.ceil(len(pcm) / 2 / 640) == len(clusters)
        assert all(not f.is_speech for f in frames[: len(frames) - len(talk)])
        # one continuous playhead
        idx = [f.frame_idx for f in frames]
        assert idx == list(range(idx[0], idx[0] + len(frames)))
        for f, c in zip(talk, clusters):
            check_speech_frame(f, c, reference)
        # BGR: the backdrop is blue, so channel 0 dominates at the top
        top = talk[0].frame[2, 2].astype(int)
        assert top[0] > top[1] > top[2]
        audio = b"".join(f.audio for f in talk)
        assert audio[: len(pcm)] == pcm and set(audio[len(pcm):]) <= {0}
        await rt.stop()


async def test_idle_frames_come_from_the_idle_video(avatar, reference):
    rt = await AsyncQuorvale.create(model_path=avatar)
    frames = []
    async for f in rt.run(idle_timeout=5):
        frames.append(f)
        if len(frames) == 4:
            break
    await rt.stop()
    for f in frames:
        assert not f.is_speech and f.video_name == "idle" and f.audio == bytes(1280)
        np.testing.assert_array_equal(f.frame, reference["idle"][f.frame_idx % FRAMES])


async def test_stop_is_quick_while_streaming(avatar):
    rt = await AsyncQuorvale.create(model_path=avatar, output_buffer_size=2)
    pcm, rate = speech((1.0, 1.0))
    await rt.push_audio(pcm, rate)
    async for _ in rt.run():
        break
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    await rt.stop()
    assert loop.time() - t0 < 1.0
    assert rt._thread is None


def noise(seconds, rate=16000, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-12000, 12000, int(seconds * rate), dtype=np.int16).tobytes()


async def frames_of_run(rt, until, limit=60):
    """Frames of one run() up to the first for which `until` holds (or
    `limit` frames), then a break."""
    got = []
    async for f in rt.run():
        got.append(f)
        if until(f) or len(got) >= limit:
            break
    return got


def break_then_go_on(rt, how):
    """1 s of speech pushed at once, frames 0-5 taken by a run() left with a
    break, then the rest read by a later run(), `how` saying where each runs."""
    async def first():
        await rt.push_audio(noise(1.0), 16000, last_chunk=True)
        return await frames_of_run(rt, lambda f: False, limit=6)

    async def rest():
        return await frames_of_run(rt, lambda f: f.end_of_speech)

    if how == "same loop":
        async def both():
            return await first() + await rest()
        return asyncio.run(both())
    if how == "same loop, paused":
        async def paused():
            head = await first()
            await asyncio.sleep(0.5)
            return head + await rest()
        return asyncio.run(paused())
    if how == "second asyncio.run":
        head = asyncio.run(first())
        return head + asyncio.run(rest())
    if how == "iterator kept past asyncio.run":
        # Closed by the loop's shutdown (shutdown_asyncgens) rather than when
        # the coroutine that broke off drops it.
        kept = []

        async def first_kept():
            await rt.push_audio(noise(1.0), 16000, last_chunk=True)
            it = rt.run()
            kept.append(it)
            return [await it.__anext__() for _ in range(6)]
        head = asyncio.run(first_kept())
        return head + asyncio.run(rest())
    assert how == "new_event_loop closed"
    loop = asyncio.new_event_loop()
    try:
        head = loop.run_until_complete(first())
    finally:
        loop.close()
    return head + asyncio.run(rest())


@pytest.mark.parametrize("how", ["same loop", "same loop, paused", "second asyncio.run",
                                 "iterator kept past asyncio.run", "new_event_loop closed"])
def test_a_run_left_with_a_break_loses_nothing_on_any_event_loop(avatar, how):
    async def create():
        rt = await AsyncQuorvale.create(model_path=avatar)
        await rt.load_data_async()
        return rt

    rt = asyncio.run(create())
    try:
        frames = break_then_go_on(rt, how)
        # 1 s at 16 kHz is 25 frames: each of them once, in order, the last
        # one (and only it) marked as the end of the speech.
        assert [f.index for f in frames] == list(range(25))
        assert [f.is_speech for f in frames] == [True] * 25
        assert [f.end_of_speech for f in frames] == [False] * 24 + [True]
        audio = b"".join(f.audio for f in frames)
        assert audio == noise(1.0)

        # A later run() on a third loop goes on with the same stream: idle
        # frames, then a new push is heard.
        async def third():
            idle = await frames_of_run(rt, lambda f: False, limit=3)
            await rt.push_audio(noise(0.2, seed=1), 16000, last_chunk=True)
            return idle + await frames_of_run(rt, lambda f: f.end_of_speech)

        later = asyncio.run(third())
        assert [f.index for f in later] == list(range(25, 25 + len(later)))
        assert not any(f.is_speech for f in later[:3])
        # 0.2 s is 5 frames, one run of them at the end, the last one marked
        assert [i for i, f in enumerate(later) if f.is_speech] == list(range(len(later) - 5, len(later)))
        assert [f.end_of_speech for f in later] == [False] * (len(later) - 1) + [True]
        assert b"".join(f.audio for f in later[-5:]) == noise(0.2, seed=1)
    finally:
        asyncio.run(rt.stop())


def test_synchronous_runtime_directly(avatar, reference):
    rt = Quorvale(model_path=avatar)
    pcm, rate = speech()
    rt.push_audio(pcm, rate)
    it = rt.run(idle_timeout=2)
    frames = [next(it) for _ in range(math.ceil(len(pcm) / 2 / 640))]
    assert all(f.is_speech for f in frames) and frames[-1].end_of_speech
    for f, c in zip(frames, expected_clusters(pcm, rate, reference)):
        check_speech_frame(f, c, reference)
    rt.cleanup()


def test_resampled_speech_at_44k(avatar):
    rt = Quorvale(model_path=avatar)
    x = 0.3 * np.sin(2 * np.pi * 300 * np.arange(44100) / 44100)
    rt.push_audio(qa.float_to_pcm16(x), 44100)
    it = rt.run(idle_timeout=2)
    frames = [next(it) for _ in range(25)]
    assert all(f.is_speech for f in frames) and frames[-1].end_of_speech
    rt.cleanup()


@pytest.mark.skipif(not shutil.which("espeak-ng"), reason="espeak-ng not installed")
def test_demo_clusters_close_the_mouth_in_silence_and_open_it_on_vowels(tmp_path):
    from quorvale.tools.make_audio_encoder import write_audio_encoder
    from quorvale.tools.make_demo_avatar import espeak, fit_clusters

    enc = write_audio_encoder(str(tmp_path / "enc.onnx"))
    features, openness = fit_clusters(enc, 8)
    assert openness[0] == 0.0 and np.all(np.diff(openness) > 0)
    index = AudioFeatureIndex()
    index.set_features(features)
    encoder = AudioEncoder(enc)
    x, rate = espeak("aaaah")
    x = np.concatenate([np.zeros(rate // 2, np.float32), x])
    chunks = qa.features_for_audio(x, rate)
    clusters = index.find_nearest_batch(encoder.encode_batch(np.stack([c.mel for c in chunks])))
    opened = openness[np.asarray(clusters, dtype=int)]
    assert np.all(opened[:8] == 0.0)  # half a second of silence: closed
    loudest = np.argsort([c.rms for c in chunks])[-5:]
    assert opened[loudest].min() >= 0.5  # the vowel opens the mouth


def test_face_data_entry_linking_to_other_files_is_refused(tmp_path, monkeypatch):
    """A container's face data that links to a file outside it is a model
    format error; the outside file (here a named pipe) is never opened."""
    import io
    import os

    import h5py
    from clipdata_helpers import watch_fifo

    from quorvale.exceptions import ModelFormatError
    from quorvale.tools import make_demo_avatar

    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    real = make_demo_avatar.face_data_h5

    def linking_face_data(*args, **kwargs):
        src = io.BytesIO(real(*args, **kwargs))
        out = io.BytesIO()
        with h5py.File(src, "r") as a, h5py.File(out, "w") as b:
            b.attrs["frame_wh"] = a.attrs["frame_wh"]
            b["face_masks"] = h5py.ExternalLink(pipe, "/face_masks")
            a.copy("face_coords", b)
        return out.getvalue()

    monkeypatch.setattr(make_demo_avatar, "face_data_h5", linking_face_data)
    path = str(tmp_path / "linking.imx")
    build_demo_avatar(path, num_frames=4, size=64, num_clusters=2, clusters="levels")
    rt = Quorvale(model_path=path)
    with watch_fifo(pipe) as opened:
        with pytest.raises(ModelFormatError, match="must not refer to other files"):
            rt.load_data()
    assert not opened
    rt.cleanup()
