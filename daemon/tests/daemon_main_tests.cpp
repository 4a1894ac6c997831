// Unit tests of the daemon's codec pieces and its resampler; the process as
// a whole is tested black-box from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <unistd.h>

#include "audio_resampler.hpp"
#include "daemon_state.hpp"
#include "domain_error.hpp"
#include "ipc_frame.hpp"

using namespace qv::daemon;

namespace {

// Copies the characters as raw bytes, so headers with bytes that are not valid UTF-8, such as
// "\xff", reach parseHeader unchanged.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Each case checks that the output length is floor(n * to / from). For example, 23041 samples at
// 24000→16000 give 23041 * 2 / 3 = 15360.67, so 15360 samples are expected. One sample at
// 24000→16000 gives 0 samples.
TEST(Resampler, ReturnsExactlyTheFloorOfTheRateRatio) {
  struct Case {
    int64_t from, to;
    size_t n;
  } cases[] = {{16000, 24000, 16000}, {24000, 16000, 1},     {44100, 24000, 44100}, {24000, 16000, 31680},
               {16000, 24000, 21120}, {16000, 24000, 1},     {48000, 24000, 7},     {8000, 24000, 333},
               {44100, 24000, 1000},  {24000, 16000, 23041}, {22050, 24000, 17}};
  for (const Case& c : cases) {
    AudioResampler r(c.from, c.to);
    std::vector<float> in(c.n);
    // A 440 Hz sine with amplitude 0.5, sampled at the input rate.
    for (size_t i = 0; i < c.n; ++i) in[i] = 0.5f * std::sin(2 * std::numbers::pi * 440.0 * double(i) / c.from);
    std::vector<float> out = r.convert(in);
    // The product is taken in 64 bits before the division. That makes the expectation an exact
    // floor.
    EXPECT_EQ(out.size(), size_t(uint64_t(c.n) * c.to / c.from)) << c.from << "->" << c.to << " n=" << c.n;
    // The same instance converts the next block as a fresh stream.
    EXPECT_EQ(r.convert(in), out);
  }
}

// One second of a 300 Hz sine is upsampled from 16 kHz to 24 kHz. The output is compared with the
// same sine sampled directly at 24 kHz.
TEST(Resampler, KeepsASineWave) {
  AudioResampler r(16000, 24000);
  std::vector<float> in(16000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(2 * std::numbers::pi * 300.0 * double(i) / 16000);
  std::vector<float> out = r.convert(in);
  ASSERT_EQ(out.size(), 24000u);
  double err = 0;
  // Only output samples 2000 to 21999 are compared; the first and last 2000 are left out of the
  // error.
  for (size_t i = 2000; i < 22000; ++i)
    err = std::max(err, std::abs(out[i] - 0.5 * std::sin(2 * std::numbers::pi * 300.0 * double(i) / 24000)));
  EXPECT_LT(err, 0.01);
}

// An empty block converts to an empty block. Zero and negative input rates are refused in the
// constructor with domain "AudioResampler" and code 1.
TEST(Resampler, EmptyBlockAndErrors) {
  AudioResampler r(24000, 16000);
  EXPECT_TRUE(r.convert({}).empty());
  for (int64_t rate : {0, -1, -24000}) {
    try {
      AudioResampler bad(rate, 24000);
      FAIL() << "rate " << rate << " accepted";
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "AudioResampler");
      EXPECT_EQ(e.code(), 1);
      EXPECT_STREQ(e.what(), "AudioResampler error 1: AVAudioConverter init failed");
    }
  }
  // 16,777,216 samples at 1 Hz would need a buffer of 4e11 samples.
  AudioResampler slow(1, 24000);
  // 2^24 samples from 1 Hz to 24000 Hz would need about 4.03e11 output samples. convert must throw
  // code 3 instead of allocating that buffer.
  std::vector<float> big(16777216);
  try {
    slow.convert(big);
    FAIL() << "huge output accepted";
  } catch (const DomainError& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "AudioResampler error 3: output buffer alloc failed");
  }
}

// Any JSON object or array parses as ok. opOf gives "" unless the object holds a string "op".
// Empty text, scalars, truncated JSON and invalid UTF-8 fail with a non-empty error.
TEST(Codec, HeaderParsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* op;
  } cases[] = {{"{\"op\":\"load\"}", true, "load"}, {"[]", true, ""},         {"[1]", true, ""},
               {"{\"op\":5}", true, ""},            {"{}", true, ""},          {"", false, ""},
               {"5", false, ""},                    {"\"op\"", false, ""},     {"null", false, ""},
               {"{\"op\":", false, ""},             {"{\"op\":\"\xff\"}", false, ""}};
  for (const Case& c : cases) {
    ipc::ParsedHeader h = ipc::parseHeader(bytes(c.text));
    EXPECT_EQ(h.ok, c.ok) << c.text;
    if (h.ok) EXPECT_EQ(ipc::opOf(h.object), c.op) << c.text;
    else EXPECT_FALSE(h.error.empty());
  }
  // The document is well formed but 100000 levels deep, and it must still be refused.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(ipc::parseHeader(bytes(deep)).ok);
}

// A frame is a 4-byte big-endian header length, the header JSON with its keys in sorted order,
// then a 4-byte payload length.
TEST(Codec, FrameLayoutAndSortedKeys) {
  ipc::Json h{{"type", "ready"}, {"frame_width", 512}, {"frame_height", 384}};
  std::vector<uint8_t> f = ipc::beginFrame(h, 0);
  std::string json = "{\"frame_height\":384,\"frame_width\":512,\"type\":\"ready\"}";
  ASSERT_EQ(f.size(), json.size() + 8);
  // The header here is 53 bytes, so the three high length bytes are zero and f[3] holds the whole
  // length.
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[3], json.size());
  EXPECT_EQ(std::string(f.begin() + 4, f.end() - 4), json);
  // beginFrame writes the payload length it is given, here 0, but no payload bytes. That is why
  // the frame is exactly the JSON plus 8 bytes.
  EXPECT_EQ(std::vector<uint8_t>(f.end() - 4, f.end()), std::vector<uint8_t>(4, 0));
  // Text that is not UTF-8 cannot be serialised.
  try {
    ipc::beginFrame(ipc::Json{{"message", "\xff"}}, 0);
    FAIL();
  } catch (const ipc::IpcError& e) {
    EXPECT_EQ(e.kind(), ipc::IpcError::Kind::invalidJSON);
  }
  // The limits are 1 MiB for a header and 64 MiB for a payload. Each message quotes a value one
  // past its limit.
  EXPECT_STREQ(ipc::IpcError::headerTooLarge(1048577).what(), "IPC: header_len 1048577 exceeds max 1048576");
  EXPECT_STREQ(ipc::IpcError::payloadTooLarge(67108865).what(), "IPC: payload_len 67108865 exceeds max 67108864");
  EXPECT_STREQ(ipc::IpcError::eof().what(), "IPC: unexpected EOF");
}

TEST(Codec, ChunkFrame) {
  DaemonChunk c;
  for (int i = 0; i < 33; ++i)
    c.frames.push_back(ChunkImage::fromBytes(384, 384, std::make_shared<std::vector<uint8_t>>(384 * 384 * 3, uint8_t(i))));
  c.audio24k = std::vector<float>(31680, 0.25f);
  std::vector<uint8_t> f = ReplyWriter::encodeChunk(c);
  // The header length is read big-endian from the frame's first four bytes.
  uint32_t hl = (f[0] << 24) | (f[1] << 16) | (f[2] << 8) | f[3];
  EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 4 + hl),
            "{\"audio_sample_rate\":24000,\"audio_samples\":31680,\"bytes_per_frame\":442368,"
            "\"frame_count\":33,\"frame_height\":384,\"frame_width\":384,\"type\":\"chunk\"}");
  const uint8_t* p = f.data() + 4 + hl;
  uint32_t pl = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  // 33 frames of 384 * 384 * 3 = 442368 bytes make 14598144 bytes. The 31680 float samples add
  // 126720 bytes, giving 14724864.
  EXPECT_EQ(pl, 14724864u);
  EXPECT_EQ(f.size(), 8 + hl + pl);

  // Each fault replaces frame 5 of a copy of the good chunk. The error text must wrap the
  // serializer's own message after "write failed".
  struct Fault {
    ChunkImage image;
    const char* text;
  } faults[] = {
      {ChunkImage::fromBytes(384, 383, std::make_shared<std::vector<uint8_t>>(384 * 383 * 3)),
       "IPC: write failed \u2014 IOSerializer error 2: frame byte count 441216 != 442368"},
      {ChunkImage::fromBytes(384, 384, nullptr), "IPC: write failed \u2014 IOSerializer error 3: CGImage has no data provider"},
  };
  for (const Fault& fault : faults) {
    DaemonChunk bad = c;
    bad.frames[5] = fault.image;
    try {
      ReplyWriter::encodeChunk(bad);
      FAIL();
    } catch (const ipc::IpcError& e) {
      EXPECT_STREQ(e.what(), fault.text);
    }
  }
  DaemonChunk huge = c;
  // 70000 * 70000 * 3 is about 1.47e10 bytes, past 32 bits. The expected text is the size error,
  // not the no-data-provider one, even though this frame's data is null.
  huge.frames[0] = ChunkImage::fromBytes(70000, 70000, nullptr);
  try {
    ReplyWriter::encodeChunk(huge);
    FAIL();
  } catch (const ipc::IpcError& e) {
    EXPECT_EQ(e.kind(), ipc::IpcError::Kind::writeFailed);
    EXPECT_NE(std::string(e.what()).find("does not fit in 32-bit lengths"), std::string::npos);
  }
}

// ---------------------------------------------------------------- daemon state

namespace {

// What the stand-in facades of one test saw.
struct FacadeLog {
  std::mutex m;
  std::vector<std::string> events;  // "<name> shutdown", "<name> push <n>", "<name> interrupt"
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
  // Returns a copy taken under the lock, so callers can compare it freely.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
};

// A facade that records what it is asked and hands out chunks put into it.
class RecordingFacade final : public Facade {
 public:
  RecordingFacade(std::string name, std::shared_ptr<FacadeLog> log) : name_(std::move(name)), log_(std::move(log)) {}
  FrameSize frameSize() const override { return {512, 512}; }
  FacadeSnapshot snapshot() const override { return {}; }
  size_t chunkQueueCount() const override {
    std::lock_guard<std::mutex> lock(m_);
    return chunks_.size();
  }
  // Hands out chunks first in, first out.
  std::optional<DaemonChunk> tryDequeueChunk() override {
    std::lock_guard<std::mutex> lock(m_);
    if (chunks_.empty()) return std::nullopt;
    DaemonChunk c = std::move(chunks_.front());
    chunks_.erase(chunks_.begin());
    return c;
  }
  // Logs only the number of 24 kHz samples; the second buffer is ignored.
  void pushAudio(std::vector<float> audio24k, std::vector<float>) override {
    log_->add(name_ + " push " + std::to_string(audio24k.size()));
  }
  void flush() override {}
  // Drops every queued chunk, so nothing queued before the interrupt can be dequeued afterwards.
  void interrupt() override {
    log_->add(name_ + " interrupt");
    std::lock_guard<std::mutex> lock(m_);
    chunks_.clear();
  }
  void shutdown() override { log_->add(name_ + " shutdown"); }
  void add(DaemonChunk chunk) {
    std::lock_guard<std::mutex> lock(m_);
    chunks_.push_back(std::move(chunk));
  }

 private:
  std::string name_;
  std::shared_ptr<FacadeLog> log_;
  mutable std::mutex m_;
  std::vector<DaemonChunk> chunks_;
};

// A pipe whose read end is drained by a thread into a buffer.
class ReplyPipe {
 public:
  // A thread reads the pipe continuously into bytes_, so a writer is not held up by a full pipe
  // buffer.
  ReplyPipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        // read returns 0 once the write end is closed, which ends the thread; it also ends on an
        // error.
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(m_);
        bytes_.insert(bytes_.end(), buf, buf + n);
      }
    });
  }
  // The write end must close before join, or the reader would wait in read forever. The read end
  // closes only after the thread has stopped.
  ~ReplyPipe() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  // The "type" of every whole reply read so far.
  std::vector<std::string> types() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    size_t p = 0;
    auto be32 = [&](size_t at) {
      return (uint32_t(bytes_[at]) << 24) | (uint32_t(bytes_[at + 1]) << 16) | (uint32_t(bytes_[at + 2]) << 8) |
             uint32_t(bytes_[at + 3]);
    };
    // Walks whole frames only. A partly received frame at the end stops the walk and is left for a
    // later call.
    while (p + 4 <= bytes_.size()) {
      const uint32_t hl = be32(p);
      if (p + 8 + hl > bytes_.size()) break;
      const uint32_t pl = be32(p + 4 + hl);
      if (p + 8 + hl + pl > bytes_.size()) break;
      // A header without "type" is listed as "".
      out.push_back(ipc::Json::parse(bytes_.begin() + p + 4, bytes_.begin() + p + 4 + hl).value("type", ""));
      p += 8 + hl + pl;
    }
    return out;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::mutex m_;
  std::vector<uint8_t> bytes_;
};

ipc::Json loadRequest(const std::string& path) { return ipc::Json{{"op", "load"}, {"model_path", path}}; }

}  // namespace

// The factory throws for the path "bad", so the second load fails after the first one succeeded.
TEST(DaemonStateTest, FailedLoadKeepsTheEarlierFacade) {
  ReplyPipe pipe;
  ReplyWriter io(pipe.writeEnd());
  auto log = std::make_shared<FacadeLog>();
  DaemonState state(io, [log](const std::string& path) -> std::unique_ptr<Facade> {
    if (path == "bad") throw FacadeCreateError("Quorvale.create: load failed \u2014 no");
    return std::make_unique<RecordingFacade>(path, log);
  });
  state.load(loadRequest("first"));
  EXPECT_THROW(state.load(loadRequest("bad")), FacadeCreateError);
  // The first facade is still loaded and was not shut down.
  state.pushAudio(ipc::Json{{"op", "push_audio"}}, std::vector<uint8_t>(40));
  // 40 payload bytes reach the facade as 10 samples, 4 bytes each. Only the first facade saw them,
  // so the failed load did not replace it.
  EXPECT_EQ(log->all(), (std::vector<std::string>{"first push 10"}));
  // A good load replaces it, shutting it down.
  state.load(loadRequest("second"));
  // The log order shows that loading "second" shut down "first" before "second" itself was shut
  // down here.
  state.stopPumpAndShutdownFacade();
  EXPECT_EQ(log->all(), (std::vector<std::string>{"first push 10", "first shutdown", "second shutdown"}));
}

TEST(DaemonStateTest, StaleChunkIsDroppedAtTheWriter) {
  ReplyPipe pipe;
  ReplyWriter io(pipe.writeEnd());
  DaemonChunk c;
  c.frames.push_back(ChunkImage::fromBytes(2, 2, std::make_shared<std::vector<uint8_t>>(12, 1)));
  // When the predicate returns false, writeChunk returns false and writes nothing. A true
  // predicate, or no predicate, writes the chunk.
  EXPECT_FALSE(io.writeChunk(c, [] { return false; }));
  EXPECT_TRUE(io.writeChunk(c, [] { return true; }));
  EXPECT_TRUE(io.writeChunk(c));
  io.writeShutdownAck();
  // The reader thread works asynchronously, so this polls for up to about 2 seconds until three
  // whole replies have arrived.
  for (int i = 0; i < 1000 && pipe.types().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pipe.types(), (std::vector<std::string>{"chunk", "chunk", "shutdown_ack"}));
}
