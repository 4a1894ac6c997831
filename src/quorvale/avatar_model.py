"""Ormlith model containers: the manifest layout and the readers built over it.

An Ormlith avatar ships as one `.imx` container. Its "manifest.json" names
the entries that make up the model; every large entry (clips, frame
archives) is read in place through its (offset, size) range, never extracted.
The layout is described in the README ("Ormlith model containers").

Entry names are only ever used as keys into the container's table: nothing
here turns one into a file-system path, and every range is checked against
the container file before a reader sees it.
"""

from __future__ import annotations

import errno
import io
import json
import os
import stat
from dataclasses import dataclass, field
from typing import Dict, List, Mapping, Optional, Tuple

import numpy as np

from quorvale.exceptions import ModelFormatError

MODEL_TYPE = "ormlith"
MANIFEST_NAME = "manifest.json"
LAYOUT_VERSION = 1

_MAX_FRAMES = 10_000_000
_MAX_CLUSTERS = 65_536
_MAX_SMALL_ENTRY = 512 * 1024 * 1024  # entries read whole into memory


@dataclass(frozen=True)
class EntryRange:
    """One container entry: its name and its absolute byte range."""

    name: str
    offset: int
    size: int


@dataclass
class VideoLayout:
    """One avatar video as the manifest describes it."""

    name: str
    frames_format: str  # "mp4" or "blob"
    frames: EntryRange
    frame_count: int
    frames_decoder: str
    face_data: EntryRange
    avatar_kind: Optional[str] = None  # "patch_store", "blob" or None
    bases: Optional[EntryRange] = None
    patches: Optional[EntryRange] = None
    avatar: Optional[EntryRange] = None
    avatar_decoder: str = "jpeg"
    lip_sync: Optional[dict] = None

    @property
    def can_lip_sync(self) -> bool:
        return self.avatar_kind is not None


@dataclass
class AvatarModel:
    """A parsed and checked Ormlith container (the runtime's video graph)."""

    path: str
    file_size: int
    manifest: dict
    videos: Dict[str, VideoLayout]
    idle_video: str
    speaking_video: str
    audio_encoder: EntryRange
    cluster_features: EntryRange
    num_clusters: int
    output_size: int = -1
    name: str = ""
    _container: object = field(default=None, repr=False)

    # -- small entries, read whole ------------------------------------------
    def _read(self, entry: EntryRange) -> bytes:
        if entry.size > _MAX_SMALL_ENTRY:
            raise ModelFormatError("entry %r is too large to read (%d bytes)" % (entry.name, entry.size))
        with open(self.path, "rb") as f:
            f.seek(entry.offset)
            data = f.read(entry.size)
        if len(data) != entry.size:
            raise ModelFormatError("entry %r is truncated" % entry.name)
        return data

    def read_cluster_features(self) -> np.ndarray:
        data = self._read(self.cluster_features)
        try:
            arr = np.load(io.BytesIO(data), allow_pickle=False)
        except Exception as e:  # not an .npy file
            raise ModelFormatError("cluster features are not a valid .npy array: %s" % e) from e
        if not isinstance(arr, np.ndarray) or arr.ndim != 2 or arr.shape[0] < 1 or arr.shape[1] < 1:
            raise ModelFormatError("cluster features must be a 2-D array [clusters, dim]")
        if arr.dtype.kind not in "fiu":
            raise ModelFormatError("cluster features must be numeric")
        arr = np.ascontiguousarray(arr, dtype=np.float32)
        if not np.all(np.isfinite(arr)):
            raise ModelFormatError("cluster features hold non-finite values")
        return arr

    def read_audio_encoder(self) -> bytes:
        return self._read(self.audio_encoder)

    def face_data_buffer(self, video: VideoLayout) -> io.BytesIO:
        return io.BytesIO(self._read(video.face_data))

    # -- readers over entry ranges -----------------------------------------
    def open_frame_reader(self, video: VideoLayout):
        """Reader of the video's original frames, over its entry range."""
        if video.frames_format == "mp4":
            from quorvale.engine.clip_reader import MP4ClipReader

            # The first frame is decoded here, so that a clip entry that cannot
            # be decoded is refused by name at load rather than failing later
            # on a frame index; the reader keeps that frame as its current one.
            reader = None
            try:
                reader = MP4ClipReader(self.path, base_offset=video.frames.offset,
                                       file_size=video.frames.size, frame_count=video.frame_count)
                reader.get(0)
            except (ValueError, RuntimeError, IndexError) as e:
                if reader is not None:
                    reader.close()
                # A stream that yields no frame runs out at frame 0; the
                # reader's note says so in terms of the clip.
                reason = "; ".join(getattr(e, "__notes__", None) or [str(e)])
                raise ModelFormatError("video %r: clip entry %r cannot be decoded: %s"
                                       % (video.name, video.frames.name, reason)) from e
            return reader
        from quorvale.engine.patch_store import BlobReader

        reader = BlobReader(self.path, decoder=video.frames_decoder,
                            base_offset=video.frames.offset, file_size=video.frames.size)
        if reader.size() != video.frame_count:
            reader.close()
            raise ModelFormatError(
                "video %r: frame archive holds %d frames, manifest says %d"
                % (video.name, reader.size(), video.frame_count))
        return reader

    def open_avatar_reader(self, video: VideoLayout):
        """Reader of the video's mouth variants (frame-major), or None."""
        if video.avatar_kind is None:
            return None
        from quorvale.engine.patch_store import BlobReader, PatchStore

        if video.avatar_kind == "patch_store":
            store = PatchStore(self.path, self.path, dict(video.lip_sync), video.avatar_decoder,
                               bases_offset=video.bases.offset, bases_size=video.bases.size,
                               patches_offset=video.patches.offset, patches_size=video.patches.size)
            try:
                self._check_patch_store(video, store)
            except Exception:
                store.close()
                raise
            return store
        reader = BlobReader(self.path, decoder=video.avatar_decoder,
                            base_offset=video.avatar.offset, file_size=video.avatar.size)
        want = video.frame_count * self.num_clusters
        if reader.size() != want:
            reader.close()
            raise ModelFormatError(
                "video %r: avatar archive holds %d frames, expected %d (frames x clusters)"
                % (video.name, reader.size(), want))
        return reader

    def _check_patch_store(self, video: VideoLayout, store) -> None:
        meta = video.lip_sync
        x1, y1, x2, y2 = meta["crop_bbox"]
        if not (0 <= x1 < x2 <= store.width and 0 <= y1 < y2 <= store.height):
            raise ModelFormatError(
                "video %r: crop_bbox %r lies outside the %dx%d base frames"
                % (video.name, meta["crop_bbox"], store.width, store.height))
        bases = store._base_reader.size() if getattr(store, "_base_reader", None) is not None else None
        if bases is not None and bases != meta["num_source_frames"]:
            raise ModelFormatError(
                "video %r: bases archive holds %d frames, lip_sync says %d"
                % (video.name, bases, meta["num_source_frames"]))
        patches = store._patch_store.size() if getattr(store, "_patch_store", None) is not None else None
        want = meta["num_source_frames"] * (meta["num_clusters"] - 1)
        if patches is not None and patches != want:
            raise ModelFormatError(
                "video %r: patches archive holds %d patches, expected %d"
                % (video.name, patches, want))


# ---------------------------------------------------------------- parsing

def _need(cond: bool, msg: str) -> None:
    if not cond:
        raise ModelFormatError(msg)


def _int_field(obj: Mapping, key: str, where: str, lo: int, hi: int, default=None) -> int:
    if key not in obj:
        _need(default is not None, "%s: missing %r" % (where, key))
        return default
    v = obj[key]
    _need(isinstance(v, int) and not isinstance(v, bool), "%s: %r must be an integer" % (where, key))
    _need(lo <= v <= hi, "%s: %r out of range: %d" % (where, key, v))
    return v


def _str_field(obj: Mapping, key: str, where: str, default: Optional[str] = None) -> str:
    if key not in obj:
        _need(default is not None, "%s: missing %r" % (where, key))
        return default
    v = obj[key]
    _need(isinstance(v, str), "%s: %r must be a string" % (where, key))
    return v


class _Entries:
    def __init__(self, container, file_size: int):
        self._c = container
        self._size = file_size

    def get(self, name, where: str) -> EntryRange:
        _need(isinstance(name, str) and name != "", "%s: entry name must be a non-empty string" % where)
        _need(self._c.has_file(name), "%s: no entry %r in the container" % (where, name))
        off, size = self._c.get_entry(name)
        _need(isinstance(off, int) and isinstance(size, int), "%s: bad range for %r" % (where, name))
        _need(size > 0, "%s: entry %r is empty" % (where, name))
        _need(8 <= off and off + size <= self._size,
              "%s: entry %r range [%d, %d) lies outside the file (%d bytes)"
              % (where, name, off, off + size, self._size))
        return EntryRange(name, off, size)


def _parse_lip_sync(obj, where: str, frame_count: int) -> dict:
    _need(isinstance(obj, dict), "%s: 'lip_sync' must be an object" % where)
    bbox = obj.get("crop_bbox")
    _need(isinstance(bbox, list) and len(bbox) == 4
          and all(isinstance(v, int) and not isinstance(v, bool) for v in bbox),
          "%s: 'crop_bbox' must be four integers" % where)
    x1, y1, x2, y2 = bbox
    _need(0 <= x1 < x2 <= 16384 and 0 <= y1 < y2 <= 16384, "%s: bad 'crop_bbox' %r" % (where, bbox))
    n = _int_field(obj, "num_source_frames", where, 1, _MAX_FRAMES)
    k = _int_field(obj, "num_clusters", where, 1, _MAX_CLUSTERS)
    _need(n == frame_count, "%s: num_source_frames %d differs from frame_count %d" % (where, n, frame_count))
    return {"crop_bbox": list(bbox), "num_source_frames": n, "num_clusters": k}


def parse_manifest(manifest, container, path: str) -> AvatarModel:
    """Check a manifest against its container and build the model record."""
    file_size = os.path.getsize(path)
    entries = _Entries(container, file_size)
    _need(isinstance(manifest, dict), "manifest must be a JSON object")
    model_type = manifest.get("model_type", MODEL_TYPE)
    _need(model_type == MODEL_TYPE, "unsupported model_type %r" % (model_type,))
    _int_field(manifest, "layout_version", "manifest", 1, LAYOUT_VERSION, default=LAYOUT_VERSION)
    audio = manifest.get("audio")
    _need(isinstance(audio, dict), "manifest: missing 'audio' object")
    encoder = entries.get(audio.get("encoder"), "audio.encoder")
    features = entries.get(audio.get("cluster_features"), "audio.cluster_features")
    num_clusters = _int_field(audio, "num_clusters", "audio", 1, _MAX_CLUSTERS)
    output_size = _int_field(manifest, "output_size", "manifest", -1, 16384, default=-1)

    vids = manifest.get("videos")
    _need(isinstance(vids, list) and len(vids) > 0, "manifest: 'videos' must be a non-empty list")
    _need(len(vids) <= 1024, "manifest: too many videos")
    videos: Dict[str, VideoLayout] = {}
    for i, v in enumerate(vids):
        where = "videos[%d]" % i
        _need(isinstance(v, dict), where + " must be an object")
        name = _str_field(v, "name", where)
        _need(name != "" and name not in videos, "%s: empty or repeated name %r" % (where, name))
        where = "video %r" % name
        frames = v.get("frames")
        _need(isinstance(frames, dict), where + ": missing 'frames' object")
        fmt = _str_field(frames, "format", where + ".frames")
        _need(fmt in ("mp4", "blob"), "%s: frames format must be 'mp4' or 'blob', got %r" % (where, fmt))
        frames_entry = entries.get(frames.get("entry"), where + ".frames")
        frame_count = _int_field(frames, "frame_count", where + ".frames", 1, _MAX_FRAMES)
        frames_decoder = _str_field(frames, "decoder", where + ".frames", default="jpeg")
        _need(frames_decoder in ("jpeg", "webp", "png"), "%s: unknown decoder %r" % (where, frames_decoder))
        face = entries.get(v.get("face_data"), where + ".face_data")
        layout = VideoLayout(name=name, frames_format=fmt, frames=frames_entry, frame_count=frame_count,
                         frames_decoder=frames_decoder, face_data=face)
        av = v.get("avatar")
        if av is not None:
            _need(isinstance(av, dict), where + ": 'avatar' must be an object")
            kind = _str_field(av, "kind", where + ".avatar")
            _need(kind in ("patch_store", "blob"), "%s: avatar kind must be 'patch_store' or 'blob'" % where)
            layout.avatar_kind = kind
            layout.avatar_decoder = _str_field(av, "decoder", where + ".avatar", default="jpeg")
            _need(layout.avatar_decoder in ("jpeg", "webp", "png"),
                  "%s: unknown avatar decoder %r" % (where, layout.avatar_decoder))
            if kind == "patch_store":
                layout.bases = entries.get(av.get("bases"), where + ".avatar.bases")
                layout.patches = entries.get(av.get("patches"), where + ".avatar.patches")
                layout.lip_sync = _parse_lip_sync(v.get("lip_sync"), where + ".lip_sync", frame_count)
                _need(layout.lip_sync["num_clusters"] == num_clusters,
                      "%s: lip_sync num_clusters %d differs from audio num_clusters %d"
                      % (where, layout.lip_sync["num_clusters"], num_clusters))
            else:
                layout.avatar = entries.get(av.get("entry"), where + ".avatar")
        videos[name] = layout

    idle = _str_field(manifest, "idle_video", "manifest", default=next(iter(videos)))
    _need(idle in videos, "manifest: idle_video %r is not a video" % idle)
    default_speaker = next((n for n, s in videos.items() if s.can_lip_sync), None)
    speaking = _str_field(manifest, "speaking_video", "manifest", default=default_speaker or "")
    _need(speaking in videos and videos[speaking].can_lip_sync,
          "manifest: speaking_video %r is not a video with lip-sync data" % speaking)
    return AvatarModel(path=path, file_size=file_size, manifest=manifest, videos=videos,
                       idle_video=idle, speaking_video=speaking, audio_encoder=encoder,
                       cluster_features=features, num_clusters=num_clusters,
                       output_size=output_size, name=_str_field(manifest, "name", "manifest", default=""),
                       _container=container)


def open_avatar_model(path: str) -> AvatarModel:
    """Open and check the Ormlith container at `path`."""
    from quorvale.engine.clip_reader import ImxContainer, is_imx_file

    if not isinstance(path, str):
        path = os.fspath(path)
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        raise FileNotFoundError("Model file not found: " + path) from None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "Model path is a directory", path)
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "Model path is not a regular file", path)
    if not is_imx_file(path):
        raise ModelFormatError("Not an .imx model container: " + path)
    container = ImxContainer(path)
    try:
        manifest = container.metadata
    except TypeError:  # valid JSON, but not an object
        raise ModelFormatError("manifest must be a JSON object: " + path) from None
    if manifest is None:
        raise ModelFormatError("Model container has no manifest.json: " + path)
    return parse_manifest(manifest, container, path)


# ---------------------------------------------------------------- writing

def write_avatar_model(path: str, manifest: dict, entries: Dict[str, bytes]) -> str:
    """Write a container: `manifest` as "manifest.json" plus the named entries."""
    from quorvale.engine.clip_reader import write_imx_v2_container

    files = {MANIFEST_NAME: json.dumps(manifest, indent=1).encode("utf-8")}
    for name, data in entries.items():
        if name == MANIFEST_NAME:
            raise ValueError("entry name reserved for the manifest")
        # bytes-like contents are written as they are (a real-size weight
        # archive is gigabytes: no copy of it)
        files[name] = data if isinstance(data, (bytes, bytearray, memoryview)) else bytes(data)
    write_imx_v2_container(str(path), files)
    return str(path)


__all__ = ["AvatarModel", "VideoLayout", "EntryRange", "open_avatar_model", "parse_manifest",
           "write_avatar_model", "MODEL_TYPE", "MANIFEST_NAME"]
