// Unit tests of the imaging core (no Python).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "error_info.hpp"
#include "imaging.hpp"

namespace img = qv::imaging;

namespace {

// Fills every byte from a seeded mt19937, so results repeat across runs. Noise like this suits
// exact byte comparisons and lossless codecs.
img::Image make_image(int w, int h, int c, uint32_t seed) {
  img::Image im = img::Image::allocate(w, h, c);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < im.size_bytes(); ++i) im.data()[i] = uint8_t(rng());
  return im;
}

// Smooth gradients keep JPEG errors small. Channel 0 runs from 20 up to, for example, 217 at x=79
// when w=80 (79*200/80 = 197, plus 20).
img::Image smooth_image(int w, int h) {
  img::Image im = img::Image::allocate(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = im.data() + (size_t(y) * w + x) * 3;
      p[0] = uint8_t(x * 200 / w + 20);
      p[1] = uint8_t(y * 200 / h + 20);
      p[2] = uint8_t((x + y) * 100 / (w + h) + 60);
    }
  return im;
}

// The byte comparison runs only after the sizes match, thanks to short-circuit evaluation.
bool same(const img::Image& a, const img::Image& b) {
  return a.width() == b.width() && a.height() == b.height() && a.channels() == b.channels() &&
         std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Returns the kind of the Error that f throws. If f throws nothing, ADD_FAILURE marks the test
// failed without stopping it.
template <class F>
img::ErrorKind error_kind(F&& f) {
  try {
    f();
  } catch (const img::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error thrown";
  return img::ErrorKind::kIo;
}

}  // namespace

// Every (crop, frame, mask) triple of byte values is checked against rounded integer blending. For
// example, a=255, f=0, m=128 gives (32640 + 127) / 255 = 128. m=255 yields a exactly, and m=0
// yields f.
TEST(Blend, FormulaIsExactForEveryInput) {
  // One 256-pixel row per (mask, frame) pair covers every crop value.
  std::vector<uint8_t> frame(256), crop(256), mask(256);
  for (int i = 0; i < 256; ++i) crop[i] = uint8_t(i);
  for (int m = 0; m < 256; ++m) {
    for (int f = 0; f < 256; ++f) {
      std::fill(frame.begin(), frame.end(), uint8_t(f));
      std::fill(mask.begin(), mask.end(), uint8_t(m));
      // The box is the whole 256x1 frame and matches the crop's size, so no resizing affects the
      // result.
      img::blend_face_region(img::MutableImageView(frame.data(), 256, 1, 1), 0, 0, 256, 1,
                             img::ImageView(crop.data(), 256, 1, 1), img::ImageView(mask.data(), 256, 1, 1));
      for (int a = 0; a < 256; ++a) {
        const int expected = (a * m + f * (255 - m) + 127) / 255;
        ASSERT_EQ(frame[a], expected) << "a=" << a << " f=" << f << " m=" << m;
      }
    }
  }
}

// A one-channel mask weighs all three channels. The 10x8 box at (7,5) matches the crop size, so
// each expected pixel is just the formula applied at offset ((y+5)*40 + x + 7)*3 + c.
TEST(Blend, OneChannelMaskWeighsEveryChannel) {
  img::Image frame = make_image(40, 30, 3, 1), crop = make_image(10, 8, 3, 2), mask = make_image(10, 8, 1, 3);
  img::Image expected = img::Image::allocate(40, 30, 3);
  std::memcpy(expected.data(), frame.data(), frame.size_bytes());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) {
        uint8_t* f = expected.data() + ((size_t(y) + 5) * 40 + x + 7) * 3 + c;
        const int a = crop.data()[(size_t(y) * 10 + x) * 3 + c], m = mask.data()[size_t(y) * 10 + x];
        *f = uint8_t((a * m + *f * (255 - m) + 127) / 255);
      }
  img::blend_face_region(frame.mutable_view(), 7, 5, 10, 8, crop.view(), mask.view());
  EXPECT_TRUE(same(frame, expected));
}

TEST(Blend, RejectsBoxesOutsideTheFrameWithoutWriting) {
  img::Image frame = make_image(64, 48, 3, 4);
  img::Image before = img::Image::allocate(64, 48, 3);
  std::memcpy(before.data(), frame.data(), frame.size_bytes());
  img::Image crop = make_image(16, 16, 3, 5), mask = make_image(16, 16, 3, 6);
  const int64_t big = int64_t(1) << 62;
  // x=49 with width 16 reaches 65 > 64, and y=33 reaches 49 > 48. The 2^62 and INT64_MAX entries
  // make x1+width or y1+height exceed int64.
  const int64_t boxes[][2] = {{-1, 0}, {0, -1}, {49, 0}, {0, 33}, {big, 0}, {0, big}, {INT64_MAX, INT64_MAX}};
  for (auto& b : boxes) {
    EXPECT_EQ(error_kind([&] { img::blend_face_region(frame.mutable_view(), b[0], b[1], 16, 16, crop.view(), mask.view()); }),
              img::ErrorKind::kBadData);
  }
  EXPECT_EQ(error_kind([&] { img::blend_face_region(frame.mutable_view(), 0, 0, -16, 16, crop.view(), mask.view()); }),
            img::ErrorKind::kBadData);
  img::Image wrong_mask = make_image(15, 16, 3, 7);
  EXPECT_EQ(error_kind([&] { img::blend_face_region(frame.mutable_view(), 0, 0, 16, 16, crop.view(), wrong_mask.view()); }),
            img::ErrorKind::kBadData);
  // None of the rejected calls may change a single frame byte.
  EXPECT_TRUE(same(frame, before));
}

// The 64x64 crop is fitted to a 30x20 box. An all-255 mask gives (a*255 + 127)/255 = a, so the
// frame rows must equal a linear resize byte for byte: 90 bytes = 30 pixels * 3 per row.
TEST(Blend, FitsTheCropToTheBox) {
  img::Image frame = make_image(100, 100, 3, 8), crop = smooth_image(64, 64);
  std::vector<uint8_t> full(30 * 20 * 3, 255);
  img::blend_face_region(frame.mutable_view(), 10, 20, 30, 20, crop.view(), img::ImageView(full.data(), 30, 20, 3));
  img::Image fitted = img::resize(crop.view(), 30, 20, img::Interpolation::kLinear);
  for (int y = 0; y < 20; ++y)
    EXPECT_EQ(0, std::memcmp(frame.data() + ((size_t(y) + 20) * 100 + 10) * 3, fitted.data() + size_t(y) * 90, 90));
}

TEST(Jpeg, RoundTripAndGray) {
  img::Image src = smooth_image(80, 60);
  std::vector<uint8_t> jpeg = img::encode_jpeg(src.view(), 95);
  img::ImageInfo info = img::jpeg_info(jpeg.data(), jpeg.size());
  EXPECT_EQ(info.width, 80);
  EXPECT_EQ(info.height, 60);
  img::Image out = img::decode_jpeg(jpeg.data(), jpeg.size());
  ASSERT_EQ(out.channels(), 3);
  int worst = 0;
  for (size_t i = 0; i < out.size_bytes(); ++i) worst = std::max(worst, std::abs(int(out.data()[i]) - src.data()[i]));
  // A tolerance of 12 per byte at quality 95 on smooth content.
  EXPECT_LE(worst, 12);
  img::Image gray = img::decode_jpeg(jpeg.data(), jpeg.size(), img::PixelFormat::kGray);
  EXPECT_EQ(gray.channels(), 1);
  EXPECT_EQ(gray.width(), 80);
}

TEST(Jpeg, BadDataThrowsAndTheDecoderRecovers) {
  img::Image src = smooth_image(64, 64);
  std::vector<uint8_t> jpeg = img::encode_jpeg(src.view());
  img::Image good = img::decode_jpeg(jpeg.data(), jpeg.size());
  // Cuts at 0, inside the header, mid-stream and just before the end must each fail. After each
  // failure, a full decode must still equal the first one.
  for (size_t cut : {size_t(0), size_t(3), size_t(100), jpeg.size() / 2, jpeg.size() - 2}) {
    EXPECT_EQ(error_kind([&] { img::decode_jpeg(jpeg.data(), cut); }), img::ErrorKind::kBadData) << cut;
    EXPECT_TRUE(same(img::decode_jpeg(jpeg.data(), jpeg.size()), good)) << "after cut " << cut;
  }
}

TEST(Jpeg, CmykImagesDecodeToBgr) {
  // A CMYK JPEG (as print tools write them): white where K = 0 and C = M = Y = 0.
  const int w = 24, h = 16;
  std::vector<uint8_t> cmyk(size_t(w) * h * 4, 0);
  // The first half of the pixels, i.e. the top 8 rows, get K=0; the bottom 8 rows get K=255.
  for (int i = 0; i < w * h; ++i) cmyk[size_t(i) * 4 + 3] = i < w * h / 2 ? 0 : 255;
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // TJPF_CMYK writes a four-component JPEG, and TJSAMP_444 avoids chroma subsampling.
  ASSERT_EQ(tjCompress2(t, cmyk.data(), w, w * 4, h, TJPF_CMYK, &buf, &len, TJSAMP_444, 95, 0), 0);
  std::vector<uint8_t> jpeg(buf, buf + len);
  tjFree(buf);
  tjDestroy(t);
  img::Image out = img::decode_jpeg(jpeg.data(), jpeg.size());
  ASSERT_EQ(out.channels(), 3);
  ASSERT_EQ(out.width(), w);
  ASSERT_EQ(out.height(), h);
  img::Image ref = img::opencv_imdecode(jpeg.data(), jpeg.size());
  EXPECT_TRUE(same(out, ref));
  const uint8_t top = out.data()[0], bottom = out.data()[out.size_bytes() - 1];
  // Different top and bottom bytes show that the K channel reached the BGR output.
  EXPECT_NE(top, bottom);
}

TEST(Stored, RoundTripsEveryCodec) {
  img::Image src = make_image(33, 21, 3, 9);
  // Raw and LZ4 must round-trip exactly. The lossy JPEG form is checked only for its size below.
  for (auto codec : {img::StoredCodec::kRaw, img::StoredCodec::kLz4}) {
    std::vector<uint8_t> s = img::store(src.view(), codec);
    EXPECT_EQ(img::stored_info(s.data(), s.size()).codec, codec);
    EXPECT_TRUE(same(img::load(s.data(), s.size()), src));
  }
  img::Image smooth = smooth_image(33, 21);
  std::vector<uint8_t> s = img::store(smooth.view(), img::StoredCodec::kJpeg);
  img::Image out = img::load(s.data(), s.size());
  EXPECT_EQ(out.width(), 33);
  EXPECT_EQ(out.height(), 21);
}

TEST(Stored, FileFormIsPrivateAndChecked) {
  char tmpl[] = "/tmp/qv-imaging-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  img::Image src = make_image(16, 16, 3, 10);
  std::vector<uint8_t> s = img::store_to_file(src.view(), dir);
  EXPECT_EQ(img::stored_info(s.data(), s.size()).codec, img::StoredCodec::kFile);
  EXPECT_TRUE(same(img::load(s.data(), s.size()), src));
  // In the file form, the bytes after the header are the path of the new file, which must have
  // mode 0600.
  const std::string path(reinterpret_cast<const char*>(s.data()) + img::kStoredHeaderSize,
                         s.size() - img::kStoredHeaderSize);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // After the file is removed, loading fails as an I/O error. A missing directory is also an I/O
  // error, while an empty directory name is an invalid argument.
  EXPECT_EQ(error_kind([&] { img::load(s.data(), s.size()); }), img::ErrorKind::kIo);
  EXPECT_EQ(error_kind([&] { img::store_to_file(src.view(), dir + "/missing"); }), img::ErrorKind::kIo);
  EXPECT_EQ(error_kind([&] { img::store_to_file(src.view(), ""); }), img::ErrorKind::kInvalidArgument);
  rmdir(dir.c_str());
}

TEST(Stored, HostileHeadersAreRefused) {
  img::Image src = make_image(8, 8, 3, 11);
  std::vector<uint8_t> s = img::store(src.view(), img::StoredCodec::kLz4);
  std::vector<uint8_t> huge = s;
  const uint32_t side = 60000;
  // Writes 60000 into the two 4-byte fields at offsets 8 and 12 of an 8x8 LZ4 frame. The load must
  // refuse it rather than act on it.
  std::memcpy(huge.data() + 8, &side, 4);
  std::memcpy(huge.data() + 12, &side, 4);
  EXPECT_EQ(error_kind([&] { img::load(huge.data(), huge.size()); }), img::ErrorKind::kBadData);
  std::vector<uint8_t> truncated(s.begin(), s.end() - 3);
  EXPECT_EQ(error_kind([&] { img::load(truncated.data(), truncated.size()); }), img::ErrorKind::kBadData);
  EXPECT_EQ(error_kind([&] { img::load(s.data(), 8); }), img::ErrorKind::kBadData);
}

TEST(Lz4, RoundTripAndExactSize) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 7);
  std::vector<uint8_t> packed = img::lz4_compress(data.data(), data.size());
  // A period-7 pattern of 10000 bytes must compress below 1000 bytes.
  EXPECT_LT(packed.size(), data.size() / 10);
  std::vector<uint8_t> out(data.size());
  img::lz4_decompress(packed.data(), packed.size(), out.data(), out.size());
  EXPECT_EQ(out, data);
  // An output buffer one byte short must fail, so decompression needs the exact size.
  std::vector<uint8_t> small(data.size() - 1);
  EXPECT_EQ(error_kind([&] { img::lz4_decompress(packed.data(), packed.size(), small.data(), small.size()); }),
            img::ErrorKind::kBadData);
}

TEST(Resize, SizesAndErrors) {
  img::Image src = make_image(64, 48, 3, 12);
  img::Image up = img::resize(src.view(), 100, 90);
  EXPECT_EQ(up.width(), 100);
  EXPECT_EQ(up.height(), 90);
  img::Image same_size = img::resize(src.view(), 64, 48);
  // A same-size resize returns identical bytes. A side of 0 or kMaxSide+1 is an invalid argument.
  EXPECT_TRUE(same(same_size, src));
  EXPECT_EQ(error_kind([&] { img::resize(src.view(), 0, 10); }), img::ErrorKind::kInvalidArgument);
  EXPECT_EQ(error_kind([&] { img::resize(src.view(), img::kMaxSide + 1, 10); }), img::ErrorKind::kInvalidArgument);
}

// ---------------------------------------------------------------------------
// Failures as data (error_info.hpp)

TEST(ErrorInfo, KindsErrnoAndTextAreKept) {
  using K = img::ImagingErrorInfo;
  // describe_imaging_error is called inside the catch block, so it reads the exception in flight.
  // When fail throws nothing, a default K is returned.
  auto described = [](auto fail) {
    try {
      fail();
    } catch (...) {
      return img::describe_imaging_error();
    }
    return K{};
  };
  K io = described([] { throw img::Error(img::ErrorKind::kIo, "no room", ENOSPC); });
  EXPECT_EQ(io.kind, K::Io);
  EXPECT_EQ(io.sys_errno, ENOSPC);
  EXPECT_EQ(io.message, "no room");
  EXPECT_EQ(described([] { throw img::Error(img::ErrorKind::kInvalidArgument, "x"); }).kind, K::InvalidArgument);
  EXPECT_EQ(described([] { throw img::Error(img::ErrorKind::kBadData, "x"); }).kind, K::BadData);
  // std::bad_alloc maps to NoMemory, and other standard exceptions become Other while keeping
  // their what() text.
  EXPECT_EQ(described([] { throw std::bad_alloc(); }).kind, K::NoMemory);
  K other = described([] { throw std::logic_error("elsewhere"); });
  EXPECT_EQ(other.kind, K::Other);
  EXPECT_EQ(other.message, "elsewhere");
  // A real failure of the core: a JPEG that is not one.
  const uint8_t junk[4] = {1, 2, 3, 4};
  // A real decoder failure is classified as BadData, and its message contains "Failed to decode
  // JPEG".
  K bad = described([&] { img::decode_jpeg(junk, sizeof junk); });
  EXPECT_EQ(bad.kind, K::BadData);
  EXPECT_NE(bad.message.find("Failed to decode JPEG"), std::string::npos);
}
