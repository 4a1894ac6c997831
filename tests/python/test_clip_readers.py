"""ClipReader, iter_video_frames and MP4ClipReader against the ffmpeg command's own decoding."""

from __future__ import annotations

import gc
import os
import resource
import subprocess
import threading

import numpy as np
import pytest

import clipgen
from descriptors import open_fds_to
from quorvale.engine import clip_reader as cr

pytestmark = pytest.mark.ffmpeg

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


class Clip:
    def __init__(self, path, gop):
        self.path = str(path)
        self.gop = gop
        self.ref = clipgen.reference_frames(path)

    @property
    def n(self):
        return len(self.ref)


# name: (file name, frames, make_clip keyword arguments)
CLIP_KINDS = {
    "bframes": ("bframes.mp4", 48, dict(gop=10, bframes=2)),
    "no_bframes": ("no_bframes.mp4", 30, dict(gop=8, bframes=0)),
    "short_gop": ("short_gop.mp4", 27, dict(gop=3, bframes=2)),
    "odd_width": ("odd_width.mp4", 24, dict(width=65, height=48, pix_fmt="yuv444p", gop=6, bframes=1)),
    "late_start": ("late_start.mp4", 30, dict(gop=7, bframes=2, extra=("-output_ts_offset", "1.3"))),
    "mpegts": ("stream.ts", 32, dict(gop=9, bframes=3)),
    "open_gop": ("open_gop.mp4", 40, dict(gop=12, bframes=3, x264="open-gop=1")),
    "variable_rate": (
        "variable_rate.mp4", 36,
        dict(gop=8, bframes=2, extra=("-vf", "setpts='(N+floor(N/4)*0.5+floor(N/9)*1.25)/25/TB'", "-fps_mode", "vfr")),
    ),
}


@pytest.fixture(scope="session")
def clipdir(tmp_path_factory):
    return tmp_path_factory.mktemp("clips")


@pytest.fixture(scope="session")
def clips(clipdir):
    out = {}
    for name, (fname, frames, kw) in CLIP_KINDS.items():
        kw = dict(kw)
        gop = kw["gop"]
        out[name] = Clip(clipgen.make_clip(clipdir / fname, frames, **kw), gop)
    return out


@pytest.fixture(scope="session")
def clip(clips):
    return clips["bframes"]


@pytest.fixture(scope="session")
def bad_inputs(clipdir, clip):
    audio = clipgen.make_audio_only(clipdir / "audio.m4a")
    noise = clipgen.make_random_bytes(clipdir / "noise.mp4")
    concat = clipdir / "list.ffconcat"
    concat.write_text(f"ffconcat version 1.0\nfile '{clip.path}'\n")
    playlist = clipdir / "list.m3u8"
    playlist.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.9,\n{clip.path}\n#EXT-X-ENDLIST\n")
    fifo = clipdir / "pipe.mp4"
    os.mkfifo(fifo)
    return {
        "fifo": (str(fifo), ValueError),
        "missing": (str(clipdir / "missing.mp4"), FileNotFoundError),
        "directory": (str(clipdir), IsADirectoryError),
        "audio_only": (str(audio), IndexError),
        "random_bytes": (str(noise), ValueError),
        "concat_script": (str(concat), ValueError),
        "playlist": (str(playlist), ValueError),
    }


@pytest.fixture(scope="session")
def frameless(clipdir):
    """An MPEG-TS file that declares a video stream but carries none of its packets."""
    one = clipgen.make_clip(clipdir / "one.ts", 3)
    data = one.read_bytes()
    keep = [data[i : i + 188] for i in range(0, len(data), 188) if (((data[i + 1] & 0x1F) << 8) | data[i + 2]) in (0, 0x11)]
    keep += [data[i : i + 188] for i in range(0, len(data), 188) if (((data[i + 1] & 0x1F) << 8) | data[i + 2]) == 0x1000][:1]
    path = clipdir / "frameless.ts"
    path.write_bytes(b"".join(keep))
    return str(path)


def assert_frame(frame, expected):
    assert isinstance(frame, np.ndarray)
    assert frame.dtype == np.uint8 and frame.shape == expected.shape
    assert frame.flags.c_contiguous and frame.flags.writeable
    np.testing.assert_array_equal(frame, expected)


# ---------------------------------------------------------------------------
# ClipReader


@pytest.mark.parametrize("name", list(CLIP_KINDS))
def test_clip_reader_matches_ffmpeg(clips, name):
    c = clips[name]
    r = cr.ClipReader(c.path)
    assert r.size() == c.n == CLIP_KINDS[name][1]
    assert (r.width, r.height) == (r._width, r._height) == (c.ref.shape[2], c.ref.shape[1])
    for i in range(c.n):
        frame = r.get(i)
        assert_frame(frame, c.ref[i])
        assert clipgen.frame_index(frame) == i
    assert_frame(r.get(-1), c.ref[-1])
    assert_frame(r.get(-c.n), c.ref[0])


@pytest.mark.parametrize(
    "index, shown",
    [(48, 48), (-49, -1), (1000, 1000), (-1000, -952)],
)
def test_clip_reader_index_out_of_range(clip, index, shown):
    r = cr.ClipReader(clip.path)
    with pytest.raises(IndexError) as e:
        r.get(index)
    assert str(e.value) == f"Frame index {shown} out of range [0, 48)"


def test_clip_reader_hands_out_independent_copies(clip):
    r = cr.ClipReader(clip.path)
    a, b = r.get(7), r.get(7)
    assert a is not b and not np.shares_memory(a, b)
    a[:] = 0
    assert_frame(b, clip.ref[7])
    assert_frame(r.get(7), clip.ref[7])
    assert_frame(r.get(2.7), clip.ref[2])
    assert_frame(r.get(np.int64(3)), clip.ref[3])


def test_clip_reader_after_close(clip):
    r = cr.ClipReader(clip.path)
    before = (r.size(), r.width, r.height)
    r.close()
    r.close()
    assert (r.size(), r.width, r.height) == before
    assert_frame(r.get(5), clip.ref[5])
    assert type(r).__module__ == "quorvale.engine.clip_reader"
    assert not hasattr(r, "__enter__")
    r.extra = 1  # plain instance attributes are allowed


@pytest.mark.parametrize("thread_count", [0, 1, 8, -3, 2.9])
def test_clip_reader_thread_count_has_no_effect(clips, thread_count):
    c = clips["short_gop"]
    r = cr.ClipReader(c.path, "", thread_count)
    assert r.size() == c.n
    assert_frame(r.get(c.n - 1), c.ref[-1])


LIMIT_ENV = "QUORVALE_MAX_CLIP_BYTES"


@pytest.fixture(scope="session")
def huge_clip(clipdir):
    """600 frames of 2048x2048 (7.5 GB decoded) in well under a megabyte: one short piece, copied 60 times."""
    piece = clipdir / "huge_piece.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=2048x2048:r=25", "-frames:v", "10",
                    "-c:v", "libx264", "-preset", "ultrafast", str(piece)], check=True)
    listing = clipdir / "huge.ffconcat"
    listing.write_text("ffconcat version 1.0\n" + f"file '{piece}'\n" * 60)
    out = clipdir / "huge.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-safe", "0", "-i", str(listing), "-c", "copy", str(out)], check=True)
    return str(out)


def test_clip_reader_refuses_a_clip_over_the_default_bound_before_decoding(huge_clip, monkeypatch):
    monkeypatch.delenv(LIMIT_ENV, raising=False)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError) as e:
        cr.ClipReader(huge_clip)
    assert str(e.value) == (f"Clip '{huge_clip}' would decode to 600 frames of 2048x2048 (7549747200 bytes), more than "
                            f"the 4294967296 bytes that {LIMIT_ENV} allows; read it frame by frame instead")
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 200_000  # KiB: nothing was decoded
    # The frame-by-frame readers are not bounded by it.
    m = cr.MP4ClipReader(huge_clip, frame_count=600)
    assert m.get(599).shape == (2048, 2048, 3)
    assert next(iter(cr.iter_video_frames(huge_clip))).shape == (2048, 2048, 3)


@pytest.fixture(scope="session")
def annexb_clip(clipdir, clip):
    """The test clip as a raw H.264 stream: it declares no frame count and no duration."""
    out = clipdir / "bframes.h264"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", clip.path, "-c", "copy", "-bsf:v", "h264_mp4toannexb", str(out)],
                   check=True)
    return str(out)


FRAME_BYTES = 64 * 48 * 3


@pytest.mark.parametrize("source", ["mp4", "h264"])
@pytest.mark.parametrize("frames_allowed", [47, 48])
def test_clip_reader_bound_is_a_setting(clip, annexb_clip, monkeypatch, source, frames_allowed):
    path = clip.path if source == "mp4" else annexb_clip
    limit = frames_allowed * FRAME_BYTES + FRAME_BYTES - 1
    monkeypatch.setenv(LIMIT_ENV, str(limit))
    if frames_allowed >= clip.n:
        assert cr.ClipReader(path).size() == clip.n
        return
    with pytest.raises(ValueError) as e:
        cr.ClipReader(path)
    if source == "mp4":  # declared by the container: refused before decoding
        assert str(e.value) == (f"Clip '{path}' would decode to 48 frames of 64x48 (442368 bytes), more than the "
                                f"{limit} bytes that {LIMIT_ENV} allows; read it frame by frame instead")
    else:  # nothing declared: refused as the frames arrive
        assert str(e.value) == (f"Clip '{path}' decodes to more than the {limit} bytes that {LIMIT_ENV} allows "
                                f"(stopped after 47 frames); read it frame by frame instead")


@pytest.mark.parametrize("value", ["abc", "0", "-5", "12x", " 7", "+9", "99999999999999999999999"])
def test_clip_reader_bound_setting_must_be_a_positive_number(clip, monkeypatch, value):
    monkeypatch.setenv(LIMIT_ENV, value)
    with pytest.raises(ValueError, match=f"^{LIMIT_ENV} must be a positive whole number of bytes"):
        cr.ClipReader(clip.path)


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, name, expected, got",
    [
        ((None,), {}, "video_path", "str", "NoneType"),
        ((b"a.mp4",), {}, "video_path", "str", "bytes"),
        ((StrSub("a.mp4"),), {}, "video_path", "str", "StrSub"),
        (("a.mp4", None), {}, "key", "str", "NoneType"),
        (("a.mp4",), {"key": b"k"}, "key", "str", "bytes"),
        (("a.mp4", "", "2"), {}, "thread_count", "int", "str"),
        (("a.mp4",), {"thread_count": None}, "thread_count", "int", "NoneType"),
    ],
)
def test_clip_reader_argument_types(args, kwargs, name, expected, got):
    with pytest.raises(TypeError) as e:
        cr.ClipReader(*args, **kwargs)
    assert str(e.value).startswith(TYPE_MSG.format(name, expected, got))


def test_str_subclass_note():
    with pytest.raises(TypeError, match="strict") as e:
        cr.ClipReader(StrSub("a.mp4"))
    assert str(e.value).startswith(TYPE_MSG.format("video_path", "str", "StrSub") + ". Note")
    with pytest.raises(TypeError, match="strict"):
        cr.iter_video_frames("a.mp4", StrSub(""))


def test_clip_reader_get_argument_type(clip):
    r = cr.ClipReader(clip.path)
    with pytest.raises(TypeError) as e:
        r.get("1")
    assert str(e.value) == TYPE_MSG.format("index", "int", "str")


def test_frameless_clip(frameless):
    r = cr.ClipReader(frameless)
    assert r.size() == 0
    for index, shown in [(0, 0), (-1, -1)]:
        with pytest.raises(IndexError, match=rf"^Frame index {shown} out of range \[0, 0\)$"):
            r.get(index)
    assert list(cr.iter_video_frames(frameless)) == []
    m = cr.MP4ClipReader(frameless)
    assert m.size() == 0
    with pytest.raises(IndexError, match=r"^Frame index 0 out of range \[0, 0\)$"):
        m.get(0)
    with pytest.raises(StopIteration):
        m.get_next()


# ---------------------------------------------------------------------------
# Failures common to all readers


def _first_frame_of_iterator(path):
    return next(cr.iter_video_frames(path))


READER_OPENERS = {
    "ClipReader": lambda p: cr.ClipReader(p),
    "iter_video_frames": _first_frame_of_iterator,
    "MP4ClipReader": lambda p: cr.MP4ClipReader(p),
    "MP4ClipReader.from_bytes": lambda p: cr.MP4ClipReader.from_bytes(open(p, "rb").read()),
}


@pytest.mark.parametrize("opener", list(READER_OPENERS))
@pytest.mark.parametrize(
    "kind", ["missing", "directory", "fifo", "audio_only", "random_bytes", "concat_script", "playlist"]
)
def test_unreadable_inputs(bad_inputs, opener, kind):
    path, exc = bad_inputs[kind]
    if opener == "MP4ClipReader.from_bytes":
        if kind in ("missing", "directory", "fifo"):
            pytest.skip("no bytes to read")
        exc = exc if exc is not FileNotFoundError else ValueError
    with pytest.raises(exc):
        READER_OPENERS[opener](path)


def test_nested_files_are_never_opened(bad_inputs, clip):
    path, _ = bad_inputs["concat_script"]
    with pytest.raises(ValueError, match="concat"):
        cr.ClipReader(path)
    assert open_fds_to(clip.path) == 0


# ---------------------------------------------------------------------------
# Scrambled clips


@pytest.fixture(scope="session")
def scrambled(clipdir, clip):
    data = open(clip.path, "rb").read()
    default = clipdir / "default.qvtensor"
    default.write_bytes(clipgen.xor_scramble(data, cr.ENCRYPT_KEY))
    custom = clipdir / "custom.qvtensor"
    custom.write_bytes(clipgen.xor_scramble(data, "clé-spéciale".encode()))
    upper = clipdir / "plain.QVTENSOR"
    upper.write_bytes(data)
    return {"default": str(default), "custom": str(custom), "upper": str(upper)}


@pytest.mark.parametrize(
    "which, key",
    [("default", ""), ("default", None), ("custom", "clé-spéciale"), ("upper", "anything")],
)
def test_scrambled_clips(clip, scrambled, which, key):
    args = (scrambled[which],) if key is None else (scrambled[which], key)
    r = cr.ClipReader(*args)
    assert r.size() == clip.n
    assert r._is_encrypted == (which != "upper")
    for i in (0, 17, clip.n - 1):
        assert_frame(r.get(i), clip.ref[i])
    frames = list(cr.iter_video_frames(*args, max_frames=5))
    for i, f in enumerate(frames):
        assert_frame(f, clip.ref[i])
    assert len(frames) == 5


def test_scrambled_clip_with_explicit_default_key(clip, scrambled):
    r = cr.ClipReader(scrambled["default"], cr.ENCRYPT_KEY.decode("utf-8"))
    assert_frame(r.get(3), clip.ref[3])


def test_scrambled_clip_wrong_key_fails(scrambled):
    with pytest.raises(ValueError):
        cr.ClipReader(scrambled["custom"], "wrong key")
    with pytest.raises(ValueError):
        next(cr.iter_video_frames(scrambled["default"], "wrong key"))


def test_scrambled_clip_uses_current_module_key(clip, clipdir, monkeypatch):
    key = b"another_key_for_testing"
    path = clipdir / "rekeyed.qvtensor"
    path.write_bytes(clipgen.xor_scramble(open(clip.path, "rb").read(), key))
    with pytest.raises(ValueError):
        cr.ClipReader(str(path))
    monkeypatch.setattr(cr, "ENCRYPT_KEY", key)
    assert_frame(cr.ClipReader(str(path)).get(1), clip.ref[1])
    assert_frame(next(cr.iter_video_frames(str(path))), clip.ref[0])
    monkeypatch.setattr(cr, "ENCRYPT_KEY", b"")
    with pytest.raises(ZeroDivisionError):
        cr.ClipReader(str(path))


def test_scrambled_missing_file(clipdir):
    with pytest.raises(FileNotFoundError):
        cr.ClipReader(str(clipdir / "nothing.qvtensor"))


# ---------------------------------------------------------------------------
# iter_video_frames


@pytest.mark.parametrize("name", ["bframes", "odd_width", "mpegts"])
def test_iter_video_frames_matches_ffmpeg(clips, name):
    c = clips[name]
    frames = list(cr.iter_video_frames(c.path))
    assert len(frames) == c.n
    for i, f in enumerate(frames):
        assert_frame(f, c.ref[i])
    assert len({id(f) for f in frames}) == c.n


@pytest.mark.parametrize("max_frames, count", [(0, 0), (-1, 48), (-7, 48), (100, 48), (48, 48), (3, 3), (3.9, 3)])
def test_iter_video_frames_max_frames(clip, max_frames, count):
    frames = list(cr.iter_video_frames(clip.path, "", 0, max_frames))
    assert len(frames) == count
    r = cr.ClipReader(clip.path)
    for i, f in enumerate(frames):
        np.testing.assert_array_equal(f, r.get(i))


def test_iter_video_frames_is_lazy(clipdir):
    gen = cr.iter_video_frames(str(clipdir / "missing.mp4"))
    assert iter(gen) is gen
    del gen  # never advanced: nothing reported
    gen = cr.iter_video_frames(str(clipdir / "missing.mp4"))
    with pytest.raises(FileNotFoundError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize(
    "args, kwargs, name, expected, got",
    [
        ((None,), {}, "video_path", "str", "NoneType"),
        (("a.mp4", 1), {}, "key", "str", "int"),
        (("a.mp4",), {"max_frames": "3"}, "max_frames", "int", "str"),
        (("a.mp4", "", []), {}, "thread_count", "int", "list"),
    ],
)
def test_iter_video_frames_argument_types(args, kwargs, name, expected, got):
    with pytest.raises(TypeError) as e:
        cr.iter_video_frames(*args, **kwargs)
    assert str(e.value).startswith(TYPE_MSG.format(name, expected, got))


def test_iter_video_frames_releases_the_file(clip):
    gen = cr.iter_video_frames(clip.path)
    next(gen), next(gen)
    assert open_fds_to(clip.path) == 1
    del gen
    gc.collect()
    assert open_fds_to(clip.path) == 0

    gen = cr.iter_video_frames(clip.path)
    next(gen)
    gen.close()
    assert open_fds_to(clip.path) == 0
    with pytest.raises(StopIteration):
        next(gen)

    gen = cr.iter_video_frames(clip.path, max_frames=2)
    assert len(list(gen)) == 2
    assert open_fds_to(clip.path) == 0


# ---------------------------------------------------------------------------
# MP4ClipReader


def test_mp4_reader_forward_pass(clip):
    m = cr.MP4ClipReader(clip.path)
    assert m.size() == m._frame_count == clip.n
    assert (m.width, m.height) == (m._width, m._height) == (64, 48)
    assert m._mp4_bytes is None and m._path == clip.path and m._current_frame_idx == -1
    for i in range(clip.n):
        assert_frame(m.get(i), clip.ref[i])
    stats = m._decode_stats()
    assert stats["decoded"] == clip.n and stats["seeks"] == 0 and stats["rewinds"] == 0


def backward_indices(c):
    keys = list(range(0, c.n, c.gop))
    before_keys = [k - 1 for k in keys[1:]]
    rng = np.random.default_rng(c.n)
    return before_keys[::-1] + keys[::-1] + [c.n - 1, 0, c.n - 1] + rng.integers(0, c.n, 40).tolist()


@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("name", list(CLIP_KINDS))
def test_mp4_reader_random_and_backward_access(clips, name, cache):
    c = clips[name]
    for frame_count in (0, c.n):
        m = cr.MP4ClipReader(c.path, frame_count=frame_count, cache_frames=cache)
        assert m._cache_frames is cache
        for i in backward_indices(c):
            frame = m.get(i)
            assert clipgen.frame_index(frame) == i
            assert_frame(frame, c.ref[i])
            assert m._current_frame_idx == i


# MPEG-TS seeks by decoding timestamps, so its first seek lands a little late.
@pytest.mark.parametrize("name, seeks", [("bframes", 1), ("late_start", 1), ("no_bframes", 1), ("mpegts", 2)])
def test_mp4_reader_backward_step_costs_one_group_of_pictures(clips, name, seeks):
    c = clips[name]
    m = cr.MP4ClipReader(c.path)
    m.get(c.gop * 2 + 5)
    before = m._decode_stats()
    assert_frame(m.get(c.gop + 2), c.ref[c.gop + 2])
    after = m._decode_stats()
    assert 1 <= after["seeks"] - before["seeks"] <= seeks and after["rewinds"] == before["rewinds"]
    assert after["decoded"] - before["decoded"] <= c.gop
    before = after
    m.get(c.gop * 2 + 5)
    assert_frame(m.get(c.gop + 3), c.ref[c.gop + 3])
    after = m._decode_stats()
    assert after["seeks"] - before["seeks"] == 1  # later seeks start with the margin that worked
    before = after
    assert_frame(m.get(0), c.ref[0])
    after = m._decode_stats()
    assert after["decoded"] - before["decoded"] == 1


def test_mp4_reader_repeated_index_decodes_once(clip):
    m = cr.MP4ClipReader(clip.path)
    a = m.get(7)
    decoded = m._decode_stats()["decoded"]
    b = m.get(7)
    assert m._decode_stats()["decoded"] == decoded
    assert a is not b and not np.shares_memory(a, b)
    a[:] = 1
    assert_frame(b, clip.ref[7])
    assert_frame(m.get(7), clip.ref[7])


def test_mp4_reader_cache_serves_everything_after_one_pass(clip):
    m = cr.MP4ClipReader(clip.path, cache_frames=True)
    for i in range(clip.n):
        m.get(i)
    decoded = m._decode_stats()["decoded"]
    for i in list(range(clip.n))[::-1] + [5, 5, 40]:
        assert_frame(m.get(i), clip.ref[i])
    m.seek_to_start()
    for i in range(clip.n):
        assert_frame(m.get(i), clip.ref[i])
    stats = m._decode_stats()
    assert stats["decoded"] == decoded and stats["cached"] == clip.n


def test_mp4_reader_cache_hit_then_miss_keeps_indices_right(clip):
    """A cache hit moves the current index without the decoder; later misses must still be exact."""
    m = cr.MP4ClipReader(clip.path, cache_frames=True)
    for i in range(10):
        m.get(i)
    assert_frame(m.get(3), clip.ref[3])  # hit, decoder still at 9
    assert_frame(m.get(12), clip.ref[12])  # miss above the current index
    assert_frame(m.get(4), clip.ref[4])  # hit
    index, frame = m.get_next()
    assert index == 5
    assert_frame(frame, clip.ref[5])
    index, frame = m.get_next()
    assert index == 6
    assert_frame(frame, clip.ref[6])


@pytest.mark.parametrize("extra, granted", [(0, True), (1, False)])
def test_mp4_reader_cache_cap(clip, extra, granted):
    largest = (1 << 30) // (64 * 48 * 3)
    m = cr.MP4ClipReader(clip.path, frame_count=largest + extra, cache_frames=True)
    assert m._cache_frames is granted
    assert m._decode_stats()["decoded"] == 0


def test_mp4_reader_get_next_loops(clip):
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n)
    seen = [m.get_next() for _ in range(clip.n + 3)]
    assert [i for i, _ in seen] == list(range(clip.n)) + [0, 1, 2]
    for i, f in seen:
        assert_frame(f, clip.ref[i])
    m.get(5)
    index, frame = m.get_next()
    assert index == 6
    assert_frame(frame, clip.ref[6])
    m.seek_to_start()
    assert m.get_next()[0] == 0


def test_mp4_reader_frame_count_too_large(clip):
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n + 10)
    assert m.size() == clip.n + 10
    with pytest.raises(IndexError) as e:
        m.get(clip.n)
    assert str(e.value) == f"Frame index {clip.n} out of range [0, {clip.n + 10})"
    assert m._at_end
    with pytest.raises(IndexError):
        m.get(clip.n + 2)
    assert_frame(m.get(3), clip.ref[3])
    m.get(clip.n - 1)
    with pytest.raises(IndexError):
        m.get(clip.n + 1)
    index, frame = m.get_next()
    assert index == 0
    assert_frame(frame, clip.ref[0])


def test_mp4_reader_frame_count_too_small(clip):
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n - 10)
    with pytest.raises(IndexError, match=rf"^Frame index {clip.n - 10} out of range \[0, {clip.n - 10}\)$"):
        m.get(clip.n - 10)
    seen = [m.get_next()[0] for _ in range(clip.n + 1)]
    assert seen == list(range(clip.n)) + [0]


@pytest.fixture(scope="session")
def sampleless(clipdir, clip):
    """An MP4 clip whose sample table lists no sample: its video stream yields no frame."""
    path = clipdir / "sampleless.mp4"
    path.write_bytes(clipgen.without_samples(open(clip.path, "rb").read()))
    return str(path)


@pytest.mark.parametrize("source", ["path", "byte_range", "from_bytes"])
@pytest.mark.parametrize("kind", ["frameless", "sampleless"])
def test_mp4_reader_clip_that_yields_no_frame_runs_out_at_once(clipdir, frameless, sampleless, kind, source):
    """A clip given a frame count whose stream yields no frame is the decoder running out before the target at
    its extreme: IndexError with the frame-index text, the reader left exhausted, and the clip named in a note
    that leaves str(e) as it is."""
    path = {"frameless": frameless, "sampleless": sampleless}[kind]
    data = open(path, "rb").read()
    if source == "path":
        m, shown = cr.MP4ClipReader(path, frame_count=12), f"'{path}'"
    elif source == "byte_range":
        outer = str(clipdir / f"holds_{kind}.bin")
        off, size = clipgen.embed(path, outer, prefix=77, suffix=31)
        m, shown = cr.MP4ClipReader(outer, base_offset=off, file_size=size, frame_count=12), f"'{outer}'"
    else:
        m, shown = cr.MP4ClipReader.from_bytes(data, 12), "<memory>"
    note = f"Clip {shown} cannot be decoded: its video stream yields no frame"
    for index, target in [(0, 0), (5, 5), (11, 11), (-1, 11), (0, 0)]:
        with pytest.raises(IndexError) as e:
            m.get(index)
        assert type(e.value) is IndexError
        assert str(e.value) == f"Frame index {target} out of range [0, 12)"
        assert e.value.__notes__ == [note]
        assert m._at_end and m._current_frame_idx == -1
    with pytest.raises(IndexError) as e:
        m._advance_to_frame(3)
    assert str(e.value) == "Frame index 3 out of range [0, 12)" and e.value.__notes__ == [note]
    # An index outside the count is refused before any decoding, without a note.
    with pytest.raises(IndexError, match=r"^Frame index 12 out of range \[0, 12\)$") as e:
        m.get(12)
    assert not hasattr(e.value, "__notes__")
    with pytest.raises(StopIteration):
        m.get_next()


def test_mp4_reader_clip_that_ends_early_carries_no_note(clip):
    """A clip that yields frames but fewer than its count runs out without the no-frame note."""
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n + 5)
    with pytest.raises(IndexError, match=rf"^Frame index {clip.n} out of range \[0, {clip.n + 5}\)$") as e:
        m.get(clip.n)
    assert not hasattr(e.value, "__notes__") and m._at_end


@pytest.fixture(scope="session")
def remuxed_clips(clipdir, clip):
    """The test clip cut at a frame that is not a key frame (MP4 keeps the frames before it and an edit list that
    drops them) and copied into Matroska."""
    out = {}
    for name, args in {"cut.mp4": ["-ss", "0.5"], "copy.mkv": [], "cut.mkv": ["-ss", "0.5"]}.items():
        path = clipdir / name
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, "-i", clip.path, "-c", "copy", str(path)], check=True)
        out[name] = Clip(path, clip.gop)
    return out


@pytest.mark.parametrize("name", list(CLIP_KINDS) + ["cut.mp4", "copy.mkv", "cut.mkv"])
def test_mp4_reader_counts_what_the_decoder_yields(clips, remuxed_clips, name):
    """The count taken at construction (from the packets where they tell it, else by decoding) is the number of
    frames decoding gives, and every one of them is served."""
    c = clips[name] if name in clips else remuxed_clips[name]
    for make in (lambda: cr.MP4ClipReader(c.path), lambda: cr.MP4ClipReader.from_bytes(open(c.path, "rb").read())):
        m = make()
        assert m.size() == c.n == cr.ClipReader(c.path).size()
        for i in [c.n - 1, 0, c.n // 2]:
            assert_frame(m.get(i), c.ref[i])
        m.seek_to_start()
        assert [m.get_next()[0] for _ in range(c.n + 1)] == list(range(c.n)) + [0]


# (In the open-GOP clip a frame after the last key frame needs frames before it, so decoding from the start is
# the only way there; the reader finds that out and still serves the right frame.)
@pytest.mark.parametrize("name", ["bframes", "variable_rate", "late_start", "no_bframes"])
@pytest.mark.parametrize("given_count", [False, True])
def test_mp4_reader_jumps_ahead_by_seeking(clips, name, given_count):
    """A fresh reader asked for a late frame seeks to the key frame before it (the packets give the timestamps)
    instead of decoding every frame up to it."""
    c = clips[name]
    m = cr.MP4ClipReader(c.path, frame_count=c.n if given_count else 0)
    target = c.n - 2
    assert_frame(m.get(target), c.ref[target])
    stats = m._decode_stats()
    assert stats["seeks"] >= 1 and stats["decoded"] <= 2 * c.gop
    for i in [3, target - c.gop, c.n - 1, 0] + list(range(c.n)):
        assert_frame(m.get(i), c.ref[i])


@pytest.mark.parametrize("cache", [False, True])
def test_mp4_reader_decodes_only_what_a_sought_frame_needs(clips, cache):
    """After a seek, B-frames shown before the target that nothing refers to are not decoded (without the cache,
    which keeps every frame on the way); the frames served stay exact."""
    c = clips["bframes"]
    m = cr.MP4ClipReader(c.path, cache_frames=cache)
    key = 3 * c.gop
    target = key + c.gop - 1  # the last frame of its group of pictures
    assert_frame(m.get(target), c.ref[target])
    decoded = m._decode_stats()["decoded"]
    assert decoded < c.gop if not cache else decoded >= c.gop
    for i in [target + 1, target - 3, key, target, c.n - 1, 1]:
        assert_frame(m.get(i), c.ref[i])
    m.seek_to_start()
    assert [m.get_next()[0] for _ in range(c.n + 1)] == list(range(c.n)) + [0]


@pytest.mark.parametrize("name", ["bframes", "short_gop"])
def test_mp4_reader_decodes_only_what_a_frame_of_the_first_group_needs(clips, name):
    """Going back into the first group of pictures decodes from the start, and there too the B-frames nothing
    refers to are left out; the frames served, and the sequence after them, stay exact."""
    c = clips[name]
    m = cr.MP4ClipReader(c.path)
    assert_frame(m.get(c.n - 1), c.ref[c.n - 1])
    target = c.gop - 1  # the last frame of the first group
    before = m._decode_stats()
    assert_frame(m.get(target), c.ref[target])
    after = m._decode_stats()
    assert after["rewinds"] == before["rewinds"] + 1
    assert after["decoded"] - before["decoded"] < c.gop
    for i in [target + 1, 1, 0, target, c.gop + 1]:
        assert_frame(m.get(i), c.ref[i])
    index, frame = m.get_next()
    assert index == c.gop + 2
    assert_frame(frame, c.ref[c.gop + 2])


# Frame 12 is stamped with the time of frame 11: two frames share one timestamp.
REPEATED_TS = ("-vf", "setpts='if(gte(N,12),N-1,N)/25/TB'", "-fps_mode", "passthrough")


@pytest.fixture(scope="session")
def repeated_timestamp_clips(clipdir):
    return {ext: Clip(clipgen.make_clip(clipdir / f"repeated_ts.{ext}", 30, gop=10, bframes=2, extra=REPEATED_TS), 10)
            for ext in ("ts", "mkv", "mp4")}


@pytest.mark.parametrize("ext", ["ts", "mkv", "mp4"])
@pytest.mark.parametrize("given_count", [False, True])
@pytest.mark.parametrize("cache", [False, True])
def test_mp4_reader_serves_every_frame_of_a_clip_with_a_repeated_timestamp(
        repeated_timestamp_clips, ext, given_count, cache):
    """Frames are indexed by decoding order: every index below size() is served, whatever the timestamps say."""
    c = repeated_timestamp_clips[ext]
    assert c.n == 30 and cr.ClipReader(c.path).size() == c.n
    m = cr.MP4ClipReader(c.path, frame_count=c.n if given_count else 0, cache_frames=cache)
    assert m.size() == c.n
    for i in list(range(c.n)) + list(range(c.n))[::-1] + [29, 3, 17, 0, 25]:
        assert_frame(m.get(i), c.ref[i])
    m.seek_to_start()
    seen = [m.get_next() for _ in range(2 * c.n + 1)]
    assert [i for i, _ in seen] == list(range(c.n)) * 2 + [0]
    for i, frame in seen:
        assert_frame(frame, c.ref[i])


@pytest.mark.parametrize("index, shown", [(-1, None), (-48, None), (-49, -1), (48, 48), (10**6, 10**6)])
def test_mp4_reader_index_range(clip, index, shown):
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n)
    if shown is None:
        assert_frame(m.get(index), clip.ref[index])
    else:
        with pytest.raises(IndexError) as e:
            m.get(index)
        assert str(e.value) == f"Frame index {shown} out of range [0, 48)"
        assert m._decode_stats()["decoded"] == 0


def test_mp4_reader_advance_to_frame_returns_the_current_frame(clip):
    m = cr.MP4ClipReader(clip.path)
    view = m._advance_to_frame(9)
    np.testing.assert_array_equal(view, clip.ref[9])
    assert not view.flags.writeable
    with pytest.raises(IndexError):
        m._advance_to_frame(-1)


# -- sources


@pytest.fixture(scope="session")
def embedded(clipdir, clip):
    middle = clipdir / "middle.bin"
    off, size = clipgen.embed(clip.path, middle, prefix=1001, suffix=517)
    at_end = clipdir / "at_end.bin"
    end_off, _ = clipgen.embed(clip.path, at_end, prefix=333, suffix=0)
    at_start = clipdir / "at_start.bin"
    clipgen.embed(clip.path, at_start, prefix=0, suffix=999)
    return {
        "middle": (str(middle), dict(base_offset=off, file_size=size)),
        "to_end": (str(at_end), dict(base_offset=end_off)),
        "first_bytes": (str(at_start), dict(file_size=size)),
    }


@pytest.mark.parametrize("where", ["middle", "to_end", "first_bytes"])
def test_mp4_reader_byte_range(clip, embedded, where):
    path, kw = embedded[where]
    m = cr.MP4ClipReader(path, **kw)
    assert m.size() == clip.n
    assert isinstance(m._mp4_bytes, bytes) and m._mp4_bytes == open(clip.path, "rb").read()
    assert m._base_offset == kw.get("base_offset", 0)
    for i in backward_indices(clip)[:20]:
        assert_frame(m.get(i), clip.ref[i])


def test_mp4_reader_over_an_imx_entry(clip, clipdir):
    data = open(clip.path, "rb").read()
    path = str(clipdir / "model.imx")
    cr.write_imx_v2_container(path, {"manifest.json": b"{}", "weights.bin": b"w" * 333, "video.mp4": data})
    offset, size = cr.ImxContainer(path).get_entry("video.mp4")
    with cr.MP4ClipReader(path, base_offset=offset, file_size=size, frame_count=clip.n) as m:
        for i in [0, 1, clip.n - 1, 9, 10, 20, 19]:
            assert_frame(m.get(i), clip.ref[i])


def test_mp4_reader_from_bytes(clip):
    data = open(clip.path, "rb").read()
    m = cr.MP4ClipReader.from_bytes(data)
    assert m._mp4_bytes is data and m._path == "<memory>" and m._base_offset == 0
    assert m.size() == clip.n and not m._cache_frames
    for i in backward_indices(clip)[:20]:
        assert_frame(m.get(i), clip.ref[i])
    m = cr.MP4ClipReader.from_bytes(data, clip.n - 1)
    assert m.size() == clip.n - 1
    with pytest.raises(TypeError) as e:
        cr.MP4ClipReader.from_bytes(bytearray(data))
    assert str(e.value) == TYPE_MSG.format("mp4_data", "bytes", "bytearray")


def test_mp4_reader_from_bytes_on_a_subclass(clip):
    class Looping(cr.MP4ClipReader):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.built_by_init = True

    m = Looping.from_bytes(open(clip.path, "rb").read(), clip.n)
    assert type(m) is Looping and not hasattr(m, "built_by_init")
    assert_frame(m.get(4), clip.ref[4])
    assert Looping(clip.path).built_by_init


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(base_offset=-1), "negative"),
        (dict(base_offset=-5, file_size=10), "negative"),
        (dict(base_offset=10, file_size=1 << 62), "past the end"),
        (dict(base_offset=1 << 40), "past the end"),
        (dict(file_size=1 << 40), "past the end"),
    ],
)
def test_mp4_reader_bad_byte_range(clip, kw, message):
    with pytest.raises(ValueError, match=message):
        cr.MP4ClipReader(clip.path, **kw)


@pytest.mark.parametrize(
    "args, kwargs, name, expected, got",
    [
        ((None,), {}, "path", "str", "NoneType"),
        (("a.mp4", None), {}, "key", "str", "NoneType"),
        (("a.mp4",), {"base_offset": "1"}, "base_offset", "int", "str"),
        (("a.mp4",), {"file_size": None}, "file_size", "int", "NoneType"),
        (("a.mp4",), {"frame_count": b""}, "frame_count", "int", "bytes"),
    ],
)
def test_mp4_reader_argument_types(args, kwargs, name, expected, got):
    with pytest.raises(TypeError) as e:
        cr.MP4ClipReader(*args, **kwargs)
    assert str(e.value).startswith(TYPE_MSG.format(name, expected, got))


def test_mp4_reader_keyword_only_arguments(clip):
    with pytest.raises(TypeError):
        cr.MP4ClipReader(clip.path, "", 0, 5)
    m = cr.MP4ClipReader(clip.path, "any key at all", 3.5, frame_count=clip.n, cache_frames=1)
    assert m._cache_frames is True
    assert_frame(m.get(2), clip.ref[2])


# -- lifecycle and threads


def test_mp4_reader_close(clip):
    data = open(clip.path, "rb").read()
    m = cr.MP4ClipReader.from_bytes(data)
    m.get(3)
    m.close()
    assert (m.size(), m.width, m.height) == (clip.n, 64, 48)
    assert m._current_frame_idx == 3
    assert m._mp4_bytes is None
    for call in (lambda: m.get(0), m.get_next, m.seek_to_start):
        with pytest.raises(AttributeError):
            call()
    m.close()


def test_mp4_reader_context_manager(clip):
    with cr.MP4ClipReader(clip.path) as m:
        assert_frame(m.get(1), clip.ref[1])
    with pytest.raises(AttributeError):
        m.get(1)
    with pytest.raises(RuntimeError, match="inside"):
        with cr.MP4ClipReader(clip.path) as m2:
            raise RuntimeError("inside")
    with pytest.raises(AttributeError):
        m2.get_next()


def test_mp4_reader_releases_file_when_destroyed(clip):
    m = cr.MP4ClipReader(clip.path)
    m.get(1)
    assert open_fds_to(clip.path) == 1
    del m
    gc.collect()
    assert open_fds_to(clip.path) == 0


def test_mp4_reader_concurrent_gets_and_close(clip):
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n)
    errors, wrong = [], []
    started = threading.Barrier(4)

    def worker(seed):
        rng = np.random.default_rng(seed)
        started.wait()
        while True:
            i = int(rng.integers(0, clip.n))
            try:
                frame = m.get(i)
            except AttributeError:
                return
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
                return
            if not np.array_equal(frame, clip.ref[i]):
                wrong.append(i)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    started.wait()
    for _ in range(20):
        m.get_next()
    m.close()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert errors == [] and wrong == []


def test_decoding_releases_the_gil(clipdir):
    import time

    path = str(clipgen.make_clip(clipdir / "longer.mp4", 150, 256, 160, gop=30))
    window = {}
    inside = threading.Event()
    done = threading.Event()

    def decode():
        inside.set()
        t0 = time.perf_counter()
        cr.ClipReader(path)
        window["call"] = (t0, time.perf_counter())
        done.set()

    t = threading.Thread(target=decode)
    t.start()
    inside.wait()
    seen = []
    while not done.is_set():
        seen.append(time.perf_counter())
    t.join()
    start, end = window["call"]
    during = [x for x in seen if start <= x <= end]
    # While the decoder runs this thread keeps running; had the call held the
    # GIL, it could only have run for one switch interval at most.
    assert end - start > 0.02
    assert during and during[-1] - during[0] > 0.5 * (end - start)


def test_damaged_clips_fail_cleanly(clip):
    """Flipped and cut bytes give frames or a clear exception, never a crash or a hang."""
    good = open(clip.path, "rb").read()
    rng = np.random.default_rng(99)
    expected = (ValueError, IndexError, RuntimeError, OSError, StopIteration)
    for trial in range(40):
        data = bytearray(good)
        if trial % 4 == 0:
            data = data[: int(rng.integers(16, len(data)))]
        for pos in rng.integers(0, len(data), int(rng.integers(1, 40))):
            data[pos] = int(rng.integers(0, 256))
        data = bytes(data)
        try:
            m = cr.MP4ClipReader.from_bytes(data)
            n = m.size()
            for i in [n - 1, 0, n // 2, 1, n - 2]:
                if 0 <= i < n:
                    assert m.get(i).shape[2] == 3
            for _ in range(3):
                m.get_next()
        except expected:
            pass


# ---------------------------------------------------------------------------
# Plain instance attributes, the generator object, integers of any size


def test_clip_reader_state_is_plain_instance_attributes(clip):
    path = str(clip.path)
    r = cr.ClipReader(path)
    state = vars(r)
    assert list(state) == ["_path", "_is_encrypted", "_container", "_width", "_height", "_frames", "_frame_count"]
    assert state["_path"] is path and state["_is_encrypted"] is False
    assert (state["_width"], state["_height"], state["_frame_count"]) == (64, 48, clip.n)
    assert isinstance(state["_frames"], list) and len(state["_frames"]) == clip.n
    for i in (0, 9, clip.n - 1):
        stored = state["_frames"][i]
        np.testing.assert_array_equal(stored, clip.ref[i])
        assert not stored.flags.writeable  # stored frames never change
        assert not np.shares_memory(stored, r.get(i))
    assert state["_container"] is not None
    r.close()
    assert r._container is None
    assert len(r._frames) == r._frame_count == r.size() == clip.n
    r._width, r._height = 3, 2  # plain attributes: the properties read them
    assert (r.width, r.height) == (3, 2)


MP4_ATTRS = ["_path", "_base_offset", "_mp4_bytes", "_container", "_width", "_height", "_frame_count", "_decoder",
             "_cache_frames"]


@pytest.mark.parametrize("source", ["path", "byte_range", "from_bytes"])
def test_mp4_reader_state_attributes(clip, embedded, source):
    data = open(clip.path, "rb").read()
    if source == "path":
        m, path = cr.MP4ClipReader(clip.path, cache_frames=True), clip.path
    elif source == "byte_range":
        path, kw = embedded["middle"]
        m = cr.MP4ClipReader(path, cache_frames=True, **kw)
    else:
        m, path = cr.MP4ClipReader.from_bytes(data), "<memory>"
    assert list(vars(m)) == MP4_ATTRS
    assert m._path == path and (m._width, m._height, m._frame_count) == (64, 48, clip.n)
    assert m._container is not None and m._decoder is not None
    assert m._current_frame is None and m._current_frame_idx == -1 and m._at_end is False
    for i in range(4):
        m.get(i)
    current = m._current_frame
    np.testing.assert_array_equal(current, clip.ref[3])
    assert not current.flags.writeable
    cached = m._frame_cache
    assert sorted(cached) == ([] if source == "from_bytes" else [0, 1, 2, 3])
    for i, frame in cached.items():
        np.testing.assert_array_equal(frame, clip.ref[i])
    m.close()
    for name in ("_mp4_bytes", "_container", "_decoder", "_current_frame"):
        assert getattr(m, name) is None, name
    assert m._frame_cache == {} and m._current_frame_idx == 3
    assert (m.size(), m.width, m.height) == (clip.n, 64, 48)


@pytest.mark.parametrize("cache", [False, True])
def test_advance_to_frame_on_the_current_index_decodes_nothing(clip, cache):
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n, cache_frames=cache)
    first = m._advance_to_frame(6)
    before = m._decode_stats()
    again = m._advance_to_frame(6)
    after = m._decode_stats()
    assert (after["decoded"], after["seeks"], after["rewinds"]) == (before["decoded"], before["seeks"], before["rewinds"])
    np.testing.assert_array_equal(again, clip.ref[6])
    assert np.shares_memory(first, again) and np.shares_memory(again, m._current_frame)
    assert m._current_frame_idx == 6
    index, frame = m.get_next()
    assert index == 7
    assert_frame(frame, clip.ref[7])


def test_iter_video_frames_returns_a_generator(clip):
    import inspect
    import types

    gen = cr.iter_video_frames(clip.path)
    assert isinstance(gen, types.GeneratorType) and inspect.isgenerator(gen)
    assert gen.__name__ == "iter_video_frames" and cr.iter_video_frames.__module__ == "quorvale.engine.clip_reader"
    assert open_fds_to(clip.path) == 0  # nothing opened before the first frame
    assert_frame(gen.send(None), clip.ref[0])
    assert_frame(next(gen), clip.ref[1])
    with pytest.raises(KeyError, match="stop here"):
        gen.throw(KeyError("stop here"))
    assert open_fds_to(clip.path) == 0
    assert list(gen) == []


BIG = 10**30


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.get(BIG), f"Frame index {BIG} out of range [0, 48)"),
        (lambda r: r.get(-BIG), f"Frame index {48 - BIG} out of range [0, 48)"),
        (lambda r: r.get(float(BIG)), f"Frame index {int(float(BIG))} out of range [0, 48)"),
        (lambda r: r.get(-(2**63)), f"Frame index {48 - 2**63} out of range [0, 48)"),
        (lambda r: r.get(2**63 - 1), f"Frame index {2**63 - 1} out of range [0, 48)"),
    ],
)
@pytest.mark.parametrize("reader", ["ClipReader", "MP4ClipReader"])
def test_indices_beyond_64_bits_are_out_of_range(clip, reader, call, message):
    r = cr.ClipReader(clip.path) if reader == "ClipReader" else cr.MP4ClipReader(clip.path, frame_count=clip.n)
    with pytest.raises(IndexError) as e:
        call(r)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "make, frames",
    [
        (lambda p: list(cr.iter_video_frames(p, "", BIG, BIG)), 48),
        (lambda p: list(cr.iter_video_frames(p, "", -BIG, -BIG)), 48),
        (lambda p: [cr.ClipReader(p, "", -BIG).get(-1)], 1),
        (lambda p: [cr.MP4ClipReader(p, "", BIG, file_size=-BIG).get(47)], 1),
        (lambda p: [cr.MP4ClipReader(p, frame_count=-BIG).get(47)], 1),
    ],
)
def test_huge_counts_mean_no_limit(clip, make, frames):
    assert len(make(clip.path)) == frames


@pytest.mark.parametrize("kw", [dict(base_offset=BIG), dict(file_size=BIG), dict(base_offset=-BIG)])
def test_huge_byte_ranges_are_refused(clip, kw):
    with pytest.raises(ValueError, match="Invalid byte range"):
        cr.MP4ClipReader(clip.path, **kw)


@pytest.mark.parametrize("kw, text", [
    (dict(base_offset=2**64 - 1), f"base_offset {2**64 - 1} lies past the end"),
    (dict(base_offset=2**63), f"base_offset {2**63} lies past the end"),
    (dict(base_offset=-(2**64)), f"base_offset {-(2**64)} is negative"),
    (dict(base_offset=1, file_size=2**64 - 1), f"{2**64 - 1} bytes at offset 1 run past the end"),
])
def test_byte_ranges_beyond_64_bits_are_reported_as_given(clip, kw, text):
    with pytest.raises(ValueError) as info:
        cr.MP4ClipReader(clip.path, **kw)
    assert text in str(info.value)


def test_huge_frame_count(clip):
    m = cr.MP4ClipReader(clip.path, frame_count=BIG, cache_frames=True)
    assert m.size() > clip.n and m._cache_frames is False
    assert_frame(m.get(clip.n - 1), clip.ref[-1])
    with pytest.raises(IndexError, match=rf"^Frame index {clip.n} out of range"):
        m.get(clip.n)


def _open_first_frame(opener, *args):
    if opener == "ClipReader":
        return cr.ClipReader(*args).get(0)
    return next(cr.iter_video_frames(*args))


@pytest.mark.parametrize("opener", ["ClipReader", "iter_video_frames"])
@pytest.mark.parametrize(
    "which, key, sent_key",
    [("default", "", None), ("custom", "clé-spéciale", "clé-spéciale".encode()), ("upper", "", "never called")],
)
def test_scrambled_clips_are_read_by_the_module_functions(clip, scrambled, monkeypatch, opener, which, key, sent_key):
    calls = []
    original = cr.read_and_decrypt_file

    def spy(path, key_bytes):
        calls.append((path, key_bytes))
        return original(path, key_bytes)

    monkeypatch.setattr(cr, "read_and_decrypt_file", spy)
    assert_frame(_open_first_frame(opener, scrambled[which], key), clip.ref[0])
    if sent_key == "never called":
        assert calls == []
    else:
        assert calls == [(scrambled[which], cr.ENCRYPT_KEY if sent_key is None else sent_key)]
        assert calls[0][0] is scrambled[which]


@pytest.mark.parametrize("opener", ["ClipReader", "iter_video_frames"])
def test_the_module_decides_which_clips_are_scrambled(clip, scrambled, monkeypatch, opener):
    monkeypatch.setattr(cr, "is_encrypted_file", lambda path: False)
    with pytest.raises(ValueError):  # scrambled bytes read as they are
        _open_first_frame(opener, scrambled["default"])
    monkeypatch.setattr(cr, "is_encrypted_file", lambda path: True)
    monkeypatch.setattr(cr, "read_and_decrypt_file", lambda path, key: open(path, "rb").read())
    assert_frame(_open_first_frame(opener, clip.path), clip.ref[0])
    if opener == "ClipReader":
        assert cr.ClipReader(clip.path)._is_encrypted is True


@pytest.mark.parametrize("opener", ["ClipReader", "iter_video_frames"])
def test_scrambled_fifo_is_refused(clipdir, opener):
    fifo = clipdir / f"pipe-{opener}.qvtensor"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="not a regular file"):
        _open_first_frame(opener, str(fifo))


PATH_OPENERS = {
    "ClipReader": lambda p, key="": cr.ClipReader(p, key).get(0),
    "iter_video_frames": lambda p, key="": next(cr.iter_video_frames(p, key)),
    "MP4ClipReader": lambda p, key="": cr.MP4ClipReader(p, key).get(0),
}


@pytest.mark.parametrize("opener", list(PATH_OPENERS))
def test_paths_with_undecodable_bytes_open_their_file(clip, scrambled, clipdir, opener):
    plain = os.fsdecode(bytes(clipdir) + b"/odd-\xff\xfe.mp4")
    with open(os.fsencode(plain), "wb") as f:
        f.write(open(clip.path, "rb").read())
    assert_frame(PATH_OPENERS[opener](plain), clip.ref[0])
    # Keys are only encoded for scrambled clips.
    assert_frame(PATH_OPENERS[opener](plain, "\udcff"), clip.ref[0])
    if opener != "MP4ClipReader":
        hidden = os.fsdecode(bytes(clipdir) + b"/odd-\xff.qvtensor")
        with open(os.fsencode(hidden), "wb") as f:
            f.write(open(scrambled["default"], "rb").read())
        assert_frame(PATH_OPENERS[opener](hidden), clip.ref[0])
        with pytest.raises(UnicodeEncodeError):
            PATH_OPENERS[opener](hidden, "\udcff")


@pytest.mark.parametrize("opener", list(PATH_OPENERS))
def test_paths_with_a_nul_byte_are_refused(clip, clipdir, opener):
    # Cut at the NUL, the name would open another file that exists.
    cut = clipdir / "cut"
    cut.write_bytes(open(clip.path, "rb").read())
    with pytest.raises(ValueError, match="embedded null byte"):
        PATH_OPENERS[opener](str(cut) + "\0.mp4")


# -- frame widths

_WIDTH_CHECK = r"""
import sys
import numpy as np
from quorvale.engine import clip_reader as cr

path, ref_path = sys.argv[1], sys.argv[2]
ref = np.load(ref_path)
n = len(ref)
order = list(range(n)) + [n - 1, 0, n // 2]
readers = [cr.ClipReader(path), cr.MP4ClipReader(path), cr.MP4ClipReader(path, cache_frames=True),
           cr.MP4ClipReader.from_bytes(open(path, "rb").read())]
for _ in range(3):
    for r in readers:
        for i in order:
            np.testing.assert_array_equal(r.get(i), ref[i])
    for i, frame in enumerate(cr.iter_video_frames(path)):
        np.testing.assert_array_equal(frame, ref[i])
print("ok")
"""


# libswscale's vector code converts 4:2:0 pictures in blocks of pixels and
# may write past the last row when the width is not a multiple of 16: every
# reader must still decode such clips cleanly (run apart, so memory damage
# shows as a failed child rather than a crashed test run).
@pytest.mark.parametrize("width", [72, 40, 26, 14, 8])
def test_widths_off_the_conversion_block(clipdir, width):
    import subprocess
    import sys

    path = clipgen.make_clip(clipdir / f"width_{width}.mp4", 6, width=width, height=16, gop=3, bframes=1)
    ref_path = clipdir / f"width_{width}.npy"
    np.save(ref_path, clipgen.reference_frames(path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _WIDTH_CHECK, str(path), str(ref_path)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


def test_raw_video_of_tightly_packed_rows_comes_out_whole(clipdir):
    """Raw 4:2:0 video hands out rows without padding: a width off the conversion block still gives every pixel."""
    path = clipdir / "raw_854.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=854x48:r=25", "-frames:v", "3",
                    "-c:v", "rawvideo", "-pix_fmt", "yuv420p", str(path)], check=True)
    ref = clipgen.reference_frames(path)
    frames = list(cr.iter_video_frames(str(path)))
    assert len(frames) == len(ref) == 3
    m = cr.MP4ClipReader(str(path))
    for i in range(3):
        np.testing.assert_array_equal(frames[i], ref[i])
        np.testing.assert_array_equal(m.get(i), ref[i])
    m.close()


@pytest.mark.parametrize("name, call", [
    ("MP4ClipReader", lambda r: r.get(0)),
    ("MP4ClipReader", lambda r: r.get_next()),
    ("MP4ClipReader", lambda r: r._decode_stats()),
    ("ClipReader", lambda r: r.get(0)),
])
def test_reader_without_init_fails_cleanly(name, call):
    cls = getattr(cr, name)
    r = cls.__new__(cls)  # __init__ never ran: no decoder behind it
    with pytest.raises((AttributeError, IndexError)):
        call(r)
    r.close()


_NO_MEMORY_FOR_CURRENT = r"""
import resource
import sys
import numpy as np
from quorvale.engine import clip_reader as cr

m = cr.MP4ClipReader(sys.argv[1])
index, first = m.get_next()  # handed out whole: the reader keeps only the decoded picture
kept = first.copy()
del first
vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 20), hard))  # no room for another frame
try:
    m.get(0)
    print("served")
except MemoryError:
    print("MemoryError")
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
np.testing.assert_array_equal(m.get(0), kept)
print("ok")
"""


def test_no_memory_to_convert_the_current_frame_again_is_a_memory_error(clipdir):
    """The current frame is converted again from the decoded picture when asked for: without memory for it, get()
    raises MemoryError and the reader serves the frame once memory is back (run apart: the limit is process-wide)."""
    import sys

    path = clipdir / "large_frame.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=2048x2048:r=25", "-frames:v", "2",
                    "-c:v", "libx264", "-preset", "ultrafast", str(path)], check=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _NO_MEMORY_FOR_CURRENT, str(path)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    assert out.stdout.split() == ["MemoryError", "ok"]


@pytest.mark.parametrize("cache", [False, True])
def test_frames_handed_out_are_the_callers_own(clip, cache):
    """Writing into a frame from get() or get_next() changes nothing the
    reader hands out later: not the current frame, not the same index again."""
    m = cr.MP4ClipReader(clip.path, frame_count=clip.n, cache_frames=cache)
    index, frame = m.get_next()
    assert index == 0
    frame[:] = 7
    assert_frame(m.get(0), clip.ref[0])
    np.testing.assert_array_equal(m._current_frame, clip.ref[0])
    got = m.get(5)
    got[:] = 9
    again = m.get(5)
    assert_frame(again, clip.ref[5])
    assert not np.shares_memory(got, again)
    np.testing.assert_array_equal(m._current_frame, clip.ref[5])
    view = m._advance_to_frame(6)
    mine = m.get(6)
    mine[:] = 1
    np.testing.assert_array_equal(view, clip.ref[6])
    assert np.shares_memory(view, m._current_frame)
    index, frame = m.get_next()
    assert index == 7
    assert_frame(frame, clip.ref[7])
    m.close()


@pytest.mark.parametrize("name", ["bframes", "short_gop"])
def test_mp4_reader_decoding_on_to_a_frame_ahead_skips_what_it_does_not_need(clips, name):
    """A jump ahead within reach of the decoder decodes on (no seek) and leaves out the B-frames on the way that
    nothing refers to; what follows it, frame by frame, stays exact."""
    c = clips[name]
    m = cr.MP4ClipReader(c.path)  # counts from the packets: every timestamp known
    # From the start, the last frame of the furthest group whose key frame lies close enough ahead to decode on.
    target = (15 // c.gop) * c.gop + c.gop - 1
    assert_frame(m.get(target), c.ref[target])
    stats = m._decode_stats()
    assert (stats["seeks"], stats["rewinds"]) == (0, 0)
    assert stats["decoded"] < target + 1
    for i in range(target + 1, min(c.n, target + 2 * c.gop)):
        index, frame = m.get_next()
        assert index == i
        assert_frame(frame, c.ref[i])
    assert_frame(m.get(3), c.ref[3])
