/*
 * Turns raw audio into per-frame hidden states. A stack of strided, unpadded 1-D convolutions
 * reduces samples to feature frames, and linearInterpolateFeatures resamples those frames to the
 * requested length. A layer norm and a linear projection then lift them to hiddenDim. The encoder
 * adds a padded positional convolution, runs its post-norm attention layers and returns every
 * intermediate state. Each module registers its children by name with registerModule, and each
 * encoder layer reads q, k and v through one product built from its three projections.
 */
#include "avatar/wav2vec2.hpp"

#include <algorithm>
#include <cmath>

#include "avatar/errors.hpp"
#include "avatar/ops.hpp"

namespace qv::avatar {

Wav2Vec2ConvLayer::Wav2Vec2ConvLayer(int inCh, int outCh, int kernel, int stride, bool useNorm) {
  conv = std::make_shared<Conv1d>(inCh, outCh, kernel, stride, 0, 1, 1, false);
  registerModule("conv", conv.get());
  if (useNorm) {
    layerNorm = std::make_shared<GroupNorm>(outCh, outCh, 1e-5f, true);
    registerModule("layerNorm", layerNorm.get());
  }
}

array Wav2Vec2ConvLayer::operator()(const array& x) const {
  array y = (*conv)(x);
  if (layerNorm) y = (*layerNorm)(y);
  return geluExact(y);
}

Wav2Vec2FeatureExtractorModule::Wav2Vec2FeatureExtractorModule(const Wav2Vec2Config& c) {
  require(c.kernels.size() == c.strides.size() && !c.kernels.empty(),
          "Wav2Vec2FeatureExtractorModule: kernel and stride tables differ");
  std::vector<Module*> ptrs;
  for (size_t i = 0; i < c.kernels.size(); ++i) {
    // Only the first layer takes a single input channel, the mono audio, and carries the group
    // norm; every later layer maps convDim to convDim.
    convLayers.push_back(
        std::make_shared<Wav2Vec2ConvLayer>(i == 0 ? 1 : c.convDim, c.convDim, c.kernels[i], c.strides[i], i == 0));
    ptrs.push_back(convLayers.back().get());
  }
  registerModuleList("convLayers", ptrs);
}

long long Wav2Vec2FeatureExtractorModule::outputLength(long long n) const {
  for (const auto& layer : convLayers) {
    // Axis 1 of the convolution weight is read as the kernel width.
    const int k = layer->conv->weight.shape(1);
    const int s = layer->conv->stride;
    // Returning early keeps the integer division from ever seeing a negative numerator. With the
    // default tables, 16000 samples give 3199, 1599, 799, 399, 199, 99 and then 49 frames.
    if (n < k) return 0;
    n = (n - k) / s + 1;
  }
  return n;
}

array Wav2Vec2FeatureExtractorModule::operator()(const array& audio) const {
  require(audio.ndim() == 2, "Wav2Vec2FeatureExtractorModule: audio must be [B, N]");
  // Checking the length up front makes audio that is too short fail with this message rather than
  // somewhere inside the convolutions.
  require(outputLength(audio.shape(1)) >= 1, "Wav2Vec2FeatureExtractorModule: audio too short for one feature frame");
  // The channel axis of size 1 makes the input [B, N, 1], channels last, for the first
  // convolution.
  array x = mx::expand_dims(audio, -1);
  for (const auto& layer : convLayers) x = (*layer)(x);
  return x;
}

Wav2Vec2FeatureProjectionModule::Wav2Vec2FeatureProjectionModule(const Wav2Vec2Config& c) {
  layerNorm = std::make_shared<LayerNorm>(c.convDim, 1e-5f, true);
  projection = std::make_shared<Linear>(c.convDim, c.hiddenDim);
  registerModule("layerNorm", layerNorm.get());
  registerModule("projection", projection.get());
}

array Wav2Vec2FeatureProjectionModule::operator()(const array& x) const { return (*projection)((*layerNorm)(x)); }

Wav2Vec2PositionalConvEmbed::Wav2Vec2PositionalConvEmbed(const Wav2Vec2Config& c) : kernel(c.posConvKernel) {
  conv = std::make_shared<Conv1d>(c.hiddenDim, c.hiddenDim, c.posConvKernel, 1, 0, 1, c.posConvGroups, true);
  registerModule("conv", conv.get());
}

array Wav2Vec2PositionalConvEmbed::operator()(const array& x) const {
  require(x.ndim() == 3, "Wav2Vec2PositionalConvEmbed: input must be [B, T, dim]");
  const int T = x.shape(1);
  // Padding by kernel/2 on both sides with an even kernel of 128 yields T + 128 - 128 + 1 = T + 1
  // frames, so the slice below drops the extra trailing frame. An odd kernel yields exactly T
  // frames.
  const int pad = kernel / 2;
  array padded = mx::pad(x, {{0, 0}, {pad, pad}, {0, 0}});
  array y = (*conv)(padded);
  if (y.shape(1) > T) y = mx::slice(y, {0, 0, 0}, {y.shape(0), T, y.shape(2)});
  return geluExact(y);
}

Wav2Vec2EncoderLayer::Wav2Vec2EncoderLayer(int dim, int heads, int ffn) : numHeads(heads), headDim(0) {
  require(heads >= 1, "Wav2Vec2EncoderLayer: heads must be at least 1");
  require(dim % heads == 0, "Wav2Vec2EncoderLayer: dim must be a multiple of heads");
  headDim = dim / heads;
  layerNorm = std::make_shared<LayerNorm>(dim, 1e-5f, true);
  qProj = std::make_shared<Linear>(dim, dim);
  kProj = std::make_shared<Linear>(dim, dim);
  vProj = std::make_shared<Linear>(dim, dim);
  outProj = std::make_shared<Linear>(dim, dim);
  feedForwardIntermediateDense = std::make_shared<Linear>(dim, ffn);
  feedForwardOutputDense = std::make_shared<Linear>(ffn, dim);
  finalLayerNorm = std::make_shared<LayerNorm>(dim, 1e-5f, true);
  registerModule("layerNorm", layerNorm.get());
  registerModule("qProj", qProj.get());
  registerModule("kProj", kProj.get());
  registerModule("vProj", vProj.get());
  registerModule("outProj", outProj.get());
  registerModule("feedForwardIntermediateDense", feedForwardIntermediateDense.get());
  registerModule("feedForwardOutputDense", feedForwardOutputDense.get());
  registerModule("finalLayerNorm", finalLayerNorm.get());
  qkv.setSources({&qProj->weight, &kProj->weight, &vProj->weight}, {&qProj->bias, &kProj->bias, &vProj->bias});
  registerProduct(&qkv);
}

array Wav2Vec2EncoderLayer::operator()(const array& x) const {
  require(x.ndim() == 3, "Wav2Vec2EncoderLayer: input must be [B, T, dim]");
  // The fused product gives three parts in the order passed to setSources: q, k, v.
  std::vector<array> p = ops::linearParts(x, qkv.prepared());
  array q = ops::splitHeads(p[0], numHeads, headDim);
  array k = ops::splitHeads(p[1], numHeads, headDim);
  array v = ops::splitHeads(p[2], numHeads, headDim);
  // For example, a headDim of 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  array a = ops::mergeHeads(ops::attention(q, k, v, scale));
  // Both normalisations come after their residual adds (post-norm). The feed-forward's exact-erf
  // GELU is applied through the first dense layer's activation argument.
  array h = (*layerNorm)(ops::residual(x, (*outProj)(a)));
  return (*finalLayerNorm)(
      ops::residual(h, (*feedForwardOutputDense)((*feedForwardIntermediateDense)(h, Activation::GeluErf))));
}

Wav2Vec2EncoderModule::Wav2Vec2EncoderModule(const Wav2Vec2Config& c) {
  posConvEmbed = std::make_shared<Wav2Vec2PositionalConvEmbed>(c);
  std::vector<Module*> ptrs;
  for (int i = 0; i < c.numLayers; ++i) {
    layers.push_back(std::make_shared<Wav2Vec2EncoderLayer>(c.hiddenDim, c.numHeads, c.ffnDim));
    ptrs.push_back(layers.back().get());
  }
  layerNorm = std::make_shared<LayerNorm>(c.hiddenDim, 1e-5f, true);
  registerModule("posConvEmbed", posConvEmbed.get());
  registerModuleList("layers", ptrs);
  registerModule("layerNorm", layerNorm.get());
}

std::vector<array> Wav2Vec2EncoderModule::operator()(const array& x) const {
  // The first state stored is the raw input x, not h, so the positional embedding and this norm
  // reach only the layers' inputs.
  array h = (*layerNorm)(ops::residual(x, (*posConvEmbed)(x)));
  std::vector<array> states{x};
  for (const auto& layer : layers) {
    h = (*layer)(h);
    states.push_back(h);
  }
  // The same layerNorm module is applied again here. With zero layers, the only state is x, and
  // that is what gets normalised.
  states.back() = (*layerNorm)(states.back());
  return states;
}

Wav2Vec2AudioModel::Wav2Vec2AudioModel(const Wav2Vec2Config& c) : config(c) {
  featureExtractor = std::make_shared<Wav2Vec2FeatureExtractorModule>(c);
  featureProjection = std::make_shared<Wav2Vec2FeatureProjectionModule>(c);
  encoder = std::make_shared<Wav2Vec2EncoderModule>(c);
  registerModule("featureExtractor", featureExtractor.get());
  registerModule("featureProjection", featureProjection.get());
  registerModule("encoder", encoder.get());
}

std::vector<array> Wav2Vec2AudioModel::operator()(const array& audio, int seqLen) const {
  require(seqLen >= 0, "Wav2Vec2AudioModel: seqLen must not be negative");
  array f = (*featureExtractor)(audio);
  // A seqLen of 0 leaves the time axis empty.
  f = linearInterpolateFeatures(f, seqLen);
  return (*encoder)((*featureProjection)(f));
}

array linearInterpolateFeatures(const array& x, int n) {
  require(x.ndim() >= 2, "linearInterpolateFeatures: input needs a time axis");
  const int s = x.shape(1);
  // An equal length returns the input as it is, before the other checks run.
  if (n == s) return x;
  require(n >= 0, "linearInterpolateFeatures: targetLength must not be negative");
  require(s >= 1 || n == 0, "linearInterpolateFeatures: source has no rows");
  std::vector<int32_t> lo(n), hi(n);
  std::vector<float> w(n);
  for (int i = 0; i < n; ++i) {
    // This is align-corners placement: the first and last output rows land exactly on the first
    // and last source rows. For s = 49 and n = 25, i = 1 gives p = 2.0.
    const float p = n == 1 ? 0.0f
                           : (static_cast<float>(s - 1) * static_cast<float>(i)) / static_cast<float>(n - 1);
    // A single source row gives every output row that row.
    int l = std::max(0, std::min(s - 2, static_cast<int>(p)));
    // l is clamped to s - 2 so that l + 1 is a valid row. At the last output, p = 48 gives l = 47
    // and w = 1.0, so that output equals source row 48.
    lo[i] = l;
    w[i] = p - static_cast<float>(l);
    hi[i] = std::min(s - 1, l + 1);
  }
  array loIdx(lo.begin(), {n}, mx::int32);
  array hiIdx(hi.begin(), {n}, mx::int32);
  array wArr(w.begin(), {1, n, 1}, mx::float32);
  // The weights are reshaped to the rank of x with n on axis 1, so they broadcast over the batch
  // axis and every trailing axis.
  mx::Shape wShape(x.ndim(), 1);
  wShape[1] = n;
  wArr = mx::reshape(wArr, wShape);
  array a = mx::take(x, loIdx, 1);
  array b = mx::take(x, hiIdx, 1);
  // Each output row is a·(1 − w) + b·w.
  return mx::add(mx::multiply(a, mx::subtract(array(1.0f), wArr)), mx::multiply(b, wArr));
}

}  // namespace qv::avatar
