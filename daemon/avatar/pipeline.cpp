#include "avatar/pipeline.hpp"

#include <cstring>

#include "avatar/ane_decoder.hpp"
#include "avatar/frame_converter.hpp"
#include "avatar/image_preprocess.hpp"
#include "avatar/constants.hpp"
#include "avatar/diagnostics.hpp"
#include "avatar/errors.hpp"
#include "avatar/pipeline_internal.hpp"
#include "avatar/thread_streams.hpp"

namespace qv::avatar {

// ---------------------------------------------------------------- box

// The queue's thread computes on streams of the pool and gives them back when
// it ends, so a model that is replaced leaves no stream or thread behind.
PipelineBox::PipelineBox() : queue("tarnwick.pipeline", bindThreadStreams, releaseThreadStreams) {}

void PipelineBox::enqueueChunk(TimedChunk chunk) {
  std::lock_guard<std::mutex> lock(lock_);
  chunks_.push_back(std::move(chunk));
}

std::optional<TimedChunk> PipelineBox::dequeueChunk() {
  std::lock_guard<std::mutex> lock(lock_);
  if (chunks_.empty()) return std::nullopt;
  TimedChunk c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

void PipelineBox::clearChunks() {
  std::lock_guard<std::mutex> lock(lock_);
  chunks_.clear();
}

size_t PipelineBox::chunkCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return chunks_.size();
}

bool PipelineBox::chunksEmpty() const {
  std::lock_guard<std::mutex> lock(lock_);
  return chunks_.empty();
}

// ---------------------------------------------------------------- operations

namespace PipelineOps {

LoadResult load(PipelineBox& box, const ModelPaths& paths, const PipelineSettings& given) {
  return box.queue.submitAndWait([&]() -> LoadResult {
    PipelineSettings settings = given;
    settings.dit = paths.config.dit;
    settings.wav2vec2 = paths.config.wav2vec2;
    // The networks' sizes (the model's "config", or the defaults) must be
    // those of the weight files. Checked from the files' headers before any
    // network is built: weights of other sizes are refused at once, before
    // the networks of the configured sizes take their memory. (The VAE
    // encoder is built, and its file checked, by the first identity swap.)
    checkWav2Vec2Weights(paths.wav2vecWeights, settings.wav2vec2);
    checkDiTWeights(paths.ditWeights, settings.dit);
    auto pipeline = std::make_shared<StreamingPipeline>(paths.ditWeights, paths.wav2vecWeights, paths.refLatent,
                                                        paths.nSteps, settings);
    // The decoder is tried on the latents it will be given before it runs here.
    mx::Shape latentShape = pipeline->refLatent.shape();
    latentShape.insert(latentShape.begin(), 1);
    auto decoder = std::make_shared<ANEDecoder>(paths.aneDecoder, latentShape);
    // The idle frame runs the networks on weights that only it uses so far
    // (the speech projection): it belongs to the load, and the box is filled
    // only once it has been rendered.
    LoadResult result;
    result.staticIdleImage = generateStaticIdleFrame(*pipeline, *decoder);
    box.pipeline = pipeline;
    box.decoder = decoder;
    // An empty path names no weights: the identity swap then reports the
    // missing path rather than a file it cannot open.
    box.encoderWeightsPath = paths.vaeEncoder.empty() ? std::nullopt : std::optional<std::string>(paths.vaeEncoder);
    box.encoderConfig = paths.config.vaeEncoder;
    return result;
  });
}

std::optional<TimedChunk> processChunk(PipelineBox& box, const std::vector<float>& audio16,
                                       const std::vector<float>& audio24, bool isIdle) {
  if (!box.pipeline || !box.decoder) return std::nullopt;
  array audio(audio16.data(), {static_cast<int>(audio16.size())}, mx::float32);
  mx::eval(audio);
  std::vector<ChunkResult> results = box.pipeline->processAudio(audio, std::nullopt, 1);
  if (results.empty()) return std::nullopt;
  const ChunkResult& first = results.front();
  std::optional<array> video;
  try {
    video = box.decoder->decode(first.latent);
  } catch (...) {
    windowDiagnostics().write("PipelineOps", "window decoding failed: " + describeError(std::current_exception()));
    return std::nullopt;
  }
  const int startFrame = first.chunkIndex == 0 ? 0 : static_cast<int>(MOTION_FRAMES_NUM);
  TimedChunk chunk;
  chunk.frames = FrameConverter::videoToImages(*video, startFrame);
  if (!isIdle && !chunk.frames.empty()) {
    const size_t start = static_cast<size_t>(startFrame * OUTPUT_SAMPLES_PER_FRAME);
    const size_t end = start + chunk.frames.size() * static_cast<size_t>(OUTPUT_SAMPLES_PER_FRAME);
    if (audio24.size() >= end) chunk.audio24k = std::vector<float>(audio24.begin() + start, audio24.begin() + end);
  }
  return chunk;
}

std::optional<RGBImage> generateStaticIdleFrame(StreamingPipeline& pipeline, ANEDecoder& decoder) {
  const WanModelAudioProject& dit = *pipeline.dit;
  array silent = mx::zeros({1, static_cast<int>(FRAME_NUM), dit.audioWindow, dit.config.audioBlocks,
                            dit.config.audioChannels},
                           pipeline.dtype);
  mx::eval(silent);
  const array& ref = pipeline.refLatent;
  array motion = mx::slice(ref, {0, 0, 0, 0}, {ref.shape(0), 1, ref.shape(2), ref.shape(3)});
  auto [latent, timings] = generateChunk(*pipeline.denoiser, ref, motion, silent, pipeline.dtype, 42, pipeline.nSteps);
  mx::eval(latent);
  std::vector<RGBImage> images;
  try {
    images = FrameConverter::videoToImages(decoder.decode(latent), 0);
  } catch (...) {
    return std::nullopt;
  }
  if (images.empty()) return std::nullopt;
  return images.front();
}

LoadResult swapIdentityWith(PipelineBox& box, const ReferenceVideoMaker& makeVideo) {
  return box.queue.submitAndWait([&]() -> LoadResult {
    if (!box.pipeline || !box.decoder) throw PipelineError::pipelineNotReady();
    std::shared_ptr<LTXVideoEncoder> encoder = box.encoder;
    if (!encoder) {
      if (!box.encoderWeightsPath) throw PipelineError::vaeEncoderMissingWeightsPath();
      try {
        checkVAEEncoderWeights(*box.encoderWeightsPath, box.encoderConfig);
        encoder = std::shared_ptr<LTXVideoEncoder>(
            loadVAEEncoder(*box.encoderWeightsPath, box.pipeline->dtype, {}, box.encoderConfig));
      } catch (...) {
        throw PipelineError::vaeEncoderLoadFailed(std::current_exception());
      }
      box.encoder = encoder;
    }
    StreamingPipeline& pipeline = *box.pipeline;
    const int R = 32 * pipeline.refLatent.shape(2);
    std::optional<array> video;
    try {
      video = makeVideo(R, static_cast<int>(FRAME_NUM));
    } catch (const PipelineError&) {
      throw;
    } catch (...) {
      throw PipelineError::preprocessFailed(std::current_exception());
    }
    std::optional<array> latent;
    try {
      array v = mx::astype(*video, pipeline.dtype);
      mx::eval(v);
      latent = (*encoder)(v);
      mx::eval(*latent);
    } catch (...) {
      // Weights of other shapes are refused before the encoder is built; an
      // encoder that still fails on its first picture is as good as not
      // loaded: it is not kept, and the next swap loads the file again.
      if (box.encoder == encoder) box.encoder.reset();
      throw PipelineError::vaeEncoderLoadFailed(std::current_exception());
    }
    pipeline.replaceRefLatent(*latent);
    box.clearChunks();
    LoadResult result;
    result.staticIdleImage = generateStaticIdleFrame(pipeline, *box.decoder);
    return result;
  });
}

LoadResult swapIdentity(PipelineBox& box, const std::string& imagePath) {
  return swapIdentityWith(box, [&imagePath](int resolution, int frameCount) {
    return ImagePreprocess::loadReferenceVideo(imagePath, resolution, frameCount);
  });
}

}  // namespace PipelineOps

}  // namespace qv::avatar
