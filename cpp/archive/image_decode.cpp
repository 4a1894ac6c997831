/*
 * Decodes encoded image bytes into a continuous 8-bit BGR matrix through OpenCV. Before decoding,
 * it peeks at PNG, WebP or JPEG headers and rejects images whose declared size exceeds the imaging
 * limits. Formats the peek does not recognise go straight to OpenCV. Every failure, including
 * OpenCV exceptions, comes back as an empty matrix.
 */
#include "image_decode.hpp"

#include <climits>
#include <cstring>
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "imaging.hpp"

namespace qv::archive {

namespace {

struct Dims {
  int64_t width = 0;
  int64_t height = 0;
};

// PNG stores its dimensions big-endian; the WebP fields read by the helpers below are
// little-endian.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

// Image size from the header of a PNG, WebP or JPEG image; nullopt when the
// format is not one of those or its header cannot be read.
std::optional<Dims> peek_dims(const uint8_t* d, size_t n) {
  static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Width and height are the first two fields of the IHDR chunk, at bytes 16 and 20.
  if (n >= 24 && std::memcmp(d, png_sig, 8) == 0 && std::memcmp(d + 12, "IHDR", 4) == 0)
    return Dims{be32(d + 16), be32(d + 20)};
  if (n >= 30 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) {
    // This chunk stores width-1 and height-1 as 24-bit fields, hence the +1.
    if (std::memcmp(d + 12, "VP8X", 4) == 0) return Dims{int64_t(le24(d + 24)) + 1, int64_t(le24(d + 27)) + 1};
    if (std::memcmp(d + 12, "VP8L", 4) == 0 && d[20] == 0x2f) {
      const uint32_t bits = uint32_t(d[21]) | (uint32_t(d[22]) << 8) | (uint32_t(d[23]) << 16) | (uint32_t(d[24]) << 24);
      // Width and height are two packed 14-bit fields, each stored minus one.
      return Dims{int64_t(bits & 0x3fff) + 1, int64_t((bits >> 14) & 0x3fff) + 1};
    }
    // The lossy header stores 14-bit dimensions without the minus-one offset.
    if (std::memcmp(d + 12, "VP8 ", 4) == 0) return Dims{le16(d + 26) & 0x3fff, le16(d + 28) & 0x3fff};
    return std::nullopt;
  }
  if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) {
    try {
      // JPEG sizes come from the imaging library's parser. A parse error returns nullopt, which
      // leaves the decision to OpenCV.
      const auto info = qv::imaging::jpeg_info(d, n);
      return Dims{info.width, info.height};
    } catch (const qv::imaging::Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

cv::Mat decode_bgr(const uint8_t* data, size_t size) {
  // The limit is INT_MAX because the byte buffer is wrapped as a cv::Mat whose column count is an
  // int.
  if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return {};
  // Refuse images whose header asks for an absurd amount of memory.
  if (auto dims = peek_dims(data, size)) {
    // The product is computed only after both sides pass kMaxSide, thanks to short-circuit
    // evaluation, so it cannot overflow int64.
    if (dims->width > qv::imaging::kMaxSide || dims->height > qv::imaging::kMaxSide ||
        dims->width * dims->height > qv::imaging::kMaxPixels)
      return {};
  }
  try {
    // Wraps the caller's bytes without copying them.
    const cv::Mat buf(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(data));
    cv::Mat img = cv::imdecode(buf, cv::IMREAD_COLOR);
    if (img.empty() || img.type() != CV_8UC3) return {};
    // Cloning guarantees the continuous layout that callers rely on.
    if (!img.isContinuous()) img = img.clone();
    return img;
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace qv::archive
