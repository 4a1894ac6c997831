// Unit tests of the clip decoding layer: inputs and byte ranges, scrambled
// files, and the sequential reader's positioning against a plain forward decode.
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "clip_frames.hpp"
#include "clip_input.hpp"
#include "container/scramble.hpp"
#include "sequential_reader.hpp"

namespace fs = std::filesystem;
using namespace qv::decode;

namespace {

// A function-local static lets temp_dir and the cleanup environment share one path, which stays
// empty until the directory is first needed.
fs::path& temp_dir_slot() {
  static fs::path dir;
  return dir;
}

fs::path temp_dir() {
  fs::path& dir = temp_dir_slot();
  if (dir.empty()) {
    // mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable,
    // NUL-terminated buffer.
    std::string tmpl = (fs::temp_directory_path() / "qv_decode_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary directory");
    dir = fs::path(buf.data());
  }
  return dir;
}

// Removes the temporary directory when the test program ends.
struct TempDirCleanup : ::testing::Environment {
  // The error_code overload of remove_all keeps teardown from throwing, and nothing is removed if
  // no test made the directory.
  void TearDown() override {
    std::error_code ec;
    if (!temp_dir_slot().empty()) fs::remove_all(temp_dir_slot(), ec);
  }
};
// Registering at static initialisation hands the environment to gtest, which calls TearDown after
// all tests have run.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Any nonzero status from the shell, including a missing command, counts as no ffmpeg.
bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// A 60-frame clip with B-frames and a key frame every 12 frames.
const fs::path& test_clip() {
  // The clip is built once per process. 96x64 at 60 frames with keyint 12 puts key frames at 0,
  // 12, 24, 36 and 48, and three B-frames make decode order differ from display order. A failed
  // command leaves an empty path, which REQUIRE_CLIP turns into a skip.
  static fs::path clip = [] {
    fs::path p = temp_dir() / "clip.mp4";
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 60 -c:v libx264 "
        "-preset veryfast -pix_fmt yuv420p -x264-params keyint=12:min-keyint=12:scenecut=0:bframes=3 '" +
        p.string() + "'";
    if (std::system(cmd.c_str()) != 0) return fs::path();
    return p;
  }();
  return clip;
}

// These are the reference frames: a plain forward pass through FrameStream, each result wrapped in
// a shared_ptr for the vector.
std::vector<BgrFramePtr> forward_frames(const fs::path& clip) {
  FrameStream s(ClipInput::open_file(clip.string()));
  std::vector<BgrFramePtr> out;
  while (auto f = s.next()) out.push_back(std::shared_ptr<BgrFrame>(std::move(f)));
  return out;
}

bool same(const BgrFrame& a, const BgrFrame& b) {
  // Widths and heights are compared first, so the memcmp length taken from a is only used when
  // both frames have the same size.
  return a.width == b.width && a.height == b.height && std::memcmp(a.data.get(), b.data.get(), a.bytes()) == 0;
}

// Tests that need a real clip are skipped rather than failed when ffmpeg cannot be run.
#define REQUIRE_CLIP()                                        \
  if (!have_ffmpeg() || test_clip().empty()) GTEST_SKIP() << "the ffmpeg command is not available"

}  // namespace

TEST(ClipInput, MemoryReadAndSeek) {
  // Byte i holds i, so each read's first byte shows the position it came from.
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto in = ClipInput::from_vector(data);
  uint8_t buf[64];
  EXPECT_EQ(in->read(buf, 64), 64);
  EXPECT_EQ(buf[63], 63);
  // Only 36 of the 100 bytes remain after the first 64.
  EXPECT_EQ(in->read(buf, 64), 36);
  EXPECT_EQ(buf[0], 64);
  EXPECT_EQ(in->read(buf, 64), 0);
  EXPECT_EQ(in->seek(-10, SEEK_END), 90);
  EXPECT_EQ(in->read(buf, 4), 4);
  EXPECT_EQ(buf[0], 90);
  // From position 94, stepping back 1000 would land below zero and is refused.
  EXPECT_LT(in->seek(-1000, SEEK_CUR), 0);
  EXPECT_EQ(in->seek(500, SEEK_SET), 500);  // past the end reads nothing
  EXPECT_EQ(in->read(buf, 4), 0);
  EXPECT_EQ(in->size(), 100);
}

TEST(ClipInput, FileRangesAreCheckedBeforeReading) {
  fs::path p = temp_dir() / "range.bin";
  std::vector<uint8_t> data(1000);
  // The i * 7 pattern wraps modulo 256, so the last ten bytes differ from the first ten and a
  // misplaced read would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  write_file(p, data);

  FileRange r = check_file_range(p.string(), 100, 0);
  EXPECT_EQ(r.offset, 100);
  EXPECT_EQ(r.length, 900);
  r = check_file_range(p.string(), 0, 10);
  EXPECT_EQ(r.length, 10);
  r = check_file_range(p.string(), 990, 10);
  std::vector<uint8_t> got(static_cast<size_t>(r.length));
  read_file_range(p.string(), r, got.data());
  EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + 990, data.end()));
  // An offset equal to the size is an empty range, not an error.
  EXPECT_EQ(check_file_range(p.string(), 1000, 0).length, 0);

  for (auto [off, size] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 0}, {-1, 10}, {990, 11}, {1001, 0}, {0, int64_t{1} << 62}, {INT64_MAX, 1}}) {
    try {
      check_file_range(p.string(), off, size);
      ADD_FAILURE() << off << " " << size;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Range) << e.what();
    }
  }
  try {
    check_file_range((temp_dir() / "absent.bin").string(), 0, 0);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::System);
    // A missing file is an open failure and carries ENOENT, not a range error.
    EXPECT_EQ(e.sys_errno(), ENOENT);
  }
}

TEST(ScrambledFiles, RecognisedByExactExtension) {
  EXPECT_TRUE(is_scrambled_path("a/b.qvtensor"));
  EXPECT_TRUE(is_scrambled_path(".qvtensor"));
  EXPECT_FALSE(is_scrambled_path("a.QVTENSOR"));
  EXPECT_FALSE(is_scrambled_path("a.qvtensor.bak"));
  EXPECT_FALSE(is_scrambled_path("qvtensor"));
}

TEST(ScrambledFiles, DescrambleFromPositionZero) {
  std::vector<uint8_t> plain(777);
  std::mt19937 rng(3);
  // The fixed seed makes the bytes the same on every run.
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  const std::string key = "some_key";
  std::vector<uint8_t> scrambled = plain;
  // Scrambling from position 0 here and descrambling the file from position 0 must give back the
  // plain bytes.
  qv::xor_scramble(scrambled.data(), scrambled.size(), 0, key);
  fs::path p = temp_dir() / "data.qvtensor";
  write_file(p, scrambled);
  EXPECT_EQ(read_descrambled_file(p.string(), key), plain);

  try {
    read_descrambled_file(p.string(), "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::EmptyKey);
  }
  // A missing file reports itself before an empty key does.
  try {
    // The missing file combined with an empty key checks the order read_descrambled_file promises.
    read_descrambled_file((temp_dir() / "none.qvtensor").string(), "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::System);
  }
}

TEST(VideoDecoder, RefusesGarbage) {
  std::vector<uint8_t> noise(5000);
  std::mt19937 rng(11);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  try {
    // Both random noise and empty input must fail when the decoder is constructed, not later.
    VideoDecoder d(ClipInput::from_vector(noise));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData) << e.what();
  }
  try {
    VideoDecoder d(ClipInput::from_vector({}));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData) << e.what();
  }
}

TEST(VideoDecoder, TruncatedClipsFailCleanly) {
  REQUIRE_CLIP();
  std::vector<uint8_t> whole = read_all(test_clip());
  // The cuts fall inside the header, early on, a third of the way in and just before the end.
  for (size_t cut : {size_t{8}, size_t{100}, whole.size() / 3, whole.size() - 50}) {
    std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
    try {
      FrameStream s(ClipInput::from_vector(part));
      int n = 0;
      while (s.next() && n < 1000) ++n;
      EXPECT_LE(n, 60);
    } catch (const Error&) {
      // a clear error is as good as fewer frames
    }
  }
}

TEST(SequentialReader, CountsFramesAndMatchesForwardDecoding) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  ASSERT_EQ(ref.size(), 60u);
  // With 0 as the count argument the count is still expected to come out as 60.
  SequentialReader r(ClipInput::open_file(test_clip().string()), 0, false);
  EXPECT_EQ(r.frame_count(), 60);
  EXPECT_EQ(r.width(), 96);
  EXPECT_EQ(r.height(), 64);
  for (int64_t i = 0; i < 60; ++i) ASSERT_TRUE(same(*r.get(i), *ref[static_cast<size_t>(i)])) << i;
  EXPECT_EQ(r.stats().decoded, 60);
  // Reading 0 to 59 in order must decode each frame exactly once with no seek.
  EXPECT_EQ(r.stats().seeks, 0);
}

TEST(SequentialReader, RandomAccessWithAndWithoutKnownCount) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  for (int64_t count : {int64_t{0}, int64_t{60}}) {
    for (bool cache : {false, true}) {
      SequentialReader r(ClipInput::open_file(test_clip().string()), count, cache);
      // The seed differs for each of the four count and cache combinations but repeats between
      // runs.
      std::mt19937 rng(static_cast<unsigned>(count + cache));
      // The fixed part crosses key-frame boundaries (11 to 12, 23 to 24, 47 to 48) and jumps
      // backwards from 59 to 11 and from 48 to 1.
      std::vector<int64_t> order = {59, 11, 12, 0, 23, 24, 35, 47, 48, 1};
      for (int k = 0; k < 80; ++k) order.push_back(static_cast<int64_t>(rng() % 60));
      for (int64_t i : order) ASSERT_TRUE(same(*r.advance_to(i), *ref[static_cast<size_t>(i)])) << i;
    }
  }
}

TEST(SequentialReader, NextContinuesFromTheServedFrameAfterACacheHit) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  SequentialReader r(ClipInput::open_file(test_clip().string()), 60, true);
  for (int64_t i = 0; i < 20; ++i) r.get(i);
  // next must follow the frame last served, 4, even though the decoder has already reached 19.
  r.get(4);  // served from the cache; the decoder stays at 19
  auto [i5, f5] = r.next();
  EXPECT_EQ(i5, 5);
  EXPECT_TRUE(same(*f5, *ref[5]));
  EXPECT_TRUE(same(*r.get(30), *ref[30]));
}

TEST(SequentialReader, OutOfFramesLeavesTheReaderUsable) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  // The count of 70 claims ten frames more than the clip holds.
  SequentialReader r(ClipInput::open_file(test_clip().string()), 70, false);
  EXPECT_THROW(r.get(65), OutOfFrames);
  EXPECT_TRUE(r.at_end());
  EXPECT_THROW(r.get(66), OutOfFrames);
  // After running off the end, an earlier frame still decodes and clears at_end.
  EXPECT_TRUE(same(*r.get(10), *ref[10]));
  EXPECT_FALSE(r.at_end());
  auto [i, f] = r.next();
  EXPECT_EQ(i, 11);
  EXPECT_THROW(r.advance_to(-1), OutOfFrames);
}

TEST(SequentialReader, FromMemoryEqualsFromFile) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  std::vector<uint8_t> bytes = read_all(test_clip());
  // bytes is declared before r, so it is destroyed after the reader that borrows it.
  SequentialReader r(ClipInput::borrow(bytes.data(), bytes.size()), 0, false);
  EXPECT_EQ(r.frame_count(), 60);
  for (int64_t i : {40, 3, 59, 12, 11}) EXPECT_TRUE(same(*r.get(i), *ref[static_cast<size_t>(i)])) << i;
}

TEST(FrameArena, HandsOutFramesOfItsSizeUntilFullAndOutlivesNothing) {
  std::vector<BgrFramePtr> frames;
  {
    // The arena holds three 33x17 frames of 1683 bytes each.
    FrameArena arena(33, 17, 3);
    EXPECT_EQ(arena.allocate(32, 17), nullptr);  // another size: the caller allocates
    for (int k = 0; k < 3; ++k) {
      BgrFramePtr f = arena.allocate(33, 17);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->width, 33);
      EXPECT_EQ(f->height, 17);
      // Writing over the tail padding as well checks that the padding belongs to each frame.
      std::memset(f->data.get(), 10 + k, f->bytes() + BgrFrame::kTailPadding);
      frames.push_back(f);
    }
    EXPECT_EQ(arena.allocate(33, 17), nullptr);  // full
  }
  // The frames keep the memory after the arena has gone, each with its own bytes.
  for (int k = 0; k < 3; ++k) {
    const BgrFrame& f = *frames[static_cast<size_t>(k)];
    // Sampling every 97th byte is enough to see that each frame kept its own fill value.
    for (size_t b = 0; b < f.bytes(); b += 97) ASSERT_EQ(f.data[b], 10 + k) << k;
  }
  // A zero-width arena hands out nothing.
  EXPECT_EQ(FrameArena(0, 5, 4).allocate(0, 5), nullptr);
}

TEST(SequentialReader, CachedFramesMatchAfterTheReaderIsGone) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  std::vector<BgrFramePtr> kept;
  {
    SequentialReader r(ClipInput::open_file(test_clip().string()), 60, true);
    ASSERT_TRUE(r.caching());
    for (int64_t i = 0; i < 60; ++i) kept.push_back(r.get(i));
    // Reading backwards must come from the cache alone, leaving the decode count at 60.
    for (int64_t i = 59; i >= 0; --i) ASSERT_TRUE(same(*r.get(i), *ref[static_cast<size_t>(i)])) << i;
    EXPECT_EQ(r.stats().decoded, 60);
  }
  // The kept frames are compared only after the reader, and so its cache, are gone.
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_TRUE(same(*kept[i], *ref[i])) << i;
}

TEST(VideoDecoder, CountsFromPacketsWhereTheyTellTheCountAndStaysAtTheStart) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  fs::path ts = temp_dir() / "clip.ts";
  fs::path mkv = temp_dir() / "clip.mkv";
  for (const fs::path& p : {ts, mkv}) {
    // Stream copy remuxes the same frames into MPEG-TS and Matroska containers.
    std::string cmd = "ffmpeg -v error -y -i '" + test_clip().string() + "' -c copy '" + p.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  struct Case {
    fs::path path;
    bool from_packets;
  };
  // The MP4 and Matroska copies must give a count from packets, while the TS copy must not.
  for (const Case& c : {Case{test_clip(), true}, Case{mkv, true}, Case{ts, false}}) {
    VideoDecoder d(ClipInput::open_file(c.path.string()));
    auto counted = d.count_frames_without_decoding();
    ASSERT_EQ(counted.has_value(), c.from_packets) << c.path;
    if (counted) {
      EXPECT_EQ(*counted, 60);
      // A second call is made after the first has read packets, so it must give no count.
      EXPECT_FALSE(d.count_frames_without_decoding());  // only from the start
    }
    // Either way the decoder is back at the first frame.
    FrameConverter conv;
    size_t n = 0;
    // Whether or not packets were counted, a full decode after rewind must match the reference
    // frame for frame.
    d.rewind();
    while (const AVFrame* f = d.next()) ASSERT_TRUE(same(*conv.convert(f), *ref[n++])) << c.path << " " << n;
    EXPECT_EQ(n, ref.size()) << c.path;
  }
}

TEST(VideoDecoder, DecodersOpenAtOnceShareTheCoresAndStayExact) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  FrameConverter conv;
  auto decode_all_frames = [&](VideoDecoder& d) {
    d.rewind();
    size_t n = 0;
    while (const AVFrame* f = d.next()) EXPECT_TRUE(same(*conv.convert(f), *ref[n++])) << n;
    EXPECT_EQ(n, ref.size());
  };
  VideoDecoder a(ClipInput::open_file(test_clip().string()));
  // A decoder open alone leaves FFmpeg to choose the thread count, reported as 0.
  EXPECT_EQ(a.thread_count(), 0);  // alone: FFmpeg's automatic count
  ASSERT_NE(a.next(), nullptr);
  {
    VideoDecoder b(ClipInput::open_file(test_clip().string()));
    // With two decoders open, each gets half the cores and at least one. On 8 cores that is 4; on
    // 1 core it is max(1, 0) = 1.
    const int share = std::max(1, av_cpu_count() / 2);
    EXPECT_EQ(b.thread_count(), share);
    // The rewind inside decode_all_frames is where a takes up the new share.
    decode_all_frames(a);  // its rewind takes the new share
    EXPECT_EQ(a.thread_count(), share);
    decode_all_frames(b);
  }
  // After b is destroyed, a's next rewind returns it to the automatic count.
  decode_all_frames(a);  // alone again
  EXPECT_EQ(a.thread_count(), 0);
}

// A picture of the given format and size filled with random bytes (10-bit
// samples kept within their range).
struct RandomPicture {
  AVFrame* f = av_frame_alloc();
  RandomPicture(AVPixelFormat format, int w, int h, std::mt19937& rng) {
    if (!f) throw std::bad_alloc();
    f->width = w;
    f->height = h;
    f->format = format;
    // An alignment of 0 lets FFmpeg choose the row alignment, so rows usually carry padding.
    if (av_frame_get_buffer(f, 0) < 0) throw std::bad_alloc();
    for (int p = 0; p < 4 && f->buf[p]; ++p)
      for (size_t i = 0; i < f->buf[p]->size; ++i) f->buf[p]->data[i] = static_cast<uint8_t>(rng());
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // Ten-bit samples are masked to 0x3ff, at most 1023, across the whole row including padding.
    // Chroma planes get the rounded-up row count; a height of 479 with vertical subsampling gives
    // 240 chroma rows.
    if (d->comp[0].depth == 10)
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h); ++y)
          for (int x = 0; x < f->linesize[p] / 2; ++x) reinterpret_cast<uint16_t*>(f->data[p] + y * f->linesize[p])[x] &= 0x3ff;
  }
  ~RandomPicture() { av_frame_free(&f); }
  RandomPicture(const RandomPicture&) = delete;
  RandomPicture& operator=(const RandomPicture&) = delete;
};

// Conversion on slice threads gives the same bytes as on one thread, for
// every pixel format a clip is likely to decode to and sizes that leave
// partial chroma rows, partial vector blocks and uneven slices.
TEST(FrameConverter, SliceThreadsGiveTheSameBytesAsOneThread) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P,   AV_PIX_FMT_YUVJ420P,  AV_PIX_FMT_YUV422P,
                                   AV_PIX_FMT_YUV444P,   AV_PIX_FMT_NV12,      AV_PIX_FMT_YUV420P10LE,
                                   AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_GRAY8,   AV_PIX_FMT_RGB24,
                                   AV_PIX_FMT_BGRA,      AV_PIX_FMT_YUVA420P};
  // Sizes the slice threads take (a width of whole 16-pixel blocks, an even
  // height) and sizes left to one thread, which must come out the same too.
  std::vector<std::pair<int, int>> sizes = {{1280, 720}, {1920, 1080}, {720, 1280}, {512, 512}, {642, 479},
                                            {641, 481}, {1238, 836}, {333, 1001}};
  std::mt19937 pick(1);
  // Six extra sizes have widths of whole 16-pixel blocks from 320 to 1904 and even heights from
  // 240 to 1138.
  for (int i = 0; i < 6; ++i) sizes.push_back({16 * (20 + static_cast<int>(pick() % 100)), 2 * (120 + static_cast<int>(pick() % 450))});
  std::mt19937 rng(5);
  for (AVPixelFormat format : formats) {
    for (auto [w, h] : sizes) {
      RandomPicture picture(format, w, h, rng);
      const AVFrame* f = picture.f;
      // One, four and three threads must give identical bytes; three threads do not divide most
      // heights evenly.
      FrameConverter one(1), four(4), three(3);
      auto a = one.convert(f);
      auto b = four.convert(f);
      auto c = three.convert(f);
      EXPECT_TRUE(same(*a, *b)) << av_get_pix_fmt_name(format) << " " << w << "x" << h;
      EXPECT_TRUE(same(*a, *c)) << av_get_pix_fmt_name(format) << " " << w << "x" << h;
      // Again into the same context, and into a caller's buffer.
      std::vector<uint8_t> into(static_cast<size_t>(w) * h * 3 + BgrFrame::kTailPadding);
      four.convert(f, into.data());
      EXPECT_EQ(std::memcmp(into.data(), a->data.get(), a->bytes()), 0) << av_get_pix_fmt_name(format);
    }
  }
}

// Every pixel of the output is written, whatever the width: converting into
// buffers filled with different bytes beforehand gives the same result.
TEST(FrameConverter, WritesEveryPixelOfRowsOfAnyWidth) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVA420P,
                                   AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV12};
  const std::pair<int, int> sizes[] = {{854, 480}, {1238, 836}, {642, 480}, {97, 64}, {33, 18}, {1281, 720}};
  std::mt19937 rng(9);
  for (AVPixelFormat format : formats) {
    for (auto [w, h] : sizes) {
      RandomPicture picture(format, w, h, rng);
      const AVFrame* f = picture.f;
      const size_t n = static_cast<size_t>(w) * h * 3;
      // Buffers filled beforehand with 0x00 and 0xff only come out equal if every one of the n
      // image bytes is written; the tail padding is not compared.
      std::vector<uint8_t> zeros(n + BgrFrame::kTailPadding, 0), ones(n + BgrFrame::kTailPadding, 0xff);
      FrameConverter conv;
      conv.convert(f, zeros.data());
      conv.convert(f, ones.data());
      EXPECT_EQ(std::memcmp(zeros.data(), ones.data(), n), 0) << av_get_pix_fmt_name(format) << " " << w << "x" << h;
      // The rows the block routine did write are as before.
      FrameConverter plain(1);
      // A one-thread conversion must agree with the buffer result, so the rows written by the fast
      // path are also correct.
      auto again = plain.convert(f);
      EXPECT_EQ(std::memcmp(again->data.get(), zeros.data(), n), 0) << av_get_pix_fmt_name(format);
    }
  }
}

// Pictures with tightly packed rows (as raw video hands them out) have no
// room to be read past their width: they come out complete and the same as
// the picture in padded planes.
TEST(FrameConverter, WritesEveryPixelOfTightlyPackedRows) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVA420P};
  const std::pair<int, int> sizes[] = {{854, 48}, {33, 18}, {97, 64}, {255, 20}, {1281, 720}, {64, 16}};
  std::mt19937 rng(13);
  for (AVPixelFormat format : formats) {
    for (auto [w, h] : sizes) {
      RandomPicture padded(format, w, h, rng);
      AVFrame* tight = av_frame_alloc();
      ASSERT_NE(tight, nullptr);
      tight->width = w;
      tight->height = h;
      tight->format = format;
      // An alignment of 1 packs the rows tightly; the assertion checks that the luma row is
      // exactly w bytes.
      ASSERT_GE(av_frame_get_buffer(tight, 1), 0);
      ASSERT_EQ(tight->linesize[0], w);
      // The tight picture holds the same pixels as the padded one, so both conversions must match.
      ASSERT_GE(av_frame_copy(tight, padded.f), 0);
      const size_t n = static_cast<size_t>(w) * h * 3;
      std::vector<uint8_t> zeros(n + BgrFrame::kTailPadding, 0), ones(n + BgrFrame::kTailPadding, 0xff);
      FrameConverter conv;
      conv.convert(tight, zeros.data());
      conv.convert(tight, ones.data());
      EXPECT_EQ(std::memcmp(zeros.data(), ones.data(), n), 0) << av_get_pix_fmt_name(format) << " " << w << "x" << h;
      auto from_padded = FrameConverter(1).convert(padded.f);
      EXPECT_EQ(std::memcmp(from_padded->data.get(), zeros.data(), n), 0) << av_get_pix_fmt_name(format) << " " << w
                                                                          << "x" << h;
      av_frame_free(&tight);
    }
  }
}

// Decoders made at about the same time share the cores from their first
// frame on: the share is taken again when the first packet goes in.
TEST(VideoDecoder, TakesItsShareWhenItStartsDecoding) {
  REQUIRE_CLIP();
  auto ref = forward_frames(test_clip());
  FrameConverter conv;
  VideoDecoder a(ClipInput::open_file(test_clip().string()));
  // b is opened only after a, so a opens alone and starts with the automatic count.
  EXPECT_EQ(a.thread_count(), 0);  // alone when it opened
  VideoDecoder b(ClipInput::open_file(test_clip().string()));
  const int share = std::max(1, av_cpu_count() / 2);
  size_t n = 0;
  while (const AVFrame* f = a.next()) {
    // From its first decoded frame, a must already use the shared count, because the share is
    // taken again when the first packet goes in.
    EXPECT_EQ(a.thread_count(), share);
    ASSERT_TRUE(same(*conv.convert(f), *ref[n++])) << n;
  }
  EXPECT_EQ(n, ref.size());
}
