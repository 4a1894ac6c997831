// The daemon's state: the loaded facade, the two protocol flags, the cached
// resampler and the chunk pump; and the reply writer through which every
// reply frame passes, one whole frame per write, so replies never interleave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_resampler.hpp"
#include "facade.hpp"
#include "ipc_frame.hpp"

namespace qv::daemon {

class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  void writeReady(const FrameSize& size) noexcept;  // a failure is ignored
  // Writes a chunk as a "chunk" frame (nothing for a chunk without frames).
  // Throws ipc::IpcError.
  // `current`, when given, is asked once the writer is free, right before
  // the chunk goes out: a chunk it calls stale is dropped unwritten (false is
  // returned).
  bool writeChunk(const DaemonChunk& chunk, const std::function<bool()>& current = {});
  void writeError(const std::string& message);  // throws ipc::IpcError
  void writeErrorNoThrow(const std::string& message) noexcept;
  void writeEndOfStream() noexcept;
  void writeShutdownAck() noexcept;
  // Asks the system to push the descriptor's data out; a failure is ignored.
  void sync() noexcept;

  // The payload of a "chunk" frame, with its header; exposed for tests.
  static std::vector<uint8_t> encodeChunk(const DaemonChunk& chunk);

 private:
  void send(const ipc::Json& header);  // empty payload
  std::mutex mutex_;
  int fd_;
};

class DaemonState {
 public:
  DaemonState(ReplyWriter& io, FacadeFactory factory);

  // "load": creates the new facade, then shuts any earlier one down (waiting
  // for its pipeline thread) and replies "ready". Throws ipc::IpcError
  // (invalidJSON: no string "model_path") or FacadeCreateError; the earlier
  // facade then stays. `loaded`, when given, is called once the load is
  // over, right before "ready" goes out: whatever the application does once
  // it has that answer comes after the load.
  void load(const ipc::Json& header, const std::function<void()>& loaded = {});
  // "push_audio": decodes, resamples to 24 kHz and 16 kHz, hands both to the
  // facade. Throws the resampler's DomainError.
  void pushAudio(const ipc::Json& header, const std::vector<uint8_t>& payload);
  void flush();
  // "interrupt": no chunk of the interrupted output is written once it has
  // returned, except one whose write had already begun; that write is not
  // waited for (a parent that sends requests before reading replies must
  // not be kept waiting).
  void interrupt();
  void requestShutdown();
  // A stop signal (SIGTERM, SIGINT) raises `flag`; it takes effect for the
  // request being handled, or, when none is, once the next one has been
  // read. The request loop brackets every request with beginRequest() and
  // endRequest().
  void watchStopSignal(std::atomic<bool>* flag) { stopSignal_ = flag; }
  void beginRequest();
  void endRequest();
  // The shutdown sequence's part: stops the pump (waiting for a pass in
  // progress) and shuts the facade down.
  void stopPumpAndShutdownFacade();

  // The pump loop; returns when cancelled or when shutdown was requested.
  void pumpChunks();
  void cancelPump();

  static std::vector<float> float32LE(const std::vector<uint8_t>& payload);

 private:
  void resample(std::vector<float> samples, int64_t rate, std::vector<float>& audio24,
                std::vector<float>& audio16);
  enum class PumpPass { stop, wrote, waiting, idle };
  // One pass of the pump: ended, wrote a chunk, found a window in flight,
  // found nothing to do.
  PumpPass pumpPass();

  // With mutex_ held: a stop signal raised while a request is being handled
  // becomes shutdownRequested_.
  void takeStopSignalLocked();

  ReplyWriter& io_;
  FacadeFactory factory_;

  // Lock order: pumpMutex_ before mutex_.
  std::mutex pumpMutex_;  // held by a pump pass from its dequeue to its write
  std::mutex mutex_;      // guards the fields below
  std::unique_ptr<Facade> runtime_;
  std::unique_ptr<AudioResampler> resampler_;
  bool shutdownRequested_ = false;
  bool endOfStreamEmitted_ = false;
  // Raised by "interrupt" and "load": a chunk dequeued before cannot be
  // written after them.
  std::atomic<uint64_t> outputEpoch_{0};

  std::atomic<bool>* stopSignal_ = nullptr;
  std::atomic<bool> requestActive_{false};

  std::mutex sleepMutex_;
  std::condition_variable sleepWake_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace qv::daemon
