// Unit tests of the daemon's codec pieces and its resampler; the process as
// a whole is tested black-box from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_resampler.hpp"
#include "daemon_state.hpp"
#include "domain_error.hpp"
#include "ipc_frame.hpp"

using namespace qv::daemon;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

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
    for (size_t i = 0; i < c.n; ++i) in[i] = 0.5f * std::sin(2 * std::numbers::pi * 440.0 * double(i) / c.from);
    std::vector<float> out = r.convert(in);
    EXPECT_EQ(out.size(), size_t(uint64_t(c.n) * c.to / c.from)) << c.from << "->" << c.to << " n=" << c.n;
    // The same instance converts the next block as a fresh stream.
    EXPECT_EQ(r.convert(in), out);
  }
}

TEST(Resampler, KeepsASineWave) {
  AudioResampler r(16000, 24000);
  std::vector<float> in(16000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(2 * std::numbers::pi * 300.0 * double(i) / 16000);
  std::vector<float> out = r.convert(in);
  ASSERT_EQ(out.size(), 24000u);
  double err = 0;
  for (size_t i = 2000; i < 22000; ++i)
    err = std::max(err, std::abs(out[i] - 0.5 * std::sin(2 * std::numbers::pi * 300.0 * double(i) / 24000)));
  EXPECT_LT(err, 0.01);
}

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
  std::vector<float> big(16777216);
  try {
    slow.convert(big);
    FAIL() << "huge output accepted";
  } catch (const DomainError& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "AudioResampler error 3: output buffer alloc failed");
  }
}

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
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(ipc::parseHeader(bytes(deep)).ok);
}

TEST(Codec, FrameLayoutAndSortedKeys) {
  ipc::Json h{{"type", "ready"}, {"frame_width", 512}, {"frame_height", 384}};
  std::vector<uint8_t> f = ipc::beginFrame(h, 0);
  std::string json = "{\"frame_height\":384,\"frame_width\":512,\"type\":\"ready\"}";
  ASSERT_EQ(f.size(), json.size() + 8);
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[3], json.size());
  EXPECT_EQ(std::string(f.begin() + 4, f.end() - 4), json);
  EXPECT_EQ(std::vector<uint8_t>(f.end() - 4, f.end()), std::vector<uint8_t>(4, 0));
  // Text that is not UTF-8 cannot be serialised.
  try {
    ipc::beginFrame(ipc::Json{{"message", "\xff"}}, 0);
    FAIL();
  } catch (const ipc::IpcError& e) {
    EXPECT_EQ(e.kind(), ipc::IpcError::Kind::invalidJSON);
  }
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
  uint32_t hl = (f[0] << 24) | (f[1] << 16) | (f[2] << 8) | f[3];
  EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 4 + hl),
            "{\"audio_sample_rate\":24000,\"audio_samples\":31680,\"bytes_per_frame\":442368,"
            "\"frame_count\":33,\"frame_height\":384,\"frame_width\":384,\"type\":\"chunk\"}");
  const uint8_t* p = f.data() + 4 + hl;
  uint32_t pl = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  EXPECT_EQ(pl, 14724864u);
  EXPECT_EQ(f.size(), 8 + hl + pl);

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
  huge.frames[0] = ChunkImage::fromBytes(70000, 70000, nullptr);
  try {
    ReplyWriter::encodeChunk(huge);
    FAIL();
  } catch (const ipc::IpcError& e) {
    EXPECT_EQ(e.kind(), ipc::IpcError::Kind::writeFailed);
    EXPECT_NE(std::string(e.what()).find("does not fit in 32-bit lengths"), std::string::npos);
  }
}
