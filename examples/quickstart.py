"""Quorvale in a few lines: load an avatar, stream speech in, get frames out.

    python examples/quickstart.py [avatar.imx]   (builds the demo avatar when none is given)
"""
import asyncio
import sys

import numpy as np

from quorvale.stream_runtime import AsyncQuorvale


async def main(model_path: str) -> None:
    runtime = await AsyncQuorvale.create(model_path=model_path)
    await runtime.load_data_async()
    print("frames' audio:", runtime.audio_sample_rate, "Hz")  # 16000 here; 24000 for a generative model
    t = np.arange(16000) / 16000  # one second of a warbling tone stands in for speech
    pcm = (8000 * np.sin(2 * np.pi * 180 * t) * (t % 0.25 < 0.15)).astype("<i2").tobytes()

    async def speak():  # 40 ms pieces of 16 kHz, 16-bit mono PCM
        for i in range(0, len(pcm), 1280):
            await runtime.push_audio(pcm[i:i + 1280], 16000, last_chunk=i + 1280 >= len(pcm))

    speaker = asyncio.create_task(speak())
    async for frame in runtime.run():  # BGR frames with their audio slice
        print(frame.index, frame.frame.shape, "speech" if frame.is_speech else "idle")
        if frame.end_of_speech:
            break
    await speaker
    await runtime.stop()


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "demo_avatar.imx"
    if len(sys.argv) < 2:
        from quorvale.tools.make_demo_avatar import build_demo_avatar
        build_demo_avatar(path)
    asyncio.run(main(path))
