"""The daemon's framed protocol as the bridge speaks it, and the window
arithmetic of the daemon's facade.

A frame is ``u32 BE header_len | JSON header | u32 BE payload_len | payload``.
Requests carry "op", replies "type"; "chunk" replies carry frames (packed
RGB) followed by 24 kHz float32 audio.
"""

from __future__ import annotations

import json
import struct
from dataclasses import dataclass
from typing import BinaryIO, Optional

import numpy as np

#: Rate of the audio that comes back with the frames.
AUDIO_RATE = 24000
#: Rate of the audio the model's speech encoder takes.
FEATURE_RATE = 16000
#: 24 kHz samples per 25 fps frame.
SAMPLES_PER_FRAME = AUDIO_RATE // 25

#: One window: 33 frames (1.32 s) at each rate; it advances by 24 frames.
WINDOW_24, WINDOW_16 = 31680, 21120
ADVANCE_24, ADVANCE_16 = 23040, 15360
FIRST_CHUNK_FRAMES, NEXT_CHUNK_FRAMES = 33, 24

#: Limits the daemon applies to what it reads.
MAX_HEADER_LEN = 0x100000
MAX_PAYLOAD_LEN = 0x4000000

#: A request the daemon does not know, sent as a marker: its answer (an
#: "error" reply, "unknown op: ...") comes after everything the daemon did
#: for the requests sent before it.
MARKER_PREFIX = "quorvale.bridge.barrier."

_CHUNK_KEYS = ("frame_count", "frame_width", "frame_height", "bytes_per_frame",
               "audio_sample_rate", "audio_samples")


class ProtocolError(Exception):
    """The daemon's output is not a well-formed frame stream."""


def encode_frame(header: dict, payload: bytes = b"") -> bytes:
    raw = json.dumps(header, separators=(",", ":")).encode("utf-8")
    return struct.pack(">I", len(raw)) + raw + struct.pack(">I", len(payload)) + payload


def _read_exact(stream: BinaryIO, n: int, what: str, allow_eof: bool = False) -> Optional[bytes]:
    chunks = []
    have = 0
    while have < n:
        got = stream.read(n - have)
        if not got:
            if allow_eof and have == 0:
                return None
            raise ProtocolError("daemon output ends inside " + what)
        chunks.append(got)
        have += len(got)
    return b"".join(chunks)


@dataclass
class Reply:
    header: dict
    payload: bytes

    @property
    def type(self) -> Optional[str]:
        t = self.header.get("type")
        return t if isinstance(t, str) else None


def read_reply(stream: BinaryIO) -> Optional[Reply]:
    """The next reply, or None at the end of output between frames."""
    head = _read_exact(stream, 4, "a header length", allow_eof=True)
    if head is None:
        return None
    (header_len,) = struct.unpack(">I", head)
    if header_len > MAX_HEADER_LEN:
        raise ProtocolError("reply header of %d bytes" % header_len)
    raw = _read_exact(stream, header_len, "a header")
    (payload_len,) = struct.unpack(">I", _read_exact(stream, 4, "a payload length"))
    # Chunks are the only large replies; a 33-frame chunk of 512 x 512 frames
    # is 26 MB, so this bound only stops nonsense.
    if payload_len > 1 << 31:
        raise ProtocolError("reply payload of %d bytes" % payload_len)
    payload = _read_exact(stream, payload_len, "a payload") if payload_len else b""
    try:
        header = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ProtocolError("reply header is not JSON: %s" % e) from None
    if not isinstance(header, dict):
        raise ProtocolError("reply header is not an object")
    return Reply(header, payload)


@dataclass
class Chunk:
    frames: np.ndarray  # N x H x W x 3, RGB
    audio: np.ndarray   # float32 at 24 kHz, possibly empty


def marker_request(number: int) -> dict:
    """The header of marker `number`."""
    return {"op": MARKER_PREFIX + str(number)}


def marker_answer(number: int) -> str:
    """The daemon's error message that answers marker `number`."""
    return "unknown op: " + MARKER_PREFIX + str(number)


def is_marker_answer(message: str) -> bool:
    """Whether an error message answers a marker (any)."""
    return message.startswith("unknown op: " + MARKER_PREFIX)


def decode_chunk(reply: Reply) -> Chunk:
    h = reply.header
    try:
        n, w, ht, bpf, rate, samples = (h[k] for k in _CHUNK_KEYS)
    except KeyError as e:
        raise ProtocolError("chunk header lacks %s" % e) from None
    if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0
               for v in (n, w, ht, bpf, rate, samples)):
        raise ProtocolError("chunk header values are not counts: %r" % h)
    if n < 1 or bpf != w * ht * 3 or rate != AUDIO_RATE or len(reply.payload) != n * bpf + 4 * samples:
        raise ProtocolError("inconsistent chunk: %r with %d payload bytes" % (h, len(reply.payload)))
    frames = np.frombuffer(reply.payload, np.uint8, count=n * bpf).reshape(n, ht, w, 3)
    audio = np.frombuffer(reply.payload, "<f4", count=samples, offset=n * bpf)
    return Chunk(frames, audio)


def daemon_counts(n: int, rate: int) -> tuple:
    """(24 kHz, 16 kHz) sample counts the daemon makes of a push of n samples."""
    if rate == AUDIO_RATE:
        return n, n * FEATURE_RATE // AUDIO_RATE
    if rate == FEATURE_RATE:
        return n * AUDIO_RATE // FEATURE_RATE, n
    n24 = n * AUDIO_RATE // rate
    return n24, n24 * FEATURE_RATE // AUDIO_RATE


def windows_for(total24: int, total16: int) -> int:
    """Windows the facade forms from the audio of one response."""
    if total24 < WINDOW_24 or total16 < WINDOW_16:
        return 0
    return 1 + min((total24 - WINDOW_24) // ADVANCE_24, (total16 - WINDOW_16) // ADVANCE_16)


def windows_covering(samples24: int) -> int:
    """Windows needed so that the frames cover `samples24` samples at 24 kHz."""
    if samples24 <= 0:
        return 0
    if samples24 <= WINDOW_24:
        return 1
    return 1 + -(-(samples24 - WINDOW_24) // ADVANCE_24)
