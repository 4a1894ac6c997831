"""Build a tiny Tessiloran model: a complete generative-avatar `.imx` container
with small network sizes, for tests and demos.

The container holds what the daemon's model loading expects:

- "manifest.json": `model_type` "tessiloran" and a "config" object whose
  "dit", "wav2vec2" and "vae_encoder" members give the tiny network sizes
  (field names as in the daemon's network configurations);
- "weights/dmd2_run9.safetensors", "weights/wav2vec2.safetensors",
  "weights/vae_encoder.safetensors": seeded random weights for every
  parameter, under the checkpoint names the daemon's loaders rewrite, so no
  parameter keeps a random initial value and two loads of one container give
  the same networks;
- "weights/default_ref_latent.npy": a seeded reference latent [128, 5, h, w];
- "weights/turbo_vaed_ane_384.mlpackage/decoder.mlxfn": a tiny latent-to-video
  decoder exported with MLX's `export_function` (keyword input "latent"
  [1, 128, 5, h, w], one output, the video [1, 3, 33, 32 h, 32 w] in [-1, 1]).

The decoder: the first latent frame stands for one video frame and every later
one for 8 (5 latent frames -> 33 video frames); each latent cell's 128 values
go through a seeded projection to 3 x 32 x 32 values and `tanh`, and a pixel
shuffle lays these out as the cell's 32 x 32 pixels. `reference_decode` is the
same function in NumPy.

Usage:
    python -m quorvale.tools.make_tessiloran_model out.imx [--seed 0]
        [--latent-size 2] [--no-config]
"""

from __future__ import annotations

import argparse
import copy
import io
import json
import os
import tempfile
from typing import Dict, Mapping, Optional, Tuple

import numpy as np

from quorvale.avatar_model import write_avatar_model

MODEL_TYPE = "tessiloran"
LATENT_CHANNELS = 128
LATENT_FRAMES = 5
PIXELS_PER_CELL = 32
FRAMES_PER_LATENT = 8

ENTRY_DIT = "weights/dmd2_run9.safetensors"
ENTRY_WAV2VEC2 = "weights/wav2vec2.safetensors"
ENTRY_VAE = "weights/vae_encoder.safetensors"
ENTRY_REF_LATENT = "weights/default_ref_latent.npy"
ENTRY_POS_CONV = "weights/pos_conv_weight.npy"
DECODER_PACKAGE = "weights/turbo_vaed_ane_384.mlpackage/"
ENTRY_DECODER = DECODER_PACKAGE + "decoder.mlxfn"

# Sizes of the tiny networks. The speech encoder's width and layer count are
# the transformer's audio channels and audio blocks.
TINY_CONFIG: Dict[str, Dict[str, object]] = {
    "dit": {"dim": 48, "inDim": 2 * LATENT_CHANNELS, "ffnDim": 64, "outDim": LATENT_CHANNELS, "textDim": 16,
            "freqDim": 16, "numHeads": 2, "numLayers": 2, "audioChannels": 32, "audioBlocks": 2,
            "audioIntermediateDim": 16, "audioContextTokens": 4},
    "wav2vec2": {"convDim": 8, "hiddenDim": 32, "numHeads": 4, "ffnDim": 24, "numLayers": 2,
                 "posConvKernel": 16, "posConvGroups": 4},
    "vae_encoder": {"channels": [8, 16, 16], "latentChannels": LATENT_CHANNELS,
                    "midBlockLayers": [1, 1, 1, 1, 1]},
}

# The production sizes (the daemon's defaults), for filling in fields that a
# config leaves out.
DIT_DEFAULTS = dict(dim=1536, inDim=256, ffnDim=8960, outDim=128, textDim=4096, freqDim=256,
                    patchSize=[1, 1, 1], numHeads=12, numLayers=30, audioChannels=768, audioBlocks=12,
                    audioIntermediateDim=512, audioContextTokens=32, vaeStride=[8, 32, 32])
W2V_DEFAULTS = dict(convDim=512, kernels=[10, 3, 3, 3, 3, 2, 2], strides=[5, 2, 2, 2, 2, 2, 2], hiddenDim=768,
                    numHeads=12, ffnDim=3072, numLayers=12, posConvKernel=128, posConvGroups=16)
VAE_DEFAULTS = dict(channels=[128, 256, 512], latentChannels=128, midBlockLayers=[4, 3, 3, 3, 4])


# ---------------------------------------------------------------- parameter shapes

def dit_checkpoint_shapes(cfg: Mapping[str, object]) -> Dict[str, Tuple[int, ...]]:
    """Checkpoint key -> shape of every transformer parameter the loader sets."""
    c = dict(DIT_DEFAULTS, **cfg)
    D = int(c["dim"])
    pT, pH, pW = (int(v) for v in c["patchSize"])
    S: Dict[str, Tuple[int, ...]] = {}

    def L(name, i, o):
        S[name + ".weight"] = (o, i)
        S[name + ".bias"] = (o,)

    S["patch_embedding.weight"] = (D, int(c["inDim"]), pT, pH, pW)
    S["patch_embedding.bias"] = (D,)
    L("text_embedding.0", int(c["textDim"]), D)
    L("text_embedding.2", D, D)
    L("time_embedding.0", int(c["freqDim"]), D)
    L("time_embedding.2", D, D)
    L("time_projection.1", D, 6 * D)
    F = int(c["ffnDim"])
    for i in range(int(c["numLayers"])):
        p = f"blocks.{i}"
        for a in ("self_attn", "cross_attn"):
            for q in "qkvo":
                L(f"{p}.{a}.{q}", D, D)
            S[f"{p}.{a}.norm_q.weight"] = (D,)
            S[f"{p}.{a}.norm_k.weight"] = (D,)
        S[f"{p}.norm3.weight"] = (D,)
        S[f"{p}.norm3.bias"] = (D,)
        L(f"{p}.ffn.0", D, F)
        L(f"{p}.ffn.2", F, D)
        S[f"{p}.modulation"] = (1, 6, D)
    L("head.head", D, int(c["outDim"]) * pT * pH * pW)
    S["head.modulation"] = (1, 2, D)
    ch, A, I, T = (int(c[k]) for k in ("audioChannels", "audioBlocks", "audioIntermediateDim", "audioContextTokens"))
    s = int(c["vaeStride"][0])
    S["audio_emb.proj.0.weight"] = S["audio_emb.proj.0.bias"] = (ch,)
    L("audio_emb.proj.1", ch, ch)
    L("audio_emb.proj.3", ch, D)
    S["audio_emb.proj.4.weight"] = S["audio_emb.proj.4.bias"] = (D,)
    L("audio_proj.proj1", 5 * A * ch, I)
    L("audio_proj.proj1_vf", (5 + s - 1) * A * ch, I)
    L("audio_proj.proj2", I, I)
    L("audio_proj.proj3", I, T * D)
    S["audio_proj.norm.weight"] = S["audio_proj.norm.bias"] = (D,)
    return S


def wav2vec2_checkpoint_shapes(cfg: Mapping[str, object]) -> Dict[str, Tuple[int, ...]]:
    """Checkpoint key -> shape for the speech encoder, in the checkpoint's own
    layout (convolutions [out, in, kernel], the positional convolution as a
    weight-norm pair)."""
    c = dict(W2V_DEFAULTS, **cfg)
    C, D, F, n, K, G = (int(c[k]) for k in ("convDim", "hiddenDim", "ffnDim", "numLayers", "posConvKernel",
                                            "posConvGroups"))
    S: Dict[str, Tuple[int, ...]] = {}
    for i, k in enumerate(c["kernels"]):
        S[f"feature_extractor.conv_layers.{i}.conv.weight"] = (C, 1 if i == 0 else C, int(k))
    S["feature_extractor.conv_layers.0.layer_norm.weight"] = (C,)
    S["feature_extractor.conv_layers.0.layer_norm.bias"] = (C,)
    S["feature_projection.layer_norm.weight"] = S["feature_projection.layer_norm.bias"] = (C,)
    S["feature_projection.projection.weight"] = (D, C)
    S["feature_projection.projection.bias"] = (D,)
    S["encoder.pos_conv_embed.conv.parametrizations.weight.original0"] = (1, 1, K)
    S["encoder.pos_conv_embed.conv.parametrizations.weight.original1"] = (D, D // G, K)
    S["encoder.pos_conv_embed.conv.bias"] = (D,)
    for i in range(n):
        p = f"encoder.layers.{i}"
        for name in ("q_proj", "k_proj", "v_proj", "out_proj"):
            S[f"{p}.attention.{name}.weight"] = (D, D)
            S[f"{p}.attention.{name}.bias"] = (D,)
        S[f"{p}.layer_norm.weight"] = S[f"{p}.layer_norm.bias"] = (D,)
        S[f"{p}.final_layer_norm.weight"] = S[f"{p}.final_layer_norm.bias"] = (D,)
        S[f"{p}.feed_forward.intermediate_dense.weight"] = (F, D)
        S[f"{p}.feed_forward.intermediate_dense.bias"] = (F,)
        S[f"{p}.feed_forward.output_dense.weight"] = (D, F)
        S[f"{p}.feed_forward.output_dense.bias"] = (D,)
    S["encoder.layer_norm.weight"] = S["encoder.layer_norm.bias"] = (D,)
    return S


def vae_checkpoint_shapes(cfg: Mapping[str, object]) -> Dict[str, Tuple[int, ...]]:
    """Checkpoint key -> shape for the video VAE encoder."""
    c = dict(VAE_DEFAULTS, **cfg)
    c0, c1, c2 = (int(v) for v in c["channels"])
    latent = int(c["latentChannels"])
    layers = [int(v) for v in c["midBlockLayers"]]
    S: Dict[str, Tuple[int, ...]] = {"mean_of_means": (latent,), "std_of_means": (latent,)}

    def cc(name, i, o):
        S[name + ".conv.weight"] = (o, 3, 3, 3, i)
        S[name + ".conv.bias"] = (o,)

    def res(name, i, o):
        cc(name + ".conv1", i, o)
        cc(name + ".conv2", o, o)
        if i != o:
            S[name + ".norm3.norm.weight"] = S[name + ".norm3.norm.bias"] = (i,)
            S[name + ".conv_shortcut.weight"] = (o, 1, 1, 1, i)
            S[name + ".conv_shortcut.bias"] = (o,)

    def mid(name, ch, n):
        for j in range(n):
            res(f"{name}.res_blocks.{j}", ch, ch)

    cc("conv_in", 48, c0)
    cc("conv_out", c2, latent + 1)
    mid("down_blocks.0", c0, layers[0])
    cc("down_blocks.1", c0, c0)
    res("down_blocks.2", c0, c1)
    mid("down_blocks.3", c1, layers[1])
    cc("down_blocks.4", c1, c1)
    res("down_blocks.5", c1, c2)
    mid("down_blocks.6", c2, layers[2])
    cc("down_blocks.7", c2, c2)
    mid("down_blocks.8", c2, layers[3])
    mid("down_blocks.9", c2, layers[4])
    return S


def random_weights(shapes: Mapping[str, Tuple[int, ...]], seed: int) -> Dict[str, np.ndarray]:
    """Seeded float32 weights: norm gains near 1, standard deviations near 1 /
    sqrt(fan-in) elsewhere, so activations stay of order one."""
    rng = np.random.default_rng(seed)
    out: Dict[str, np.ndarray] = {}
    for key in sorted(shapes):
        shape = shapes[key]
        last = key.rsplit(".", 1)[-1]
        is_gain = last == "weight" and len(shape) == 1
        if is_gain:
            a = 1.0 + 0.1 * rng.standard_normal(shape)
        elif key == "std_of_means":
            a = 1.0 + 0.5 * rng.random(shape)
        elif len(shape) == 1 or key.endswith("modulation") or key.endswith("original0"):
            a = 0.1 * rng.standard_normal(shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            a = rng.standard_normal(shape) / np.sqrt(fan_in)
        out[key] = np.ascontiguousarray(a, dtype=np.float32)
    return out


# ---------------------------------------------------------------- decoder

def decoder_parameters(seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """The decoder's projection [128, 3 * 32 * 32] and bias [3 * 32 * 32]."""
    rng = np.random.default_rng([seed, 7])
    n = 3 * PIXELS_PER_CELL * PIXELS_PER_CELL
    w = (rng.standard_normal((LATENT_CHANNELS, n)) / np.sqrt(LATENT_CHANNELS)).astype(np.float32)
    b = (0.1 * rng.standard_normal(n)).astype(np.float32)
    return w, b


def reference_decode(latent: np.ndarray, seed: int) -> np.ndarray:
    """The tiny decoder in NumPy: [1, 128, F, h, w] -> [1, 3, 1 + 8 (F - 1), 32 h, 32 w]."""
    w, b = decoder_parameters(seed)
    x = np.asarray(latent, dtype=np.float64)[0]
    x = np.concatenate([x[:, :1], np.repeat(x[:, 1:], FRAMES_PER_LATENT, axis=1)], axis=1)
    C, T, h, wd = x.shape
    y = np.tanh(np.einsum("cthw,cn->thwn", x, w.astype(np.float64)) + b)
    P = PIXELS_PER_CELL
    y = y.reshape(T, h, wd, 3, P, P).transpose(3, 0, 1, 4, 2, 5).reshape(1, 3, T, h * P, wd * P)
    return y


def export_decoder(path: str, seed: int, latent_size: Tuple[int, int], frames: int = LATENT_FRAMES) -> None:
    """Exports the tiny decoder for latents [1, 128, frames, h, w] to `path`."""
    import mlx.core as mx

    w_np, b_np = decoder_parameters(seed)
    w = mx.array(w_np)
    b = mx.array(b_np)
    P = PIXELS_PER_CELL

    def decode(latent):
        x = latent[0]
        x = mx.concatenate([x[:, :1], mx.repeat(x[:, 1:], FRAMES_PER_LATENT, axis=1)], axis=1)
        C, T, h, wd = x.shape
        x = mx.transpose(x, (1, 2, 3, 0))
        y = mx.tanh(x @ w + b)
        y = mx.reshape(y, (T, h, wd, 3, P, P))
        y = mx.transpose(y, (3, 0, 1, 4, 2, 5))
        return mx.reshape(y, (1, 3, T, h * P, wd * P))

    h, wd = latent_size
    example = mx.zeros((1, LATENT_CHANNELS, frames, h, wd), dtype=mx.float32)
    mx.export_function(path, decode, latent=example)


# ---------------------------------------------------------------- files

def _safetensors_bytes(arrays: Dict[str, np.ndarray]) -> bytearray:
    """A safetensors archive of `arrays` (float32), which it consumes: each
    array is dropped once its bytes are in the archive's one buffer, so a
    real-size archive costs about one copy of its weights, not three."""
    names = sorted(arrays)
    header = {}
    offset = 0
    for name in names:
        n = 4 * int(np.prod(arrays[name].shape, dtype=np.int64))
        header[name] = {"dtype": "F32", "shape": list(arrays[name].shape), "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    out = bytearray(8 + len(text) + offset)
    view = memoryview(out)
    view[:8] = len(text).to_bytes(8, "little")
    pos = 8 + len(text)
    view[8:pos] = text
    for name in names:
        a = np.ascontiguousarray(arrays.pop(name), dtype="<f4")
        view[pos:pos + a.nbytes] = memoryview(a).cast("B")
        pos += a.nbytes
    return out


def _npy_bytes(a: np.ndarray) -> bytes:
    buf = io.BytesIO()
    np.save(buf, a)
    return buf.getvalue()


def tiny_config() -> Dict[str, Dict[str, object]]:
    """A fresh copy of the tiny sizes written into "config"."""
    return copy.deepcopy(TINY_CONFIG)


def build_tessiloran_entries(seed: int = 0, latent_size: Tuple[int, int] = (2, 2),
                             config: Optional[Mapping[str, Mapping[str, object]]] = None,
                             include_config: bool = True) -> Tuple[dict, Dict[str, bytes]]:
    """The manifest and the entries (name -> bytes) of a tiny model."""
    cfg = tiny_config() if config is None else copy.deepcopy(dict(config))
    h, wd = latent_size
    manifest: dict = {"model_type": MODEL_TYPE}
    if include_config:
        manifest["config"] = cfg
    entries: Dict[str, bytes] = {
        ENTRY_DIT: _safetensors_bytes(random_weights(dit_checkpoint_shapes(cfg.get("dit", {})), seed * 16 + 1)),
        ENTRY_WAV2VEC2: _safetensors_bytes(random_weights(wav2vec2_checkpoint_shapes(cfg.get("wav2vec2", {})),
                                                          seed * 16 + 2)),
        ENTRY_VAE: _safetensors_bytes(random_weights(vae_checkpoint_shapes(cfg.get("vae_encoder", {})),
                                                     seed * 16 + 3)),
    }
    rng = np.random.default_rng([seed, 4])
    latent = rng.standard_normal((LATENT_CHANNELS, LATENT_FRAMES, h, wd)).astype(np.float32)
    entries[ENTRY_REF_LATENT] = _npy_bytes(latent)
    with tempfile.TemporaryDirectory(prefix="quorvale-decoder-") as tmp:
        fn = os.path.join(tmp, "decoder.mlxfn")
        export_decoder(fn, seed, (h, wd))
        with open(fn, "rb") as f:
            entries[ENTRY_DECODER] = f.read()
    return manifest, entries


def build_tessiloran_model(path: str, seed: int = 0, latent_size: Tuple[int, int] = (2, 2),
                           config: Optional[Mapping[str, Mapping[str, object]]] = None,
                           include_config: bool = True) -> dict:
    """Writes a complete tiny Tessiloran container to `path`; returns a summary
    (path, seed, latent size, config, reference latent, size in bytes)."""
    manifest, entries = build_tessiloran_entries(seed, latent_size, config, include_config)
    write_avatar_model(path, manifest, entries)
    latent = np.load(io.BytesIO(entries[ENTRY_REF_LATENT]))
    return {"path": os.fspath(path), "seed": seed, "latent_size": tuple(latent_size),
            "config": manifest.get("config"), "ref_latent": latent, "bytes": os.path.getsize(path)}


def main(argv: Optional[list] = None) -> int:
    ap = argparse.ArgumentParser(description="Write a tiny Tessiloran model container.")
    ap.add_argument("output")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--latent-size", type=int, default=2,
                    help="latent cells per side (32 pixels each); default 2 (64 x 64 video)")
    ap.add_argument("--no-config", action="store_true",
                    help="leave out the \"config\" key (the weights keep the tiny sizes)")
    args = ap.parse_args(argv)
    info = build_tessiloran_model(args.output, args.seed, (args.latent_size, args.latent_size),
                                  include_config=not args.no_config)
    print("wrote %s (%d bytes, latent %dx%d, seed %d)"
          % (info["path"], info["bytes"], args.latent_size, args.latent_size, args.seed))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
