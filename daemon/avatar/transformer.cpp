/*
 * Builds the audio-conditioned diffusion transformer and runs its forward pass. forward joins the
 * noisy latent and the conditioning along channels, cuts them into patch tokens and turns the
 * timestep into six modulation vectors per embedding. Each DiTAudioBlock then runs self-attention
 * with 3D rotary positions, per-frame cross-attention to the audio context and a feed-forward,
 * with the two modulated branches gated. Head modulates and projects the tokens back to patch
 * values, and unpatchify rebuilds the latent grid. prepareAudioContext turns per-frame speech
 * windows into that context through AudioProjModel, and cross-attention returns or reuses
 * key/value pairs so later calls can skip projecting the context.
 */
#include "avatar/transformer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

#include "avatar/errors.hpp"
#include "avatar/ops.hpp"

namespace qv::avatar {

namespace {

// The 1/sqrt(headDim) factor of scaled dot-product attention; headDim 128 gives about 0.0884.
float attentionScale(int headDim) { return 1.0f / std::sqrt(static_cast<float>(headDim)); }

// The input width of the patch embedding, whose weight the product reads as
// [dim, the rest] (whatever its layout); 0 when the weight is no such matrix.
int64_t patchEmbeddingWidth(const array& weight) {
  // Counts every element past axis 0, so a [dim, inDim, pT, pH, pW] weight gives inDim·pT·pH·pW;
  // [1536, 36, 1, 2, 2] gives 144.
  return weight.ndim() >= 2 && weight.shape(0) > 0 ? static_cast<int64_t>(weight.size() / weight.shape(0)) : 0;
}

array initialModulation(int parts, int dim) {
  // Normal values divided by sqrt(dim), giving a standard deviation of 1/sqrt(dim) in a [1, parts,
  // dim] array.
  array m = mx::random::normal({1, parts, dim}, mx::float32);
  return mx::divide(m, array(std::sqrt(static_cast<float>(dim))));
}

}  // namespace

// ---------------------------------------------------------------- self-attention

AttentionProjections::AttentionProjections(const char* layerName, int dim_, int numHeads_, float eps)
    : dim(dim_), numHeads(numHeads_), headDim(0) {
  // Both checks come before headDim is computed, so a zero head count cannot divide by zero and
  // heads split dim exactly.
  require(numHeads_ > 0, std::string(layerName) + ": numHeads must not be 0");
  require(dim_ % numHeads_ == 0, std::string(layerName) + ": dim must be a multiple of numHeads");
  headDim = dim_ / numHeads_;
  q = std::make_shared<Linear>(dim, dim);
  k = std::make_shared<Linear>(dim, dim);
  v = std::make_shared<Linear>(dim, dim);
  o = std::make_shared<Linear>(dim, dim);
  normQ = std::make_shared<RMSNorm>(dim, eps);
  normK = std::make_shared<RMSNorm>(dim, eps);
  // The shared_ptr members own the sub-modules for the object's life, which keeps the registered
  // raw pointers valid.
  registerModule("q", q.get());
  registerModule("k", k.get());
  registerModule("v", v.get());
  registerModule("o", o.get());
  registerModule("normQ", normQ.get());
  registerModule("normK", normK.get());
}

SelfAttention::SelfAttention(int dim_, int numHeads_, float eps)
    : AttentionProjections("SelfAttention", dim_, numHeads_, eps) {
  // q, k and v feed one fused product, so a single linearParts call yields all three projections
  // while the layers stay registered on their own.
  qkv.setSources({&q->weight, &k->weight, &v->weight}, {&q->bias, &k->bias, &v->bias});
  registerProduct(&qkv);
}

array SelfAttention::operator()(const array& x, const array& cosFreqs, const array& sinFreqs,
                                GridSizes gridSizes) const {
  require(x.ndim() == 3, "SelfAttention: input must be [B, L, dim]");
  const int B = x.shape(0), L = x.shape(1);
  // p holds the query, key and value projections in the order the sources were set.
  std::vector<array> p = ops::linearParts(x, qkv.prepared());
  // Queries and keys are RMS-normalised over the full width before being split into heads, and
  // only they get rotary positions; values get neither.
  array qq = mx::reshape((*normQ)(p[0]), {B, L, numHeads, headDim});
  array kk = mx::reshape((*normK)(p[1]), {B, L, numHeads, headDim});
  qq = ops::rotaryHeadsFirst(qq, cosFreqs, sinFreqs, gridSizes);
  kk = ops::rotaryHeadsFirst(kk, cosFreqs, sinFreqs, gridSizes);
  array vv = ops::splitHeads(p[2], numHeads, headDim);
  return (*o)(ops::mergeHeads(ops::attention(qq, kk, vv, attentionScale(headDim))));
}

// ---------------------------------------------------------------- cross-attention

CrossAttention::CrossAttention(int dim_, int numHeads_, float eps, bool hasImageInput_)
    : AttentionProjections("CrossAttention", dim_, numHeads_, eps), hasImageInput(hasImageInput_) {
  // The image key/value layers exist only with image input; otherwise kImg, vImg and normKImg stay
  // null.
  if (hasImageInput) {
    kImg = std::make_shared<Linear>(dim, dim);
    vImg = std::make_shared<Linear>(dim, dim);
    normKImg = std::make_shared<RMSNorm>(dim, eps);
    registerModule("kImg", kImg.get());
    registerModule("vImg", vImg.get());
    registerModule("normKImg", normKImg.get());
  }
  // Only k and v are fused here, because queries come from x while keys and values come from the
  // context.
  kv.setSources({&k->weight, &v->weight}, {&k->bias, &v->bias});
  registerProduct(&kv);
}

std::pair<array, std::optional<KVPair>> CrossAttention::operator()(const array& x, const array& context,
                                                                   const std::optional<KVPair>& kvCache) const {
  require(x.ndim() == 3 && context.ndim() == 3, "CrossAttention: inputs must be [B, L, dim]");
  const int B = x.shape(0);
  // With image input the context's first 257 tokens go to the image branch and the rest to the
  // main branch, so the context must hold at least 257.
  constexpr int imageTokens = 257;
  std::optional<array> image;
  array ctx = context;
  if (hasImageInput) {
    require(context.shape(1) >= imageTokens, "CrossAttention: context lacks the 257 image tokens");
    image = mx::slice(context, {0, 0, 0}, {context.shape(0), imageTokens, context.shape(2)});
    ctx = mx::slice(context, {0, imageTokens, 0}, context.shape());
  }
  array qq = ops::splitHeads((*normQ)((*q)(x)), numHeads, headDim);
  std::optional<KVPair> produced;
  // kk and vv start as placeholders; both branches below replace them.
  array kk = qq, vv = qq;
  // A cache supplies keys and values already split into heads, [B, heads, tokens, headDim]. The
  // context is then not projected and produced stays empty.
  if (kvCache) {
    const array& ck = kvCache->first;
    const array& cv = kvCache->second;
    require(ck.ndim() == 4 && cv.ndim() == 4 && ck.shape(0) == B && ck.shape(1) == numHeads &&
                ck.shape(3) == headDim && cv.shape() == ck.shape(),
            "CrossAttention: key/value cache does not fit the queries");
    kk = ck;
    vv = cv;
  } else {
    std::vector<array> p = ops::linearParts(ctx, kv.prepared());
    kk = ops::splitHeads((*normK)(p[0]), numHeads, headDim);
    vv = ops::splitHeads(p[1], numHeads, headDim);
    produced = KVPair{kk, vv};
  }
  const float scale = attentionScale(headDim);
  array a = ops::mergeHeads(ops::attention(qq, kk, vv, scale));
  // The image branch reuses the same queries and is added to the main result before the output
  // projection.
  if (hasImageInput && image && kImg && vImg && normKImg) {
    array ki = ops::splitHeads((*normKImg)((*kImg)(*image)), numHeads, headDim);
    array vi = ops::splitHeads((*vImg)(*image), numHeads, headDim);
    a = ops::residual(a, ops::mergeHeads(ops::attention(qq, ki, vi, scale)));
  }
  return {(*o)(a), produced};
}

// ---------------------------------------------------------------- audio projection

AudioProjModel::AudioProjModel(int seqLen_, int seqLenVf_, int blocks_, int channels_, int intermediateDim_,
                               int outputDim_, int contextTokens_, bool normOutput)
    : seqLen(seqLen_), seqLenVf(seqLenVf_), blocks(blocks_), channels(channels_),
      inputDim(checkedDim(checkedDim(seqLen_, blocks_, "AudioProjModel"), channels_, "AudioProjModel")),
      inputDimVf(checkedDim(checkedDim(seqLenVf_, blocks_, "AudioProjModel"), channels_, "AudioProjModel")),
      intermediateDim(intermediateDim_), contextTokens(contextTokens_), outputDim(outputDim_) {
  // proj1 takes the first frame's window and proj1Vf the wider windows of the later frame groups;
  // both feed the shared proj2 and proj3.
  proj1 = std::make_shared<Linear>(inputDim, intermediateDim);
  proj1Vf = std::make_shared<Linear>(inputDimVf, intermediateDim);
  proj2 = std::make_shared<Linear>(intermediateDim, intermediateDim);
  // proj3 yields contextTokens·outputDim values per row, later reshaped into contextTokens tokens
  // of width outputDim.
  proj3 = std::make_shared<Linear>(intermediateDim, checkedDim(contextTokens, outputDim, "AudioProjModel"));
  registerModule("proj1", proj1.get());
  registerModule("proj1Vf", proj1Vf.get());
  registerModule("proj2", proj2.get());
  registerModule("proj3", proj3.get());
  if (normOutput) {
    norm = std::make_shared<LayerNorm>(outputDim, 1e-5f, true);
    registerModule("norm", norm.get());
  }
}

array AudioProjModel::operator()(const array& audioEmbeds, const array& audioEmbedsVf) const {
  require(audioEmbeds.ndim() == 5 && audioEmbedsVf.ndim() == 5, "AudioProjModel: inputs must be 5-dimensional");
  require(audioEmbeds.shape(0) == audioEmbedsVf.shape(0), "AudioProjModel: batch sizes differ");
  require(audioEmbeds.shape(2) == seqLen && audioEmbeds.shape(3) == blocks && audioEmbeds.shape(4) == channels &&
              audioEmbedsVf.shape(2) == seqLenVf && audioEmbedsVf.shape(3) == blocks &&
              audioEmbedsVf.shape(4) == channels,
          "AudioProjModel: feature windows do not fit the projection");
  const int B = audioEmbeds.shape(0), T1 = audioEmbeds.shape(1), T2 = audioEmbedsVf.shape(1);
  // Both inputs' time steps are joined per batch item, so the output has T1 + T2 time steps, each
  // with contextTokens tokens.
  const int rows = checkedDim(B, T1 + T2, "AudioProjModel");
  array a = relu((*proj1)(mx::reshape(audioEmbeds, {checkedDim(B, T1, "AudioProjModel"), inputDim})));
  a = mx::reshape(a, {B, T1, intermediateDim});
  array b = relu((*proj1Vf)(mx::reshape(audioEmbedsVf, {checkedDim(B, T2, "AudioProjModel"), inputDimVf})));
  b = mx::reshape(b, {B, T2, intermediateDim});
  // Concatenation runs along axis 1 before flattening, so each batch item's first-frame row comes
  // before its grouped rows.
  array c = mx::reshape(mx::concatenate({a, b}, 1), {rows, intermediateDim});
  c = relu((*proj2)(c));
  c = (*proj3)(c);
  c = mx::reshape(c, {rows, contextTokens, outputDim});
  // LayerNorm runs in float32 and the result is cast back, so half-precision inputs are normalised
  // at full precision.
  if (norm) {
    const mx::Dtype former = c.dtype();
    c = mx::astype((*norm)(mx::astype(c, mx::float32)), former);
  }
  return mx::reshape(c, {B, T1 + T2, contextTokens, outputDim});
}

// ---------------------------------------------------------------- embedding MLP

EmbeddingMLP::EmbeddingMLP(int inDim, int outDim) {
  norm1 = std::make_shared<LayerNorm>(inDim, 1e-5f, true);
  linear1 = std::make_shared<Linear>(inDim, inDim);
  linear2 = std::make_shared<Linear>(inDim, outDim);
  norm2 = std::make_shared<LayerNorm>(outDim, 1e-5f, true);
  registerModule("norm1", norm1.get());
  registerModule("linear1", linear1.get());
  registerModule("linear2", linear2.get());
  registerModule("norm2", norm2.get());
}

array EmbeddingMLP::operator()(const array& x) const {
  // LayerNorm, then linear1 called with the erf form of GELU, then linear2 and a final LayerNorm
  // to the model width.
  return (*norm2)((*linear2)((*linear1)((*norm1)(x), Activation::GeluErf)));
}

// ---------------------------------------------------------------- block

namespace {

// norm(x) · scale + shift.
array modulatedNorm(const LayerNorm& norm, const array& x, const array& scale, const array& shift) {
  // A norm with neither weight nor bias lets the fused modulatedLayerNorm normalise, scale and
  // shift in one op; otherwise the norm runs first and the modulation is applied after it.
  if (!norm.weight && !norm.bias) return ops::modulatedLayerNorm(x, norm.eps, scale, shift);
  return mx::add(mx::multiply(norm(x), scale), shift);
}

}  // namespace

DiTAudioBlock::DiTAudioBlock(bool hasImageInput, int dim_, int numHeads_, int ffnDim, float eps, int /*i*/,
                             int /*numLayers*/)
    : dim(dim_), numHeads(numHeads_), modulation(initialModulation(6, dim_)) {
  selfAttn = std::make_shared<SelfAttention>(dim, numHeads, eps);
  crossAttn = std::make_shared<CrossAttention>(dim, numHeads, eps, hasImageInput);
  // norm1 and norm2 are built with the flag false and norm3 with true; only norm3 is used without
  // modulation, before cross-attention.
  norm1 = std::make_shared<LayerNorm>(dim, eps, false);
  norm2 = std::make_shared<LayerNorm>(dim, eps, false);
  norm3 = std::make_shared<LayerNorm>(dim, eps, true);
  ffnLinear1 = std::make_shared<Linear>(dim, ffnDim);
  ffnLinear2 = std::make_shared<Linear>(ffnDim, dim);
  registerModule("selfAttn", selfAttn.get());
  registerModule("crossAttn", crossAttn.get());
  registerModule("norm1", norm1.get());
  registerModule("norm2", norm2.get());
  registerModule("norm3", norm3.get());
  registerModule("ffnLinear1", ffnLinear1.get());
  registerModule("ffnLinear2", ffnLinear2.get());
  registerParameter("modulation", &modulation);
}

std::pair<array, std::optional<KVPair>> DiTAudioBlock::operator()(const array& x, const array& context,
                                                                  const array& tMod, const array& cosFreqs,
                                                                  const array& sinFreqs, GridSizes gridSizes,
                                                                  const std::optional<KVPair>& kvCache) const {
  require(x.ndim() == 3 && x.shape(2) == dim, "DiTAudioBlock: tokens must be [B, L, dim]");
  require(context.ndim() == 4 && context.shape(3) == dim, "DiTAudioBlock: context must be [B, F, Lc, dim]");
  // tMod has six rows per embedding, used below as e[0] to e[5]: shift, scale and gate for
  // self-attention, then the same three for the feed-forward.
  require(tMod.ndim() == 3 && tMod.shape(1) == 6 && tMod.shape(2) == dim, "DiTAudioBlock: tMod must be [N, 6, dim]");
  const int B = x.shape(0), L = x.shape(1);
  const int F = context.shape(1);
  require(F > 0, "DiTAudioBlock: context has no frames");
  // Tokens are grouped by latent frame: with F = 9 and a 9×32×32 grid, L = 9216 and each frame has
  // P = 1024 tokens.
  require(L % F == 0, "DiTAudioBlock: token count is not a multiple of the context frames");
  require(context.shape(0) == B, "DiTAudioBlock: context batch differs from the tokens'");
  const int P = L / F;
  const int BF = checkedDim(B, F, "DiTAudioBlock");

  // The block's own [1, 6, dim] modulation is cast to tMod's type and broadcast-added to every row
  // of tMod.
  array m = mx::add(mx::astype(modulation, tMod.dtype()), tMod);
  std::vector<array> e = mx::split(m, 6, 1);
  // Scales enter as 1 + e, so a zero modulation leaves the norm's output unscaled.
  const array one = scalarLike(1.0, m);

  // Self-attention.
  array h = modulatedNorm(*norm1, x, mx::add(one, e[1]), e[0]);
  array out = ops::gatedResidual(x, (*selfAttn)(h, cosFreqs, sinFreqs, gridSizes), e[2]);

  // Per-frame audio cross-attention.
  array xq = mx::reshape((*norm3)(out), {BF, P, dim});
  array ctx = mx::reshape(context, {BF, context.shape(2), dim});
  auto [y, cache] = (*crossAttn)(xq, ctx, kvCache);
  // The cross-attention result is added without a gate, unlike the other two branches.
  out = ops::residual(out, mx::reshape(y, {B, L, dim}));

  // Feed-forward.
  h = modulatedNorm(*norm2, out, mx::add(one, e[4]), e[3]);
  array f = ops::feedForward(h, ffnLinear1->prepared(), Activation::GeluSigmoid, ffnLinear2->prepared());
  out = ops::gatedResidual(out, f, e[5]);
  return {out, cache};
}

// ---------------------------------------------------------------- head

Head::Head(int dim_, int outDim, Triple patchSize_, float eps)
    : dim(dim_), patchSize(patchSize_), modulation(initialModulation(2, dim_)) {
  norm = std::make_shared<LayerNorm>(dim, eps, false);
  // Each token maps back to outDim·pT·pH·pW values, one patch of the output latent; 16 channels
  // and a 1×2×2 patch give 64.
  const int outWidth = checkedDim(checkedDim(checkedDim(outDim, patchSize[0], "Head"), patchSize[1], "Head"),
                                  patchSize[2], "Head");
  head = std::make_shared<Linear>(dim, outWidth);
  registerModule("norm", norm.get());
  registerModule("head", head.get());
  registerParameter("modulation", &modulation);
}

array Head::operator()(const array& x, const array& t) const {
  require(x.ndim() == 3 && t.ndim() == 2, "Head: inputs must be x [B, L, dim] and t [N, dim]");
  const int B = x.shape(0), L = x.shape(1);
  // t carries Ft embeddings per batch item, one per group of L/Ft tokens, so each group gets its
  // own shift and scale; Ft is 1 when t has one row per item.
  require(B > 0 && t.shape(0) >= B && t.shape(0) % B == 0,
          "Head: time embedding count is not a positive multiple of the batch size");
  const int Ft = t.shape(0) / B;
  require(L % Ft == 0, "Head: token count is not a multiple of the time embeddings per batch item");
  // The [1, 2, dim] modulation becomes [1, 1, 2, dim] and t becomes [B, Ft, 1, dim]; their sum [B,
  // Ft, 2, dim] splits along axis 2 into shift, then scale.
  array m = mx::add(mx::expand_dims(mx::astype(modulation, t.dtype()), 1), mx::reshape(t, {B, Ft, 1, dim}));
  std::vector<array> parts = mx::split(m, 2, 2);
  const array& shift = parts[0];
  const array& scale = parts[1];
  array xs = mx::reshape(x, {B, Ft, L / Ft, dim});
  array y = (*head)(mx::add(mx::multiply((*norm)(xs), mx::add(scalarLike(1.0, scale), scale)), shift));
  return mx::reshape(y, {B, L, -1});
}

// ---------------------------------------------------------------- timestep embedding

array sinusoidalEmbedding1D(int dim, const array& position) {
  // The cosines of position times 10000^(−k/half) fill the first half of the output and the sines
  // the second; an odd dim drops its last column, giving a width of 2·half.
  const int half = dim / 2;
  require(half > 0, "sinusoidalEmbedding1D: dim must be at least 2");
  array k = mx::arange(0.0, static_cast<double>(half), 1.0, mx::float32);
  array freq = mx::power(array(10000.0f), mx::divide(mx::negative(k), array(static_cast<float>(half))));
  array pos = mx::reshape(mx::astype(position, mx::float32), {-1, 1});
  array args = mx::multiply(pos, mx::reshape(freq, {1, half}));
  // Computed in float32 and cast back to the position's dtype.
  return mx::astype(mx::concatenate({mx::cos(args), mx::sin(args)}, 1), position.dtype());
}

// ---------------------------------------------------------------- transformer

WanModelAudioProject::WanModelAudioProject(const WanModelConfig& c)
    : config(c), dim(c.dim), freqDim(c.freqDim), hasImageInput(c.hasImageInput), patchSize(c.patchSize),
      outDim(c.outDim), vaeStride(c.vaeStride), audioWindow(static_cast<int>(AUDIO_WINDOW_SIZE)),
      vaeScale(c.vaeStride[0]),
      patchEmbeddingWeight(mx::zeros({c.dim, c.inDim, c.patchSize[0], c.patchSize[1], c.patchSize[2]}, mx::float32)),
      patchEmbeddingBias(mx::zeros({c.dim}, mx::float32)), cosFreqs(mx::zeros({1}, mx::float32)),
      sinFreqs(mx::zeros({1}, mx::float32)) {
  // Head count and patch sizes are checked before anything divides by them: dim / numHeads for the
  // rotary tables and the patch volume in inputChannels.
  require(c.numHeads > 0, "WanModelAudioProject: numHeads must not be 0");
  require(c.patchSize[0] > 0 && c.patchSize[1] > 0 && c.patchSize[2] > 0,
          "WanModelAudioProject: patch sizes must be positive");
  textEmbeddingLinear1 = std::make_shared<Linear>(c.textDim, dim);
  textEmbeddingLinear2 = std::make_shared<Linear>(dim, dim);
  timeEmbeddingLinear1 = std::make_shared<Linear>(freqDim, dim);
  timeEmbeddingLinear2 = std::make_shared<Linear>(dim, dim);
  // Six modulation vectors per time embedding, which forward reshapes to [N, 6, dim] for every
  // block.
  timeProjectionLinear = std::make_shared<Linear>(dim, checkedDim(6, dim, "WanModelAudioProject"));
  std::vector<Module*> blockPtrs;
  for (int i = 0; i < c.numLayers; ++i) {
    blocks.push_back(std::make_shared<DiTAudioBlock>(hasImageInput, dim, c.numHeads, c.ffnDim, c.eps, i, c.numLayers));
    blockPtrs.push_back(blocks.back().get());
  }
  ditHead = std::make_shared<Head>(dim, outDim, patchSize, c.eps);
  // The rotary tables are sized for one head's width and are shared by all blocks; forward cuts
  // them to each input's grid.
  auto tables = precomputeFreqsCis3D(dim / c.numHeads, c.ropeEnd, c.ropeTheta);
  cosFreqs = tables.first;
  sinFreqs = tables.second;
  audioEmb = std::make_shared<EmbeddingMLP>(c.audioChannels, dim);
  // The grouped-frame windows are vaeScale − 1 frames wider than the first frame's: a window of 5
  // and a vaeScale of 4 give 8, the s + 4 rows prepareAudioContext builds.
  audioProj = std::make_shared<AudioProjModel>(audioWindow, audioWindow + vaeScale - 1, c.audioBlocks,
                                               c.audioChannels, c.audioIntermediateDim, dim,
                                               c.audioContextTokens, true);

  registerParameter("patchEmbeddingWeight", &patchEmbeddingWeight);
  registerParameter("patchEmbeddingBias", &patchEmbeddingBias);
  registerModule("textEmbeddingLinear1", textEmbeddingLinear1.get());
  registerModule("textEmbeddingLinear2", textEmbeddingLinear2.get());
  registerModule("timeEmbeddingLinear1", timeEmbeddingLinear1.get());
  registerModule("timeEmbeddingLinear2", timeEmbeddingLinear2.get());
  registerModule("timeProjectionLinear", timeProjectionLinear.get());
  registerModuleList("blocks", blockPtrs);
  registerModule("ditHead", ditHead.get());
  registerParameter("cosFreqs", &cosFreqs);
  registerParameter("sinFreqs", &sinFreqs);
  registerModule("audioEmb", audioEmb.get());
  registerModule("audioProj", audioProj.get());
  patchEmbedding.setSources({&patchEmbeddingWeight}, {&patchEmbeddingBias});
  registerProduct(&patchEmbedding);
}

std::pair<array, GridSizes> WanModelAudioProject::patchify(const array& x) const {
  require(x.ndim() == 5, "patchify: input must be [B, C, T, H, W]");
  const int B = x.shape(0), C = x.shape(1), T = x.shape(2), H = x.shape(3), W = x.shape(4);
  const int pT = patchSize[0], pH = patchSize[1], pW = patchSize[2];
  // The patch grid: x [1, 32, 9, 64, 64] with a 1×2×2 patch gives a 9×32×32 grid and L = 9216
  // tokens.
  const GridSizes grid = {T / pT, H / pH, W / pW};
  array tokens = x;
  const int L = checkedDim(checkedDim(grid[0], grid[1], "patchify"), grid[2], "patchify");
  // A 1×1×1 patch needs no regrouping or divisibility check: moving channels last gives one token
  // per latent cell.
  if (pT == 1 && pH == 1 && pW == 1) {
    tokens = mx::transpose(mx::reshape(x, {B, C, L}), {0, 2, 1});
  } else {
    require(T % pT == 0 && H % pH == 0 && W % pW == 0, "patchify: sizes are not multiples of the patch size");
    tokens = mx::reshape(x, {B, C, grid[0], pT, grid[1], pH, grid[2], pW});
    // Grid axes come first, so tokens run frame by frame and row by row, and each token's values
    // run channel first, then patch offset.
    tokens = mx::transpose(tokens, {0, 2, 4, 6, 1, 3, 5, 7});
    tokens = mx::reshape(tokens, {B, L, checkedDim(checkedDim(checkedDim(C, pT, "patchify"), pH, "patchify"), pW,
                                                   "patchify")});
  }
  // The token width must equal the embedding weight's input width, because the product reads that
  // weight as a flat matrix.
  require(tokens.shape(2) == patchEmbeddingWidth(patchEmbeddingWeight),
          "patchify: channel count does not match the patch embedding");
  return {ops::linear(tokens, patchEmbedding.prepared()), grid};
}

array WanModelAudioProject::unpatchify(const array& x, GridSizes g) const {
  require(x.ndim() == 3, "unpatchify: tokens must be [B, L, C]");
  const int B = x.shape(0);
  const int pT = patchSize[0], pH = patchSize[1], pW = patchSize[2];
  // Each token's outputs are read as [outDim, pT, pH, pW] and interleaved back with the grid axes,
  // reversing patchify's order.
  array t = mx::reshape(x, {B, g[0], g[1], g[2], outDim, pT, pH, pW});
  t = mx::transpose(t, {0, 4, 1, 5, 2, 6, 3, 7});
  return mx::reshape(t, {B, outDim, checkedDim(g[0], pT, "unpatchify"), checkedDim(g[1], pH, "unpatchify"),
                         checkedDim(g[2], pW, "unpatchify")});
}

array WanModelAudioProject::prepareAudioContext(const array& a) const {
  const int s = vaeScale;
  require(s >= 2, "prepareAudioContext: vaeScale must be at least 2");
  require(a.ndim() == 5 && a.shape(2) == audioWindow, "prepareAudioContext: features must be [B, T, 5, blocks, channels]");
  const int B = a.shape(0), T = a.shape(1), nb = a.shape(3), ch = a.shape(4);
  // The frames split into the first one and n groups of s: T = 33 and s = 4 give n = 8.
  require(T >= 1 && (T - 1) % s == 0, "prepareAudioContext: frame count minus one is not a multiple of vaeScale");
  const int n = (T - 1) / s;
  array first = mx::slice(a, {0, 0, 0, 0, 0}, {B, 1, audioWindow, nb, ch});
  array rest = mx::reshape(mx::slice(a, {0, 1, 0, 0, 0}, {B, T, audioWindow, nb, ch}), {B, n, s, audioWindow, nb, ch});
  // From each group of s frames this takes window positions 0–2 of its first frame, position 2 of
  // the s − 2 middle frames and positions 2–4 of its last frame: 3 + (s − 2) + 3 = s + 4 rows,
  // which is 8 for s = 4.
  array p1 = mx::slice(rest, {0, 0, 0, 0, 0, 0}, {B, n, 1, 3, nb, ch});
  array p2 = mx::slice(rest, {0, 0, 1, 2, 0, 0}, {B, n, s - 1, 3, nb, ch});
  array p3 = mx::slice(rest, {0, 0, s - 1, 2, 0, 0}, {B, n, s, 5, nb, ch});
  p1 = mx::reshape(p1, {B, n, 3, nb, ch});
  p2 = mx::reshape(p2, {B, n, s - 2, nb, ch});
  p3 = mx::reshape(p3, {B, n, 3, nb, ch});
  array vf = mx::concatenate({p1, p2, p3}, 2);
  return (*audioProj)(first, vf);
}

int64_t WanModelAudioProject::inputChannels() const {
  const int64_t patchVolume = checkedDim(checkedDim(patchSize[0], patchSize[1], "WanModelAudioProject"), patchSize[2],
                                         "WanModelAudioProject");
  const int64_t width = patchEmbeddingWidth(patchEmbeddingWeight);
  // The embedding's input width divided by the patch volume, or 0 when it does not divide evenly,
  // which forward and the pipeline's reference check then refuse; a width of 144 over a 1×2×2
  // patch gives 36.
  return patchVolume > 0 && width % patchVolume == 0 ? width / patchVolume : 0;
}

std::pair<array, std::optional<KVCache>> WanModelAudioProject::forward(const array& x, const array& timestep,
                                                                       const array& contextProj, const array& y,
                                                                       const KVCache* kvCache) const {
  require(!blocks.empty(), "WanModelAudioProject: the model has no blocks");
  require(x.ndim() == 5 && y.ndim() == 5, "WanModelAudioProject: latents must be [B, C, F, H, W]");
  const int64_t channels = inputChannels();
  require(channels > 0 && channels == static_cast<int64_t>(x.shape(1)) + y.shape(1),
          "WanModelAudioProject: latent channels do not add up to inDim");
  require(timestep.ndim() == 1 && timestep.shape(0) > 0, "WanModelAudioProject: timestep must be [N]");
  require(contextProj.ndim() == 4, "WanModelAudioProject: contextProj must be [B, F, tokens, dim]");
  if (kvCache) require(kvCache->size() >= blocks.size(), "WanModelAudioProject: fewer cache pairs than blocks");

  // x and y are joined along channels, which is why their channel counts must add up to
  // inputChannels.
  array xin = mx::concatenate({x, y}, 1);
  auto [tokens, grid] = patchify(xin);
  const mx::Dtype dt = tokens.dtype();
  // With roundTimestepToFloat16 the timestep passes through float16 first, so it keeps only a
  // value float16 can hold, before taking the tokens' dtype.
  array t = config.roundTimestepToFloat16 ? mx::astype(timestep, mx::float16) : timestep;
  t = mx::astype(t, dt);
  array e = (*timeEmbeddingLinear2)(silu((*timeEmbeddingLinear1)(sinusoidalEmbedding1D(freqDim, t))));
  // The −1 turns N time embeddings into N rows of six modulation vectors.
  array tMod = mx::reshape((*timeProjectionLinear)(silu(e)), {-1, 6, dim});
  array context = mx::astype(contextProj, dt);
  // All blocks share one head width, so the first block's is used to cut the rotary tables to the
  // token grid.
  const int headDim = blocks.front()->selfAttn->headDim;
  auto [cosT, sinT] = buildGridFreqs(cosFreqs, sinFreqs, grid, headDim);

  KVCache produced;
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::optional<KVPair> pair;
    // With a cache each block reads its own pair and returns none, so caches comes back as
    // nullopt. Without one every block returns a pair, and all of them are returned for reuse.
    if (kvCache) pair = (*kvCache)[i];
    auto [out, cache] = (*blocks[i])(tokens, context, tMod, cosT, sinT, grid, pair);
    tokens = out;
    if (cache) produced.push_back(*cache);
  }
  // The head is modulated by e, the time embedding before the six-way projection.
  array out = (*ditHead)(tokens, e);
  std::optional<KVCache> caches;
  if (!produced.empty()) caches = std::move(produced);
  return {unpatchify(out, grid), caches};
}

array WanModelAudioProject::forwardFast(const array& x, const array& timestep, const array& contextProj,
                                        const array& y, const KVCache& kvCache) const {
  // Checked here as well, so the fast path fails with its own message.
  require(kvCache.size() >= blocks.size(), "forwardFast: fewer cache pairs than blocks");
  return forward(x, timestep, contextProj, y, &kvCache).first;
}

std::pair<array, std::optional<KVCache>> WanModelAudioProject::forwardPrecomputed(
    const array& x, const array& timestep, const array& contextProj, const array& y,
    const std::optional<KVCache>& kvCache) const {
  return forward(x, timestep, contextProj, y, kvCache ? &*kvCache : nullptr);
}

}  // namespace qv::avatar
