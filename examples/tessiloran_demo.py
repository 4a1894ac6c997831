"""A generative (Tessiloran) avatar through the daemon bridge.

Builds a tiny Tessiloran model, has espeak-ng speak a sentence, streams it
through `AsyncQuorvale.create(...)` (which starts the daemon) in 40 ms pieces
and writes an MP4 of the frames with their 24 kHz audio.

    python examples/tessiloran_demo.py [out.mp4] [--model model.imx]

The tiny model has random weights: the video shows the mechanics (windows of
33 then 24 frames, speech and idle frames, the audio in step), not a face.
A real model needs its trained weights and a decoder exported for this
platform (`decoder.mlxfn`, see the README).
"""
import argparse
import asyncio
import os
import tempfile
import time

from quorvale.demo import speech_pcm, write_mp4
from quorvale.stream_runtime import AsyncQuorvale

SENTENCE = "Hello! This avatar is drawn by a tiny generative model, one window at a time."


async def stream(model_path, pcm, rate):
    runtime = await AsyncQuorvale.create(model_path=model_path)  # a TessiloranBridgeRuntime
    await runtime.load_data_async()
    piece = int(rate * 0.04) * 2

    async def speak():
        for i in range(0, len(pcm), piece):
            await runtime.push_audio(pcm[i:i + piece], rate, last_chunk=i + piece >= len(pcm))

    speaker = asyncio.create_task(speak())
    frames, tail = [], None
    t0 = time.perf_counter()
    async for frame in runtime.run():
        frames.append(frame)
        if frame.end_of_speech:
            tail = 0
        elif tail is not None:
            tail += 1
            if tail >= 10:  # a few idle frames after the speech
                break
    elapsed = time.perf_counter() - t0
    await speaker
    await runtime.stop()
    return frames, elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", nargs="?", default="tessiloran_demo.mp4")
    ap.add_argument("--model", help="a Tessiloran container (default: build a tiny one)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="tessiloran-demo-") as tmp:
        model = args.model
        if not model:
            from quorvale.tools.make_tessiloran_model import build_tessiloran_model

            model = os.path.join(tmp, "tiny_tessiloran.imx")
            build_tessiloran_model(model, seed=0)
        pcm, rate = speech_pcm(SENTENCE)
        frames, elapsed = asyncio.run(stream(model, pcm, rate))
    speech = sum(f.is_speech for f in frames)
    print("%d frames (%d speech) of %dx%d in %.2f s; writing %s"
          % (len(frames), speech, frames[0].width, frames[0].height, elapsed, args.out))
    write_mp4(frames, args.out)


if __name__ == "__main__":
    main()
