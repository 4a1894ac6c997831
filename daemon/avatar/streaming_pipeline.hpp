// The stateful audio-to-latent stage: speech encoder, transformer with its
// compiled denoiser, the reference (identity) latent, and the streaming state
// (motion frames and chunk index) that makes each chunk continue the last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avatar/denoiser.hpp"
#include "avatar/loaders.hpp"

namespace qv::avatar {

// How a pipeline is built: network sizes (the shipped model's by default),
// the compute type and whether the denoiser's steps are compiled.
struct PipelineSettings {
  WanModelConfig dit;
  Wav2Vec2Config wav2vec2;
  mx::Dtype dtype = defaultComputeDtype();
  // MLX's graph compilation of the denoiser's steps (which needs a C++
  // compiler at run time on the CPU) gave the same results and no speed-up
  // beyond the noise of bench/bench_avatar_chunk.py (53 s against 55 s per
  // chunk's two steps, with a 14 s longer warm-up), so it is off by default.
  bool useCompile = false;
  LoadOptions load;         // report lines of the weight loaders
};

struct ChunkResult {
  array latent;        // [C, F, h, w], evaluated
  int64_t chunkIndex;  // 0 for the first chunk after construction or a reset
  double ditMs;        // the sampler's denoising time
  double totalMs;      // from the sampler's start until the latent is evaluated
};

class StreamingPipeline {
 public:
  // Loads the speech encoder, the transformer and the reference latent (a
  // .npy file), then builds and warms up the denoiser. Throws the loaders'
  // errors, or PreconditionError for a reference latent that does not fit the
  // transformer.
  StreamingPipeline(const std::string& ditWeightsPath, const std::string& wav2vecWeightsPath,
                    const std::string& refLatentPath, int64_t nSteps, const PipelineSettings& settings = {});
  // Builds on networks already in memory (casts nothing; the caller gives
  // them in the compute type).
  StreamingPipeline(std::shared_ptr<WanModelAudioProject> dit, std::shared_ptr<Wav2Vec2AudioModel> wav2vec,
                    const array& refLatent, int64_t nSteps, const PipelineSettings& settings = {});

  // 16 kHz mono audio [N] or [1, N] -> one chunk per 33-frame window (stride
  // 24 frames), at most maxChunks; maxSeconds (when finite and not negative)
  // limits the audio used. Advances the streaming state once per chunk.
  std::vector<ChunkResult> processAudio(const array& audio, std::optional<float> maxSeconds = std::nullopt,
                                        std::optional<int64_t> maxChunks = std::nullopt);

  // Motion frames back to the reference's first latent frame, chunk index 0.
  void reset();
  // Installs a new reference latent (same layout) and resets.
  void replaceRefLatent(const array& latent);

  // The speech features [1, T, 5, layers, width] of 16 kHz audio [1, N] for
  // T video frames (evaluated).
  array speechFeatures(const array& audio, int T);

  std::shared_ptr<WanModelAudioProject> dit;
  std::shared_ptr<CompiledDenoiser> denoiser;
  std::shared_ptr<Wav2Vec2AudioModel> wav2vec;
  array refLatent;
  int64_t nSteps;
  array motionFrames;
  int64_t chunkIndex = 0;
  mx::Dtype dtype;

 private:
  void finishConstruction(const array& ref, bool useCompile);
  void checkReference(const array& ref) const;
};

}  // namespace qv::avatar
