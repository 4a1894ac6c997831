"""Every reader that takes a path reads regular files only.

A named pipe would make a reader wait for a writer forever, and a device
could never end; a directory cannot be read. Each is refused with a clear
error (or, for the probe, False) instead.
"""

import asyncio
import errno
import os

import pytest

from clipdata_helpers import watch_fifo

from quorvale.avatar_model import open_avatar_model
from quorvale.engine import clip_reader as cr
from quorvale.engine.clip_data import load_video_inference_data
from quorvale.stream_runtime import AsyncQuorvale


def create_runtime(path):
    return asyncio.run(AsyncQuorvale.create(model_path=path))


def streaming_decrypt(path):
    dst = path + ".out"
    try:
        cr._streaming_xor_decrypt_file(path, dst, b"k")
    finally:
        assert not os.path.exists(dst)  # the source is opened first


# (reader, what a named pipe gives, what a directory gives); a message
# pattern means OSError carrying that text.
READERS = [
    ("ImxContainer", cr.ImxContainer, "Not a regular file", IsADirectoryError),
    ("read_and_decrypt_file", cr.read_and_decrypt_file, "Not a regular file", IsADirectoryError),
    ("streaming_decrypt", streaming_decrypt, "Not a regular file", IsADirectoryError),
    ("load_video_inference_data", load_video_inference_data, "not a regular file", "Is a directory"),
    ("open_avatar_model", open_avatar_model, "Model path is not a regular file", IsADirectoryError),
    ("AsyncQuorvale.create", create_runtime, "Model path is not a regular file", IsADirectoryError),
]


def _check(reader, path, expected):
    if isinstance(expected, str):
        with pytest.raises(OSError, match=expected) as info:
            reader(path)
    else:
        with pytest.raises(expected) as info:
            reader(path)
    return info.value


@pytest.mark.parametrize("name, reader, on_fifo, on_dir", READERS, ids=[r[0] for r in READERS])
def test_named_pipe_is_refused_without_waiting(tmp_path, name, reader, on_fifo, on_dir):
    fifo = str(tmp_path / "model.imx")
    os.mkfifo(fifo)
    # The watcher releases a reader that would wait for a writer, so a
    # reader that does so fails here instead of hanging the test.
    with watch_fifo(fifo):
        err = _check(reader, fifo, on_fifo)
    if name != "load_video_inference_data":
        assert err.errno == errno.EINVAL and err.filename == fifo


@pytest.mark.parametrize("name, reader, on_fifo, on_dir", READERS, ids=[r[0] for r in READERS])
def test_directory_is_refused(tmp_path, name, reader, on_fifo, on_dir):
    path = str(tmp_path / "model.imx")
    os.mkdir(path)
    _check(reader, path, on_dir)


def test_probe_says_no_for_pipes_and_directories(tmp_path):
    fifo = str(tmp_path / "p")
    os.mkfifo(fifo)
    with watch_fifo(fifo):
        assert cr.is_imx_file(fifo) is False
        assert cr.is_imx_v2_file(fifo) is False
    assert cr.is_imx_file(str(tmp_path)) is False


def test_devices_are_refused():
    with pytest.raises(OSError, match="Not a regular file"):
        cr.read_and_decrypt_file("/dev/zero")
    with pytest.raises(OSError, match="Model path is not a regular file"):
        open_avatar_model("/dev/null")
