// The tiny network sizes that the daemon's test programs build their models
// with (latent channels 4, as the tiny decoder expects), and the random inputs
// and comparisons of arrays they share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "avatar/transformer.hpp"
#include "avatar/vae_encoder.hpp"
#include "avatar/wav2vec2.hpp"

namespace qv::avatar::tests {

inline WanModelConfig tinyDiT() {
  WanModelConfig c;
  c.dim = 48;
  c.inDim = 8;  // 4 latent channels, twice (noisy latent and reference)
  c.ffnDim = 64;
  c.outDim = 4;
  c.textDim = 16;
  c.freqDim = 16;
  c.numHeads = 2;
  c.numLayers = 2;
  c.audioChannels = 8;
  c.audioBlocks = 3;
  c.audioIntermediateDim = 16;
  c.audioContextTokens = 4;
  return c;
}

// The speech encoder that feeds tinyDiT (its hidden width is tinyDiT's
// audio channels).
inline Wav2Vec2Config tinyWav2Vec2() {
  Wav2Vec2Config c;
  c.convDim = 8;
  c.hiddenDim = 8;
  c.numHeads = 2;
  c.ffnDim = 16;
  c.numLayers = 3;
  c.posConvKernel = 4;
  c.posConvGroups = 2;
  return c;
}

inline LTXVideoEncoderConfig tinyVAE() {
  LTXVideoEncoderConfig c;
  c.channels = {8, 8, 8};
  c.latentChannels = 4;
  c.midBlockLayers = {1, 1, 1, 1, 1};
  return c;
}

// Normal random values of `shape`, from `seed`.
inline mx::array randn(const mx::Shape& shape, uint64_t seed) {
  return mx::random::normal(shape, mx::float32, std::nullopt, std::nullopt, mx::random::key(seed));
}

// An array's values as float32, in row-major order.
inline std::vector<float> toVector(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(mx::flatten(a), mx::float32));
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Largest absolute difference of two arrays, compared in float32.
inline float maxAbsDiff(const mx::array& a, const mx::array& b) {
  mx::array d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

}  // namespace qv::avatar::tests
