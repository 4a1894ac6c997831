/*
 * Drives one loaded model: audio at 16 kHz and 24 kHz accumulates in two pending buffers under
 * mutex_, and when both hold a full window and none is in flight, the window is copied out and
 * submitted to the box's serial queue. The worker runs the chunk processor and calls
 * onChunkDispatchComplete, which queues the chunk if its epoch is still current, clears the
 * in-flight flag and tries the next window, so windows run one after another. Each state change is
 * copied into a snapshot behind its own lock for pollers. create loads the container and removes
 * its extracted files on any failure.
 */
#include "avatar/quorvale.hpp"

#include "avatar/diagnostics.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

namespace qv::avatar {

// ---------------------------------------------------------------- errors

QuorvaleCreateError::QuorvaleCreateError(Kind k, std::string msg, const std::string& description)
    : std::runtime_error(description), kind(k), message(std::move(msg)), description_(description) {}

// kind and message keep the bare reason; what() and description() carry the prefixed text.
QuorvaleCreateError QuorvaleCreateError::loadFailed(const std::string& message) {
  return QuorvaleCreateError(Kind::loadFailed, message, "Quorvale.create: load failed \u2014 " + message);
}

QuorvaleCreateError QuorvaleCreateError::invalidModelFile(const std::string& message) {
  return QuorvaleCreateError(Kind::invalidModelFile, message, "Quorvale.create: invalid model file \u2014 " + message);
}

// ---------------------------------------------------------------- creation

DiagnosticLog& windowDiagnostics() {
  // A function-local static, built on first use and shared by every facade in the process.
  static DiagnosticLog log;
  return log;
}

const ChunkProcessor Quorvale::defaultChunkProcessor = [](PipelineBox& box, const std::vector<float>& audio16,
                                                          const std::vector<float>& audio24, bool isIdle) {
  return PipelineOps::processChunk(box, audio16, audio24, isIdle);
};

Quorvale::Quorvale(std::shared_ptr<PipelineBox> box, ChunkProcessor chunkProcessor, std::function<void()> cleanup)
    : box_(std::move(box)), chunkProcessor_(std::move(chunkProcessor)), cleanup_(std::move(cleanup)) {}

Quorvale::~Quorvale() = default;

std::shared_ptr<Quorvale> Quorvale::make(std::shared_ptr<PipelineBox> box, ChunkProcessor chunkProcessor,
                                         std::function<void()> cleanup) {
  // The constructor is private, so make is the way to build one; this keeps every facade owned by
  // a shared_ptr, which weak_from_this in maybeDispatchChunkLocked needs to return a usable
  // pointer.
  return std::shared_ptr<Quorvale>(new Quorvale(std::move(box), std::move(chunkProcessor), std::move(cleanup)));
}

// ---------------------------------------------------------------- any thread

Quorvale::Snapshot Quorvale::snapshot() const {
  // Takes only snapshotLock_, never mutex_, so a poller waits at most for a copy of five fields.
  std::lock_guard<std::mutex> lock(snapshotLock_);
  return snapshot_;
}

std::optional<TimedChunk> Quorvale::tryDequeueChunk() { return box_->dequeueChunk(); }

size_t Quorvale::chunkQueueCount() const { return box_->chunkCount(); }

// ---------------------------------------------------------------- facade operations

void Quorvale::publishSnapshotLocked() {
  // Filled from fields guarded by mutex_, which the caller holds; snapshotLock_ is taken inside
  // mutex_ and never the other way round.
  Snapshot s;
  s.inFlight = inFlight_;
  s.pendingAudio16Count = static_cast<int64_t>(pendingAudio16_.size());
  s.pendingAudio24Count = static_cast<int64_t>(pendingAudio24_.size());
  s.tailFlushedThisResponse = tailFlushedThisResponse_;
  s.generationEpoch = generationEpoch_;
  std::lock_guard<std::mutex> lock(snapshotLock_);
  snapshot_ = s;
}

namespace {
// Drops the oldest samples beyond `cap`.
void capFront(std::vector<float>& buffer, int64_t cap) {
  // With cap 160,000 and 170,000 samples held, the first 10,000 are erased.
  if (static_cast<int64_t>(buffer.size()) > cap) buffer.erase(buffer.begin(), buffer.end() - cap);
}
}  // namespace

void Quorvale::pushAudio(const std::vector<float>& audio24k, const std::vector<float>& audio16k) {
  std::lock_guard<std::mutex> lock(mutex_);
  // New speech re-arms flushTailIfNeeded for the current response.
  tailFlushedThisResponse_ = false;
  pendingAudio16_.insert(pendingAudio16_.end(), audio16k.begin(), audio16k.end());
  pendingAudio24_.insert(pendingAudio24_.end(), audio24k.begin(), audio24k.end());
  // Capping after the append keeps the newest samples and drops the oldest.
  capFront(pendingAudio16_, maxPending16);
  capFront(pendingAudio24_, maxPending24);
  publishSnapshotLocked();
  maybeDispatchChunkLocked();
}

void Quorvale::maybeDispatchChunkLocked() {
  // An unloaded box (no pipeline or no decoder) never dispatches; its audio only accumulates up to
  // the caps.
  if (inFlight_ || !box_->pipeline || !box_->decoder) return;
  if (static_cast<int64_t>(pendingAudio16_.size()) < dispatchSamples16) return;
  if (static_cast<int64_t>(pendingAudio24_.size()) < dispatchSamples24) return;
  // Windows overlap: 21,120 samples are copied but only 15,360 erased, so the next window starts
  // with the last 5,760 at 16 kHz (8,640 of 31,680 at 24 kHz).
  std::vector<float> window16(pendingAudio16_.begin(), pendingAudio16_.begin() + dispatchSamples16);
  std::vector<float> window24(pendingAudio24_.begin(), pendingAudio24_.begin() + dispatchSamples24);
  pendingAudio16_.erase(pendingAudio16_.begin(), pendingAudio16_.begin() + advanceSamples16);
  pendingAudio24_.erase(pendingAudio24_.begin(), pendingAudio24_.begin() + advanceSamples24);
  // Captured so that a result finishing after interrupt() or prepareForIdentitySwap() is
  // recognised as stale.
  const int64_t epoch = generationEpoch_;
  inFlight_ = true;
  publishSnapshotLocked();
  // The work item keeps the box alive and the facade only weakly: a facade
  // dropped while a window is in flight lets the window finish and drops
  // its result.
  std::weak_ptr<Quorvale> weakSelf = weak_from_this();
  std::shared_ptr<PipelineBox> box = box_;
  ChunkProcessor processor = chunkProcessor_;
  box->queue.submit([weakSelf, box, processor, epoch, w16 = std::move(window16), w24 = std::move(window24)] {
    std::optional<TimedChunk> chunk;
    try {
      chunk = processor(*box, w16, w24, false);
    } catch (...) {
      // A failed window yields no chunk; an operator sees why (once per kind
      // of failure and interval, not once per window).
      chunk.reset();
      windowDiagnostics().write("Quorvale", "window failed: " + describeError(std::current_exception()));
    }
    // Runs on the pipeline thread; onChunkDispatchComplete then takes mutex_ there.
    if (auto self = weakSelf.lock()) self->onChunkDispatchComplete(std::move(chunk), epoch);
  });
}

void Quorvale::onChunkDispatchComplete(std::optional<TimedChunk> chunk, int64_t dispatchEpoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queue first, then publish: a reader who sees the window no longer in
  // flight finds its chunk already queued.
  if (chunk && dispatchEpoch == generationEpoch_) box_->enqueueChunk(std::move(*chunk));
  inFlight_ = false;
  publishSnapshotLocked();
  // Chains the next window when enough audio arrived while this one ran.
  maybeDispatchChunkLocked();
}

void Quorvale::clearPendingLocked() {
  pendingAudio16_.clear();  // keeps the capacity for the next response
  pendingAudio24_.clear();
  tailFlushedThisResponse_ = false;
}

void Quorvale::resetPipelineLocked() {
  std::shared_ptr<PipelineBox> box = box_;
  // Queued behind any window already submitted, so the reset runs after it finishes, never during
  // it.
  box->queue.submit([box] {
    if (box->pipeline) box->pipeline->reset();
  });
}

void Quorvale::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The epoch is kept: a window in flight still queues its chunk, and queued chunks stay.
  clearPendingLocked();
  publishSnapshotLocked();
  resetPipelineLocked();
}

void Quorvale::markAudioDrained() { flush(); }

void Quorvale::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bumping the epoch drops the result of the window in flight; queued chunks are cleared too.
  ++generationEpoch_;
  clearPendingLocked();
  box_->clearChunks();
  publishSnapshotLocked();
  resetPipelineLocked();
}

void Quorvale::prepareForIdentitySwap() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike interrupt(), neither queued chunks nor the pipeline are touched; only the in-flight
  // result is made stale.
  ++generationEpoch_;
  clearPendingLocked();
  publishSnapshotLocked();
}

void Quorvale::setLLMGenerating(bool generating) {
  std::lock_guard<std::mutex> lock(mutex_);
  isLLMGenerating_ = generating;
}

namespace {

// Uniform integers 0 ... 2^24 (inclusive) from the operating system's random
// source, read in blocks.
class SystemRandom {
 public:
  // Masking keeps 25 bits (0 to 2^25 − 1) and rejecting values above 2^24 leaves 2^24 + 1 equally
  // likely results, accepting about half the draws.
  uint32_t next() {
    for (;;) {
      if (pos_ == buffer_.size()) refill();
      const uint32_t v = buffer_[pos_++] & ((1u << 25) - 1);
      if (v <= (1u << 24)) return v;
    }
  }

 private:
  void refill() {
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer_.data());
    const size_t want = buffer_.size() * sizeof(uint32_t);
    while (got < want) {
      // getrandom may return fewer bytes than asked; the loop continues from where it stopped, and
      // EINTR retries.
      ssize_t n = getrandom(bytes + got, want - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // No kernel source: fall back on the library's non-deterministic device.
        std::random_device rd;
        // The whole buffer is refilled, overwriting any bytes already read.
        for (auto& v : buffer_) v = rd();
        got = want;
        break;
      }
      got += static_cast<size_t>(n);
    }
    pos_ = 0;
  }
  std::array<uint32_t, 1024> buffer_{};
  // Starting at the end makes the first next() refill.
  size_t pos_ = 1024;
};

}  // namespace

void Quorvale::flushTailIfNeeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs at most once per response (pushAudio re-arms it), and only when audio is left over.
  if (tailFlushedThisResponse_ || pendingAudio16_.empty()) return;
  tailFlushedThisResponse_ = true;
  const int64_t count16 = static_cast<int64_t>(pendingAudio16_.size());
  const int64_t count24 = static_cast<int64_t>(pendingAudio24_.size());
  // Pads a short remainder to one full window: 5,760 samples left at 16 kHz gain 15,360 noise
  // samples.
  if (count16 < dispatchSamples16) {
    SystemRandom random;
    float s = 0.0f;
    for (int64_t i = count16; i < dispatchSamples16; ++i) {
      // u lies in [−1, 1]; s is a running weighted average with weights summing to 1, so every
      // padded sample stays within ±0.02.
      const float u = 2.0f * (static_cast<float>(random.next()) * 0x1p-24f) - 1.0f;
      s = 0.92f * s + 0.08f * u;
      pendingAudio16_.push_back(0.02f * s);
    }
  }
  // The 24 kHz side is padded with silence instead.
  if (count24 < dispatchSamples24) pendingAudio24_.resize(dispatchSamples24, 0.0f);
  publishSnapshotLocked();
  maybeDispatchChunkLocked();
}

void Quorvale::shutdown() {
  std::function<void()> cleanup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clearPendingLocked();
    box_->clearChunks();
    publishSnapshotLocked();
    // Copied under the lock and run after releasing it, so removing files never holds mutex_.
    cleanup = cleanup_;
  }
  if (cleanup) cleanup();
}

// ---------------------------------------------------------------- create

Quorvale::CreateResult Quorvale::create(const std::string& modelPath, ChunkProcessor chunkProcessor) {
  std::optional<TessiloranModel> model;
  try {
    model = TessiloranModel::load(modelPath, 2);
  } catch (const std::exception& e) {
    // Any exception from load is reported as an invalid model file; nothing has been extracted yet
    // to remove.
    throw QuorvaleCreateError::invalidModelFile(e.what());
  }
  // From here on the extracted files exist: whatever fails removes them and
  // is reported as a failed load.
  std::string failure;
  try {
    auto box = std::make_shared<PipelineBox>();
    PipelineOps::LoadResult result = PipelineOps::load(*box, model->paths());
    // The copy lives in the cleanup closure until shutdown() runs it.
    const TessiloranModel kept = *model;
    auto facade = make(std::move(box), std::move(chunkProcessor), [kept] { kept.cleanup(); });
    return CreateResult{facade, std::move(result.staticIdleImage)};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Removes the extracted files before reporting the failure.
  model->cleanup();
  throw QuorvaleCreateError::loadFailed(failure);
}

}  // namespace qv::avatar
