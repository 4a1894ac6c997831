"""The talking-avatar demo.

Builds the demo avatar container, has espeak-ng speak a sentence, streams the
speech into `AsyncQuorvale` in 40 ms pieces at the pace of real time, collects
the frames (a little idle before and after the speech) and writes them as an
MP4 with the speech muxed in. Every frame carries its own slice of audio, so
the sound track is built from the frames themselves and stays in step.

    python -m quorvale.demo [--out-dir DIR] [--text "..."] [--fast]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import List, Optional

import numpy as np

DEFAULT_TEXT = ("Hello! I am a talking avatar. My mouth opens on the loud vowels, "
                "and closes again when I am quiet.")
PIECE_SECONDS = 0.04
LEAD_IN_FRAMES = 10
TAIL_FRAMES = 15


def speech_pcm(text: str):
    """The sentence as 16-bit PCM bytes and its sample rate."""
    from quorvale.tools.make_demo_avatar import espeak

    if not shutil.which("espeak-ng"):
        raise SystemExit("demo: espeak-ng is not installed (bash scripts/setup.sh installs it)")
    samples, rate = espeak(text)
    pcm = np.clip(np.rint(samples * 32767), -32768, 32767).astype("<i2").tobytes()
    return pcm, rate


async def stream(model_path: str, pcm: bytes, rate: int, realtime: bool):
    """Drive the runtime; returns the frames and the wall-clock figures."""
    from quorvale.stream_runtime import AsyncQuorvale

    runtime = await AsyncQuorvale.create(model_path=model_path)
    await runtime.load_data_async()
    frames = []
    lead_in_done = asyncio.Event()
    piece = int(rate * PIECE_SECONDS) * 2
    stats = {}

    async def speak():
        await lead_in_done.wait()
        t0 = time.perf_counter()
        for i in range(0, len(pcm), piece):
            last = i + piece >= len(pcm)
            await runtime.push_audio(pcm[i:i + piece], rate, last)
            if realtime:
                # Keep to the clock of the audio rather than adding up sleeps.
                due = t0 + (i + piece) / 2 / rate
                await asyncio.sleep(max(0.0, due - time.perf_counter()))
        stats["push_seconds"] = time.perf_counter() - t0

    speaker = asyncio.create_task(speak())
    tail = None
    t_start = time.perf_counter()
    async for frame in runtime.run():
        frames.append(frame)
        if len(frames) == LEAD_IN_FRAMES:
            lead_in_done.set()
        if frame.end_of_speech:
            tail = 0
        elif tail is not None:
            tail += 1
            if tail >= TAIL_FRAMES:
                break
    stats["stream_seconds"] = time.perf_counter() - t_start
    await speaker
    t_stop = time.perf_counter()
    await runtime.stop()
    stats["stop_seconds"] = time.perf_counter() - t_stop
    return frames, stats


def mouth_darkness(frames) -> np.ndarray:
    """Share of dark (open-mouth) pixels in the lower middle of each frame."""
    out = []
    for f in frames:
        img = f.frame
        h, w = img.shape[:2]
        region = img[int(h * 0.58):int(h * 0.84), int(w * 0.3):int(w * 0.7)].astype(np.int32)
        dark = (region.sum(axis=2) < 200)
        out.append(dark.mean())
    return np.array(out)


def frame_loudness(frames) -> np.ndarray:
    return np.array([np.sqrt(np.mean((np.frombuffer(f.audio, "<i2") / 32768.0) ** 2))
                     for f in frames])


def write_mp4(frames, path: str) -> None:
    h, w = frames[0].frame.shape[:2]
    with tempfile.TemporaryDirectory(prefix="quorvale-demo-") as tmp:
        wav = os.path.join(tmp, "speech.s16")
        with open(wav, "wb") as f:
            for fr in frames:
                f.write(fr.audio)
        cmd = ["ffmpeg", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", "%dx%d" % (w, h), "-r", "25", "-i", "-",
               "-f", "s16le", "-ar", str(frames[0].sample_rate), "-ac", "1", "-i", wav,
               "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-b:a", "96k", "-shortest", "-movflags", "+faststart", path]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE)
        for fr in frames:
            proc.stdin.write(np.ascontiguousarray(fr.frame).tobytes())
        proc.stdin.close()
        if proc.wait() != 0:
            raise SystemExit("demo: ffmpeg failed to write " + path)


def probe(path: str):
    """(frame count, duration in seconds) of the video stream, read back."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames:format=duration", "-of", "default=nw=1", path],
        check=True, capture_output=True, text=True).stdout
    vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(vals.get("nb_read_frames", 0)), float(vals.get("duration", 0.0))


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Quorvale talking-avatar demo")
    ap.add_argument("--out-dir", default="quorvale-demo", help="where the files go")
    ap.add_argument("--text", default=DEFAULT_TEXT, help="the sentence to speak")
    ap.add_argument("--fast", action="store_true", help="push the speech as fast as possible")
    ap.add_argument("--frames", type=int, default=50, help="length of the avatar's video loop")
    args = ap.parse_args(argv)

    from loguru import logger

    logger.remove()
    logger.add(sys.stderr, level="WARNING")

    from quorvale.tools.make_demo_avatar import build_demo_avatar

    out_dir = os.path.abspath(args.out_dir)
    os.makedirs(out_dir, exist_ok=True)
    model = os.path.join(out_dir, "demo_avatar.imx")
    t0 = time.perf_counter()
    info = build_demo_avatar(model, num_frames=args.frames)
    print("demo: avatar container %s (%d bytes, %d clusters) built in %.1f s"
          % (model, info["bytes"], info["clusters"], time.perf_counter() - t0))
    pcm, rate = speech_pcm(args.text)
    print("demo: speech %.2f s at %d Hz from espeak-ng" % (len(pcm) / 2 / rate, rate))

    frames, stats = asyncio.run(stream(model, pcm, rate, realtime=not args.fast))
    speech = [f for f in frames if f.is_speech]
    if not speech:
        raise SystemExit("demo: no speaking frames were produced")
    dark = mouth_darkness(speech)
    loud = frame_loudness(speech)
    corr = float(np.corrcoef(dark, loud)[0, 1]) if dark.std() > 0 and loud.std() > 0 else 0.0
    quiet = dark[loud < 0.01].mean() if np.any(loud < 0.01) else float("nan")
    loudest = dark[loud >= np.quantile(loud, 0.75)].mean()

    out = os.path.join(out_dir, "quorvale_demo.mp4")
    write_mp4(frames, out)
    n, duration = probe(out)
    print("demo: %d frames (%d speaking, %d idle); streaming took %.2f s, stop() %.3f s"
          % (len(frames), len(speech), len(frames) - len(speech), stats["stream_seconds"],
             stats["stop_seconds"]))
    print("demo: mouth follows the speech: open-mouth area vs loudness r = %.2f "
          "(open area %.3f on the loudest frames, %.3f in pauses)" % (corr, loudest, quiet))
    print("demo: wrote %s" % out)
    print("demo: %d frames, %.2f s" % (n, duration))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
