"""Build a small demo avatar: an Ormlith `.imx` container drawn from scratch.

The avatar is a cartoon face, drawn frame by frame with NumPy: the head sways
a little and the eyes blink, so the idle video visibly lives. For every frame
the tool also draws the mouth in `num_clusters` openings (cluster 0 closed,
the last one wide open) and stores them as a patch store: one face crop per
frame (the closed mouth) plus, per further cluster, a small mouth patch.

The audio side is made to match: the int8 ONNX encoder of
`quorvale.tools.make_audio_encoder` embeds 80 x 16 log-mel chunks of some
training speech (espeak-ng sentences, or synthetic vowel bursts when espeak-ng
is missing), k-means groups the embeddings into `num_clusters` clusters, and
the clusters are numbered from the quietest (silence: closed mouth) to the
loudest (open mouth). The cluster centres become the container's cluster
features, so loud vowels open the mouth and silence closes it.

Usage:
    python -m quorvale.tools.make_demo_avatar out.imx [--frames 50] [--size 256]
        [--clusters 8]
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

from quorvale import audio as qa

FPS = 25
BLOB_MAGIC = b"QJPG"
BLOB_VERSION = 1


# --------------------------------------------------------------------- drawing

def _ellipse(h: int, w: int, cx: float, cy: float, rx: float, ry: float) -> np.ndarray:
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    return ((xx - cx) / max(rx, 1e-3)) ** 2 + ((yy - cy) / max(ry, 1e-3)) ** 2 <= 1.0


@dataclass
class FaceGeometry:
    width: int
    height: int
    num_frames: int

    def head_offset(self, f: int) -> Tuple[int, int]:
        t = 2 * np.pi * f / self.num_frames
        return int(round(3 * np.sin(t))), int(round(2 * np.sin(2 * t)))

    def mouth_centre(self, f: int) -> Tuple[float, float]:
        dx, dy = self.head_offset(f)
        return self.width * 0.5 + dx, self.height * 0.70 + dy

    def face_box(self, f: int) -> Tuple[int, int, int, int]:
        """Face box (x1, y1, x2, y2) around mouth and chin."""
        cx, cy = self.mouth_centre(f)
        bw, bh = int(self.width * 0.42) // 2 * 2, int(self.height * 0.30) // 2 * 2
        x1 = int(round(cx - bw / 2))
        y1 = int(round(cy - bh / 2))
        return x1, y1, x1 + bw, y1 + bh

    def mouth_bbox_in_crop(self) -> Tuple[int, int, int, int]:
        """The patch box inside every face crop (the crop is the face box)."""
        bw = int(self.width * 0.42) // 2 * 2
        bh = int(self.height * 0.30) // 2 * 2
        mw, mh = int(bw * 0.62), int(bh * 0.80)
        x1 = (bw - mw) // 2
        y1 = (bh - mh) // 2
        return x1, y1, x1 + mw, y1 + mh


def draw_frame(geo: FaceGeometry, f: int, openness: float) -> np.ndarray:
    """One BGR frame of the face with the mouth opened by `openness` (0..1)."""
    h, w = geo.height, geo.width
    img = np.empty((h, w, 3), dtype=np.uint8)
    ramp = np.linspace(0, 1, h, dtype=np.float32)[:, None]
    img[..., 0] = (150 + 60 * ramp).astype(np.uint8)  # blue-ish backdrop
    img[..., 1] = (110 + 40 * ramp).astype(np.uint8)
    img[..., 2] = (70 + 20 * ramp).astype(np.uint8)
    dx, dy = geo.head_offset(f)
    cx, cy = w * 0.5 + dx, h * 0.52 + dy
    hair = _ellipse(h, w, cx, cy - h * 0.10, w * 0.34, h * 0.36)
    img[hair] = (40, 50, 70)
    face = _ellipse(h, w, cx, cy + h * 0.02, w * 0.30, h * 0.36)
    shade = np.clip(1.0 - 0.25 * (np.mgrid[0:h, 0:w][1] - cx) / (w * 0.3), 0.75, 1.1)
    skin = np.stack([120 * shade, 170 * shade, 225 * shade], axis=-1)
    img[face] = np.clip(skin[face], 0, 255).astype(np.uint8)
    # eyes, blinking twice per loop
    blink = (f % (geo.num_frames // 2)) in (10, 11)
    for ex in (-0.11, 0.11):
        ecx, ecy = cx + w * ex, cy - h * 0.06
        if blink:
            lid = _ellipse(h, w, ecx, ecy, w * 0.045, h * 0.006)
            img[lid] = (40, 60, 90)
        else:
            img[_ellipse(h, w, ecx, ecy, w * 0.05, h * 0.035)] = (250, 250, 250)
            img[_ellipse(h, w, ecx + dx * 0.3, ecy, w * 0.022, h * 0.022)] = (60, 40, 20)
    img[_ellipse(h, w, cx, cy + h * 0.06, w * 0.025, h * 0.04)] = (100, 140, 200)  # nose
    mx, my = geo.mouth_centre(f)
    draw_mouth(img, mx, my, w, h, openness)
    return img


def draw_mouth(img: np.ndarray, mx: float, my: float, w: int, h: int, openness: float) -> None:
    o = float(np.clip(openness, 0.0, 1.0))
    hh, ww = img.shape[:2]
    rx = w * (0.075 + 0.02 * o)
    ry = h * (0.008 + 0.06 * o)
    lips = _ellipse(hh, ww, mx, my, rx + 3, ry + 3)
    img[lips] = (70, 70, 170)
    inner = _ellipse(hh, ww, mx, my, rx, ry)
    img[inner] = (30, 20, 70) if o > 0.05 else (60, 60, 150)
    if o > 0.3:
        teeth = inner & (np.mgrid[0:hh, 0:ww][0] < my - ry * 0.45)
        img[teeth] = (235, 235, 235)
        tongue = inner & _ellipse(hh, ww, mx, my + ry * 0.6, rx * 0.6, ry * 0.45)
        img[tongue] = (90, 90, 200)


def face_mask(bw: int, bh: int) -> np.ndarray:
    """Blend mask of the face box: solid inside, feathered towards the edges."""
    yy, xx = np.mgrid[0:bh, 0:bw].astype(np.float32)
    d = np.sqrt(((xx - (bw - 1) / 2) / (bw / 2)) ** 2 + ((yy - (bh - 1) / 2) / (bh / 2)) ** 2)
    m = np.clip((1.0 - d) / 0.15, 0.0, 1.0)
    m = np.where(d < 0.80, 1.0, m)
    m8 = (m * 255).round().astype(np.uint8)
    return np.repeat(m8[:, :, None], 3, axis=2)


# --------------------------------------------------------------------- formats

def encode_jpeg(image: np.ndarray, quality: int = 92) -> bytes:
    from quorvale.engine import _imaging

    return bytes(_imaging.encode_jpeg(np.ascontiguousarray(image), quality))


def blob_archive(images: List[bytes], width: int, height: int, quality: int = 92) -> bytes:
    """A scrambled blob archive of already encoded images."""
    n = len(images)
    data_offset = 24 + 8 * n
    header = (BLOB_MAGIC + np.array([BLOB_VERSION], "<u2").tobytes()
              + np.array([n], "<u4").tobytes() + np.array([width, height], "<u2").tobytes()
              + bytes([quality, 0]) + np.array([data_offset], "<u8").tobytes())
    offsets = []
    pos = data_offset
    for im in images:
        offsets.append(pos)
        pos += len(im)
    from quorvale.engine.clip_reader import ENCRYPT_KEY, xor_decrypt_bytes

    plain = header + np.array(offsets, "<u8").tobytes() + b"".join(images)
    return xor_decrypt_bytes(plain, bytes(ENCRYPT_KEY))  # the XOR is its own inverse


def face_data_h5(boxes: List[Tuple[int, int, int, int]], masks: List[bytes],
                 width: int, height: int) -> bytes:
    import h5py

    bio = io.BytesIO()
    with h5py.File(bio, "w") as f:
        f.attrs["frame_wh"] = np.array([width, height], dtype=np.int32)
        f.create_dataset("face_coords", data=np.array(boxes, dtype=np.int32).reshape(-1, 4))
        dt = h5py.vlen_dtype(np.dtype("uint8"))
        ds = f.create_dataset("face_masks", (len(masks),), dtype=dt)
        for i, m in enumerate(masks):
            ds[i] = np.frombuffer(m, dtype=np.uint8)
    return bio.getvalue()


def encode_mp4(frames: List[np.ndarray], fps: int = FPS) -> bytes:
    h, w = frames[0].shape[:2]
    with tempfile.TemporaryDirectory(prefix="quorvale-demo-") as tmp:
        out = os.path.join(tmp, "clip.mp4")
        cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
               "-s", "%dx%d" % (w, h), "-r", str(fps), "-i", "-", "-c:v", "libx264",
               "-preset", "veryfast", "-crf", "16", "-g", str(fps), "-bf", "0",
               "-pix_fmt", "yuv420p", "-movflags", "+faststart", out]
        subprocess.run(cmd, input=b"".join(np.ascontiguousarray(f).tobytes() for f in frames),
                       check=True)
        with open(out, "rb") as fh:
            return fh.read()


# --------------------------------------------------------------------- audio side

def training_speech() -> Tuple[np.ndarray, int]:
    """Some speech to fit the clusters on (espeak-ng, else synthetic vowels)."""
    sentences = [
        "Good morning. How are you today?",
        "The quick brown fox jumps over the lazy dog.",
        "Open wide, and say aah. Now close your mouth.",
        "Numbers like one, two, three, four and five.",
    ]
    if shutil.which("espeak-ng"):
        parts = []
        rate = 22050
        for s in sentences:
            wav, rate = espeak(s)
            parts += [wav, np.zeros(rate // 3, dtype=np.float32)]
        return np.concatenate(parts), rate
    return synthetic_speech(6.0), 16000


def espeak(text: str, voice: str = "en-us", speed: int = 150) -> Tuple[np.ndarray, int]:
    """Synthesize `text` with espeak-ng; returns float samples and their rate."""
    with tempfile.TemporaryDirectory(prefix="quorvale-tts-") as tmp:
        out = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", out, text],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return read_wav(out)


def read_wav(path: str) -> Tuple[np.ndarray, int]:
    import wave

    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        ch = w.getnchannels()
        width = w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width != 2:
        raise ValueError("expected 16-bit PCM in " + path)
    x = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    if ch > 1:
        x = x.reshape(-1, ch).mean(axis=1)
    return x, rate


def synthetic_speech(seconds: float, rate: int = 16000, seed: int = 0) -> np.ndarray:
    """Vowel-like harmonic bursts separated by pauses."""
    rng = np.random.default_rng(seed)
    out = []
    while sum(len(p) for p in out) < seconds * rate:
        n = int(rate * rng.uniform(0.1, 0.35))
        t = np.arange(n) / rate
        f0 = rng.uniform(100, 220)
        sig = sum(np.sin(2 * np.pi * f0 * k * t) / k for k in range(1, 12))
        env = np.sin(np.pi * np.arange(n) / n) ** 0.5 * rng.uniform(0.1, 0.6)
        out.append((sig * env * 0.3).astype(np.float32))
        out.append(np.zeros(int(rate * rng.uniform(0.03, 0.25)), dtype=np.float32))
    return np.concatenate(out)


def kmeans(x: np.ndarray, k: int, order: np.ndarray, iters: int = 30) -> np.ndarray:
    """k-means on rows of `x`; seeds are spread along `order` (a loudness ranking)."""
    seeds = order[np.linspace(0, len(order) - 1, k).round().astype(int)]
    c = x[seeds].astype(np.float64)
    for _ in range(iters):
        d = ((x[:, None, :] - c[None]) ** 2).sum(-1)
        lab = d.argmin(1)
        for j in range(k):
            members = x[lab == j]
            if len(members):
                c[j] = members.mean(0)
    return c.astype(np.float32)


def fit_clusters(encoder_path: str, k: int) -> Tuple[np.ndarray, np.ndarray]:
    """Cluster features ordered from quiet to loud, and each cluster's openness."""
    from quorvale.engine.inference import AudioEncoder

    speech, rate = training_speech()
    frames = qa.features_for_audio(speech, rate)
    silence = [np.full((qa.N_MELS, qa.CHUNK_FRAMES), qa.SILENCE_LEVEL, np.float32)] * 20
    mels = np.stack([f.mel for f in frames] + silence)
    enc = AudioEncoder(encoder_path)
    emb = enc.encode_batch(mels)
    level = mels.mean(axis=(1, 2))
    centres = kmeans(emb, k, np.argsort(level))
    d = ((emb[:, None, :] - centres[None]) ** 2).sum(-1)
    lab = d.argmin(1)
    loud = np.array([level[lab == j].mean() if np.any(lab == j) else -10.0 for j in range(k)])
    order = np.argsort(loud)
    centres = centres[order]
    loud = loud[order]
    # Spread the openings evenly over the clusters, quietest closed: speech
    # spends most of its time in the louder clusters, and an even spread
    # keeps the mouth moving between them.
    openness = (np.arange(k) / max(k - 1, 1)) ** 1.2
    return centres, openness.astype(np.float32)


# --------------------------------------------------------------------- the container

def level_clusters(encoder_path: str, k: int) -> Tuple[np.ndarray, np.ndarray]:
    """Cluster features of k flat mel chunks from silence to loud (no training
    speech needed); openness grows with the level."""
    from quorvale.engine.inference import AudioEncoder

    levels = np.linspace(qa.SILENCE_LEVEL, 0.5, k)
    mels = np.stack([np.full((qa.N_MELS, qa.CHUNK_FRAMES), lv, np.float32) for lv in levels])
    feats = AudioEncoder(encoder_path).encode_batch(mels)
    return np.ascontiguousarray(feats, np.float32), np.linspace(0, 1, k).astype(np.float32)


def build_demo_avatar(path: str, num_frames: int = 50, size: int = 256, num_clusters: int = 8,
                      clusters: str = "speech") -> Dict[str, object]:
    """Write the demo avatar container to `path`; returns a summary.

    `clusters` is "speech" (fitted on training speech) or "levels" (flat
    loudness levels, quick and exactly predictable).
    """
    from quorvale.avatar_model import write_avatar_model
    from quorvale.tools.make_audio_encoder import write_audio_encoder

    geo = FaceGeometry(size, size, num_frames)
    with tempfile.TemporaryDirectory(prefix="quorvale-demo-") as tmp:
        enc_path = os.path.join(tmp, "encoder.onnx")
        write_audio_encoder(enc_path)
        with open(enc_path, "rb") as f:
            encoder_bytes = f.read()
        if clusters == "levels":
            features, openness = level_clusters(enc_path, num_clusters)
        else:
            features, openness = fit_clusters(enc_path, num_clusters)

    originals = [draw_frame(geo, f, 0.0) for f in range(num_frames)]
    boxes = [geo.face_box(f) for f in range(num_frames)]
    bw = boxes[0][2] - boxes[0][0]
    bh = boxes[0][3] - boxes[0][1]
    mask_jpeg = encode_jpeg(face_mask(bw, bh), 95)
    masks = [mask_jpeg] * num_frames
    px1, py1, px2, py2 = geo.mouth_bbox_in_crop()
    bases, patches = [], []
    for f in range(num_frames):
        x1, y1, x2, y2 = boxes[f]
        for c in range(num_clusters):
            crop = draw_frame(geo, f, float(openness[c]))[y1:y2, x1:x2]
            if c == 0:
                bases.append(encode_jpeg(crop))
            else:
                patches.append(encode_jpeg(np.ascontiguousarray(crop[py1:py2, px1:px2])))
    face_h5 = face_data_h5(boxes, masks, size, size)
    feats = io.BytesIO()
    np.save(feats, features)

    entries = {
        "audio/encoder.onnx": encoder_bytes,
        "audio/cluster_features.npy": feats.getvalue(),
        "videos/talk/frames.mp4": encode_mp4(originals),
        "videos/talk/face_data.h5": face_h5,
        "videos/talk/bases.qjpg": blob_archive(bases, bw, bh),
        "videos/talk/patches.qjpg": blob_archive(patches, px2 - px1, py2 - py1),
        "videos/idle/frames.qjpg": blob_archive([encode_jpeg(o, 95) for o in originals], size, size),
        "videos/idle/face_data.h5": face_h5,
    }
    manifest = {
        "model_type": "ormlith",
        "layout_version": 1,
        "name": "demo-face",
        "output_size": -1,
        "audio": {"encoder": "audio/encoder.onnx",
                  "cluster_features": "audio/cluster_features.npy",
                  "num_clusters": num_clusters},
        "idle_video": "idle",
        "speaking_video": "talk",
        "videos": [
            {"name": "idle",
             "frames": {"format": "blob", "entry": "videos/idle/frames.qjpg",
                        "frame_count": num_frames, "decoder": "jpeg"},
             "face_data": "videos/idle/face_data.h5"},
            {"name": "talk",
             "frames": {"format": "mp4", "entry": "videos/talk/frames.mp4",
                        "frame_count": num_frames},
             "face_data": "videos/talk/face_data.h5",
             "avatar": {"kind": "patch_store", "bases": "videos/talk/bases.qjpg",
                        "patches": "videos/talk/patches.qjpg", "decoder": "jpeg"},
             "lip_sync": {"crop_bbox": [px1, py1, px2, py2], "num_source_frames": num_frames,
                          "num_clusters": num_clusters}},
        ],
        "demo": {"openness": [round(float(o), 4) for o in openness]},
    }
    write_avatar_model(path, manifest, entries)
    return {"path": path, "frames": num_frames, "size": size, "clusters": num_clusters,
            "openness": openness, "bytes": os.path.getsize(path)}


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Write the demo avatar container.")
    ap.add_argument("output")
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--clusters", type=int, default=8)
    args = ap.parse_args(argv)
    info = build_demo_avatar(args.output, args.frames, args.size, args.clusters)
    print("wrote %s (%d bytes, %d frames, %d clusters)"
          % (info["path"], info["bytes"], info["frames"], info["clusters"]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
