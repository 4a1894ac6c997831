// Image codecs, stored frame forms, resizing and face compositing.
//
// Plain C++ (no Python). Images are 8-bit, interleaved height x width x
// channels ("HWC"), colour images in BGR order. Every function either returns
// its result or throws qv::imaging::Error; nothing is written to an output on
// failure. All functions are thread-safe (no shared mutable state; per-thread
// codec handles are cached internally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::imaging {

// Largest width or height accepted for any decoded, resized or stored image.
inline constexpr int kMaxSide = 16384;
// Largest pixel count of a decoded image (guards against huge allocations on
// hostile headers): 64 Mpx, i.e. 192 MiB for a BGR image.
inline constexpr int64_t kMaxPixels = int64_t{1} << 26;

// What went wrong; the Python binding maps kInvalidArgument to ValueError,
// kIo to OSError (with `sys_errno`) and everything else to RuntimeError.
enum class ErrorKind { kInvalidArgument, kBadData, kIo };

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int sys_errno = 0)
      : std::runtime_error(message), kind_(kind), errno_(sys_errno) {}
  ErrorKind kind() const noexcept { return kind_; }
  int sys_errno() const noexcept { return errno_; }

 private:
  ErrorKind kind_;
  int errno_;
};

// Read-only view of an image whose pixels are packed within each row
// (channel stride 1, pixel stride `channels`); rows are `row_stride` bytes
// apart (>= width * channels).
struct ImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  ptrdiff_t row_stride = 0;

  ImageView() = default;
  ImageView(const uint8_t* d, int w, int h, int c, ptrdiff_t stride = 0)
      : data(d), width(w), height(h), channels(c), row_stride(stride ? stride : ptrdiff_t{w} * c) {}
  const uint8_t* row(int y) const { return data + y * row_stride; }
  bool empty() const { return width <= 0 || height <= 0; }
};

// Writeable view, same layout rules as ImageView.
struct MutableImageView {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  ptrdiff_t row_stride = 0;

  MutableImageView() = default;
  MutableImageView(uint8_t* d, int w, int h, int c, ptrdiff_t stride = 0)
      : data(d), width(w), height(h), channels(c), row_stride(stride ? stride : ptrdiff_t{w} * c) {}
  uint8_t* row(int y) const { return data + y * row_stride; }
  operator ImageView() const { return ImageView(data, width, height, channels, row_stride); }
};

// An owned, packed image (row stride = width * channels). The buffer is not
// zero-initialised by `allocate`. `release()` hands the buffer to the caller
// (free it with `delete[]`), e.g. to give it to a NumPy array.
class Image {
 public:
  Image() = default;
  // Allocates width * height * channels bytes; throws Error on bad sizes.
  static Image allocate(int width, int height, int channels);

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  size_t size_bytes() const { return size_t(width_) * size_t(height_) * size_t(channels_); }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  ImageView view() const { return ImageView(data_.get(), width_, height_, channels_); }
  MutableImageView mutable_view() { return MutableImageView(data_.get(), width_, height_, channels_); }
  uint8_t* release() { return data_.release(); }
  bool empty() const { return !data_ || width_ <= 0 || height_ <= 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  int width_ = 0, height_ = 0, channels_ = 0;
};

// Pixel layout asked of a decoder.
enum class PixelFormat {
  kBGR,   // 3 channels, blue first (colour and grayscale sources alike)
  kGray,  // 1 channel (colour sources are converted to luma)
};

// Width and height of an encoded image, read from its header only.
struct ImageInfo {
  int width = 0;
  int height = 0;
};

// ---------------------------------------------------------------------------
// Decoding

// Decodes one JPEG image with libjpeg-turbo. Always returns `format`'s
// channel count (BGR: 3), whatever the JPEG's own colour space; CMYK/YCCK
// JPEGs go through OpenCV. Throws kBadData for data that is not a decodable
// JPEG (empty, truncated, corrupt, larger than kMaxSide / kMaxPixels).
Image decode_jpeg(const uint8_t* data, size_t size, PixelFormat format = PixelFormat::kBGR);

// Size of a JPEG image from its header; throws kBadData if not a JPEG.
ImageInfo jpeg_info(const uint8_t* data, size_t size);

// Decodes a JPEG, PNG or WebP image (the format is recognised from its
// signature) to 3-channel BGR: JPEG with libjpeg-turbo, the others with
// OpenCV's imdecode (IMREAD_COLOR). Other formats, undecodable data and
// images beyond kMaxSide / kMaxPixels throw kBadData.
Image decode_any(const uint8_t* data, size_t size);

// OpenCV's imdecode in IMREAD_COLOR mode (3-channel BGR) for any format
// OpenCV reads. Returns an empty Image when OpenCV yields no image, also for
// JPEG/PNG/WebP data whose header declares more than kMaxSide / kMaxPixels.
Image opencv_imdecode(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// Encoding

// JPEG-encodes a 1-channel (grayscale) or 3-channel (BGR) image. `quality`
// is 1..100. Chroma subsampling 4:2:0 unless `subsample_420` is false (4:4:4).
std::vector<uint8_t> encode_jpeg(const ImageView& image, int quality = 95, bool subsample_420 = true);

// PNG-encodes a 1-, 3- (BGR) or 4-channel (BGRA) image with OpenCV.
std::vector<uint8_t> encode_png(const ImageView& image);

// ---------------------------------------------------------------------------
// Stored frame forms
//
// A stored frame is a byte string: a 16-byte header followed by a payload.
//   bytes 0..3   magic "QVF" + format version 1
//   byte  4      codec (StoredCodec)
//   byte  5      channels (1..4)
//   byte  6      array rank the frame had (2: height x width, 3: HWC)
//   byte  7      0
//   bytes 8..11  width, little-endian uint32
//   bytes 12..15 height, little-endian uint32
// Payload by codec: kRaw the packed pixels; kJpeg one JPEG image (1 or 3
// channels only); kLz4 one LZ4 block of the packed pixels; kFile the UTF-8
// path of a file that holds a complete kLz4 stored frame of the same shape.

enum class StoredCodec : uint8_t { kRaw = 0, kJpeg = 1, kLz4 = 2, kFile = 3 };

inline constexpr size_t kStoredHeaderSize = 16;

struct StoredInfo {
  StoredCodec codec = StoredCodec::kRaw;
  int width = 0;
  int height = 0;
  int channels = 0;
  int rank = 3;
};

// Quality used for kJpeg stored frames.
inline constexpr int kStoredJpegQuality = 95;

// Encodes `image` (rank 2 or 3, recorded for decode) with `codec`; not kFile.
std::vector<uint8_t> store(const ImageView& image, StoredCodec codec, int rank = 3);

// Writes `image` as a kLz4 stored frame into a new file (mode 0600, random
// name) inside directory `dir` and returns the kFile stored form naming it.
// Throws kInvalidArgument for an empty `dir`, kIo when the file cannot be
// written (no partial file is left behind).
std::vector<uint8_t> store_to_file(const ImageView& image, const std::string& dir, int rank = 3);

// Parses and checks a stored frame's header (not the payload).
StoredInfo stored_info(const uint8_t* data, size_t size);

// Decodes a stored frame into a new packed image with the recorded width,
// height and channels. Throws kBadData for a malformed or inconsistent
// stored form, kIo when a kFile frame's file cannot be read.
Image load(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// Resizing and compositing

enum class Interpolation {
  kAuto,    // shrinking both sides by a factor k >= 2: k x k block averaging
            // (area) by the whole factor, then bilinear for the rest (exact
            // area averaging when the sides do not divide); else bilinear
  kLinear,  // OpenCV INTER_LINEAR
  kArea,    // OpenCV INTER_AREA
  kNearest, // OpenCV INTER_NEAREST
};

// Resizes `src` to width x height (each 1..kMaxSide) with OpenCV. Same
// channel count (1..4). Throws kInvalidArgument for a bad size or empty src.
Image resize(const ImageView& src, int width, int height, Interpolation interp = Interpolation::kAuto);

// Same, into a caller-owned packed or strided destination whose size gives
// the target size (dst must not overlap src).
void resize_into(const ImageView& src, const MutableImageView& dst, Interpolation interp = Interpolation::kAuto);

// Blends `crop` into the face box of `frame` through `mask`, in place:
// for every pixel of rows y1 .. y1+height-1 and columns x1 .. x1+width-1,
//   out = (crop * m + frame * (255 - m) + 127) / 255   (integer division),
// with m the mask value (per channel for a mask with the frame's channel
// count, per pixel for a 1-channel mask). The crop is first brought to the
// box size with bilinear resizing when its size differs.
//
// Checks, all before anything is written (kBadData, message says which):
//   0 <= x1, 0 <= y1, 0 <= width, 0 <= height,
//   x1 + width <= frame.width, y1 + height <= frame.height;
//   mask is exactly height x width with 1 or frame.channels channels;
//   crop has frame.channels channels and is non-empty (unless the box is).
// An empty box (width or height 0) that passes the checks writes nothing.
void blend_face_region(const MutableImageView& frame, int64_t x1, int64_t y1, int64_t width, int64_t height,
                       const ImageView& crop, const ImageView& mask);

// ---------------------------------------------------------------------------
// LZ4 (liblz4 block format)

// Compresses `size` bytes into one LZ4 block.
std::vector<uint8_t> lz4_compress(const uint8_t* data, size_t size);

// Decompresses one LZ4 block into exactly `out_size` bytes at `out`; throws
// kBadData unless the block decodes to exactly that many bytes.
void lz4_decompress(const uint8_t* data, size_t size, uint8_t* out, size_t out_size);

}  // namespace qv::imaging
