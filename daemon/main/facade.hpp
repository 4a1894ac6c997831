// What the daemon needs of a loaded model: the streaming facade, seen
// through a small interface so that the daemon's protocol side can also run
// over a stand-in model in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::daemon {

struct FrameSize {
  int64_t width = 0;
  int64_t height = 0;
};

// The counters a facade publishes for readers on other threads.
struct FacadeSnapshot {
  bool inFlight = false;
  int64_t pendingAudio16Count = 0;
  int64_t pendingAudio24Count = 0;
  bool tailFlushedThisResponse = false;
  int64_t generationEpoch = 0;
};

// One packed RGB image (3 bytes per pixel, rows without padding): `size`
// bytes at `data`, kept alive by `owner`. A null `data` is an image without
// pixel data.
struct ChunkImage {
  int64_t width = 0;
  int64_t height = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> owner;

  static ChunkImage fromBytes(int64_t width, int64_t height, std::shared_ptr<const std::vector<uint8_t>> bytes) {
    ChunkImage image{width, height, nullptr, 0, nullptr};
    if (bytes) {
      image.data = bytes->data();
      image.size = bytes->size();
      image.owner = std::move(bytes);
    }
    return image;
  }
};

// One generated chunk: consecutive 25 fps frames and, when present, the
// 24 kHz audio that plays during them (960 samples per frame).
struct DaemonChunk {
  std::vector<ChunkImage> frames;
  std::optional<std::vector<float>> audio24k;
};

// Facade creation failed; what() is the full text of the "error" reply
// ("Quorvale.create: load failed — ..." or "...: invalid model file — ...").
class FacadeCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Facade {
 public:
  // Destroying a facade waits for the work on its pipeline thread.
  virtual ~Facade() = default;

  // Readable from any thread without waiting for the facade's own work.
  virtual FrameSize frameSize() const = 0;
  virtual FacadeSnapshot snapshot() const = 0;
  virtual size_t chunkQueueCount() const = 0;
  virtual std::optional<DaemonChunk> tryDequeueChunk() = 0;

  // The same speech at both rates, 24 kHz first.
  virtual void pushAudio(std::vector<float> audio24k, std::vector<float> audio16k) = 0;
  virtual void flush() = 0;
  virtual void interrupt() = 0;
  // Drops pending audio and queued chunks and removes the model's extracted
  // files; a window still running is not waited for.
  virtual void shutdown() = 0;
};

// Creates a facade for the model container at a path; throws FacadeCreateError.
using FacadeFactory = std::function<std::unique_ptr<Facade>(const std::string& modelPath)>;

}  // namespace qv::daemon
