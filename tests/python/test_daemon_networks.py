"""The daemon's networks (C++ on MLX) against a NumPy reference, and their
weight loaders' reports, through the avatar_probe test program.

The probe is found in $QUORVALE_DAEMON_BUILD_DIR (a build folder, or the
folder holding the probe), else in build/test of the repository."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import daemon_reference as ref
from quorvale.tools import make_tessiloran_model as tiny

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _find_probe():
    candidates = []
    env = os.environ.get("QUORVALE_DAEMON_BUILD_DIR")
    if env:
        candidates += [pathlib.Path(env) / "daemon" / "avatar_probe", pathlib.Path(env) / "avatar_probe"]
    candidates.append(ROOT / "build" / "test" / "daemon" / "avatar_probe")
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    return None


PROBE = _find_probe()
pytestmark = pytest.mark.skipif(
    PROBE is None, reason="avatar_probe is not built (build with QUORVALE_BUILD_TESTS=ON, "
                          "or set QUORVALE_DAEMON_BUILD_DIR)")


@pytest.fixture(autouse=True, params=["best", "avx2"])
def kernel_isa(request, monkeypatch):
    """Every comparison runs with the best kernels of this CPU and with the
    AVX2 ones and OpenBLAS's AVX2 kernels (what a CPU without AVX-512 runs),
    switched at run time."""
    if request.param == "best":
        monkeypatch.delenv("QUORVALE_VECTOR_ISA", raising=False)
    else:
        monkeypatch.setenv("QUORVALE_VECTOR_ISA", request.param)
        monkeypatch.setenv("OPENBLAS_CORETYPE", "Haswell")
    return request.param


def run_probe(*args, check=True):
    # The references are NumPy float32 arithmetic: the probe's products stay
    # in float32 (bfloat16 products are tested by gemm_bf16_tests).
    env = dict(os.environ, QUORVALE_COMPUTE_TYPE="float32")
    proc = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True, timeout=300, env=env)
    if check and proc.returncode != 0:
        raise AssertionError(f"probe failed ({proc.returncode}): {proc.stderr}")
    return proc


def write_config(path, cfg):
    lines = []
    for k, v in cfg.items():
        if isinstance(v, (tuple, list)):
            v = ",".join(str(int(x)) for x in v)
        lines.append(f"{k}={v}")
    (path / "config.txt").write_text("\n".join(lines) + "\n")


def random_params(shapes, seed, scale=0.3):
    rng = np.random.default_rng(seed)
    params = {}
    for k, shape in shapes.items():
        if k.endswith("Norm.weight") or ".norm" in k and k.endswith(".weight") or "layerNorm.weight" in k \
                or k.endswith("normQ.weight") or k.endswith("normK.weight"):
            params[k] = (1.0 + 0.1 * rng.standard_normal(shape)).astype(np.float32)
        else:
            fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
            s = scale if len(shape) == 1 or k.endswith("modulation") else 1.0 / np.sqrt(fan_in)
            params[k] = (s * rng.standard_normal(shape)).astype(np.float32)
    return params


def assert_close(actual, expected, tol=2e-5):
    expected = np.asarray(expected, dtype=np.float64)
    scale = max(1.0, float(np.abs(expected).max()))
    err = float(np.abs(actual.astype(np.float64) - expected).max())
    assert actual.shape == expected.shape
    assert err <= tol * scale, f"max error {err} (scale {scale})"


# ----------------------------------------------------------------- schedule and rotary tables

@pytest.mark.parametrize("n", list(range(-3, 41)) + [64, 100, 1000])
def test_timesteps_follow_the_float32_rule_bit_for_bit(tmp_path, n):
    run_probe("timesteps", n, tmp_path / "t.npy")
    got = np.load(tmp_path / "t.npy")
    want = ref.timesteps(n)
    assert got.dtype == np.float32
    assert got.tobytes() == want.tobytes(), (got, want)


def test_timesteps_of_known_step_counts(tmp_path):
    table = {1: [1000, 0], 2: [1000, np.float32(2.5) / np.float32(3) * np.float32(1000), 0],
             4: [1000, 937.5, np.float32(833.3333), 625, 0]}
    for n, want in table.items():
        run_probe("timesteps", n, tmp_path / "t.npy")
        np.testing.assert_array_equal(np.load(tmp_path / "t.npy"), np.array(want, dtype=np.float32))
    run_probe("timesteps", 6, tmp_path / "t.npy")
    assert len(np.load(tmp_path / "t.npy")) == 6


def test_oversized_step_count_is_refused_not_hanging(tmp_path):
    proc = run_probe("timesteps", 2 ** 62, tmp_path / "t.npy", check=False)
    assert proc.returncode == 3 and "PreconditionError" in proc.stderr


@pytest.mark.parametrize("d,grid", [(24, (3, 4, 5)), (20, (2, 3, 2)), (128, (5, 12, 12))])
def test_rotary_tables_and_embedding(tmp_path, d, grid):
    rng = np.random.default_rng(1)
    L = int(np.prod(grid))
    x = rng.standard_normal((2, L, 2, d)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    write_config(tmp_path, {"grid": grid, "end": 64, "theta": 10000.0})
    run_probe("rope", tmp_path)
    cos3, sin3 = ref.freqs_cis_3d(d, 64, 10000.0)
    assert_close(np.load(tmp_path / "cos.npy"), cos3, 2e-5)
    assert_close(np.load(tmp_path / "sin.npy"), sin3, 2e-5)
    gc, gs = ref.grid_freqs(cos3, *grid, d), ref.grid_freqs(sin3, *grid, d)
    assert_close(np.load(tmp_path / "gcos.npy"), gc, 2e-5)
    want = ref.rope(x.astype(np.float64), gc, gs)
    assert_close(np.load(tmp_path / "out.npy"), want)
    assert_close(np.load(tmp_path / "out_pertoken.npy"), want)


def test_grid_larger_than_the_tables_is_a_typed_error(tmp_path):
    np.save(tmp_path / "x.npy", np.zeros((1, 70, 1, 24), np.float32))
    write_config(tmp_path, {"grid": (70, 1, 1), "end": 64, "theta": 10000.0})
    proc = run_probe("rope", tmp_path, check=False)
    assert proc.returncode == 3 and "larger than the rotary tables" in proc.stderr


# ----------------------------------------------------------------- transformer

TINY_DIT = dict(dim=48, inDim=8, ffnDim=64, outDim=4, textDim=16, freqDim=16, numHeads=2, numLayers=2,
                audioChannels=8, audioBlocks=3, audioIntermediateDim=16, audioContextTokens=4)


@pytest.mark.parametrize("extra,latent,frames", [
    ({}, (4, 3, 2, 3), 17),                        # 3 latent frames, 2 x 3 grid
    ({"patchSize": (1, 2, 2), "outDim": 2}, (4, 2, 4, 2), 9),  # patched tokens
])
def test_transformer_matches_reference_and_cache_paths_agree(tmp_path, extra, latent, frames):
    cfg = dict(TINY_DIT, **extra)
    params = random_params(ref.dit_param_shapes(cfg), seed=3)
    ref.write_safetensors(tmp_path / "weights.safetensors", params)
    rng = np.random.default_rng(4)
    C, F, H, W = latent
    x = rng.standard_normal((1, C, F, H, W)).astype(np.float32)
    y = rng.standard_normal((1, C, F, H, W)).astype(np.float32)
    t = np.array([833.3333], np.float32)
    audio = rng.standard_normal((1, frames, 5, cfg["audioBlocks"], cfg["audioChannels"])).astype(np.float32)
    for name, a in dict(x=x, y=y, t=t, audio=audio).items():
        np.save(tmp_path / f"{name}.npy", a)
    write_config(tmp_path, cfg)
    proc = run_probe("dit", tmp_path)
    assert f"caches {cfg['numLayers']}" in proc.stdout
    P = {k: v.astype(np.float64) for k, v in params.items()}
    ctx, out = ref.dit_forward(P, cfg, x.astype(np.float64), y.astype(np.float64), t, audio.astype(np.float64))
    assert_close(np.load(tmp_path / "ctx.npy"), ctx)
    pre = np.load(tmp_path / "pre.npy")
    assert_close(pre, out)
    np.testing.assert_array_equal(np.load(tmp_path / "fast.npy"), pre)
    np.testing.assert_array_equal(np.load(tmp_path / "pre_cached.npy"), pre)
    F_lat = 1 + (frames - 1) // 8
    d = cfg["dim"] // cfg["numHeads"]
    assert np.load(tmp_path / "cache0k.npy").shape == (F_lat, cfg["numHeads"], cfg["audioContextTokens"], d)


def test_audio_context_ignores_window_positions_outside_each_latent_frame(tmp_path):
    cfg = dict(TINY_DIT)
    params = random_params(ref.dit_param_shapes(cfg), seed=5)
    P = {k: v.astype(np.float64) for k, v in params.items()}
    rng = np.random.default_rng(6)
    a = rng.standard_normal((1, 33, 5, 3, 8))
    base = ref.prepare_audio_context(P, a, cfg)
    b = a.copy()
    b[:, 9, 3:5] += 5.0   # first frame of latent frame 2: only positions 0..2 count
    b[:, 10, [0, 1, 3, 4]] += 5.0  # middle frame: only position 2 counts
    np.testing.assert_allclose(ref.prepare_audio_context(P, b, cfg), base)
    # The library agrees with the reference on the real frame count.
    ref.write_safetensors(tmp_path / "weights.safetensors", params)
    np.save(tmp_path / "audio.npy", a.astype(np.float32))
    np.save(tmp_path / "x.npy", np.zeros((1, 4, 5, 1, 2), np.float32))
    np.save(tmp_path / "y.npy", np.zeros((1, 4, 5, 1, 2), np.float32))
    np.save(tmp_path / "t.npy", np.array([1000.0], np.float32))
    write_config(tmp_path, cfg)
    run_probe("dit", tmp_path)
    ctx = np.load(tmp_path / "ctx.npy")
    assert ctx.shape == (1, 5, 4, 48)
    assert_close(ctx, base)


def test_transformer_refuses_bad_latent_channels(tmp_path):
    cfg = dict(TINY_DIT)
    ref.write_safetensors(tmp_path / "weights.safetensors", {})
    np.save(tmp_path / "x.npy", np.zeros((1, 4, 2, 1, 1), np.float32))
    np.save(tmp_path / "y.npy", np.zeros((1, 3, 2, 1, 1), np.float32))
    np.save(tmp_path / "t.npy", np.array([1000.0], np.float32))
    np.save(tmp_path / "audio.npy", np.zeros((1, 9, 5, 3, 8), np.float32))
    write_config(tmp_path, cfg)
    proc = run_probe("dit", tmp_path, check=False)
    assert proc.returncode == 3 and "inDim" in proc.stderr


# ----------------------------------------------------------------- speech encoder

TINY_W2V = dict(convDim=8, hiddenDim=32, numHeads=4, ffnDim=24, numLayers=2, posConvKernel=128, posConvGroups=16)


@pytest.mark.parametrize("samples,seq_len", [(21120, 33), (4000, 9), (21120, 65), (21120, 1)])
def test_speech_encoder_matches_reference(tmp_path, samples, seq_len):
    params = random_params(ref.w2v_param_shapes(TINY_W2V), seed=7)
    ref.write_safetensors(tmp_path / "weights.safetensors", params)
    audio = (0.3 * np.random.default_rng(8).standard_normal((1, samples))).astype(np.float32)
    np.save(tmp_path / "audio.npy", audio)
    write_config(tmp_path, dict(TINY_W2V, seqLen=seq_len))
    run_probe("w2v", tmp_path)
    P = {k: v.astype(np.float64) for k, v in params.items()}
    features, states = ref.w2v_forward(P, TINY_W2V, audio.astype(np.float64), seq_len)
    got_features = np.load(tmp_path / "features.npy")
    assert got_features.shape[1] == (65 if samples == 21120 else features.shape[1])
    assert_close(got_features, features)
    got = np.load(tmp_path / "states.npy")
    assert got.shape == (TINY_W2V["numLayers"] + 1, 1, seq_len, TINY_W2V["hiddenDim"])
    assert_close(got, states)


def test_speech_encoder_keeps_batch_items_apart(tmp_path):
    # The group normalisation of the first convolution works per batch item.
    params = random_params(ref.w2v_param_shapes(TINY_W2V), seed=16)
    ref.write_safetensors(tmp_path / "weights.safetensors", params)
    rng = np.random.default_rng(17)
    audio = np.stack([0.3 * rng.standard_normal(4000), 2.0 + rng.standard_normal(4000)]).astype(np.float32)
    np.save(tmp_path / "audio.npy", audio)
    write_config(tmp_path, dict(TINY_W2V, seqLen=9))
    run_probe("w2v", tmp_path)
    P = {k: v.astype(np.float64) for k, v in params.items()}
    _, states = ref.w2v_forward(P, TINY_W2V, audio.astype(np.float64), 9)
    got = np.load(tmp_path / "states.npy")
    assert got.shape == (TINY_W2V["numLayers"] + 1, 2, 9, TINY_W2V["hiddenDim"])
    assert_close(got, states)


def test_speech_encoder_refuses_audio_too_short(tmp_path):
    ref.write_safetensors(tmp_path / "weights.safetensors", {})
    np.save(tmp_path / "audio.npy", np.zeros((1, 399), np.float32))
    write_config(tmp_path, dict(TINY_W2V, seqLen=1))
    proc = run_probe("w2v", tmp_path, check=False)
    assert proc.returncode == 3 and "too short" in proc.stderr


# ----------------------------------------------------------------- VAE encoder

TINY_VAE = dict(channels=(8, 16, 32), latentChannels=4, midBlockLayers=(1, 1, 2, 1, 1))


@pytest.mark.parametrize("shape", [(3, 9, 64, 64), (2, 3, 5, 32, 32), (3, 1, 32, 32)])
def test_vae_encoder_matches_reference(tmp_path, shape):
    shapes = ref.vae_param_shapes(TINY_VAE["channels"], TINY_VAE["latentChannels"], TINY_VAE["midBlockLayers"])
    params = random_params(shapes, seed=9)
    params["stdOfMeans"] = (1.0 + 0.2 * np.abs(params["stdOfMeans"])).astype(np.float32)
    ref.write_safetensors(tmp_path / "weights.safetensors", params)
    video = np.random.default_rng(10).uniform(-1, 1, shape).astype(np.float32)
    np.save(tmp_path / "video.npy", video)
    write_config(tmp_path, TINY_VAE)
    run_probe("vae", tmp_path)
    P = {k: v.astype(np.float64) for k, v in params.items()}
    want = ref.vae_forward(P, video.astype(np.float64), TINY_VAE["midBlockLayers"], TINY_VAE["latentChannels"])
    got = np.load(tmp_path / "latent.npy")
    T = shape[-3]
    for _ in range(3):
        T = (T - 1) // 2 + 1
    assert got.shape == (4, T, shape[-2] // 32, shape[-1] // 32)
    assert_close(got, want)


def test_vae_patchify_channel_order():
    x = np.arange(4, dtype=np.float64).reshape(1, 1, 1, 2, 2)  # pixel (h, w) = 2h + w
    out = ref.vae_patchify(x, 2, 1).reshape(4)
    np.testing.assert_array_equal(out, [0, 2, 1, 3])  # (0,0), (1,0), (0,1), (1,1)


# ----------------------------------------------------------------- loaders

def dit_real_checkpoint(seed=11, extra=None):
    rng = np.random.default_rng(seed)
    ckpt = {}
    for k in ref.dit_param_shapes({}):
        ckpt[ref.dit_checkpoint_key(k)] = rng.standard_normal(2).astype(np.float32)
    ckpt["rope.cos_freqs"] = np.zeros(2, np.float32)
    ckpt["rope.sin_freqs"] = np.zeros(2, np.float32)
    ckpt.update(extra or {})
    return ckpt


def load_params(path):
    import mlx.core as mx
    return {k: np.array(v.astype(mx.float32)) for k, v in mx.load(str(path)).items()}


def test_dit_loader_report_with_every_real_key(tmp_path):
    ckpt = dit_real_checkpoint()
    path = tmp_path / "dmd2.safetensors"
    ref.write_safetensors(path, ckpt)
    proc = run_probe("load-dit", path, "float16", tmp_path / "params.safetensors")
    assert proc.stdout.splitlines() == [
        f"  Loading DiT model from {path}...",
        "  Model has 845 parameter keys",
        "  Loaded 845 weight tensors from file",
        "  Remapped to 843 module keys",
        "  Key matching: 843 matched, 2 model-only, 0 file-only",
        "  Model-only keys (first 10):",
        "    cosFreqs",
        "    sinFreqs",
        "  Applied 810 module params + 33 bare params",
        '  Parameter dtypes (before cast): ["float32": 845]',
        '  Parameter dtypes (after cast):  ["float16": 845]',
        "  DiT loaded (float16)",
    ]
    params = load_params(tmp_path / "params.safetensors")
    for key in ["blocks.29.modulation", "ditHead.modulation", "patchEmbeddingWeight", "blocks.7.selfAttn.normQ.weight",
                "blocks.7.ffnLinear2.bias", "audioProj.proj1Vf.weight", "timeProjectionLinear.weight",
                "audioEmb.linear2.bias"]:
        np.testing.assert_array_equal(params[key], ckpt[ref.dit_checkpoint_key(key)].astype(np.float16))
    assert params["cosFreqs"].shape == (1024, 64)
    np.testing.assert_array_equal(params["cosFreqs"][0], np.ones(64))


def test_dit_loader_dump_keys_lists(tmp_path):
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, dit_real_checkpoint())
    lines = run_probe("load-dit", path, "float32", "-", "--dump-keys").stdout.splitlines()
    i = lines.index("  First 20 model keys:")
    assert lines[i + 1] == "    patchEmbeddingWeight: [1536, 256, 1, 1, 1]"
    assert lines[i + 3] == "    textEmbeddingLinear1.weight: [1536, 4096]"
    j = lines.index("  First 20 remapped keys:")
    assert lines[j - 1].startswith("  Remapped to ")
    listed = [l[4:].split(":")[0] for l in lines[j + 1:j + 21]]
    assert listed == sorted(listed) and listed[0] == "audioEmb.linear1.bias"
    assert lines[j + 1] == "    audioEmb.linear1.bias: [2]"


def test_dit_loader_full_report_with_dump_keys_and_a_collision(tmp_path):
    extra = {"blocks.0.ffn_linear1.weight": np.full(2, 7.0, np.float32)}
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, dit_real_checkpoint(extra=extra))
    lines = run_probe("load-dit", path, "float16", "-", "--dump-keys").stdout.splitlines()
    shapes = ref.dit_param_shapes({})
    fmt = lambda shape: "[" + ", ".join(str(d) for d in shape) + "]"
    model_keys = [f"    {k}: {fmt(v)}" for k, v in list(shapes.items())[:20]]
    remapped = [f"    {k}: [2]" for k in sorted(shapes)[:20]]
    assert lines == [
        f"  Loading DiT model from {path}...",
        "  Model has 845 parameter keys",
        "  First 20 model keys:",
        *model_keys,
        "  Loaded 846 weight tensors from file",
        "  Remapped to 843 module keys",
        "  First 20 remapped keys:",
        *remapped,
        "  Key collision: blocks.0.ffn.0.weight and blocks.0.ffn_linear1.weight both map to "
        "blocks.0.ffnLinear1.weight; using blocks.0.ffn_linear1.weight",
        "  Key matching: 843 matched, 2 model-only, 0 file-only",
        "  Model-only keys (first 10):",
        "    cosFreqs",
        "    sinFreqs",
        "  Applied 810 module params + 33 bare params",
        '  Parameter dtypes (before cast): ["float32": 845]',
        '  Parameter dtypes (after cast):  ["float16": 845]',
        "  DiT loaded (float16)",
    ]


def test_dit_loader_prefixed_archive_matches_nothing(tmp_path):
    # A small model: every parameter keeps its initial value and is evaluated.
    shapes = ref.dit_param_shapes(TINY_DIT)
    ckpt = {"model." + ref.dit_checkpoint_key(k): np.zeros(2, np.float32) for k in shapes}
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, ckpt)
    write_config(tmp_path, TINY_DIT)
    lines = run_probe("load-dit", path, "float32", "-", tmp_path / "config.txt").stdout.splitlines()
    n = len(shapes)
    assert f"  Key matching: 0 matched, {n + 2} model-only, {n} file-only" in lines
    assert "    model.audioEmb.linear1.bias" in lines  # rewritten inside the key
    bare = TINY_DIT["numLayers"] + 1  # the modulations stay bare parameters under the prefix
    assert f"  Applied {n - bare} module params + {bare} bare params" in lines


def test_dit_loader_collisions_resolve_in_sorted_order_and_are_reported(tmp_path):
    extra = {"blocks.0.ffn_linear1.weight": np.full(2, 7.0, np.float32),
             "blocks.30.modulation": np.zeros(2, np.float32)}
    ckpt = dit_real_checkpoint(extra=extra)
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, ckpt)
    lines = run_probe("load-dit", path, "float32", tmp_path / "p.safetensors").stdout.splitlines()
    assert ("  Key collision: blocks.0.ffn.0.weight and blocks.0.ffn_linear1.weight both map to "
            "blocks.0.ffnLinear1.weight; using blocks.0.ffn_linear1.weight") in lines
    assert "  Key matching: 843 matched, 2 model-only, 1 file-only" in lines
    assert "    blocks.30.modulation" in lines
    assert "  Applied 810 module params + 34 bare params" in lines
    np.testing.assert_array_equal(load_params(tmp_path / "p.safetensors")["blocks.0.ffnLinear1.weight"], [7.0, 7.0])


def test_dit_loader_assigns_modulation_of_every_block_of_a_small_model(tmp_path):
    cfg = dict(TINY_DIT, numLayers=3)
    params = random_params(ref.dit_param_shapes(cfg), seed=12)
    ckpt = {ref.dit_checkpoint_key(k): v for k, v in params.items()}
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, ckpt)
    write_config(tmp_path, cfg)
    proc = run_probe("load-dit", path, "float32", tmp_path / "p.safetensors", tmp_path / "config.txt")
    assert f"  Key matching: {len(params)} matched, 2 model-only, 0 file-only" in proc.stdout.splitlines()
    loaded = load_params(tmp_path / "p.safetensors")
    for k, v in params.items():
        np.testing.assert_array_equal(loaded[k], v, err_msg=k)


W2V_SMALL = dict(TINY_W2V)


def w2v_checkpoint(params, pos_format):
    ckpt = {}
    for k, v in params.items():
        ck = ref.w2v_checkpoint_key(k)
        if ".conv.weight" in k and "convLayers" in k:
            v = v.transpose(0, 2, 1)  # the checkpoint stores [out, in, kernel]
        if k == "encoder.posConvEmbed.conv.weight":
            continue
        ckpt["wav2vec2." + ck if "layers.1." in ck else ck] = v
    w = params["encoder.posConvEmbed.conv.weight"].transpose(0, 2, 1).astype(np.float64)  # [out, in/g, k]
    g = np.sqrt((w * w).sum(axis=(0, 1), keepdims=True))                                 # gain [1, 1, k]
    v = w * 1.7
    base = "encoder.pos_conv_embed.conv."
    if pos_format == "parametrizations":
        ckpt[base + "parametrizations.weight.original0"] = g.astype(np.float32)
        ckpt[base + "parametrizations.weight.original1"] = v.astype(np.float32)
    elif pos_format == "weight_g":
        ckpt[base + "weight_g"] = g.astype(np.float32)
        ckpt[base + "weight_v"] = v.astype(np.float32)
    elif pos_format == "npy":  # a pair that folds to other values, which the .npy file overrides
        ckpt[base + "parametrizations.weight.original0"] = (2 * g).astype(np.float32)
        ckpt[base + "parametrizations.weight.original1"] = v.astype(np.float32)
    ckpt["lm_head.weight"] = np.zeros((3, 3), np.float32)
    ckpt["masked_spec_embed"] = np.zeros(3, np.float32)
    return ckpt


@pytest.mark.parametrize("pos_format", ["parametrizations", "weight_g", "npy", "missing"])
def test_speech_encoder_loader(tmp_path, pos_format):
    params = random_params(ref.w2v_param_shapes(W2V_SMALL), seed=13)
    ckpt = w2v_checkpoint(params, pos_format)
    path = tmp_path / "wav2vec2.safetensors"
    ref.write_safetensors(path, ckpt)
    if pos_format == "npy":
        np.save(tmp_path / "pos_conv_weight.npy", params["encoder.posConvEmbed.conv.weight"].transpose(0, 2, 1))
    write_config(tmp_path, W2V_SMALL)
    proc = run_probe("load-w2v", path, "float32", tmp_path / "p.safetensors", tmp_path / "config.txt")
    loaded = load_params(tmp_path / "p.safetensors")
    for k, v in params.items():
        if k == "encoder.posConvEmbed.conv.weight":
            continue
        np.testing.assert_array_equal(loaded[k], v, err_msg=k)
    pos = loaded["encoder.posConvEmbed.conv.weight"]
    if pos_format == "missing":
        assert "no positional convolution weight" in proc.stdout
        assert not np.allclose(pos, params["encoder.posConvEmbed.conv.weight"])
    else:
        assert proc.stdout == ""
        np.testing.assert_allclose(pos, params["encoder.posConvEmbed.conv.weight"], rtol=1e-5, atol=1e-6)


def test_speech_encoder_loader_takes_archives_written_by_mlx(tmp_path):
    # MLX's own writer stores "__metadata__": null.
    mx = pytest.importorskip("mlx.core")
    params = random_params(ref.w2v_param_shapes(W2V_SMALL), seed=13)
    path = tmp_path / "wav2vec2.safetensors"
    mx.save_safetensors(str(path), {k: mx.array(v) for k, v in w2v_checkpoint(params, "weight_g").items()})
    assert b'"__metadata__":null' in path.read_bytes()[:4096]
    write_config(tmp_path, W2V_SMALL)
    run_probe("load-w2v", path, "float32", tmp_path / "p.safetensors", tmp_path / "config.txt")
    loaded = load_params(tmp_path / "p.safetensors")
    np.testing.assert_array_equal(loaded["encoder.layerNorm.weight"], params["encoder.layerNorm.weight"])


@pytest.mark.parametrize("bad, message", [
    (np.zeros((32, 8, 4), np.complex64), "expected real floating-point numbers"),
    (np.zeros((32, 0, 4), np.float32), "holds no values"),
])
def test_speech_encoder_loader_refuses_unusable_positional_weight(tmp_path, bad, message):
    params = random_params(ref.w2v_param_shapes(W2V_SMALL), seed=13)
    path = tmp_path / "wav2vec2.safetensors"
    ref.write_safetensors(path, w2v_checkpoint(params, "npy"))
    np.save(tmp_path / "pos_conv_weight.npy", bad)
    write_config(tmp_path, W2V_SMALL)
    proc = run_probe("load-w2v", path, "float32", "-", tmp_path / "config.txt", check=False)
    assert proc.returncode == 4, proc.stderr
    assert "WeightFileError" in proc.stderr and message in proc.stderr


def test_speech_encoder_loader_reports_prefix_collisions(tmp_path):
    params = random_params(ref.w2v_param_shapes(W2V_SMALL), seed=14)
    ckpt = w2v_checkpoint(params, "parametrizations")
    ckpt["wav2vec2.encoder.layers.0.attention.k_proj.bias"] = np.full(32, 3.0, np.float32)
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, ckpt)
    write_config(tmp_path, W2V_SMALL)
    proc = run_probe("load-w2v", path, "float16", tmp_path / "p.safetensors", tmp_path / "config.txt")
    assert ("  Key collision: encoder.layers.0.attention.k_proj.bias and "
            "wav2vec2.encoder.layers.0.attention.k_proj.bias both map to encoder.layers.0.kProj.bias; "
            "using wav2vec2.encoder.layers.0.attention.k_proj.bias") in proc.stdout
    loaded = load_params(tmp_path / "p.safetensors")
    np.testing.assert_array_equal(loaded["encoder.layers.0.kProj.bias"], np.full(32, 3.0))


def vae_real_checkpoint(seed=15):
    rng = np.random.default_rng(seed)
    ckpt = {}
    for k in ref.vae_param_shapes():
        if k in ("meanOfMeans", "stdOfMeans"):
            continue
        ckpt[k.replace("down_blocks_", "down_blocks.")] = rng.standard_normal(2).astype(np.float32)
    ckpt["mean_of_means"] = rng.standard_normal(128).astype(np.float32)
    ckpt["std_of_means"] = (1 + rng.random(128)).astype(np.float32)
    return ckpt


def test_vae_loader_report_with_every_real_key(tmp_path):
    ckpt = vae_real_checkpoint()
    path = tmp_path / "vae_encoder.safetensors"
    ref.write_safetensors(path, ckpt)
    proc = run_probe("load-vae", path, "float16", tmp_path / "p.safetensors")
    assert proc.stdout.splitlines() == [
        f"  Loading VAE encoder from {path}...",
        "  Model has 96 parameter keys",
        "  Loaded 96 weight tensors from file",
        "  Key matching: 94 matched, 2 model-only, 0 file-only",
        "  Model-only (first 10):",
        "    meanOfMeans",
        "    stdOfMeans",
        "  Applied 94 module params + 2 bare params",
        '  Parameter dtypes: ["float16": 96]',
        "  VAE encoder loaded (float16)",
    ]
    loaded = load_params(tmp_path / "p.safetensors")
    np.testing.assert_array_equal(loaded["meanOfMeans"], ckpt["mean_of_means"].astype(np.float16))
    np.testing.assert_array_equal(loaded["down_blocks_3.res_blocks.2.conv1.conv.weight"],
                                  ckpt["down_blocks.3.res_blocks.2.conv1.conv.weight"].astype(np.float16))


def test_vae_loader_lists_first_ten_file_only_keys(tmp_path):
    ckpt = {f"extra.{i:02d}": np.zeros(1, np.float32) for i in range(12)}
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, ckpt)
    write_config(tmp_path, TINY_VAE)
    n = len(ref.vae_param_shapes(TINY_VAE["channels"], TINY_VAE["latentChannels"], TINY_VAE["midBlockLayers"]))
    lines = run_probe("load-vae", path, "float32", "-", tmp_path / "config.txt").stdout.splitlines()
    assert f"  Key matching: 0 matched, {n} model-only, 12 file-only" in lines
    i = lines.index("  File-only (first 10):")
    assert lines[i + 1:i + 11] == [f"    extra.{j:02d}" for j in range(10)]
    assert lines[i + 11] == "  Applied 12 module params + 0 bare params"
    assert lines[i + 12] == f'  Parameter dtypes: ["float32": {n}]'


@pytest.mark.parametrize("present", ["mean_of_means", "std_of_means"])
def test_vae_loader_keeps_initial_statistic_when_absent(tmp_path, present):
    ckpt = {present: np.full(4, 3.0, np.float32)}
    path = tmp_path / "w.safetensors"
    ref.write_safetensors(path, ckpt)
    write_config(tmp_path, TINY_VAE)
    lines = run_probe("load-vae", path, "float32", tmp_path / "p.safetensors", tmp_path / "config.txt").stdout
    assert "  Applied 0 module params + 1 bare params" in lines.splitlines()
    loaded = load_params(tmp_path / "p.safetensors")
    mean, std = loaded["meanOfMeans"], loaded["stdOfMeans"]
    np.testing.assert_array_equal(mean, np.full(4, 3.0) if present == "mean_of_means" else np.zeros(4))
    np.testing.assert_array_equal(std, np.full(4, 3.0) if present == "std_of_means" else np.ones(4))


@pytest.mark.parametrize("loader", ["load-dit", "load-w2v", "load-vae"])
@pytest.mark.parametrize("case", ["truncated", "huge_header", "offsets_beyond", "size_mismatch", "not_json",
                                  "missing"])
def test_loaders_refuse_malformed_archives(tmp_path, loader, case):
    path = tmp_path / "bad.safetensors"
    arrays = {"a": np.zeros((4, 4), np.float32)}
    if case == "truncated":
        ref.write_safetensors(path, arrays, truncate=40)
    elif case == "huge_header":
        path.write_bytes((2 ** 62).to_bytes(8, "little") + b"{}")
    elif case == "offsets_beyond":
        ref.write_safetensors(path, arrays, header_override={"a": {"dtype": "F32", "shape": [4, 4],
                                                                   "data_offsets": [0, 1 << 40]}})
    elif case == "size_mismatch":
        ref.write_safetensors(path, arrays, header_override={"a": {"dtype": "F32", "shape": [400000, 4],
                                                                   "data_offsets": [0, 64]}})
    elif case == "not_json":
        path.write_bytes((4).to_bytes(8, "little") + b"{{{{")
    proc = run_probe(loader, path, "float32", "-", check=False)
    assert proc.returncode == 4, proc.stderr
    assert "WeightFileError" in proc.stderr and str(path) in proc.stderr


# ----------------------------------------------------------------- weight checks before loading

CHECKPOINT_SHAPES = {"dit": tiny.dit_checkpoint_shapes, "w2v": tiny.wav2vec2_checkpoint_shapes,
                     "vae": tiny.vae_checkpoint_shapes}
SECTION = {"dit": "dit", "w2v": "wav2vec2", "vae": "vae_encoder"}


def write_header_only(path, shapes):
    """A float32 archive of these shapes whose data is a hole in the file: the
    checks read the header alone, so production sizes cost neither disk space
    nor time."""
    header, offset = {}, 0
    for name in sorted(shapes):
        n = 4 * int(np.prod(shapes[name], dtype=np.int64))
        header[name] = {"dtype": "F32", "shape": list(shapes[name]), "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text)
        f.truncate(8 + len(text) + offset)


@pytest.mark.parametrize("kind,refusal", [
    ("dit", "entry 'patch_embedding.weight' has shape [1536, 256, 1, 1, 1] where the network's sizes need "
            "[48, 256, 1, 1, 1]"),
    ("w2v", "entry 'feature_extractor.conv_layers.0.conv.weight' has shape [512, 1, 10] where the network's sizes "
            "need [8, 1, 10]"),
    ("vae", "entry 'conv_in.conv.weight' has shape [128, 3, 3, 3, 48] where the network's sizes need "
            "[8, 3, 3, 3, 48]"),
])
def test_weight_check_fits_production_shapes_to_the_default_sizes_only(tmp_path, kind, refusal):
    # The shipped model's keys and shapes fit the default sizes ...
    path = tmp_path / "w.safetensors"
    write_header_only(path, CHECKPOINT_SHAPES[kind]({}))
    assert run_probe("check-" + kind, path).stdout == "fits\n"
    # ... and not the tiny ones.
    write_config(tmp_path, tiny.tiny_config()[SECTION[kind]])
    proc = run_probe("check-" + kind, path, tmp_path / "config.txt", check=False)
    assert proc.returncode == 4, proc.stderr
    assert proc.stderr == f"WeightFileError: weight file {path}: {refusal}\n"


@pytest.mark.parametrize("kind,changes,refusal", [
    # Compared after the loader's rewriting: of two keys for one parameter the
    # later in ascending order is assigned, and only it counts.
    ("dit", {"blocks.0.ffn_linear1.weight": (7, 7)},
     "entry 'blocks.0.ffn_linear1.weight' has shape [7, 7] where the network's sizes need [64, 48]"),
    ("dit", {"blocks.0.ffn.0.weight": (7, 7), "blocks.0.ffn_linear1.weight": (64, 48)}, None),
    # Entries the loader drops or that name no parameter are not compared.
    ("dit", {"rope.cos_freqs": (7,), "cosFreqs": (7,), "head.extra.weight": (7,)}, None),
    # Entries for a layer beyond the network's: the loader drops them, a bare
    # modulation as well as those the update would apply.
    ("dit", {"blocks.2.modulation": (1, 6, 48), "blocks.2.self_attn.q.weight": (48, 48)}, None),
    # Arrays compared as the network reads them: weights of linear products
    # (the patch embedding's too) as [first axis, the rest], the modulations
    # as the forward pass broadcasts them; the text and audio embeddings,
    # which no forward operation uses, not at all.
    ("dit", {"patch_embedding.weight": (48, 256)}, None),
    ("dit", {"patch_embedding.weight": (48, 16, 16), "blocks.1.ffn.0.weight": (64, 6, 8)}, None),
    ("dit", {"blocks.0.modulation": (6, 48), "head.modulation": (1, 2, 1)}, None),
    ("dit", {"text_embedding.0.weight": (7,), "audio_emb.proj.3.weight": (2, 2)}, None),
    ("w2v", {"encoder.layers.0.attention.q_proj.weight": (32, 32, 1)}, None),
    ("dit", {"patch_embedding.weight": (256, 48)},
     "entry 'patch_embedding.weight' has shape [256, 48] where the network's sizes need [48, 256, 1, 1, 1]"),
    ("dit", {"blocks.1.self_attn.o.weight": (48, 40)},
     "entry 'blocks.1.self_attn.o.weight' has shape [48, 40] where the network's sizes need [48, 48]"),
    ("dit", {"head.modulation": (2, 48)},
     "entry 'head.modulation' has shape [2, 48] where the network's sizes need [1, 2, 48]"),
    ("dit", {"blocks.0.modulation": (1, 6, 47)},
     "entry 'blocks.0.modulation' has shape [1, 6, 47] where the network's sizes need [1, 6, 48]"),
    # A layer without any entry.
    ("dit", {"drop": "blocks.1."}, "no entry for layer 1 of 'blocks' (the network's sizes give it 2 layers)"),
    # A layer without any entry; one without some of its entries is the loader's.
    ("w2v", {"drop": "encoder.layers.1."},
     "no entry for layer 1 of 'encoder.layers' (the network's sizes give it 2 layers)"),
    ("w2v", {"drop": "encoder.layers.1.attention."}, None),
    # The positional weight as the loader folds and transposes it.
    ("w2v", {"encoder.pos_conv_embed.conv.parametrizations.weight.original1": (32, 8, 15)},
     "entry 'encoder.pos_conv_embed.conv.parametrizations.weight.original1' has shape [32, 8, 15] where the "
     "network's sizes need [32, 8, 16]"),
    # The latent statistics, assigned by hand.
    ("vae", {"mean_of_means": (3,)}, "entry 'mean_of_means' has shape [3] where the network's sizes need [128]"),
])
def test_weight_check_follows_the_loader(tmp_path, kind, changes, refusal):
    cfg = tiny.tiny_config()[SECTION[kind]]
    shapes = dict(CHECKPOINT_SHAPES[kind](cfg))
    changes = dict(changes)
    drop = changes.pop("drop", None)
    if drop:
        shapes = {k: v for k, v in shapes.items() if not k.startswith(drop)}
    shapes.update(changes)
    path = tmp_path / "w.safetensors"
    write_header_only(path, shapes)
    write_config(tmp_path, cfg)
    proc = run_probe("check-" + kind, path, tmp_path / "config.txt", check=False)
    if refusal is None:
        assert (proc.returncode, proc.stdout) == (0, "fits\n"), proc.stderr
    else:
        assert proc.returncode == 4, proc.stderr
        assert proc.stderr == f"WeightFileError: weight file {path}: {refusal}\n"
