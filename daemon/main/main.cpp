// quorvale-tessiloran-daemon: serves a generative avatar model to the parent
// process over the framed protocol on standard input and output.
#include <memory>
#include <string>

#include "avatar/freed_memory.hpp"
#include "avatar/quorvale.hpp"
#include "daemon_main.hpp"

namespace {

using namespace qv::daemon;
namespace av = qv::avatar;

// The model's streaming facade behind the daemon's facade interface.
class ModelFacade final : public Facade {
 public:
  explicit ModelFacade(std::shared_ptr<av::Quorvale> quorvale) : q_(std::move(quorvale)) {}
  // Waits for the window still running on the pipeline thread, so a model
  // that replaces this one never races it; then hands the memory of the
  // model's arrays, which MLX and the C library keep for reuse, back to the
  // system.
  ~ModelFacade() override {
    q_->pipelineBox()->queue.drain();
    q_.reset();
    av::returnFreedMemory();
  }

  FrameSize frameSize() const override {
    av::Quorvale::FrameSize s = q_->frameSize();
    return {s.width, s.height};
  }
  FacadeSnapshot snapshot() const override {
    av::Quorvale::Snapshot s = q_->snapshot();
    return {s.inFlight, s.pendingAudio16Count, s.pendingAudio24Count, s.tailFlushedThisResponse,
            s.generationEpoch};
  }
  size_t chunkQueueCount() const override { return q_->chunkQueueCount(); }
  std::optional<DaemonChunk> tryDequeueChunk() override {
    std::optional<av::TimedChunk> chunk = q_->tryDequeueChunk();
    if (!chunk) return std::nullopt;
    DaemonChunk out;
    out.frames.reserve(chunk->frames.size());
    for (const av::RGBImage& image : chunk->frames) {
      auto owner = std::make_shared<const av::RGBImage>(image);  // shares the pixels
      out.frames.push_back(ChunkImage{owner->width(), owner->height(), owner->data(), owner->size(), owner});
    }
    out.audio24k = std::move(chunk->audio24k);
    return out;
  }
  void pushAudio(std::vector<float> audio24k, std::vector<float> audio16k) override {
    q_->pushAudio(audio24k, audio16k);
  }
  void flush() override { q_->flush(); }
  void interrupt() override { q_->interrupt(); }
  void shutdown() override { q_->shutdown(); }

 private:
  std::shared_ptr<av::Quorvale> q_;
};

std::unique_ptr<Facade> createModel(const std::string& path) {
  // What a load makes and drops on its way (its reads and conversions, or
  // the whole of a load that fails) goes back to the system either way.
  struct GiveBack {
    ~GiveBack() { av::returnFreedMemory(); }
  } giveBack;
  try {
    av::Quorvale::CreateResult result = av::Quorvale::create(path, av::Quorvale::defaultChunkProcessor);
    return std::make_unique<ModelFacade>(std::move(result.quorvale));
  } catch (const av::QuorvaleCreateError& e) {
    throw FacadeCreateError(e.description());
  }
}

}  // namespace

int main() {
  av::keepFreedMemory();
  runDaemon(createModel);
}
