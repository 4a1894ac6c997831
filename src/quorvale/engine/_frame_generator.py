"""The generator behind quorvale.engine.clip_reader.iter_video_frames.

A function with `yield` in a compiled module makes a generator of the
compiler's own type, while callers of iter_video_frames may rely on the
interpreter's generator type; so this small generator is plain Python.
"""


def iter_video_frames(stream):
    """Yield the frames of `stream`, and close it however the generator stops."""
    try:
        for frame in stream:
            yield frame
    finally:
        stream.close()
