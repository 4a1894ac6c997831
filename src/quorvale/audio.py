"""Speech audio to feature chunks for the frame generator.

Audio at any sample rate is resampled to 16 kHz mono and turned into an
80-band log-mel spectrogram with a 25 ms window and a 2.5 ms hop. Every
output frame (25 per second) owns 640 samples of audio, and its feature chunk
is the 80 x 16 block of the 16 mel frames that end within its own 40 ms (each
window reaching back 22.5 ms before them): the mouth follows the audio of its
own frame without lag, and a frame can be made as soon as that audio has
arrived.

Everything streams: `SpeechFeaturizer.feed` takes pieces of any size and
returns the frames that became complete; `flush` pads the tail of the speech
with silence to a whole frame and starts over.
"""

from __future__ import annotations

from dataclasses import dataclass
from math import gcd
from typing import List

import numpy as np

SAMPLE_RATE = 16000
FPS = 25
SAMPLES_PER_FRAME = SAMPLE_RATE // FPS  # 640
N_MELS = 80
N_FFT = 400  # 25 ms window
HOP = 40  # 2.5 ms hop: 16 mel frames per output frame
MELS_PER_FRAME = SAMPLES_PER_FRAME // HOP  # 16
CHUNK_FRAMES = 16
LOG_FLOOR = 1e-10
_MAX_PHASES = 512
#: Values (outputs x taps) the resampler gathers at once.
_RESAMPLE_BLOCK_VALUES = 1 << 18


def pcm16_to_float(data: bytes) -> np.ndarray:
    """16-bit signed little-endian PCM to float32 samples in [-1, 1)."""
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def float_to_pcm16(samples: np.ndarray) -> bytes:
    """Float samples to 16-bit signed little-endian PCM (clipped)."""
    x = np.clip(np.asarray(samples, dtype=np.float32) * 32768.0, -32768, 32767)
    return np.rint(x).astype("<i2").tobytes()


class StreamingResampler:
    """Windowed-sinc resampler from any rate to `out_rate`, fed piece by piece.

    Output sample k sits at input position k * in_rate / out_rate; it is
    computed from the `taps` input samples on either side, low-pass filtered
    at the lower of the two Nyquist frequencies (Kaiser window). Positions are
    tracked with integers, so long streams do not drift.
    """

    def __init__(self, in_rate: int, out_rate: int = SAMPLE_RATE, taps: int = 16):
        if in_rate <= 0 or out_rate <= 0:
            raise ValueError("sample rates must be positive")
        g = gcd(in_rate, out_rate)
        self.in_rate = in_rate
        self.out_rate = out_rate
        self._up = out_rate // g  # output step numerator
        self._down = in_rate // g
        self._cutoff = min(1.0, out_rate / in_rate)
        self._half = int(np.ceil(taps / self._cutoff))
        self._buf = np.zeros(0, dtype=np.float32)
        self._buf_start = 0  # absolute input index of _buf[0]
        self._next_out = 0  # absolute index of the next output sample
        self._beta = 8.0
        # One filter per output phase (fractional input position = p / up).
        self._offs = np.arange(-self._half + 1, self._half + 1, dtype=np.int64)
        # Rates without a large common divisor would need thousands of
        # phases; beyond _MAX_PHASES the fractional position is rounded down
        # to the nearest 1/_MAX_PHASES of a sample.
        self._phases = min(self._up, _MAX_PHASES)
        if not self.passthrough:
            frac = np.arange(self._phases, dtype=np.float64)[:, None] / self._phases
            dist = self._offs[None, :].astype(np.float64) - frac
            x = dist / self._half
            w = np.i0(self._beta * np.sqrt(np.clip(1.0 - x * x, 0.0, 1.0))) / np.i0(self._beta)
            self._table = (self._cutoff * np.sinc(self._cutoff * dist) * w).astype(np.float32)

    @property
    def passthrough(self) -> bool:
        return self.in_rate == self.out_rate

    def _emit(self, available_end: int) -> np.ndarray:
        # Output k needs input up to floor(k*down/up) + half.
        # Largest k with floor(k*down/up) + half < available_end.
        limit = available_end - self._half
        if limit <= 0:
            return np.zeros(0, dtype=np.float32)
        k_end = (limit * self._up + self._down - 1) // self._down  # k*down/up < limit
        if k_end <= self._next_out:
            return np.zeros(0, dtype=np.float32)
        out = np.empty(k_end - self._next_out, dtype=np.float32)
        # Outputs are computed a block at a time: the gathered input and
        # filter rows of a block take (block x taps) values.
        block = max(1, _RESAMPLE_BLOCK_VALUES // len(self._offs))
        for k0 in range(self._next_out, k_end, block):
            ks = np.arange(k0, min(k0 + block, k_end), dtype=np.int64)
            num = ks * self._down
            base = num // self._up
            phase = (num % self._up) * self._phases // self._up
            local = base[:, None] + self._offs[None, :] - self._buf_start
            h = self._table[phase]
            vals = self._buf[np.clip(local, 0, len(self._buf) - 1)]
            vals = np.where(local >= 0, vals, 0.0)
            out[k0 - self._next_out: k0 - self._next_out + len(ks)] = np.einsum(
                "ij,ij->i", vals.astype(np.float32, copy=False), h)
        self._next_out = int(k_end)
        # Keep only the history that later outputs can still reach.
        keep_from = (self._next_out * self._down) // self._up - self._half
        drop = keep_from - self._buf_start
        if drop > 0:
            self._buf = self._buf[drop:]
            self._buf_start += drop
        return out

    def feed(self, samples: np.ndarray) -> np.ndarray:
        samples = np.asarray(samples, dtype=np.float32)
        if self.passthrough:
            return samples
        self._buf = np.concatenate([self._buf, samples])
        return self._emit(self._buf_start + len(self._buf))

    def flush(self) -> np.ndarray:
        """Outputs still owed for the input fed so far; then start over."""
        if self.passthrough:
            return np.zeros(0, dtype=np.float32)
        total_in = self._buf_start + len(self._buf)
        # Number of outputs that the input fed so far stands for.
        total_out = (total_in * self._up + self._down - 1) // self._down
        self._buf = np.concatenate([self._buf, np.zeros(self._half + 1, dtype=np.float32)])
        out = self._emit(self._buf_start + len(self._buf))
        need = max(0, total_out - (self._next_out - len(out)))
        out = out[:need]
        self._buf = np.zeros(0, dtype=np.float32)
        self._buf_start = 0
        self._next_out = 0
        return out


def _hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def _mel_to_hz(m):
    return 700.0 * (10.0 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def mel_filterbank(n_mels: int = N_MELS, n_fft: int = N_FFT, sr: int = SAMPLE_RATE,
                   fmin: float = 0.0, fmax: float = SAMPLE_RATE / 2) -> np.ndarray:
    """Triangular mel filters, shape (n_mels, n_fft // 2 + 1), area-normalised."""
    n_bins = n_fft // 2 + 1
    freqs = np.linspace(0.0, sr / 2, n_bins)
    mpts = np.linspace(_hz_to_mel(fmin), _hz_to_mel(fmax), n_mels + 2)
    hz = _mel_to_hz(mpts)
    fb = np.zeros((n_mels, n_bins), dtype=np.float64)
    for i in range(n_mels):
        lo, c, hi = hz[i], hz[i + 1], hz[i + 2]
        up = (freqs - lo) / max(c - lo, 1e-9)
        down = (hi - freqs) / max(hi - c, 1e-9)
        fb[i] = np.maximum(0.0, np.minimum(up, down))
        fb[i] *= 2.0 / max(hi - lo, 1e-9)
    return fb.astype(np.float32)


_FILTERS = mel_filterbank()
_WINDOW = np.hanning(N_FFT + 1)[:-1].astype(np.float32)
#: Value of a silent mel bin after the log and scaling.
SILENCE_LEVEL = -1.5  # (log10(LOG_FLOOR) + 4) / 4


#: Windows transformed per FFT call: bounds the complex spectra held at once.
_FFT_BLOCK = 256


def hop_windows(stream: np.ndarray, n: int) -> np.ndarray:
    """The `n` analysis windows of `stream` (window j starts at j * HOP), as a
    read-only (n, N_FFT) view of it without copying."""
    stream = np.ascontiguousarray(stream, dtype=np.float32)
    if n <= 0:
        return np.zeros((0, N_FFT), dtype=np.float32)
    if (n - 1) * HOP + N_FFT > len(stream):
        raise ValueError("%d windows need %d samples, got %d"
                         % (n, (n - 1) * HOP + N_FFT, len(stream)))
    return np.lib.stride_tricks.as_strided(
        stream, shape=(n, N_FFT), strides=(HOP * stream.strides[0], stream.strides[0]),
        writeable=False)


def log_mel_frames(windows: np.ndarray) -> np.ndarray:
    """Log-mel columns for an array of (n, N_FFT) sample windows -> (80, n).

    The spectra are taken a block of windows at a time (each window's
    spectrum depends on that window alone); the mel projection then runs over
    all n power spectra at once.
    """
    n = windows.shape[0]
    power = np.empty((n, N_FFT // 2 + 1), dtype=np.float32)
    for s in range(0, n, _FFT_BLOCK):
        spectrum = np.fft.rfft(windows[s: s + _FFT_BLOCK] * _WINDOW[None, :], axis=1)
        power[s: s + _FFT_BLOCK] = spectrum.real ** 2 + spectrum.imag ** 2
        del spectrum
    mel = power @ _FILTERS.T  # (n, 80)
    del power
    logmel = (np.maximum(np.log10(np.maximum(mel, LOG_FLOOR)), np.float32(-10.0)) + 4.0) / 4.0
    return logmel.T.astype(np.float32)


def log_mel_spectrogram(samples: np.ndarray) -> np.ndarray:
    """Whole-signal 16 kHz log-mel (80, n): column j ends at sample (j+1)*HOP."""
    x = np.asarray(samples, dtype=np.float32)
    n = len(x) // HOP
    if n == 0:
        return np.zeros((N_MELS, 0), dtype=np.float32)
    stream = np.concatenate([np.zeros(N_FFT - HOP, dtype=np.float32), x[: n * HOP]])
    return log_mel_frames(hop_windows(stream, n))


@dataclass
class FeatureFrame:
    """One output frame's worth of speech: its feature chunk and its audio."""

    mel: np.ndarray  # (80, 16) float32
    audio: bytes  # 640 samples of 16-bit PCM at 16 kHz
    last: bool = False
    rms: float = 0.0
    speech: bool = True  # False for the silent frame that ends an utterance without audio


class SpeechFeaturizer:
    """Streaming audio -> per-frame feature chunks for one stream of speech."""

    def __init__(self):
        self._resampler = None
        self.reset()

    def reset(self):
        self._resampler = None
        self._rate = None
        # 16 kHz samples not yet handed out as frame audio, and the window
        # history the next mel frames need.
        self._pcm = np.zeros(0, dtype=np.float32)
        self._hist = np.zeros(N_FFT - HOP, dtype=np.float32)
        self._mel = np.full((N_MELS, CHUNK_FRAMES - MELS_PER_FRAME), SILENCE_LEVEL, dtype=np.float32)
        self._mel_count = self._mel.shape[1]
        self._mel_base = self._mel_count  # column where frame 0's own mel starts
        self._frames_local = 0
        self._frames_out = 0

    @property
    def pending_samples(self) -> int:
        return len(self._pcm)

    def _append_samples(self, x16: np.ndarray):
        if len(x16) == 0:
            return
        # Mel frames are computed per hop; samples that do not fill a hop
        # wait in _pcm for the next piece.
        start_hops = (len(self._pcm)) // HOP
        self._pcm = np.concatenate([self._pcm, x16])
        total_hops = len(self._pcm) // HOP
        new_hops = total_hops - start_hops
        if new_hops <= 0:
            return
        seg = self._pcm[start_hops * HOP: total_hops * HOP]
        stream = np.concatenate([self._hist, seg])
        cols = log_mel_frames(hop_windows(stream, new_hops))
        self._hist = stream[-(N_FFT - HOP):].copy()
        need = self._mel_count + new_hops
        if need > self._mel.shape[1]:
            grown = np.empty((N_MELS, max(need, 2 * self._mel.shape[1])), dtype=np.float32)
            grown[:, : self._mel_count] = self._mel[:, : self._mel_count]
            self._mel = grown
        self._mel[:, self._mel_count: need] = cols
        self._mel_count = need

    def _take_frames(self, last: bool) -> List[FeatureFrame]:
        out = []
        history = CHUNK_FRAMES - MELS_PER_FRAME
        while len(self._pcm) >= SAMPLES_PER_FRAME:
            # Mel columns are laid out as [history][frame 0][frame 1]...; the
            # first MELS_PER_FRAME*k columns past the history were consumed.
            start = self._consumed_cols()
            chunk = self._mel[:, start - history: start + MELS_PER_FRAME]
            if chunk.shape[1] < CHUNK_FRAMES:
                break
            audio = self._pcm[:SAMPLES_PER_FRAME]
            out.append(FeatureFrame(
                mel=np.array(chunk, dtype=np.float32, order="C", copy=True),
                audio=float_to_pcm16(audio),
                rms=float(np.sqrt(np.mean(audio.astype(np.float64) ** 2))),
            ))
            self._pcm = self._pcm[SAMPLES_PER_FRAME:]
            self._frames_out += 1
            self._compact()
        if last and out:
            out[-1].last = True
        return out

    def _consumed_cols(self) -> int:
        return self._mel_base + MELS_PER_FRAME * self._frames_local

    def _compact(self):
        # Drop mel columns that no later chunk can reach.
        self._frames_local += 1
        start = self._consumed_cols()
        history = CHUNK_FRAMES - MELS_PER_FRAME
        drop = start - history
        if drop > max(64, self._mel_count // 2):
            keep = self._mel_count - drop
            self._mel[:, :keep] = self._mel[:, drop: self._mel_count]
            self._mel_count = keep
            self._mel_base -= drop

    def feed(self, samples: np.ndarray, sample_rate: int) -> List[FeatureFrame]:
        """Add float samples at `sample_rate`; return the frames now complete."""
        if self._rate is not None and sample_rate != self._rate:
            # A new rate mid-speech: finish the old rate's resampling first.
            tail = self._resampler.flush()
            self._append_samples(tail)
            self._resampler = None
        if self._resampler is None:
            self._rate = sample_rate
            self._resampler = StreamingResampler(sample_rate, SAMPLE_RATE)
        x16 = self._resampler.feed(samples)
        self._append_samples(x16)
        return self._take_frames(last=False)

    def flush(self, close_with_silence: bool = False) -> List[FeatureFrame]:
        """End of speech: pad to a whole frame, return the rest, start over.

        With `close_with_silence`, speech whose audio ended exactly on a frame
        boundary gets one frame of silence, so that the end of the speech is
        still marked on a frame of its own.
        """
        if self._resampler is not None:
            self._append_samples(self._resampler.flush())
        rem = len(self._pcm) % SAMPLES_PER_FRAME
        if rem:
            self._append_samples(np.zeros(SAMPLES_PER_FRAME - rem, dtype=np.float32))
        elif close_with_silence and not len(self._pcm) and self._frames_out > 0:
            self._append_samples(np.zeros(SAMPLES_PER_FRAME, dtype=np.float32))
        # The last hop may still wait for samples: complete it with silence.
        frames = self._take_frames(last=True)
        self.reset()
        return frames


def features_for_audio(samples: np.ndarray, sample_rate: int) -> List[FeatureFrame]:
    """All frames of one complete piece of speech."""
    f = SpeechFeaturizer()
    frames = f.feed(np.asarray(samples, dtype=np.float32), sample_rate)
    frames += f.flush()
    return frames
