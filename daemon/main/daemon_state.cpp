#include "daemon_state.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "avatar/constants.hpp"
#include "avatar/diagnostics.hpp"
#include "domain_error.hpp"

namespace qv::daemon {

using ipc::IpcError;
using ipc::Json;

namespace {

constexpr int64_t kAudioRate = avatar::OUTPUT_SAMPLE_RATE;
constexpr int64_t kFeatureRate = avatar::SAMPLE_RATE;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Repeated complaints about requests show once per kind and interval.
avatar::DiagnosticLog diagnostics;

void logLine(const std::string& line) {
  std::fprintf(stderr, "[daemon] %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------- replies

void ReplyWriter::send(const Json& header) {
  std::vector<uint8_t> buf = ipc::beginFrame(header, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  ipc::writeAll(fd_, buf);
}

void ReplyWriter::writeReady(const FrameSize& size) noexcept {
  try {
    send(Json{{"type", "ready"}, {"frame_width", size.width}, {"frame_height", size.height}});
  } catch (...) {
  }
}

void ReplyWriter::writeError(const std::string& message) {
  // Error texts may quote bytes of a request or of a file (a parser's "last
  // read" excerpt, a key of a weight file) that are not UTF-8; such bytes
  // become U+FFFD so that the reply can still be written.
  const std::string text =
      Json::parse(Json(message).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
  send(Json{{"type", "error"}, {"message", text}});
}

void ReplyWriter::writeErrorNoThrow(const std::string& message) noexcept {
  try {
    writeError(message);
  } catch (const std::exception& e) {
    logLine(std::string("error reply not written: ") + e.what());
  } catch (...) {
  }
}

void ReplyWriter::writeEndOfStream() noexcept {
  try {
    send(Json{{"type", "end_of_stream"}});
  } catch (...) {
  }
}

void ReplyWriter::writeShutdownAck() noexcept {
  try {
    send(Json{{"type", "shutdown_ack"}});
  } catch (...) {
  }
}

void ReplyWriter::sync() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)::fsync(fd_);
}

std::vector<uint8_t> ReplyWriter::encodeChunk(const DaemonChunk& chunk) {
  const ChunkImage& first = chunk.frames.front();
  const uint64_t count = chunk.frames.size();
  const uint64_t audioSamples = chunk.audio24k ? chunk.audio24k->size() : 0;

  // Every length of the frame must fit in 32 bits: check before reserving.
  unsigned __int128 bytesPerFrame = 0, total = 0;
  bool fits = first.width >= 0 && first.height >= 0;
  if (fits) {
    bytesPerFrame = (unsigned __int128)uint64_t(first.width) * uint64_t(first.height) * 3u;
    total = bytesPerFrame * count + (unsigned __int128)audioSamples * 4u;
    fits = bytesPerFrame <= kMax32 && total <= kMax32;
  }
  if (!fits) {
    throw IpcError::writeFailed(
        DomainError("IOSerializer", 4,
                    "chunk of " + std::to_string(count) + " frames of " + std::to_string(first.width) + " x " +
                        std::to_string(first.height) + " with " + std::to_string(audioSamples) +
                        " audio samples does not fit in 32-bit lengths")
            .what());
  }
  const size_t bpf = size_t(bytesPerFrame);
  Json header{{"type", "chunk"},
              {"frame_count", count},
              {"frame_width", first.width},
              {"frame_height", first.height},
              {"bytes_per_frame", bpf},
              {"audio_sample_rate", kAudioRate},
              {"audio_samples", audioSamples}};
  std::vector<uint8_t> buf = ipc::beginFrame(header, size_t(total));
  for (const ChunkImage& image : chunk.frames) {
    if (!image.data)
      throw IpcError::writeFailed(DomainError("IOSerializer", 3, "CGImage has no data provider").what());
    if (image.size != bpf)
      throw IpcError::writeFailed(DomainError("IOSerializer", 2,
                                              "frame byte count " + std::to_string(image.size) +
                                                  " != " + std::to_string(bpf))
                                      .what());
    buf.insert(buf.end(), image.data, image.data + image.size);
  }
  if (audioSamples) {
    const size_t at = buf.size();
    buf.resize(at + audioSamples * 4);
    // Little-endian IEEE floats: the machine's own layout.
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(buf.data() + at, chunk.audio24k->data(), audioSamples * 4);
  }
  return buf;
}

bool ReplyWriter::writeChunk(const DaemonChunk& chunk, const std::function<bool()>& current) {
  if (current && !current()) return false;
  if (chunk.frames.empty()) return true;
  std::vector<uint8_t> buf = encodeChunk(chunk);
  std::lock_guard<std::mutex> lock(mutex_);
  if (current && !current()) return false;
  ipc::writeAll(fd_, buf);
  return true;
}

// ---------------------------------------------------------------- state

DaemonState::DaemonState(ReplyWriter& io, FacadeFactory factory) : io_(io), factory_(std::move(factory)) {}

void DaemonState::load(const Json& header, const std::function<void()>& loaded) {
  auto it = header.find("model_path");
  if (it == header.end() || !it->is_string())
    throw IpcError::invalidJSON(DomainError("DaemonState", 1, "load op missing model_path").what());
  const std::string path = it->get<std::string>();

  std::lock_guard<std::mutex> lock(mutex_);
  // A load that fails changes nothing: the earlier model stays until the new
  // one is ready, and is then shut down (its files removed, its window in
  // flight finished).
  std::unique_ptr<Facade> fresh = factory_(path);
  if (runtime_) {
    runtime_->shutdown();
    runtime_.reset();
  }
  runtime_ = std::move(fresh);
  ++outputEpoch_;  // nothing of the earlier model goes out after "ready"
  if (loaded) loaded();
  io_.writeReady(runtime_->frameSize());
}

std::vector<float> DaemonState::float32LE(const std::vector<uint8_t>& payload) {
  std::vector<float> samples(payload.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), payload.data(), samples.size() * 4);
  return samples;
}

void DaemonState::resample(std::vector<float> samples, int64_t rate, std::vector<float>& audio24,
                           std::vector<float>& audio16) {
  auto cached = [&](int64_t from, int64_t to) -> AudioResampler& {
    if (!resampler_ || resampler_->sourceRate() != from || resampler_->targetRate() != to)
      resampler_ = std::make_unique<AudioResampler>(from, to);  // replaced only once created
    return *resampler_;
  };
  if (rate == kFeatureRate) {
    audio24 = cached(kFeatureRate, kAudioRate).convert(samples);
    audio16 = std::move(samples);
  } else if (rate == kAudioRate) {
    audio16 = cached(kAudioRate, kFeatureRate).convert(samples);
    audio24 = std::move(samples);
  } else {
    AudioResampler to24(rate, kAudioRate);
    std::vector<float> a24 = to24.convert(samples);
    AudioResampler to16(kAudioRate, kFeatureRate);
    audio16 = to16.convert(a24);
    audio24 = std::move(a24);
  }
}

void DaemonState::pushAudio(const Json& header, const std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!runtime_) {
    io_.writeErrorNoThrow("push_audio before load \u2014 ignoring");
    return;
  }
  int64_t rate = kAudioRate;
  auto it = header.find("sample_rate");
  if (it != header.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) rate = it->get<int64_t>();
    else if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      rate = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    } else {
      // Only integers are rates; anything else (16000.0 included) counts as
      // absent, which a parent would not notice without a word.
      diagnostics.write("daemon", "push_audio: \"sample_rate\" " + it->dump() + " is not an integer; the samples are taken as " +
                                      std::to_string(kAudioRate) + " Hz");
    }
  }
  std::vector<float> samples = float32LE(payload);
  std::vector<float> audio24, audio16;
  resample(std::move(samples), rate, audio24, audio16);
  // The flag is cleared only once the facade holds the audio, and under the
  // same lock as the pump's dry-spell test, so no "end_of_stream" can be
  // announced while this push's window is pending.
  runtime_->pushAudio(std::move(audio24), std::move(audio16));
  endOfStreamEmitted_ = false;
}

void DaemonState::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (runtime_) runtime_->flush();
}

void DaemonState::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A chunk the pump has dequeued and not begun to write is dropped at the
  // writer; the facade drops what is queued or in flight.
  ++outputEpoch_;
  if (runtime_) runtime_->interrupt();
  endOfStreamEmitted_ = false;
}

void DaemonState::requestShutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  shutdownRequested_ = true;
}

void DaemonState::takeStopSignalLocked() {
  if (stopSignal_ && requestActive_.load() && stopSignal_->exchange(false)) shutdownRequested_ = true;
}

void DaemonState::beginRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  requestActive_.store(true);
  takeStopSignalLocked();  // a signal that came while the loop waited for input
}

void DaemonState::endRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  takeStopSignalLocked();
  requestActive_.store(false);
}

void DaemonState::cancelPump() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(sleepMutex_);
  sleepWake_.notify_all();
}

void DaemonState::stopPumpAndShutdownFacade() {
  cancelPump();
  std::lock_guard<std::mutex> pumpLock(pumpMutex_);  // a pass in progress ends first
  std::lock_guard<std::mutex> lock(mutex_);
  shutdownRequested_ = true;
  if (runtime_) runtime_->shutdown();
}

DaemonState::PumpPass DaemonState::pumpPass() {
  std::unique_lock<std::mutex> pumpLock(pumpMutex_);
  std::optional<DaemonChunk> chunk;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    takeStopSignalLocked();
    if (cancelled_.load() || shutdownRequested_) return PumpPass::stop;
    if (runtime_) chunk = runtime_->tryDequeueChunk();
    epoch = outputEpoch_.load();
    if (!chunk) {
      if (!runtime_) return PumpPass::idle;
      FacadeSnapshot snap = runtime_->snapshot();
      if (!endOfStreamEmitted_ && snap.pendingAudio16Count == 0 && !snap.inFlight &&
          runtime_->chunkQueueCount() == 0) {
        endOfStreamEmitted_ = true;
        io_.writeEndOfStream();
      }
      return snap.inFlight ? PumpPass::waiting : PumpPass::idle;
    }
  }
  // The state is free for requests while the chunk is written. "interrupt"
  // and "load" raise the output epoch instead of waiting: the chunk is
  // dropped if they came before its write began. (The shutdown sequence
  // waits on the pump lock.)
  try {
    if (io_.writeChunk(*chunk, [&] { return outputEpoch_.load() == epoch; })) {
      std::lock_guard<std::mutex> lock(mutex_);
      endOfStreamEmitted_ = false;
    }
  } catch (const std::exception& e) {
    io_.writeErrorNoThrow(std::string("chunk emit failed: ") + e.what());
  }
  return PumpPass::wrote;
}

void DaemonState::pumpChunks() {
  for (;;) {
    PumpPass pass = PumpPass::idle;
    try {
      pass = pumpPass();
    } catch (const std::exception& e) {
      logLine(std::string("chunk pump: ") + e.what());
    }
    if (pass == PumpPass::stop) return;
    if (pass == PumpPass::wrote) continue;  // no pause between consecutive chunks
    // Idle: 20 ms. While a window is being generated its chunk is picked up
    // within a millisecond of being queued.
    auto pause = pass == PumpPass::waiting ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20);
    std::unique_lock<std::mutex> lock(sleepMutex_);
    sleepWake_.wait_for(lock, pause, [&] { return cancelled_.load(); });
  }
}

}  // namespace qv::daemon
