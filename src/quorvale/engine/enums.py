"""Enumerations shared by the frame sources, clip data and the generator."""

from enum import Enum

__all__ = ["CompressionType", "LoadingMode"]


class CompressionType(Enum):
    """How a decoded frame is kept in memory (see :func:`quorvale.engine.compression.encode_image`).

    Members equal only themselves (not their values).

    NONE      the raw pixels
    JPEG      a JPEG image (lossy, quality 95)
    LZ4       the pixels compressed with LZ4 (lossless)
    TEMP_FILE the pixels LZ4-compressed in a file of the owner's temporary
              directory; only the file's path stays in memory
    """

    NONE = 0
    JPEG = 1
    LZ4 = 2
    TEMP_FILE = 3


class LoadingMode(Enum):
    """When a clip's frames are decoded.

    SYNC      everything before the constructor returns
    ASYNC     on a background thread started by the constructor
    ON_DEMAND each frame when it is first asked for
    """

    SYNC = 0
    ASYNC = 1
    ON_DEMAND = 2
