"""Resizing and face compositing of frames (8-bit BGR arrays, height x width x 3)."""

from quorvale.engine import _imaging

__all__ = ["resize_image", "blend_face_region"]


def resize_image(image, width, height):
    """Return a new array holding ``image`` scaled to ``height`` rows by ``width`` columns.

    ``image`` is a uint8 array of shape (h, w) or (h, w, channels) with 1 to 4
    channels; the result has the same rank and channel count. Shrinking both
    sides by a factor k >= 2 averages k x k blocks and interpolates the rest of
    the factor bilinearly; anything else interpolates bilinearly (OpenCV).
    ``width`` and ``height`` must each be 1..16384 (``ValueError`` otherwise).
    Runs without the GIL.
    """
    return _imaging.resize(image, width, height)


def blend_face_region(frame, x1, y1, face_width, face_height, avatar_frame, mask):
    """Blend ``avatar_frame`` into the face box of ``frame`` through ``mask``, in place.

    The box covers rows ``y1`` .. ``y1 + face_height - 1`` and columns ``x1`` ..
    ``x1 + face_width - 1``. ``avatar_frame`` is brought to the box size
    (bilinear) when its size differs; each written value is
    ``round((avatar * m + frame * (255 - m)) / 255)`` with ``m`` the mask value
    (per channel for a mask with the frame's channels, per pixel for a
    one-channel or two-dimensional mask).

    ``frame`` must be a writeable uint8 array. The box must lie inside the
    frame (``0 <= x1``, ``0 <= y1``, ``x1 + face_width <= W``, ``y1 + face_height <= H``)
    and ``mask`` must be exactly ``face_height`` x ``face_width``; otherwise
    ``RuntimeError`` is raised and nothing is written (also for a crop whose
    channel count differs from the frame's). A read-only ``frame`` raises
    ``ValueError``. Returns None. Runs without the GIL.
    """
    _imaging.blend_face_region(frame, x1, y1, face_width, face_height, avatar_frame, mask)
