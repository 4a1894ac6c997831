// The pipeline box (the work queue "tarnwick.pipeline", the loaded networks,
// the decoder and the queue of finished chunks) and the stateless operations
// over it: model load, one audio window to one timed chunk, the idle frame
// and the identity swap.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "avatar/pipeline_error.hpp"
#include "avatar/rgb_image.hpp"
#include "avatar/serial_executor.hpp"
#include "avatar/streaming_pipeline.hpp"
#include "avatar/tessiloran_model.hpp"
#include "avatar/vae_encoder.hpp"

namespace qv::avatar {

class ANEDecoder;

// One generated chunk: consecutive 25 fps frames and the 24 kHz audio that
// belongs to exactly these frames (960 samples per frame); the audio is absent
// for an idle chunk, a chunk without frames, or a 24 kHz window too short.
struct TimedChunk {
  std::vector<RGBImage> frames;
  std::optional<std::vector<float>> audio24k;
};

class PipelineBox final {
 public:
  PipelineBox();
  PipelineBox(const PipelineBox&) = delete;
  PipelineBox& operator=(const PipelineBox&) = delete;

  // Every window, reset and swap of this model runs here, one at a time.
  SerialExecutor queue;
  std::shared_ptr<StreamingPipeline> pipeline;
  std::shared_ptr<ANEDecoder> decoder;
  std::shared_ptr<LTXVideoEncoder> encoder;  // loaded by the first identity swap
  std::optional<std::string> encoderWeightsPath;
  LTXVideoEncoderConfig encoderConfig;

  void enqueueChunk(TimedChunk chunk);
  std::optional<TimedChunk> dequeueChunk();
  void clearChunks();
  size_t chunkCount() const;
  bool chunksEmpty() const;

 private:
  mutable std::mutex lock_;  // guards chunks_ only
  std::deque<TimedChunk> chunks_;
};

class DiagnosticLog;
// The lines that failed windows write to standard error, rate-limited per
// kind of failure.
DiagnosticLog& windowDiagnostics();

namespace PipelineOps {

struct LoadResult {
  std::optional<RGBImage> staticIdleImage;
};

// Builds the streaming pipeline (network sizes from paths.config) and the
// decoder into a fresh box and renders the idle frame. Any failure on the
// way (a network, the reference latent, the decoder, or the idle frame's
// sampler run) is thrown, and the box is then left as it was; a decoding
// failure of the idle frame only leaves the image out. Runs on the box's
// queue.
LoadResult load(PipelineBox& box, const ModelPaths& paths, const PipelineSettings& settings = {});

// One 16 kHz / 24 kHz window -> one chunk (nothing when the box is not loaded,
// the pipeline gives no chunk or decoding fails; a decoding failure is also
// reported on standard error through windowDiagnostics()). Call on the box's
// queue.
std::optional<TimedChunk> processChunk(PipelineBox& box, const std::vector<float>& audio16,
                                       const std::vector<float>& audio24, bool isIdle);

// The still image shown while nobody speaks: one chunk of silent features
// with seed 42, first frame. The pipeline's streaming state is untouched.
std::optional<RGBImage> generateStaticIdleFrame(StreamingPipeline& pipeline, ANEDecoder& decoder);

// Gives the loaded model a new face from a still image file: the reference
// video of its face (33 frames, 32 pixels per latent cell) is encoded with the
// VAE encoder (loaded on first use) and installed as the reference latent;
// the chunk queue is emptied and a new idle image rendered. Runs on the box's
// queue and waits for it, so call it from any other thread, after the
// facade's prepareForIdentitySwap(). Throws PipelineError.
LoadResult swapIdentity(PipelineBox& box, const std::string& imagePath);

}  // namespace PipelineOps

}  // namespace qv::avatar
