// A stand-in model for the daemon's black-box tests: it windows pushed audio
// exactly like the streaming facade (21,120 / 31,680 samples, advancing by
// 15,360 / 23,040, one window in flight, epochs, a chunk queue), but makes
// its frames from counters instead of running networks, so the protocol can
// be tested quickly and precisely.
//
// The "model container" is a file beginning "IMX\0" followed by a JSON
// object of settings:
//   "frame": [width, height]     size of the frames (default 8 x 6)
//   "window_ms": n               time one window takes (default 0)
//   "load_ms": n                 time the load takes (default 0)
//   "extract_mb": n              the load first writes n MiB into a file of
//                                the temporary directory, syncs it, makes a
//                                file "extracted" beside it, and keeps it
//                                open for the rest of the load (as the real
//                                model's extraction has a file open)
//   "hold_mb": n                 the load first fills n MiB of memory, held
//                                for the life of the process (in small pages,
//                                so that its end takes a while, as a loaded
//                                model's does)
//   "fail_load": text            creation fails with "load failed — text"
//   "load_until": path           holds: the load (after "load_ms"), every
//   "window_until": path         window (before "window_ms") and the
//   "shutdown_until": path       shutdown (once it has dropped the pending
//                                audio, before it deletes the work
//                                directory) each wait until a file exists at
//                                their path, 60 s at most; as a hold begins
//                                to wait it makes the file "<path>.waiting"
//                                (so a test sees where the daemon is, and
//                                ends that part when it chooses, instead of
//                                after a time or a deletion's cost)
//   "pid_in_frames": true        the first four pixels of every frame carry
//                                this process's id, little-endian, in their
//                                third channel (so a test can tell which
//                                daemon drew a frame)
//   "faults": {"<k>": "size" | "huge" | "empty" | "none"}
//       chunk k (1-based, counted from load) gets a last image of another
//       size / a first image too large for 32-bit lengths / no images /
//       is not produced at all.
// Frame j of a chunk holds, in every pixel, (chunk number & 255, j, 7).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "avatar/constants.hpp"
#include "daemon_main.hpp"

namespace {

using namespace qv::daemon;
namespace fs = std::filesystem;

// The facade's windows, advances and caps (see Quorvale in avatar/quorvale.hpp).
namespace av = qv::avatar;
constexpr size_t kDispatch16 = av::samplesForFrames(av::FRAME_NUM, av::SAMPLE_RATE);
constexpr size_t kDispatch24 = av::samplesForFrames(av::FRAME_NUM, av::OUTPUT_SAMPLE_RATE);
constexpr size_t kAdvance16 = av::samplesForFrames(av::NEW_FRAMES_PER_CHUNK, av::SAMPLE_RATE);
constexpr size_t kAdvance24 = av::samplesForFrames(av::NEW_FRAMES_PER_CHUNK, av::OUTPUT_SAMPLE_RATE);
constexpr size_t kCap16 = av::MAX_PENDING_SECONDS * av::SAMPLE_RATE;
constexpr size_t kCap24 = av::MAX_PENDING_SECONDS * av::OUTPUT_SAMPLE_RATE;

constexpr auto kHoldBound = std::chrono::seconds(60);

// A hold's path among the settings ("" when there is none).
std::string holdPath(const nlohmann::json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Waits until a file exists at `path` (kHoldBound at most), having made
// "<path>.waiting"; nothing when `path` is empty.
void holdUntil(const std::string& path) {
  if (path.empty()) return;
  const int marker = ::open((path + ".waiting").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker >= 0) ::close(marker);
  const auto deadline = std::chrono::steady_clock::now() + kHoldBound;
  while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void submit(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> l(m_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      f();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

class StubFacade : public Facade {
 public:
  StubFacade(nlohmann::json cfg, fs::path workDir) : workDir_(std::move(workDir)) {
    if (cfg.contains("frame")) {
      width_ = cfg["frame"][0].get<int64_t>();
      height_ = cfg["frame"][1].get<int64_t>();
    }
    windowMs_ = cfg.value("window_ms", 0);
    windowUntil_ = holdPath(cfg, "window_until");
    shutdownUntil_ = holdPath(cfg, "shutdown_until");
    pidInFrames_ = cfg.value("pid_in_frames", false);
    if (cfg.contains("faults"))
      for (auto& [k, v] : cfg["faults"].items()) faults_[std::stoi(k)] = v.get<std::string>();
  }
  ~StubFacade() override {
    worker_.reset();  // joins the window thread
  }

  FrameSize frameSize() const override { return {512, 512}; }
  FacadeSnapshot snapshot() const override {
    std::lock_guard<std::mutex> l(m_);
    return snap_;
  }
  size_t chunkQueueCount() const override {
    std::lock_guard<std::mutex> l(m_);
    return queue_.size();
  }
  std::optional<DaemonChunk> tryDequeueChunk() override {
    std::lock_guard<std::mutex> l(m_);
    if (queue_.empty()) return std::nullopt;
    DaemonChunk c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  void pushAudio(std::vector<float> a24, std::vector<float> a16) override {
    std::lock_guard<std::mutex> l(m_);
    p16_.insert(p16_.end(), a16.begin(), a16.end());
    p24_.insert(p24_.end(), a24.begin(), a24.end());
    if (p16_.size() > kCap16) p16_.erase(p16_.begin(), p16_.end() - kCap16);
    if (p24_.size() > kCap24) p24_.erase(p24_.begin(), p24_.end() - kCap24);
    publish();
    maybeDispatch();
  }
  void flush() override {
    std::lock_guard<std::mutex> l(m_);
    p16_.clear();
    p24_.clear();
    publish();
    worker_->submit([this] { resetPipeline(); });
  }
  void interrupt() override {
    std::lock_guard<std::mutex> l(m_);
    ++snap_.generationEpoch;
    p16_.clear();
    p24_.clear();
    queue_.clear();
    publish();
    worker_->submit([this] { resetPipeline(); });
  }
  void shutdown() override {
    std::lock_guard<std::mutex> l(m_);
    p16_.clear();
    p24_.clear();
    queue_.clear();
    publish();
    holdUntil(shutdownUntil_);
    std::error_code ec;
    fs::remove_all(workDir_, ec);
  }

 private:
  void publish() {
    snap_.pendingAudio16Count = int64_t(p16_.size());
    snap_.pendingAudio24Count = int64_t(p24_.size());
  }
  void resetPipeline() { first_ = true; }
  void maybeDispatch() {  // under m_
    if (snap_.inFlight || p16_.size() < kDispatch16 || p24_.size() < kDispatch24) return;
    std::vector<float> w16(p16_.begin(), p16_.begin() + kDispatch16);
    std::vector<float> w24(p24_.begin(), p24_.begin() + kDispatch24);
    p16_.erase(p16_.begin(), p16_.begin() + kAdvance16);
    p24_.erase(p24_.begin(), p24_.begin() + kAdvance24);
    snap_.inFlight = true;
    publish();
    int64_t epoch = snap_.generationEpoch;
    worker_->submit([this, w24 = std::move(w24), epoch] {
      std::optional<DaemonChunk> chunk = makeChunk(w24);
      std::lock_guard<std::mutex> l(m_);
      if (chunk && epoch == snap_.generationEpoch) queue_.push_back(std::move(*chunk));
      snap_.inFlight = false;  // after the chunk is queued
      publish();
      maybeDispatch();
    });
  }
  // On the window thread.
  std::optional<DaemonChunk> makeChunk(const std::vector<float>& w24) {
    holdUntil(windowUntil_);
    if (windowMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(windowMs_));
    const int number = ++chunkNumber_;
    const bool first = first_;
    first_ = false;
    const size_t skip = first ? 0 : size_t(av::MOTION_FRAMES_NUM);
    std::string fault = faults_.count(number) ? faults_[number] : "";
    if (fault == "none") return std::nullopt;
    DaemonChunk chunk;
    if (fault == "empty") return chunk;
    for (size_t j = skip; j < size_t(av::FRAME_NUM); ++j) {
      size_t k = j - skip;
      auto px = std::make_shared<std::vector<uint8_t>>(size_t(width_ * height_ * 3));
      for (size_t i = 0; i < px->size(); i += 3) {
        (*px)[i] = uint8_t(number);
        (*px)[i + 1] = uint8_t(k);
        (*px)[i + 2] = 7;
      }
      if (pidInFrames_) {
        const uint32_t pid = uint32_t(::getpid());
        for (size_t b = 0; b < 4 && 3 * b + 2 < px->size(); ++b) (*px)[3 * b + 2] = uint8_t(pid >> (8 * b));
      }
      chunk.frames.push_back(ChunkImage::fromBytes(width_, height_, px));
    }
    if (fault == "size") {
      auto px = std::make_shared<std::vector<uint8_t>>(size_t((width_ + 1) * height_ * 3));
      chunk.frames.back() = ChunkImage::fromBytes(width_ + 1, height_, px);
    } else if (fault == "huge") {
      chunk.frames.front() = ChunkImage::fromBytes(70000, 70000, nullptr);
    }
    chunk.audio24k = std::vector<float>(w24.begin() + skip * av::OUTPUT_SAMPLES_PER_FRAME, w24.end());
    return chunk;
  }

  fs::path workDir_;
  int64_t width_ = 8, height_ = 6;
  int windowMs_ = 0;
  std::string windowUntil_, shutdownUntil_;
  bool pidInFrames_ = false;
  std::map<int, std::string> faults_;
  mutable std::mutex m_;
  FacadeSnapshot snap_;
  std::vector<float> p16_, p24_;
  std::deque<DaemonChunk> queue_;
  bool first_ = true;     // window thread only
  int chunkNumber_ = 0;   // window thread only
  std::unique_ptr<Worker> worker_ = std::make_unique<Worker>();
};

std::unique_ptr<Facade> createStub(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    throw FacadeCreateError("Quorvale.create: invalid model file \u2014 cannot read " + path);
  if (data.size() < 4 || data.compare(0, 4, std::string("IMX\0", 4)) != 0)
    throw FacadeCreateError("Quorvale.create: invalid model file \u2014 not a model container: " + path);
  nlohmann::json cfg = nlohmann::json::parse(data.begin() + 4, data.end(), nullptr, false);
  if (!cfg.is_object()) cfg = nlohmann::json::object();
  if (cfg.contains("hold_mb") && cfg["hold_mb"].is_number_integer()) {
    const size_t n = size_t(std::clamp<int64_t>(cfg["hold_mb"].get<int64_t>(), 0, 16384)) << 20;
    void* held = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held != MAP_FAILED) {
      ::madvise(held, n, MADV_NOHUGEPAGE);
      std::memset(held, 1, n);
    }
  }
  int extracting = -1;
  if (cfg.contains("extract_mb") && cfg["extract_mb"].is_number_integer()) {
    const fs::path file = fs::temp_directory_path() / "quorvale-stub-extracting.bin";
    extracting = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (extracting < 0) throw FacadeCreateError("Quorvale.create: load failed \u2014 cannot extract");
    std::vector<char> block(size_t(1) << 26, 0x5a);
    for (int64_t mb = std::clamp<int64_t>(cfg["extract_mb"].get<int64_t>(), 0, 16384); mb > 0; mb -= 64)
      if (::write(extracting, block.data(), size_t(std::min<int64_t>(mb, 64)) << 20) < 0) break;
    ::fsync(extracting);
    std::ofstream(fs::temp_directory_path() / "extracted").put('1');
  }
  if (cfg.contains("load_ms") && cfg["load_ms"].is_number_integer())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(cfg["load_ms"].get<int64_t>(), 0, 60000)));
  holdUntil(holdPath(cfg, "load_until"));
  if (extracting >= 0) {
    ::close(extracting);
    std::error_code ec;
    fs::remove(fs::temp_directory_path() / "quorvale-stub-extracting.bin", ec);
    fs::remove(fs::temp_directory_path() / "extracted", ec);
  }
  std::string tmpl = (fs::temp_directory_path() / "quorvale-stub-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw FacadeCreateError("Quorvale.create: load failed \u2014 no work directory");
  fs::path work(tmpl);
  std::printf("stub model loaded from %s into %s\n", path.c_str(), work.c_str());  // goes to stderr
  std::fflush(stdout);
  if (cfg.contains("fail_load")) {
    std::error_code ec;
    fs::remove_all(work, ec);
    throw FacadeCreateError("Quorvale.create: load failed \u2014 " + cfg["fail_load"].get<std::string>());
  }
  return std::make_unique<StubFacade>(std::move(cfg), std::move(work));
}

}  // namespace

int main() { qv::daemon::runDaemon(createStub); }
