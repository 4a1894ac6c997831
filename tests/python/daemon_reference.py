"""NumPy reference of the daemon's networks, for the tests that compare the
C++ library against it. Everything is computed in float64 from float32
inputs; parameter dictionaries use the module key paths."""

import math
import struct
import json

import numpy as np

from quorvale.tools import make_tessiloran_model as tiny

_erf = np.vectorize(math.erf)


# ----------------------------------------------------------------- layers

def gelu(x):
    return x * (1.0 + _erf(x / math.sqrt(2.0))) / 2.0


def gelu_fast(x):
    return x / (1.0 + np.exp(-1.702 * x))


def silu(x):
    return x / (1.0 + np.exp(-x))


def relu(x):
    return np.maximum(x, 0.0)


def lin(P, name, x):
    return x @ P[name + ".weight"].T + P[name + ".bias"]


def layer_norm(x, w=None, b=None, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    return y * w + b if w is not None else y


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def sdpa(q, k, v, scale):
    s = q @ np.swapaxes(k, -1, -2) * scale
    s = s - s.max(-1, keepdims=True)
    p = np.exp(s)
    p /= p.sum(-1, keepdims=True)
    return p @ v


def conv1d(x, w, stride=1, pad=0, groups=1, b=None):
    """x [B, T, C], w [O, k, C / groups]."""
    x = np.pad(x, ((0, 0), (pad, pad), (0, 0)))
    B, T, C = x.shape
    O, k, Ig = w.shape
    To = (T - k) // stride + 1
    Og = O // groups
    out = np.zeros((B, To, O))
    for g in range(groups):
        xs = x[..., g * Ig:(g + 1) * Ig]
        ws = w[g * Og:(g + 1) * Og]
        for j in range(k):
            out[..., g * Og:(g + 1) * Og] += xs[:, j:j + stride * (To - 1) + 1:stride] @ ws[:, j, :].T
    return out if b is None else out + b


def conv3d(x, w, b, stride, pad):
    """x [B, T, H, W, C], w [O, kt, kh, kw, C]."""
    x = np.pad(x, ((0, 0), (pad[0], pad[0]), (pad[1], pad[1]), (pad[2], pad[2]), (0, 0)))
    B, T, H, W, C = x.shape
    O, kt, kh, kw, _ = w.shape
    s = stride
    To, Ho, Wo = (T - kt) // s + 1, (H - kh) // s + 1, (W - kw) // s + 1
    out = np.zeros((B, To, Ho, Wo, O))
    for a in range(kt):
        for bb in range(kh):
            for c in range(kw):
                patch = x[:, a:a + s * (To - 1) + 1:s, bb:bb + s * (Ho - 1) + 1:s, c:c + s * (Wo - 1) + 1:s, :]
                out += patch @ w[:, a, bb, c, :].T
    return out + b


# ----------------------------------------------------------------- schedule and rotary tables

def timesteps(n):
    """The sampler's schedule, in float32 as the library computes it."""
    f32 = np.float32
    if n == 4:
        base = [1000.0, 750.0, 500.0, 250.0]
    elif n == 2:
        base = [1000.0, 500.0]
    elif n == 1:
        base = [1000.0]
    elif n <= 0:
        base = []
    else:
        step = f32(-999.0) / f32(n - 1)
        base = []
        i = 0
        while True:
            # single-precision fused multiply-add: exact product and sum, one rounding
            v = f32(np.float64(f32(i)) * np.float64(step) + 1000.0)
            if v > 1:
                base.append(v)
            else:
                if v == 1:
                    base.append(v)
                break
            i += 1
    out = []
    for t in [f32(v) for v in base] + [f32(0.0)]:
        s = f32(t / f32(1000.0))
        out.append(f32(f32(f32(s * f32(5.0)) / f32(f32(s * f32(4.0)) + f32(1.0))) * f32(1000.0)))
    return np.array(out, dtype=np.float32)


def freqs_cis(dim, end, theta):
    k = np.arange(0, dim, 2, dtype=np.float64)[: dim // 2]
    f = 1.0 / theta ** (k / dim)
    ang = np.outer(np.arange(end, dtype=np.float64), f)
    return np.cos(ang), np.sin(ang)


def freqs_cis_3d(d, end, theta):
    c = d // 3
    parts = [freqs_cis(d - 2 * c, end, theta), freqs_cis(c, end, theta), freqs_cis(c, end, theta)]
    return np.concatenate([p[0] for p in parts], 1), np.concatenate([p[1] for p in parts], 1)


def grid_freqs(table, f, h, w, d):
    ct = (d - 2 * (d // 3)) // 2
    ch = d // 6
    tt = np.broadcast_to(table[:f, :ct].reshape(f, 1, 1, ct), (f, h, w, ct))
    th = np.broadcast_to(table[:h, ct:ct + ch].reshape(1, h, 1, ch), (f, h, w, ch))
    tw = np.broadcast_to(table[:w, ct + ch:ct + 2 * ch].reshape(1, 1, w, ch), (f, h, w, ch))
    return np.concatenate([tt, th, tw], -1).reshape(f * h * w, 1, d // 2)


def rope(x, c, s):
    B, L, n, d = x.shape
    xr = x.reshape(B, L, n, d // 2, 2)
    x0, x1 = xr[..., 0], xr[..., 1]
    c = c.reshape(1, L, 1, d // 2)
    s = s.reshape(1, L, 1, d // 2)
    return np.stack([x0 * c - x1 * s, x0 * s + x1 * c], -1).reshape(B, L, n, d)


# ----------------------------------------------------------------- transformer

DIT_DEFAULTS = dict(dim=1536, inDim=256, ffnDim=8960, outDim=128, textDim=4096, freqDim=256, eps=1e-6,
                    vaeStride=(8, 32, 32), patchSize=(1, 1, 1), numHeads=12, numLayers=30, audioChannels=768,
                    audioBlocks=12, audioIntermediateDim=512, audioContextTokens=32)


def dit_param_shapes(cfg):
    c = dict(DIT_DEFAULTS, **cfg)
    D = c["dim"]
    pT, pH, pW = c["patchSize"]
    S = {}

    def L(name, i, o):
        S[name + ".weight"] = (o, i)
        S[name + ".bias"] = (o,)

    S["patchEmbeddingWeight"] = (D, c["inDim"], pT, pH, pW)
    S["patchEmbeddingBias"] = (D,)
    L("textEmbeddingLinear1", c["textDim"], D)
    L("textEmbeddingLinear2", D, D)
    L("timeEmbeddingLinear1", c["freqDim"], D)
    L("timeEmbeddingLinear2", D, D)
    L("timeProjectionLinear", D, 6 * D)
    for i in range(c["numLayers"]):
        p = f"blocks.{i}"
        for a in ("selfAttn", "crossAttn"):
            for q in "qkvo":
                L(f"{p}.{a}.{q}", D, D)
            S[f"{p}.{a}.normQ.weight"] = (D,)
            S[f"{p}.{a}.normK.weight"] = (D,)
        S[f"{p}.norm3.weight"] = (D,)
        S[f"{p}.norm3.bias"] = (D,)
        L(f"{p}.ffnLinear1", D, c["ffnDim"])
        L(f"{p}.ffnLinear2", c["ffnDim"], D)
        S[f"{p}.modulation"] = (1, 6, D)
    L("ditHead.head", D, c["outDim"] * pT * pH * pW)
    S["ditHead.modulation"] = (1, 2, D)
    ch, A, I, T, s = c["audioChannels"], c["audioBlocks"], c["audioIntermediateDim"], c["audioContextTokens"], c["vaeStride"][0]
    S["audioEmb.norm1.weight"] = S["audioEmb.norm1.bias"] = (ch,)
    L("audioEmb.linear1", ch, ch)
    L("audioEmb.linear2", ch, D)
    S["audioEmb.norm2.weight"] = S["audioEmb.norm2.bias"] = (D,)
    L("audioProj.proj1", 5 * A * ch, I)
    L("audioProj.proj1Vf", (5 + s - 1) * A * ch, I)
    L("audioProj.proj2", I, I)
    L("audioProj.proj3", I, T * D)
    S["audioProj.norm.weight"] = S["audioProj.norm.bias"] = (D,)
    return S


def dit_checkpoint_key(module_key):
    """Module key path -> the checkpoint's name for it."""
    k = module_key
    for a, b in [("patchEmbeddingWeight", "patch_embedding.weight"), ("patchEmbeddingBias", "patch_embedding.bias"),
                 ("textEmbeddingLinear1.", "text_embedding.0."), ("textEmbeddingLinear2.", "text_embedding.2."),
                 ("timeEmbeddingLinear1.", "time_embedding.0."), ("timeEmbeddingLinear2.", "time_embedding.2."),
                 ("timeProjectionLinear.", "time_projection.1."), ("selfAttn.", "self_attn."),
                 ("crossAttn.", "cross_attn."), ("normQ.", "norm_q."), ("normK.", "norm_k."),
                 ("ffnLinear1.", "ffn.0."), ("ffnLinear2.", "ffn.2."), ("ditHead.", "head."),
                 ("audioEmb.norm1.", "audio_emb.proj.0."), ("audioEmb.linear1.", "audio_emb.proj.1."),
                 ("audioEmb.linear2.", "audio_emb.proj.3."), ("audioEmb.norm2.", "audio_emb.proj.4."),
                 ("audioProj.", "audio_proj."), ("proj1Vf.", "proj1_vf.")]:
        k = k.replace(a, b)
    return k


def sinusoidal(dim, pos):
    half = dim // 2
    k = np.arange(half, dtype=np.float64)
    freq = 10000.0 ** (-k / half)
    args = pos.reshape(-1, 1) * freq.reshape(1, -1)
    return np.concatenate([np.cos(args), np.sin(args)], 1)


def audio_proj(P, first, vf, tokens, D):
    B, T1 = first.shape[:2]
    T2 = vf.shape[1]
    a = relu(lin(P, "audioProj.proj1", first.reshape(B * T1, -1))).reshape(B, T1, -1)
    b = relu(lin(P, "audioProj.proj1Vf", vf.reshape(B * T2, -1))).reshape(B, T2, -1)
    c = np.concatenate([a, b], 1).reshape(B * (T1 + T2), -1)
    c = relu(lin(P, "audioProj.proj2", c))
    c = lin(P, "audioProj.proj3", c).reshape(B * (T1 + T2), tokens, D)
    c = layer_norm(c, P["audioProj.norm.weight"], P["audioProj.norm.bias"], 1e-5)
    return c.reshape(B, T1 + T2, tokens, D)


def prepare_audio_context(P, a, cfg):
    c = dict(DIT_DEFAULTS, **cfg)
    s = c["vaeStride"][0]
    B, T = a.shape[:2]
    n = (T - 1) // s
    first = a[:, 0:1]
    rest = a[:, 1:].reshape(B, n, s, *a.shape[2:])
    tail = a.shape[3:]
    p1 = rest[:, :, 0:1, 0:3].reshape(B, n, -1, *tail)
    p2 = rest[:, :, 1:s - 1, 2:3].reshape(B, n, -1, *tail)
    p3 = rest[:, :, s - 1:s, 2:5].reshape(B, n, -1, *tail)
    vf = np.concatenate([p1, p2, p3], 2)
    return audio_proj(P, first, vf, c["audioContextTokens"], c["dim"])


def _attn_heads(x, n):
    B, L, D = x.shape
    return x.reshape(B, L, n, D // n)


def dit_block(P, p, x, ctx, tmod, cos, sin, n, eps):
    m = P[p + ".modulation"] + tmod
    e = [m[:, i:i + 1] for i in range(6)]
    B, L, D = x.shape
    d = D // n
    scale = 1.0 / math.sqrt(d)
    h = layer_norm(x, eps=eps) * (1 + e[1]) + e[0]
    q = rope(_attn_heads(rms_norm(lin(P, p + ".selfAttn.q", h), P[p + ".selfAttn.normQ.weight"], eps), n), cos, sin)
    k = rope(_attn_heads(rms_norm(lin(P, p + ".selfAttn.k", h), P[p + ".selfAttn.normK.weight"], eps), n), cos, sin)
    v = _attn_heads(lin(P, p + ".selfAttn.v", h), n)
    a = sdpa(q.transpose(0, 2, 1, 3), k.transpose(0, 2, 1, 3), v.transpose(0, 2, 1, 3), scale)
    x = x + lin(P, p + ".selfAttn.o", a.transpose(0, 2, 1, 3).reshape(B, L, D)) * e[2]
    F = ctx.shape[1]
    Pt = L // F
    xq = layer_norm(x, P[p + ".norm3.weight"], P[p + ".norm3.bias"], eps).reshape(B * F, Pt, D)
    cc = ctx.reshape(B * F, ctx.shape[2], D)
    q = _attn_heads(rms_norm(lin(P, p + ".crossAttn.q", xq), P[p + ".crossAttn.normQ.weight"], eps), n)
    k = _attn_heads(rms_norm(lin(P, p + ".crossAttn.k", cc), P[p + ".crossAttn.normK.weight"], eps), n)
    v = _attn_heads(lin(P, p + ".crossAttn.v", cc), n)
    a = sdpa(q.transpose(0, 2, 1, 3), k.transpose(0, 2, 1, 3), v.transpose(0, 2, 1, 3), scale)
    y = lin(P, p + ".crossAttn.o", a.transpose(0, 2, 1, 3).reshape(B * F, Pt, D))
    x = x + y.reshape(B, L, D)
    h = layer_norm(x, eps=eps) * (1 + e[4]) + e[3]
    x = x + lin(P, p + ".ffnLinear2", gelu_fast(lin(P, p + ".ffnLinear1", h))) * e[5]
    return x


def dit_forward(P, cfg, x, y, t, audio):
    c = dict(DIT_DEFAULTS, **cfg)
    D, n, eps = c["dim"], c["numHeads"], c["eps"]
    pT, pH, pW = c["patchSize"]
    ctx = prepare_audio_context(P, audio, cfg)
    xin = np.concatenate([x, y], 1)
    B, C, T, H, W = xin.shape
    f, h, w = T // pT, H // pH, W // pW
    tok = xin.reshape(B, C, f, pT, h, pH, w, pW).transpose(0, 2, 4, 6, 1, 3, 5, 7).reshape(B, f * h * w, -1)
    tok = tok @ P["patchEmbeddingWeight"].reshape(D, -1).T + P["patchEmbeddingBias"]
    tt = t.astype(np.float16).astype(np.float64)
    e = lin(P, "timeEmbeddingLinear2", silu(lin(P, "timeEmbeddingLinear1", sinusoidal(c["freqDim"], tt))))
    tmod = lin(P, "timeProjectionLinear", silu(e)).reshape(-1, 6, D)
    cos3, sin3 = freqs_cis_3d(D // n, 1024, 10000.0)
    cos, sin = grid_freqs(cos3, f, h, w, D // n), grid_freqs(sin3, f, h, w, D // n)
    for i in range(c["numLayers"]):
        tok = dit_block(P, f"blocks.{i}", tok, ctx, tmod, cos, sin, n, eps)
    L = tok.shape[1]
    Ft = e.shape[0] // B
    m = P["ditHead.modulation"][:, None] + e.reshape(B, Ft, 1, D)
    shift, scale = m[:, :, 0:1], m[:, :, 1:2]
    out = lin(P, "ditHead.head", layer_norm(tok.reshape(B, Ft, L // Ft, D), eps=eps) * (1 + scale) + shift)
    out = out.reshape(B, L, -1)
    O = c["outDim"]
    out = out.reshape(B, f, h, w, O, pT, pH, pW).transpose(0, 4, 1, 5, 2, 6, 3, 7)
    return ctx, out.reshape(B, O, f * pT, h * pH, w * pW)


# ----------------------------------------------------------------- speech encoder

W2V_KERNELS = [10, 3, 3, 3, 3, 2, 2]
W2V_STRIDES = [5, 2, 2, 2, 2, 2, 2]


def w2v_param_shapes(cfg):
    C, D, F, n, K, G = (cfg["convDim"], cfg["hiddenDim"], cfg["ffnDim"], cfg["numLayers"], cfg["posConvKernel"],
                        cfg["posConvGroups"])
    S = {}
    for i, k in enumerate(W2V_KERNELS):
        S[f"featureExtractor.convLayers.{i}.conv.weight"] = (C, k, 1 if i == 0 else C)
    S["featureExtractor.convLayers.0.layerNorm.weight"] = S["featureExtractor.convLayers.0.layerNorm.bias"] = (C,)
    S["featureProjection.layerNorm.weight"] = S["featureProjection.layerNorm.bias"] = (C,)
    S["featureProjection.projection.weight"] = (D, C)
    S["featureProjection.projection.bias"] = (D,)
    S["encoder.posConvEmbed.conv.weight"] = (D, K, D // G)
    S["encoder.posConvEmbed.conv.bias"] = (D,)
    for i in range(n):
        p = f"encoder.layers.{i}"
        for name in ("qProj", "kProj", "vProj", "outProj"):
            S[f"{p}.{name}.weight"] = (D, D)
            S[f"{p}.{name}.bias"] = (D,)
        S[f"{p}.layerNorm.weight"] = S[f"{p}.layerNorm.bias"] = (D,)
        S[f"{p}.finalLayerNorm.weight"] = S[f"{p}.finalLayerNorm.bias"] = (D,)
        S[f"{p}.feedForwardIntermediateDense.weight"] = (F, D)
        S[f"{p}.feedForwardIntermediateDense.bias"] = (F,)
        S[f"{p}.feedForwardOutputDense.weight"] = (D, F)
        S[f"{p}.feedForwardOutputDense.bias"] = (D,)
    S["encoder.layerNorm.weight"] = S["encoder.layerNorm.bias"] = (D,)
    return S


def w2v_checkpoint_key(module_key):
    k = module_key
    for a, b in [("featureExtractor.convLayers.", "feature_extractor.conv_layers."), (".layerNorm.", ".layer_norm."),
                 ("featureProjection.", "feature_projection."), (".qProj.", ".attention.q_proj."),
                 (".kProj.", ".attention.k_proj."), (".vProj.", ".attention.v_proj."),
                 (".outProj.", ".attention.out_proj."),
                 (".feedForwardIntermediateDense.", ".feed_forward.intermediate_dense."),
                 (".feedForwardOutputDense.", ".feed_forward.output_dense."),
                 (".finalLayerNorm.", ".final_layer_norm."), ("encoder.layerNorm.", "encoder.layer_norm."),
                 ("encoder.posConvEmbed.", "encoder.pos_conv_embed.")]:
        k = k.replace(a, b)
    return k


def interpolate(x, n):
    s = x.shape[1]
    if n == s:
        return x
    f32 = np.float32
    lo = np.zeros(n, dtype=np.int64)
    w = np.zeros(n, dtype=np.float32)
    for i in range(n):
        p = f32(0.0) if n == 1 else f32(f32(s - 1) * f32(i)) / f32(n - 1)
        lo[i] = max(0, min(s - 2, int(p)))
        w[i] = p - f32(lo[i])
    hi = np.minimum(s - 1, lo + 1)
    w = w.astype(np.float64).reshape(1, n, 1)
    return x[:, lo] * (1 - w) + x[:, hi] * w


def w2v_forward(P, cfg, audio, seq_len):
    x = audio[..., None]
    for i, (k, s) in enumerate(zip(W2V_KERNELS, W2V_STRIDES)):
        x = conv1d(x, P[f"featureExtractor.convLayers.{i}.conv.weight"], s)
        if i == 0:
            m = x.mean(1, keepdims=True)
            v = ((x - m) ** 2).mean(1, keepdims=True)
            x = (x - m) / np.sqrt(v + 1e-5) * P["featureExtractor.convLayers.0.layerNorm.weight"] + \
                P["featureExtractor.convLayers.0.layerNorm.bias"]
        x = gelu(x)
    features = x
    x = interpolate(x, seq_len)
    x = lin(P, "featureProjection.projection",
            layer_norm(x, P["featureProjection.layerNorm.weight"], P["featureProjection.layerNorm.bias"]))
    T = x.shape[1]
    K = cfg["posConvKernel"]
    pos = conv1d(x, P["encoder.posConvEmbed.conv.weight"], 1, K // 2, cfg["posConvGroups"],
                 P["encoder.posConvEmbed.conv.bias"])[:, :T]
    pos = gelu(pos)
    ln_w, ln_b = P["encoder.layerNorm.weight"], P["encoder.layerNorm.bias"]
    h = layer_norm(x + pos, ln_w, ln_b)
    states = [x]
    n = cfg["numHeads"]
    for i in range(cfg["numLayers"]):
        p = f"encoder.layers.{i}"
        B, T, D = h.shape
        d = D // n
        q = lin(P, p + ".qProj", h).reshape(B, T, n, d).transpose(0, 2, 1, 3)
        k = lin(P, p + ".kProj", h).reshape(B, T, n, d).transpose(0, 2, 1, 3)
        v = lin(P, p + ".vProj", h).reshape(B, T, n, d).transpose(0, 2, 1, 3)
        a = sdpa(q, k, v, 1.0 / math.sqrt(d)).transpose(0, 2, 1, 3).reshape(B, T, D)
        h = layer_norm(h + lin(P, p + ".outProj", a), P[p + ".layerNorm.weight"], P[p + ".layerNorm.bias"])
        ff = lin(P, p + ".feedForwardOutputDense", gelu(lin(P, p + ".feedForwardIntermediateDense", h)))
        h = layer_norm(h + ff, P[p + ".finalLayerNorm.weight"], P[p + ".finalLayerNorm.bias"])
        states.append(h)
    states[-1] = layer_norm(states[-1], ln_w, ln_b)
    return features, np.stack(states, 0)


# ----------------------------------------------------------------- VAE encoder

def vae_module_key(checkpoint_key):
    """The video encoder's checkpoint name -> its module key path."""
    return {"mean_of_means": "meanOfMeans", "std_of_means": "stdOfMeans"}.get(
        checkpoint_key, checkpoint_key.replace("down_blocks.", "down_blocks_"))


def vae_param_shapes(channels=(128, 256, 512), latent=128, layers=(4, 3, 3, 3, 4)):
    """Module key -> shape: the checkpoint's parameters under the module's names."""
    cfg = dict(channels=list(channels), latentChannels=latent, midBlockLayers=list(layers))
    return {vae_module_key(k): v for k, v in tiny.vae_checkpoint_shapes(cfg).items()}


def _pixnorm(x):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-8)


def _causal(P, name, x, stride=1):
    x = np.concatenate([x[:, :1], x[:, :1], x], 1)
    return conv3d(x, P[name + ".conv.weight"], P[name + ".conv.bias"], stride, (0, 1, 1))


def _res(P, name, x):
    h = _causal(P, name + ".conv1", silu(_pixnorm(x)))
    h = _causal(P, name + ".conv2", silu(_pixnorm(h)))
    if name + ".conv_shortcut.weight" in P:
        x = layer_norm(x, P[name + ".norm3.norm.weight"], P[name + ".norm3.norm.bias"], 1e-6)
        x = conv3d(x, P[name + ".conv_shortcut.weight"], P[name + ".conv_shortcut.bias"], 1, (0, 0, 0))
    return x + h


def vae_patchify(x, p, q):
    if p == 1 and q == 1:
        return x
    B, C, T, H, W = x.shape
    x = x.reshape(B, C, T // q, q, H // p, p, W // p, p).transpose(0, 1, 3, 7, 5, 2, 4, 6)
    return x.reshape(B, C * q * p * p, T // q, H // p, W // p)


def vae_forward(P, video, layers, latent):
    if video.ndim == 4:
        video = video[None]
    x = vae_patchify(video, 4, 1).transpose(0, 2, 3, 4, 1)
    x = _causal(P, "conv_in", x)

    def mid(name, x, n):
        for j in range(n):
            x = _res(P, f"{name}.res_blocks.{j}", x)
        return x

    x = mid("down_blocks_0", x, layers[0])
    x = _causal(P, "down_blocks_1", x, 2)
    x = _res(P, "down_blocks_2", x)
    x = mid("down_blocks_3", x, layers[1])
    x = _causal(P, "down_blocks_4", x, 2)
    x = _res(P, "down_blocks_5", x)
    x = mid("down_blocks_6", x, layers[2])
    x = _causal(P, "down_blocks_7", x, 2)
    x = mid("down_blocks_8", x, layers[3])
    x = mid("down_blocks_9", x, layers[4])
    x = _causal(P, "conv_out", silu(_pixnorm(x)))
    x = x.transpose(0, 4, 1, 2, 3)[:, :latent]
    x = (x - P["meanOfMeans"].reshape(1, -1, 1, 1, 1)) / P["stdOfMeans"].reshape(1, -1, 1, 1, 1)
    return x[0]


# ----------------------------------------------------------------- files

_ST_DTYPES = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int32): "I32",
              np.dtype(np.float64): "F64"}


def write_safetensors(path, arrays, header_override=None, truncate=None):
    """Writes a safetensors archive by hand (JSON header + raw little-endian bytes)."""
    header = {}
    blobs = []
    offset = 0
    for name in sorted(arrays):
        a = np.ascontiguousarray(arrays[name])
        data = a.astype(a.dtype.newbyteorder("<")).tobytes()
        header[name] = {"dtype": _ST_DTYPES[a.dtype], "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header if header_override is None else header_override).encode()
    text += b" " * (-len(text) % 8)
    raw = struct.pack("<Q", len(text)) + text + b"".join(blobs)
    if truncate is not None:
        raw = raw[:truncate]
    with open(path, "wb") as f:
        f.write(raw)
