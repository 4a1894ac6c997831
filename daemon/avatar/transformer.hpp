// The audio-conditioned video diffusion transformer and its layers.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "avatar/constants.hpp"
#include "avatar/layers.hpp"
#include "avatar/schedule.hpp"

namespace qv::avatar {

using KVPair = std::pair<array, array>;  // (keys, values), each [B·F, heads, tokens, head width]
using KVCache = std::vector<KVPair>;      // one pair per block, in block order

// The projections every attention layer has: q, k, v, o and the RMS norms of
// queries and keys, registered in that order.
class AttentionProjections : public Module {
 public:
  AttentionProjections(const char* layerName, int dim, int numHeads, float eps);
  int dim, numHeads, headDim;
  std::shared_ptr<Linear> q, k, v, o;
  std::shared_ptr<RMSNorm> normQ, normK;

 protected:
  // q, k and v (self-attention) or k and v (cross-attention) as one product.
  ops::ProductWeights qkv, kv;
};

class SelfAttention : public AttentionProjections {
 public:
  SelfAttention(int dim, int numHeads, float eps);
  array operator()(const array& x, const array& cosFreqs, const array& sinFreqs, GridSizes gridSizes) const;
};

class CrossAttention : public AttentionProjections {
 public:
  CrossAttention(int dim, int numHeads, float eps, bool hasImageInput);
  // Returns the output and, when no cache was given, the keys and values just
  // computed from the context.
  std::pair<array, std::optional<KVPair>> operator()(const array& x, const array& context,
                                                     const std::optional<KVPair>& kvCache) const;
  bool hasImageInput;
  std::shared_ptr<Linear> kImg, vImg;
  std::shared_ptr<RMSNorm> normKImg;
};

class AudioProjModel : public Module {
 public:
  AudioProjModel(int seqLen, int seqLenVf, int blocks, int channels, int intermediateDim, int outputDim,
                 int contextTokens, bool normOutput);
  // audioEmbeds [B, T1, seqLen, blocks, channels], audioEmbedsVf [B, T2,
  // seqLenVf, blocks, channels] -> [B, T1 + T2, contextTokens, outputDim].
  array operator()(const array& audioEmbeds, const array& audioEmbedsVf) const;
  int seqLen, seqLenVf, blocks, channels, inputDim, inputDimVf, intermediateDim, contextTokens, outputDim;
  std::shared_ptr<Linear> proj1, proj1Vf, proj2, proj3;
  std::shared_ptr<LayerNorm> norm;
};

class EmbeddingMLP : public Module {
 public:
  EmbeddingMLP(int inDim, int outDim);
  array operator()(const array& x) const;
  std::shared_ptr<LayerNorm> norm1;
  std::shared_ptr<Linear> linear1, linear2;
  std::shared_ptr<LayerNorm> norm2;
};

class DiTAudioBlock : public Module {
 public:
  // The block index i and the layer count numLayers are accepted and ignored:
  // every block of the transformer is built alike.
  DiTAudioBlock(bool hasImageInput, int dim, int numHeads, int ffnDim, float eps, int i, int numLayers);
  std::pair<array, std::optional<KVPair>> operator()(const array& x, const array& context, const array& tMod,
                                                     const array& cosFreqs, const array& sinFreqs,
                                                     GridSizes gridSizes,
                                                     const std::optional<KVPair>& kvCache) const;
  int dim, numHeads;
  std::shared_ptr<SelfAttention> selfAttn;
  std::shared_ptr<CrossAttention> crossAttn;
  std::shared_ptr<LayerNorm> norm1, norm2, norm3;
  std::shared_ptr<Linear> ffnLinear1, ffnLinear2;
  array modulation;  // [1, 6, dim]
};

class Head : public Module {
 public:
  Head(int dim, int outDim, Triple patchSize, float eps);
  // x [B, L, dim], t [B·Ft, dim] -> [B, L, outDim·pT·pH·pW].
  array operator()(const array& x, const array& t) const;
  int dim;
  Triple patchSize;
  std::shared_ptr<LayerNorm> norm;
  std::shared_ptr<Linear> head;
  array modulation;  // [1, 2, dim]
};

// [N, 2·⌊dim / 2⌋] in the element type of position: cosines, then sines.
array sinusoidalEmbedding1D(int dim, const array& position);

// Sizes of the transformer; the defaults are the shipped model's.
struct WanModelConfig {
  int dim = static_cast<int>(DIT_DIM);
  int inDim = 256;
  int ffnDim = static_cast<int>(DIT_FFN_DIM);
  int outDim = static_cast<int>(DIT_OUT_DIM);
  int textDim = 4096;
  int freqDim = 256;
  float eps = 1e-6f;
  Triple vaeStride = {static_cast<int>(VAE_STRIDE_T), 32, 32};
  Triple patchSize = {1, 1, 1};
  int numHeads = static_cast<int>(DIT_NUM_HEADS);
  int numLayers = static_cast<int>(DIT_NUM_LAYERS);
  bool hasImageInput = false;
  // Audio projection and audio embedding.
  int audioChannels = static_cast<int>(AUDIO_EMB_DIM);
  int audioBlocks = static_cast<int>(AUDIO_NUM_LAYERS);
  int audioIntermediateDim = 512;
  int audioContextTokens = static_cast<int>(AUDIO_CONTEXT_TOKENS);
  // Rotary tables.
  int ropeEnd = 1024;
  float ropeTheta = 10000.0f;
  // The model was trained with float16 timesteps: the timestep is rounded to
  // float16 before it takes the tokens' element type.
  bool roundTimestepToFloat16 = true;
};

class WanModelAudioProject : public Module {
 public:
  explicit WanModelAudioProject(const WanModelConfig& config = {});

  // x [B, C, T, H, W] -> (tokens [B, f·h·w, dim], (f, h, w)).
  std::pair<array, GridSizes> patchify(const array& x) const;
  // tokens [B, L, outDim·pT·pH·pW] -> [B, outDim, f·pT, h·pH, w·pW].
  array unpatchify(const array& x, GridSizes gridSize) const;
  // Speech features [B, T, 5, blocks, channels] -> audio tokens
  // [B, 1 + (T − 1) / vaeScale, contextTokens, dim].
  array prepareAudioContext(const array& audio) const;
  // Denoising prediction with a given key/value cache (one pair per block).
  array forwardFast(const array& x, const array& timestep, const array& contextProj, const array& y,
                    const KVCache& kvCache) const;
  // Denoising prediction; without a cache it also returns the per-block
  // audio keys and values.
  std::pair<array, std::optional<KVCache>> forwardPrecomputed(const array& x, const array& timestep,
                                                              const array& contextProj, const array& y,
                                                              const std::optional<KVCache>& kvCache) const;
  // The latent channels (noisy latent and conditioning together) that the
  // patch embedding takes, read as the forward pass reads its weight: the
  // width of [dim, the rest] over the patch volume; 0 when that width is no
  // whole number of patches.
  int64_t inputChannels() const;

  WanModelConfig config;
  int dim, freqDim;
  bool hasImageInput;
  Triple patchSize;
  int outDim;
  Triple vaeStride;
  int audioWindow;
  int vaeScale;
  array patchEmbeddingWeight;  // [dim, inDim, pT, pH, pW]
  array patchEmbeddingBias;    // [dim]
  std::shared_ptr<Linear> textEmbeddingLinear1, textEmbeddingLinear2;
  std::shared_ptr<Linear> timeEmbeddingLinear1, timeEmbeddingLinear2;
  std::shared_ptr<Linear> timeProjectionLinear;
  std::vector<std::shared_ptr<DiTAudioBlock>> blocks;
  std::shared_ptr<Head> ditHead;
  array cosFreqs, sinFreqs;
  std::shared_ptr<EmbeddingMLP> audioEmb;
  std::shared_ptr<AudioProjModel> audioProj;

 private:
  ops::ProductWeights patchEmbedding;  // patchEmbeddingWeight and patchEmbeddingBias as one linear product
  std::pair<array, std::optional<KVCache>> forward(const array& x, const array& timestep, const array& contextProj,
                                                   const array& y, const KVCache* kvCache) const;
};

}  // namespace qv::avatar
