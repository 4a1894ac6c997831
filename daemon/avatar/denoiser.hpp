// The two-step flow sampler of one chunk and the compiled denoiser it drives.
//
// CompiledDenoiser wraps the transformer's two forward variants as functions
// from a list of arrays to a list of arrays, optionally compiled by MLX:
//   step 0: [x, timestep, contextProj, reference]
//        -> [out, key 0, value 0, key 1, value 1, ...] (the audio cache of every block)
//   step N: [x, timestep, contextProj, reference, key 0, value 0, ...] -> [out]
// generateChunk seeds MLX's random generator, draws the initial noise and
// runs the steps, keeping the motion frames in front of the running latent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "avatar/transformer.hpp"

namespace qv::avatar {

using ArrayListFn = std::function<std::vector<array>(const std::vector<array>&)>;

// Stage timings of one chunk: "audio_proj", "step_0", "step_1", ...,
// "total_denoise" (seconds) and "fps".
using ChunkTimings = std::map<std::string, double>;

class CompiledDenoiser {
 public:
  // useCompile true hands both step bodies to MLX's graph compilation (traced
  // once per input shapes and types); false runs them as they are.
  CompiledDenoiser(std::shared_ptr<WanModelAudioProject> model, bool useCompile);

  // First step: the output and the audio cache of every block (absent when
  // the transformer returned none). x and reference carry the batch axis.
  std::pair<array, std::optional<KVCache>> step0(const array& x, const array& timestep, const array& contextProj,
                                                 const array& reference);
  // A later step reusing the cache; the second component is always absent.
  std::pair<array, std::optional<KVCache>> stepN(const array& x, const array& timestep, const array& contextProj,
                                                 const array& reference, const KVCache& kvCache);
  // The model's audio projection of speech features, evaluated.
  array precomputeAudio(const array& audio);

  // Traces both step functions once on random inputs of the loaded model's
  // sizes: latents [1, outDim, latentFrames, latH, latW] and a context of
  // latentFrames × contextTokens × dim. latW < 0 means latH. Draws from the
  // global random generator without seeding it; prints
  // "  Denoiser warmup complete".
  void warmup(mx::Dtype dtype, int latHw, int latentFrames = 5, int latW = -1);

  std::shared_ptr<WanModelAudioProject> model;
  ArrayListFn compiledStep0;
  ArrayListFn compiledStepN;
  int numLayers;
  bool compiled;
};

// One chunk's latent [C, F, h, w] in `dtype` (not evaluated) and its timings.
// refLatent [C, F, h, w] sets the frame count; motionFrames [C, m, h, w]
// replace the first m latent frames after every step. seed must not be
// negative and nSteps must give a timestep list (PreconditionError).
std::pair<array, ChunkTimings> generateChunk(CompiledDenoiser& denoiser, const array& refLatent,
                                             const array& motionFrames, const array& audioContext, mx::Dtype dtype,
                                             int64_t seed, int64_t nSteps);

}  // namespace qv::avatar
