// The speech encoder: a Wav2Vec2 base encoder whose features are resampled
// to one row per video frame before the transformer layers.
#pragma once

#include <memory>
#include <vector>

#include "avatar/constants.hpp"
#include "avatar/layers.hpp"

namespace qv::avatar {

// Sizes of the speech encoder; the defaults are the shipped model's. The
// kernels and strides fix the feature frame count and stay as they are.
struct Wav2Vec2Config {
  int convDim = 512;
  std::vector<int> kernels = {10, 3, 3, 3, 3, 2, 2};
  std::vector<int> strides = {5, 2, 2, 2, 2, 2, 2};
  int hiddenDim = static_cast<int>(AUDIO_EMB_DIM);
  int numHeads = 12;
  int ffnDim = 3072;
  int numLayers = static_cast<int>(AUDIO_NUM_LAYERS);
  int posConvKernel = 128;
  int posConvGroups = 16;
};

class Wav2Vec2ConvLayer : public Module {
 public:
  Wav2Vec2ConvLayer(int inCh, int outCh, int kernel, int stride, bool useNorm);
  array operator()(const array& x) const;  // convolution, group norm when present, exact GELU
  std::shared_ptr<Conv1d> conv;
  std::shared_ptr<GroupNorm> layerNorm;
};

class Wav2Vec2FeatureExtractorModule : public Module {
 public:
  explicit Wav2Vec2FeatureExtractorModule(const Wav2Vec2Config& config = {});
  array operator()(const array& audio) const;  // [B, N] -> [B, L, convDim]
  // Feature frames that n samples yield (0 when too short).
  long long outputLength(long long n) const;
  std::vector<std::shared_ptr<Wav2Vec2ConvLayer>> convLayers;
};

class Wav2Vec2FeatureProjectionModule : public Module {
 public:
  explicit Wav2Vec2FeatureProjectionModule(const Wav2Vec2Config& config = {});
  array operator()(const array& x) const;
  std::shared_ptr<LayerNorm> layerNorm;
  std::shared_ptr<Linear> projection;
};

class Wav2Vec2PositionalConvEmbed : public Module {
 public:
  explicit Wav2Vec2PositionalConvEmbed(const Wav2Vec2Config& config = {});
  array operator()(const array& x) const;  // [B, T, dim] -> [B, T, dim]
  std::shared_ptr<Conv1d> conv;
  int kernel;
};

class Wav2Vec2EncoderLayer : public Module {
 public:
  Wav2Vec2EncoderLayer(int dim, int heads, int ffn);
  array operator()(const array& x) const;
  int numHeads, headDim;
  std::shared_ptr<LayerNorm> layerNorm;
  std::shared_ptr<Linear> qProj, kProj, vProj, outProj;
  std::shared_ptr<Linear> feedForwardIntermediateDense, feedForwardOutputDense;
  std::shared_ptr<LayerNorm> finalLayerNorm;

 private:
  ops::ProductWeights qkv;  // qProj, kProj and vProj as one product
};

class Wav2Vec2EncoderModule : public Module {
 public:
  explicit Wav2Vec2EncoderModule(const Wav2Vec2Config& config = {});
  // numLayers + 1 hidden states: the input, then each layer's output, the
  // last one normalised once more by layerNorm.
  std::vector<array> operator()(const array& x) const;
  std::shared_ptr<Wav2Vec2PositionalConvEmbed> posConvEmbed;
  std::vector<std::shared_ptr<Wav2Vec2EncoderLayer>> layers;
  std::shared_ptr<LayerNorm> layerNorm;
};

class Wav2Vec2AudioModel : public Module {
 public:
  explicit Wav2Vec2AudioModel(const Wav2Vec2Config& config = {});
  // audio [B, N] at 16 kHz -> numLayers + 1 arrays [B, seqLen, hiddenDim].
  std::vector<array> operator()(const array& audio, int seqLen) const;
  Wav2Vec2Config config;
  std::shared_ptr<Wav2Vec2FeatureExtractorModule> featureExtractor;
  std::shared_ptr<Wav2Vec2FeatureProjectionModule> featureProjection;
  std::shared_ptr<Wav2Vec2EncoderModule> encoder;
};

// Resamples axis 1 of x to targetLength rows (linear, align-corners).
array linearInterpolateFeatures(const array& x, int targetLength);

}  // namespace qv::avatar
