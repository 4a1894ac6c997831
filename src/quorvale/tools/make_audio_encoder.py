"""Write a small int8-quantised ONNX audio encoder (and matching cluster features).

The encoder turns one 80 x 16 mel chunk (80 mel bands, 16 time steps) into an
embedding:

    band energies  e = mean over time of the chunk             -> [N, 80]
    quantise       s_e = max|e| / 127 per chunk, e_q = round(e / s_e)  (int8)
    project        y = MatMulInteger(e_q, W_q)                   (int8 x int8 -> int32)
    rescale        embedding = float(y) * (s_e * s_w)           -> [N, dim]

W is a seeded Gaussian random projection quantised per tensor to int8, so
distances between band-energy profiles survive into the embedding: chunks
with different spectral envelopes land on different clusters.

Usage:
    python -m quorvale.tools.make_audio_encoder encoder.onnx [--dim 32] [--seed 0]
        [--features features.h5 --clusters 64]

With --features, the tool also writes an HDF5 file (dataset "features",
float32 [clusters, dim]) holding the embeddings of `prototype_mels(clusters)`,
so that a chunk shaped like prototype k picks cluster k.
"""

from __future__ import annotations

import argparse
import os
from typing import Optional

import numpy as np

N_MELS = 80
N_STEPS = 16
DEFAULT_DIM = 32
OPSET = 17

INPUT_NAME = "mel"
OUTPUT_NAME = "embedding"


def projection_weights(dim: int = DEFAULT_DIM, seed: int = 0) -> tuple[np.ndarray, float]:
    """The int8 projection [80, dim] and its scale."""
    if dim <= 0:
        raise ValueError(f"dim must be positive, got {dim}")
    rng = np.random.default_rng(seed)
    w = rng.standard_normal((N_MELS, dim)).astype(np.float64) / np.sqrt(dim)
    scale = float(np.abs(w).max()) / 127.0
    w_q = np.clip(np.rint(w / scale), -127, 127).astype(np.int8)
    return w_q, scale


def build_model(dim: int = DEFAULT_DIM, seed: int = 0):
    """The encoder as an `onnx.ModelProto`."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w_q, w_scale = projection_weights(dim, seed)
    inits = [
        numpy_helper.from_array(w_q, "proj_weight_q"),
        numpy_helper.from_array(np.array(w_scale, dtype=np.float32), "proj_weight_scale"),
        numpy_helper.from_array(np.array(1.0 / 127.0, dtype=np.float32), "inv_int8_max"),
        numpy_helper.from_array(np.array(1e-12, dtype=np.float32), "tiny"),
        numpy_helper.from_array(np.array(-127.0, dtype=np.float32), "int8_min"),
        numpy_helper.from_array(np.array(127.0, dtype=np.float32), "int8_max"),
    ]
    nodes = [
        helper.make_node("ReduceMean", [INPUT_NAME], ["band_energy"], axes=[2], keepdims=0),
        # Symmetric int8 quantisation with one scale per chunk (row), so a
        # chunk's embedding does not depend on the other chunks of a batch.
        helper.make_node("Abs", ["band_energy"], ["band_abs"]),
        helper.make_node("ReduceMax", ["band_abs"], ["band_absmax"], axes=[1], keepdims=1),
        helper.make_node("Max", ["band_absmax", "tiny"], ["band_absmax_safe"]),
        helper.make_node("Mul", ["band_absmax_safe", "inv_int8_max"], ["band_energy_scale"]),
        helper.make_node("Div", ["band_energy", "band_energy_scale"], ["band_scaled"]),
        helper.make_node("Round", ["band_scaled"], ["band_rounded"]),
        helper.make_node("Clip", ["band_rounded", "int8_min", "int8_max"], ["band_clipped"]),
        helper.make_node("Cast", ["band_clipped"], ["band_energy_q"], to=TensorProto.INT8),
        helper.make_node("MatMulInteger", ["band_energy_q", "proj_weight_q"], ["proj_int"]),
        helper.make_node("Cast", ["proj_int"], ["proj_float"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["band_energy_scale", "proj_weight_scale"], ["proj_scale"]),
        helper.make_node("Mul", ["proj_float", "proj_scale"], [OUTPUT_NAME]),
    ]
    graph = helper.make_graph(
        nodes,
        "quorvale_audio_encoder",
        [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, ["batch", N_MELS, N_STEPS])],
        [helper.make_tensor_value_info(OUTPUT_NAME, TensorProto.FLOAT, ["batch", dim])],
        initializer=inits,
    )
    model = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", OPSET)],
        producer_name="quorvale.tools.make_audio_encoder",
    )
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_audio_encoder(path: str, dim: int = DEFAULT_DIM, seed: int = 0) -> str:
    """Write the encoder model to `path`; returns the path."""
    import onnx

    model = build_model(dim, seed)
    parent = os.path.dirname(os.path.abspath(path))
    os.makedirs(parent, exist_ok=True)
    onnx.save(model, path)
    return path


def reference_embedding(mel: np.ndarray, dim: int = DEFAULT_DIM, seed: int = 0) -> np.ndarray:
    """Float (unquantised-activation) NumPy form of the encoder, for comparisons.

    Accepts one chunk [80, 16] or a batch [N, 80, 16]; the result is within
    the activation quantisation step of the ONNX model's output.
    """
    w_q, w_scale = projection_weights(dim, seed)
    mel = np.asarray(mel, dtype=np.float32)
    energy = mel.mean(axis=-1)
    return (energy @ (w_q.astype(np.float32) * np.float32(w_scale))).astype(np.float32)


def prototype_mels(num_clusters: int, seed: int = 1) -> np.ndarray:
    """Distinct mel chunks [num_clusters, 80, 16], one per cluster.

    Each prototype has its own spectral envelope (a log-mel-like level with a
    formant bump at a cluster-specific band) and a little time variation.
    """
    if num_clusters <= 0:
        raise ValueError(f"num_clusters must be positive, got {num_clusters}")
    rng = np.random.default_rng(seed)
    bands = np.arange(N_MELS, dtype=np.float64)[:, None]
    steps = np.arange(N_STEPS, dtype=np.float64)[None, :]
    out = np.empty((num_clusters, N_MELS, N_STEPS), dtype=np.float32)
    for k in range(num_clusters):
        centre = (k + 0.5) * N_MELS / num_clusters
        width = 2.0 + 4.0 * rng.random()
        level = -6.0 + 2.0 * rng.random()
        bump = 5.0 * np.exp(-0.5 * ((bands - centre) / width) ** 2)
        wobble = 0.3 * np.sin(2 * np.pi * (steps / N_STEPS) + rng.random() * 6.28)
        out[k] = (level + bump + wobble - 0.02 * bands).astype(np.float32)
    return out


def write_cluster_features(encoder_path: str, features_path: str, num_clusters: int,
                           seed: int = 1) -> np.ndarray:
    """Embed `prototype_mels(num_clusters)` with the encoder at `encoder_path`
    and write them as HDF5 dataset "features"; returns the features."""
    import h5py
    import onnxruntime as ort

    sess = ort.InferenceSession(encoder_path, providers=["CPUExecutionProvider"])
    feats = sess.run([OUTPUT_NAME], {INPUT_NAME: prototype_mels(num_clusters, seed)})[0]
    feats = np.ascontiguousarray(feats, dtype=np.float32)
    parent = os.path.dirname(os.path.abspath(features_path))
    os.makedirs(parent, exist_ok=True)
    with h5py.File(features_path, "w") as f:
        f.create_dataset("features", data=feats)
    return feats


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Write an int8 ONNX audio encoder model.")
    ap.add_argument("output", help="path of the .onnx file to write")
    ap.add_argument("--dim", type=int, default=DEFAULT_DIM, help="embedding size (default 32)")
    ap.add_argument("--seed", type=int, default=0, help="projection seed (default 0)")
    ap.add_argument("--features", help="also write cluster features (HDF5) to this path")
    ap.add_argument("--clusters", type=int, default=64, help="number of clusters for --features")
    args = ap.parse_args(argv)
    write_audio_encoder(args.output, args.dim, args.seed)
    print(f"wrote {args.output} ({os.path.getsize(args.output)} bytes)")
    if args.features:
        write_cluster_features(args.output, args.features, args.clusters)
        print(f"wrote {args.features} ({args.clusters} clusters)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
