// The facade through which a host drives one loaded generative avatar model.
//
// It offers:
//   - Quorvale::create(modelPath): loads a model container (networks, reference
//     latent, decoder, idle frame) and returns the facade with the idle image;
//     fails with QuorvaleCreateError ("Quorvale.create: ... — reason").
//   - pushAudio(audio24k, audio16k): speech in any pieces at both rates; full
//     1.32 s windows (31,680 / 21,120 samples, advancing by 23,040 / 15,360)
//     go to the pipeline thread one at a time and come back as TimedChunks.
//   - flush(), interrupt(), flushTailIfNeeded(), prepareForIdentitySwap(),
//     shutdown(): the end of a response, a barge-in, the last partial window,
//     a new epoch around an identity swap, and the end of the model.
//   - snapshot(), chunkQueueCount(), tryDequeueChunk(), frameSize(): polled
//     from any thread without waiting for the facade or the pipeline.
//
// End-of-stream test: read snapshot() first, then chunkQueueCount(). A
// finished window is queued before it is published as no longer in flight,
// so a snapshot showing nothing in flight followed by an empty queue means
// that no window is pending.
//
// Thread model: every operation on the facade's state takes its mutex for a
// short time and never waits for the pipeline thread while holding it; every
// MLX operation of the model runs on the box's queue "tarnwick.pipeline".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "avatar/constants.hpp"
#include "avatar/pipeline.hpp"

namespace qv::avatar {

class QuorvaleCreateError : public std::runtime_error {
 public:
  enum class Kind { loadFailed, invalidModelFile };
  static QuorvaleCreateError loadFailed(const std::string& message);        // "Quorvale.create: load failed — " + message
  static QuorvaleCreateError invalidModelFile(const std::string& message);  // "Quorvale.create: invalid model file — " + message
  const std::string& description() const { return description_; }
  Kind kind;
  std::string message;

 private:
  QuorvaleCreateError(Kind kind, std::string message, const std::string& description);
  std::string description_;
};

// The work done for one window on the pipeline thread.
using ChunkProcessor = std::function<std::optional<TimedChunk>(
    PipelineBox& box, const std::vector<float>& audio16, const std::vector<float>& audio24, bool isIdle)>;

class Quorvale : public std::enable_shared_from_this<Quorvale> {
 public:
  struct CreateResult {
    std::shared_ptr<Quorvale> quorvale;
    std::optional<RGBImage> staticIdleImage;
  };
  struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize& o) const { return width == o.width && height == o.height; }
  };
  struct Snapshot {
    bool inFlight = false;
    int64_t pendingAudio16Count = 0;
    int64_t pendingAudio24Count = 0;
    bool tailFlushedThisResponse = false;
    int64_t generationEpoch = 0;
  };

  // Passes its arguments to PipelineOps::processChunk.
  static const ChunkProcessor defaultChunkProcessor;

  // Loads the model container at modelPath. Throws QuorvaleCreateError.
  static CreateResult create(const std::string& modelPath, ChunkProcessor chunkProcessor = defaultChunkProcessor);

  // A facade over a box (loaded or not). cleanup, when given, is run by
  // shutdown() to remove the model's extracted files.
  static std::shared_ptr<Quorvale> make(std::shared_ptr<PipelineBox> box, ChunkProcessor chunkProcessor,
                                        std::function<void()> cleanup = {});

  ~Quorvale();

  // -- any thread, never waits for the facade or the pipeline
  const std::shared_ptr<PipelineBox>& pipelineBox() const { return box_; }
  FrameSize frameSize() const { return FrameSize{512, 512}; }
  Snapshot snapshot() const;
  std::optional<TimedChunk> tryDequeueChunk();
  size_t chunkQueueCount() const;

  // -- facade operations
  void start() {}
  void pushAudio(const std::vector<float>& audio24k, const std::vector<float>& audio16k);
  void flush();
  void markAudioDrained();
  void interrupt();
  void prepareForIdentitySwap();
  void setLLMGenerating(bool generating);
  void flushTailIfNeeded();
  void shutdown();

  // Window sizes and advances at both rates, and the caps of the pending buffers.
  static constexpr int64_t dispatchSamples16 = samplesForFrames(FRAME_NUM, SAMPLE_RATE);
  static constexpr int64_t dispatchSamples24 = samplesForFrames(FRAME_NUM, OUTPUT_SAMPLE_RATE);
  static constexpr int64_t advanceSamples16 = samplesForFrames(NEW_FRAMES_PER_CHUNK, SAMPLE_RATE);
  static constexpr int64_t advanceSamples24 = samplesForFrames(NEW_FRAMES_PER_CHUNK, OUTPUT_SAMPLE_RATE);
  static constexpr int64_t maxPending16 = MAX_PENDING_SECONDS * SAMPLE_RATE;
  static constexpr int64_t maxPending24 = MAX_PENDING_SECONDS * OUTPUT_SAMPLE_RATE;

 private:
  Quorvale(std::shared_ptr<PipelineBox> box, ChunkProcessor chunkProcessor, std::function<void()> cleanup);
  // All with mutex_ held.
  void publishSnapshotLocked();
  void maybeDispatchChunkLocked();
  void resetPipelineLocked();
  void clearPendingLocked();
  // Back from the pipeline thread.
  void onChunkDispatchComplete(std::optional<TimedChunk> chunk, int64_t dispatchEpoch);

  const std::shared_ptr<PipelineBox> box_;
  const ChunkProcessor chunkProcessor_;
  std::function<void()> cleanup_;

  mutable std::mutex snapshotLock_;  // guards snapshot_ only
  Snapshot snapshot_;

  std::mutex mutex_;  // the facade's own state below
  std::vector<float> pendingAudio16_;
  std::vector<float> pendingAudio24_;
  bool inFlight_ = false;
  int64_t generationEpoch_ = 0;
  bool tailFlushedThisResponse_ = false;
  bool isLLMGenerating_ = false;
};

// The window sizes and caps that the daemon's protocol and its clients rely on.
static_assert(Quorvale::dispatchSamples24 == 31680 && Quorvale::dispatchSamples16 == 21120);
static_assert(Quorvale::advanceSamples24 == 23040 && Quorvale::advanceSamples16 == 15360);
static_assert(Quorvale::maxPending24 == 240000 && Quorvale::maxPending16 == 160000);
static_assert(OUTPUT_SAMPLES_PER_FRAME == 960);

}  // namespace qv::avatar
