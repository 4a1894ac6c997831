"""Audio encoder: turns 80 x 16 mel chunks into embeddings with an ONNX model.

The model is an int8-quantised ONNX graph run with ONNX Runtime on the CPU.
It takes one float32 input of shape [batch, 80, 16] and gives one float32
output of shape [batch, dim] (see `quorvale.tools.make_audio_encoder`).
"""

from __future__ import annotations

import os
from typing import Optional, Sequence

import numpy as np

N_MELS = 80
N_STEPS = 16
CHUNK_SHAPE = (N_MELS, N_STEPS)


class AudioEncoder:
    """An ONNX audio encoder; an empty path means no model yet (see `load`)."""

    def __init__(self, model_path: str = "", num_threads: int = 1):
        if not isinstance(model_path, str):
            raise TypeError(f"model_path must be a str, got {type(model_path).__name__}")
        # (session, input name, output name, embedding size), swapped as one
        # value so that a concurrent `load` never mixes two models.
        self._state: Optional[tuple] = None
        self._num_threads = int(num_threads)
        self.model_path = ""
        if model_path:
            self.load(model_path)

    # ------------------------------------------------------------------ model
    def load(self, model_path: str) -> bool:
        """Load (or replace) the model; returns True. The old model stays in
        place when the new one cannot be loaded."""
        if not isinstance(model_path, str):
            raise TypeError(f"model_path must be a str, got {type(model_path).__name__}")
        if not model_path or not os.path.isfile(model_path):
            raise FileNotFoundError(f"Audio encoder model not found: {model_path}")
        import onnxruntime as ort

        opts = ort.SessionOptions()
        opts.intra_op_num_threads = max(1, self._num_threads)
        opts.inter_op_num_threads = 1
        opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        # Small graphs: spinning worker threads only burn CPU between calls.
        opts.add_session_config_entry("session.intra_op.allow_spinning", "0")
        session = ort.InferenceSession(model_path, sess_options=opts,
                                       providers=["CPUExecutionProvider"])
        inputs = session.get_inputs()
        outputs = session.get_outputs()
        if len(inputs) != 1 or len(outputs) < 1:
            raise ValueError(
                f"Audio encoder model must have one input and at least one output: {model_path}")
        in_shape = list(inputs[0].shape)
        if len(in_shape) != 3 or any(isinstance(d, int) and d != want
                                     for d, want in zip(in_shape[1:], CHUNK_SHAPE)):
            raise ValueError(
                f"Audio encoder model input must be [batch, {N_MELS}, {N_STEPS}], "
                f"got {in_shape}: {model_path}")
        out_shape = list(outputs[0].shape)
        dim = out_shape[-1] if out_shape and isinstance(out_shape[-1], int) else None
        self._state = (session, inputs[0].name, outputs[0].name, dim)
        self.model_path = model_path
        return True

    @property
    def is_loaded(self) -> bool:
        return self._state is not None

    @property
    def embedding_dim(self) -> Optional[int]:
        """Size of one embedding (None without a model or when the model
        leaves it open)."""
        state = self._state
        return None if state is None else state[3]

    def _require_state(self) -> tuple:
        state = self._state
        if state is None:
            raise RuntimeError("Audio encoder model not loaded")
        return state

    # --------------------------------------------------------------- encoding
    @staticmethod
    def _run(state: tuple, batch: np.ndarray) -> np.ndarray:
        session, input_name, output_name, _ = state
        out = session.run([output_name], {input_name: batch})[0]
        return np.asarray(out, dtype=np.float32).reshape(batch.shape[0], -1)

    @staticmethod
    def _as_chunk(mel_chunk) -> np.ndarray:
        chunk = np.asarray(mel_chunk, dtype=np.float32)
        if chunk.shape == (1,) + CHUNK_SHAPE:
            chunk = chunk[0]
        if chunk.shape != CHUNK_SHAPE:
            raise ValueError(
                f"Mel chunk must have shape ({N_MELS}, {N_STEPS}), got {tuple(chunk.shape)}")
        return chunk

    def encode(self, mel_chunk) -> np.ndarray:
        """Embedding (1-D float32) of one mel chunk [80, 16]."""
        state = self._require_state()
        chunk = self._as_chunk(mel_chunk)
        return self._run(state, np.ascontiguousarray(chunk)[None])[0]

    def encode_batch(self, mel_chunks: Sequence) -> np.ndarray:
        """Embeddings [N, dim] of N mel chunks (a sequence of [80, 16] chunks or
        one [N, 80, 16] array), in one model call."""
        state = self._require_state()
        if isinstance(mel_chunks, np.ndarray) and mel_chunks.ndim == 3:
            batch = np.asarray(mel_chunks, dtype=np.float32)
            if batch.shape[1:] != CHUNK_SHAPE:
                raise ValueError(
                    f"Mel chunks must have shape (N, {N_MELS}, {N_STEPS}), got {tuple(batch.shape)}")
        else:
            chunks = [self._as_chunk(c) for c in mel_chunks]
            if not chunks:
                return np.empty((0, state[3] or 0), dtype=np.float32)
            batch = np.stack(chunks)
        if batch.shape[0] == 0:
            return np.empty((0, state[3] or 0), dtype=np.float32)
        return self._run(state, np.ascontiguousarray(batch))

    def __repr__(self) -> str:
        state = f"model={self.model_path!r}" if self.is_loaded else "no model"
        return f"<AudioEncoder {state}>"
