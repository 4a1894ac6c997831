"""Frame codecs, stored frame forms and private temporary directories.

A decoded frame is an 8-bit BGR array (height x width x 3). ``encode_image``
turns it into a stored form (a ``bytes`` object) for one of the
``CompressionType`` members, and ``decode_image`` turns that back into a new,
writeable array of the same shape:

- ``NONE``: the raw pixels;
- ``JPEG``: a JPEG image at quality 95 (lossy);
- ``LZ4``: the pixels compressed with LZ4 (lossless);
- ``TEMP_FILE``: the pixels LZ4-compressed in a new file (mode 0600) inside
  the owner's temporary directory from ``create_temp_dir``; the stored form
  names that file.

Every stored form starts with a small header (shape and codec), so a stored
form decoded with another member than the one that made it is refused.
Coding runs without the GIL.
"""

import atexit
import os
import shutil
import tempfile
import threading

from quorvale.engine import _imaging
from quorvale.engine.enums import CompressionType

__all__ = [
    "CompressionType",
    "decode_jpeg",
    "encode_image",
    "decode_image",
    "create_temp_dir",
    "cleanup_temp_dir",
]

_TEMP_PREFIX = "quorvale-frames-"

# Directories made by create_temp_dir in this process; cleanup_temp_dir removes
# only these, so a wrong path can never delete anything else.
_temp_dirs = set()
_temp_dirs_lock = threading.Lock()


def _member(compression_type):
    if isinstance(compression_type, CompressionType):
        return compression_type
    raise ValueError(f"Invalid compression type: {compression_type}")


def decode_jpeg(data):
    """Decode one JPEG image (``bytes`` or any contiguous byte buffer).

    Returns a new writeable uint8 array of shape (height, width, 3) in BGR
    order, also for grayscale JPEGs. Raises ``RuntimeError`` for data that is
    not a complete, valid JPEG image (empty, truncated, corrupt, or larger
    than 16384 pixels a side), ``TypeError`` for a non-bytes argument.
    """
    return _imaging.decode_jpeg(data)


def encode_image(frame, compression_type, temp_dir=""):
    """Return the stored form (``bytes``) of ``frame`` for ``compression_type``.

    ``frame`` is a uint8 array of shape (h, w) or (h, w, channels); JPEG takes
    one or three channels; ``compression_type`` is a ``CompressionType``
    member. ``temp_dir`` is the owner's directory from
    ``create_temp_dir`` and is only used (and then required) for
    ``CompressionType.TEMP_FILE``. Raises ``ValueError`` for an unknown
    compression type or a missing directory, ``OSError`` when the frame file
    cannot be written.
    """
    member = _member(compression_type)
    if member is CompressionType.TEMP_FILE:
        if isinstance(temp_dir, os.PathLike):
            temp_dir = os.fspath(temp_dir)
        if not isinstance(temp_dir, str) or not temp_dir:
            raise ValueError("TEMP_FILE compression needs the owner's temporary directory (temp_dir)")
        return _imaging.store_to_file(frame, temp_dir)
    return _imaging.store(frame, member.value)


def decode_image(stored, compression_type):
    """Return a new writeable array holding the frame that ``encode_image`` stored.

    ``compression_type`` must be the member that made ``stored`` (``ValueError``
    otherwise). Raises ``RuntimeError`` for a malformed stored form and
    ``OSError`` when a TEMP_FILE frame's file cannot be read.
    """
    member = _member(compression_type)
    return _imaging.load(stored, member.value)


def create_temp_dir():
    """Create a new private directory (mode 0700, unpredictable name) and return its path."""
    path = tempfile.mkdtemp(prefix=_TEMP_PREFIX)
    with _temp_dirs_lock:
        _temp_dirs.add(path)
    return path


def cleanup_temp_dir(path):
    """Remove a directory made by ``create_temp_dir``, with everything in it.

    Returns True when the directory was removed, False when there was nothing
    to do (empty path, already gone) or the path was not made by
    ``create_temp_dir`` in this process (then nothing is touched). Raises
    ``OSError`` when the removal itself fails.
    """
    if path is None:
        return False
    path = os.fspath(path)
    if not path:
        return False
    with _temp_dirs_lock:
        known = path in _temp_dirs
    if not known:
        from loguru import logger

        logger.warning(f"Refusing to remove a directory not made by create_temp_dir: {path}")
        return False
    try:
        shutil.rmtree(path)
    except FileNotFoundError:
        removed = False
    else:
        removed = True
    with _temp_dirs_lock:
        _temp_dirs.discard(path)
    return removed


@atexit.register
def _remove_leftover_temp_dirs():
    """Remove directories whose owners were never destroyed before the interpreter exits."""
    with _temp_dirs_lock:
        leftovers = list(_temp_dirs)
        _temp_dirs.clear()
    for path in leftovers:
        shutil.rmtree(path, ignore_errors=True)
