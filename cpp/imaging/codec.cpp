// JPEG (libjpeg-turbo), PNG/WebP (OpenCV) and LZ4 codecs, stored frame forms.
#include "imaging.hpp"

#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace qv::imaging {

namespace {

// Both helpers are noreturn and are called as statements inside if-branches and switch cases, so
// no control path continues past them. Local bad_data calls inside a cv::Exception try block pass
// through, because they throw Error, not cv::Exception.
[[noreturn]] void bad_data(const std::string& message) { throw Error(ErrorKind::kBadData, message); }
[[noreturn]] void bad_arg(const std::string& message) { throw Error(ErrorKind::kInvalidArgument, message); }

// Rejects non-positive sides first, then oversize sides, then area. For example, 16384x4096 is
// exactly kMaxPixels (2^26) and passes, while 16384x4097 throws.
void check_decoded_size(int width, int height, const char* what) {
  if (width <= 0 || height <= 0)
    bad_data(std::string(what) + ": invalid image size " + std::to_string(width) + "x" + std::to_string(height));
  // Because of short-circuiting, the area is only computed when both sides are within kMaxSide,
  // and the product is taken in 64 bits.
  if (width > kMaxSide || height > kMaxSide || int64_t{width} * height > kMaxPixels)
    bad_data(std::string(what) + ": image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")");
}

// One TurboJPEG handle per thread and direction, destroyed with the thread.
struct TjHandle {
  // Null means no handle has been created yet, or the last one was discarded by tj_fail.
  tjhandle h = nullptr;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// A handle whose last call failed can keep state that breaks later calls, so
// a failure throws the handle away (the next call makes a fresh one).
TjHandle& decompressor_slot() {
  // Each thread gets its own slot, starting null. TjHandle's destructor runs at thread exit and
  // destroys whatever handle the slot then holds.
  thread_local TjHandle handle(nullptr);
  return handle;
}

TjHandle& compressor_slot() {
  thread_local TjHandle handle(nullptr);
  return handle;
}

// Creates the handle lazily on first use in a thread and reuses it afterwards. If creation fails,
// the slot stays null, so the next call tries again.
tjhandle decompressor() {
  TjHandle& slot = decompressor_slot();
  if (!slot.h) slot.h = tjInitDecompress();
  // Without a handle, TurboJPEG's global error text is read by passing nullptr.
  if (!slot.h) throw Error(ErrorKind::kBadData, std::string("JPEG decoder unavailable: ") + tjGetErrorStr2(nullptr));
  return slot.h;
}

tjhandle compressor() {
  TjHandle& slot = compressor_slot();
  if (!slot.h) slot.h = tjInitCompress();
  if (!slot.h) throw Error(ErrorKind::kBadData, std::string("JPEG encoder unavailable: ") + tjGetErrorStr2(nullptr));
  return slot.h;
}

// Throws the handle's error text after discarding the handle.
[[noreturn]] void tj_fail(TjHandle& slot, const std::string& prefix) {
  // The message is copied out before tjDestroy, because the error text belongs to the handle being
  // destroyed.
  std::string msg = prefix + (slot.h ? tjGetErrorStr2(slot.h) : "unknown error");
  // Clearing the slot makes the next decompressor() or compressor() call in this thread build a
  // fresh handle.
  if (slot.h) tjDestroy(slot.h);
  slot.h = nullptr;
  throw Error(ErrorKind::kBadData, msg);
}

// Only the first three bytes are tested. Anything longer is left to TurboJPEG's header parser.
bool is_jpeg(const uint8_t* d, size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

bool is_png(const uint8_t* d, size_t n) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return n >= 8 && std::memcmp(d, sig, 8) == 0;
}

bool is_webp(const uint8_t* d, size_t n) {
  // RIFF at offset 0 and WEBP at offset 8. The four RIFF size bytes in between are not checked.
  return n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0;
}

// Example: bytes 00 00 02 80 give 640.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t le32(const uint8_t* p) { return le24(p) | (uint32_t(p[3]) << 24); }

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Width and height from a PNG's IHDR chunk.
ImageInfo png_info(const uint8_t* d, size_t n) {
  // 24 bytes covers the signature, the IHDR length and tag (offsets 8..15), and the two size
  // fields at 16..23.
  if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) bad_data("Failed to decode PNG: missing IHDR header");
  uint32_t w = be32(d + 16), h = be32(d + 20);
  // Zero sizes pass here. decode_any rejects them afterwards through check_decoded_size.
  if (w > uint32_t(kMaxSide) || h > uint32_t(kMaxSide)) bad_data("Failed to decode PNG: image too large");
  return {int(w), int(h)};
}

// Canvas size from a WebP file's first chunk (VP8, VP8L or VP8X).
ImageInfo webp_info(const uint8_t* d, size_t n) {
  // The offsets read below are 23..29, so at least 30 bytes must be present.
  if (n >= 30 && std::memcmp(d + 12, "VP8 ", 4) == 0) {
    if (d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A) bad_data("Failed to decode WebP: bad VP8 frame header");
    // The masks keep the low 14 bits of each little-endian 16-bit field.
    return {int(le16(d + 26) & 0x3FFF), int(le16(d + 28) & 0x3FFF)};
  }
  if (n >= 25 && std::memcmp(d + 12, "VP8L", 4) == 0) {
    if (d[20] != 0x2F) bad_data("Failed to decode WebP: bad VP8L signature");
    // Width-1 sits in bits 0..13 and height-1 in bits 14..27 of this little-endian word. For
    // example, bits = 639 | (479 << 14) = 7848575 gives 640x480.
    uint32_t bits = le32(d + 21);
    return {int((bits & 0x3FFF) + 1), int(((bits >> 14) & 0x3FFF) + 1)};
  }
  if (n >= 30 && std::memcmp(d + 12, "VP8X", 4) == 0) {
    // The canvas sizes are 24-bit little-endian values stored minus one, at offsets 24 and 27 (the
    // bytes needed run up to 29).
    return {int(le24(d + 24) + 1), int(le24(d + 27) + 1)};
  }
  bad_data("Failed to decode WebP: unrecognised header");
}

// Decodes with OpenCV's imdecode into a new image of the given channel count.
Image opencv_decode(const uint8_t* data, size_t size, int channels, const char* what) {
  Image out;
  try {
    // The Mat wraps the caller's bytes without copying them, so data must outlive this function.
    // The const_cast only satisfies the Mat constructor; imdecode reads the buffer.
    cv::Mat buf(1, int(size), CV_8UC1, const_cast<uint8_t*>(data));
    cv::Mat mat = cv::imdecode(buf, channels == 1 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
    // Covers every outcome that is not an 8-bit image of exactly the requested channel count,
    // including OpenCV returning nothing.
    if (mat.empty() || mat.depth() != CV_8U || mat.channels() != channels) bad_data(std::string("Failed to decode ") + what);
    // This size check runs after OpenCV has already decoded. Callers that must bound OpenCV's
    // allocation check the header size before calling.
    check_decoded_size(mat.cols, mat.rows, (std::string("Failed to decode ") + what).c_str());
    out = Image::allocate(mat.cols, mat.rows, channels);
    const size_t row = size_t(mat.cols) * channels;
    // Rows are copied one at a time through mat.ptr, so any row padding OpenCV uses is dropped and
    // out stays packed.
    for (int y = 0; y < mat.rows; ++y) std::memcpy(out.data() + y * row, mat.ptr(y), row);
  } catch (const cv::Exception& e) {
    // Converts OpenCV's exception into kBadData, so callers only ever see Error.
    bad_data(std::string("Failed to decode ") + what + ": " + e.what());
  }
  return out;
}

// Plain size_t product. Every caller passes sizes already limited by check_storable or
// stored_info, so the result is at most kMaxPixels * 4 = 2^28 bytes.
size_t checked_pixels_bytes(int w, int h, int c) { return size_t(w) * size_t(h) * size_t(c); }

// Fills the 16-byte header described in imaging.hpp. p must have room for kStoredHeaderSize bytes.
void write_header(uint8_t* p, StoredCodec codec, int w, int h, int c, int rank) {
  // Three magic bytes followed by format version 1, which stored_info checks separately.
  std::memcpy(p, "QVF\x01", 4);
  p[4] = uint8_t(codec);
  p[5] = uint8_t(c);
  p[6] = uint8_t(rank);
  p[7] = 0;
  put_le32(p + 8, uint32_t(w));
  put_le32(p + 12, uint32_t(h));
}

// Applies the same rules stored_info enforces on decode, so any frame store accepts can be loaded
// back.
void check_storable(const ImageView& image, int rank) {
  if (image.channels < 1 || image.channels > 4)
    bad_arg("Unsupported channel count: " + std::to_string(image.channels));
  if (rank != 2 && rank != 3) bad_arg("Unsupported array rank: " + std::to_string(rank));
  // Rank 2 means a height x width array, so it can only describe one channel.
  if (rank == 2 && image.channels != 1) bad_arg("A two-dimensional image has one channel");
  if (image.width <= 0 || image.height <= 0)
    bad_arg("Cannot store an empty image (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
  if (image.width > kMaxSide || image.height > kMaxSide || int64_t{image.width} * image.height > kMaxPixels)
    bad_arg("Image too large to store (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
}

// Copies an image's rows into a packed buffer.
void pack_rows(const ImageView& image, uint8_t* out) {
  const size_t row = size_t(image.width) * image.channels;
  // Fast path: when rows are already packed, the whole image is one contiguous block.
  if (image.row_stride == ptrdiff_t(row)) {
    std::memcpy(out, image.data, row * image.height);
    return;
  }
  // Strided source: each row's width * channels bytes are copied and the padding between rows is
  // skipped.
  for (int y = 0; y < image.height; ++y) std::memcpy(out + y * row, image.row(y), row);
}

// RAII file descriptor.
struct Fd {
  int fd = -1;
  // Takes ownership of the descriptor. A negative value means there is nothing to close, which is
  // how callers disarm it.
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Keeps the errno value on the Error so the binding can report it as sys_errno.
[[noreturn]] void io_error(const std::string& what, const std::string& path, int err) {
  throw Error(ErrorKind::kIo, what + " " + path + ": " + std::strerror(err), err);
}

}  // namespace

// ---------------------------------------------------------------------------

Image Image::allocate(int width, int height, int channels) {
  // Zero width or height is allowed here, which gives an Image whose empty() is true.
  if (width < 0 || height < 0 || channels < 1 || channels > 4)
    bad_arg("Invalid image shape " + std::to_string(width) + "x" + std::to_string(height) + "x" +
            std::to_string(channels));
  Image img;
  size_t n = size_t(width) * size_t(height) * size_t(channels);
  // At least one byte is allocated, so a 0-sized image still has a non-null buffer.
  img.data_.reset(new uint8_t[n ? n : 1]);
  img.width_ = width;
  img.height_ = height;
  img.channels_ = channels;
  return img;
}

namespace {

struct JpegHeader {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

// Checks the data and reads the JPEG header with this thread's decompressor.
JpegHeader read_jpeg_header(tjhandle h, const uint8_t* data, size_t size) {
  // Every JPEG entry point calls this before touching TurboJPEG, so empty or foreign data never
  // reaches the library.
  if (!data || size == 0) bad_data("Failed to decode JPEG: empty data");
  if (!is_jpeg(data, size)) bad_data("Failed to decode JPEG: not a JPEG image");
  // Data over 0x7FFFFFFF bytes is rejected here.
  if (size > 0x7FFFFFFF) bad_data("Failed to decode JPEG: data too large");
  JpegHeader hdr;
  int subsamp = 0;
  // A header failure discards this thread's decompressor through tj_fail.
  if (tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &hdr.width, &hdr.height, &subsamp,
                          &hdr.colorspace) != 0)
    tj_fail(decompressor_slot(), "Failed to decode JPEG: ");
  return hdr;
}

}  // namespace

ImageInfo jpeg_info(const uint8_t* data, size_t size) {
  // Only the header is parsed. Nothing is decoded and no size limit is applied.
  const JpegHeader hdr = read_jpeg_header(decompressor(), data, size);
  return {hdr.width, hdr.height};
}

Image decode_jpeg(const uint8_t* data, size_t size, PixelFormat format) {
  tjhandle h = decompressor();
  const JpegHeader hdr = read_jpeg_header(h, data, size);
  const int w = hdr.width, hgt = hdr.height, cs = hdr.colorspace;
  // Size limits are enforced before any allocation or pixel decoding.
  check_decoded_size(w, hgt, "Failed to decode JPEG");
  // Any format other than kGray decodes to 3-channel BGR.
  const int channels = format == PixelFormat::kGray ? 1 : 3;
  // CMYK and YCCK sources are handed to OpenCV with the same channel count, and opencv_decode
  // rechecks the size.
  if (cs == TJCS_CMYK || cs == TJCS_YCCK) {
    // libjpeg-turbo has no CMYK -> BGR conversion; OpenCV does it.
    return opencv_decode(data, size, channels, "JPEG");
  }
  // The decode buffer is packed: pitch w * channels, passed below.
  Image out = Image::allocate(w, hgt, channels);
  // Corrupt or truncated data is an error (warnings included), never a
  // partially grey image; progressive scans are limited against slow inputs.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  // TurboJPEG converts any source colour space to the requested gray or BGR layout.
  if (tjDecompress2(h, data, static_cast<unsigned long>(size), out.data(), w, w * channels, hgt,
                    channels == 1 ? TJPF_GRAY : TJPF_BGR, flags) != 0)
    tj_fail(decompressor_slot(), "Failed to decode JPEG: ");
  return out;
}

Image decode_any(const uint8_t* data, size_t size) {
  if (!data || size == 0) bad_data("Failed to decode image: empty data");
  // This limit matches read_jpeg_header's, and size must also fit the int length opencv_decode
  // gives its Mat.
  if (size > 0x7FFFFFFF) bad_data("Failed to decode image: data too large");
  // The JPEG path does all its own checks, so it returns straight away.
  if (is_jpeg(data, size)) return decode_jpeg(data, size, PixelFormat::kBGR);
  ImageInfo info;
  const char* what;
  if (is_png(data, size)) {
    info = png_info(data, size);
    what = "PNG";
  } else if (is_webp(data, size)) {
    info = webp_info(data, size);
    what = "WebP";
  } else {
    bad_data("Failed to decode image: unrecognised format");
  }
  // Sizes come from the format's header, so oversized images are refused before OpenCV allocates
  // for them.
  check_decoded_size(info.width, info.height, (std::string("Failed to decode ") + what).c_str());
  // Always 3 channels. Grayscale or alpha sources are converted by IMREAD_COLOR.
  Image out = opencv_decode(data, size, 3, what);
  // Guards against a header that declares one size while the decoder produces another.
  if (out.width() != info.width || out.height() != info.height)
    bad_data(std::string("Failed to decode ") + what + ": size differs from its header");
  return out;
}

Image opencv_imdecode(const uint8_t* data, size_t size) {
  // Bad input produces an empty Image here instead of throwing.
  if (!data || size == 0 || size > 0x7FFFFFFF) return Image();
  try {
    // Formats without a header parser keep this 1x1 placeholder, which passes the size check and
    // leaves the decision to OpenCV.
    ImageInfo info{1, 1};
    if (is_jpeg(data, size)) info = jpeg_info(data, size);
    else if (is_png(data, size)) info = png_info(data, size);
    else if (is_webp(data, size)) info = webp_info(data, size);
    check_decoded_size(info.width, info.height, "Failed to decode image");
    // Even for JPEG, decoding goes through OpenCV, not TurboJPEG.
    return opencv_decode(data, size, 3, "image");
  } catch (const Error&) {
    // Every Error becomes an empty Image, including header, size and OpenCV failures, which
    // opencv_decode has already converted.
    return Image();
  }
}

std::vector<uint8_t> encode_jpeg(const ImageView& image, int quality, bool subsample_420) {
  if (image.channels != 1 && image.channels != 3)
    bad_arg("JPEG stores 1- or 3-channel images, got " + std::to_string(image.channels) + " channels");
  if (image.width <= 0 || image.height <= 0) bad_arg("Cannot encode an empty image");
  if (image.width > kMaxSide || image.height > kMaxSide) bad_arg("Image too large to encode");
  if (quality < 1 || quality > 100) bad_arg("JPEG quality must be 1..100, got " + std::to_string(quality));
  // The stride must cover a packed row and fit the int pitch TurboJPEG takes.
  if (image.row_stride < ptrdiff_t(image.width) * image.channels || image.row_stride > 0x7FFFFFFF)
    bad_arg("Unsupported row stride");
  tjhandle h = compressor();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // Grayscale input always uses gray sampling, so subsample_420 only matters for 3 channels.
  const int subsamp = image.channels == 1 ? TJSAMP_GRAY : (subsample_420 ? TJSAMP_420 : TJSAMP_444);
  const int pf = image.channels == 1 ? TJPF_GRAY : TJPF_BGR;
  // TurboJPEG allocates buf itself and sets len to the encoded size.
  if (tjCompress2(h, image.data, image.width, int(image.row_stride), image.height, pf, &buf, &len, subsamp, quality,
                  0) != 0) {
    // Any buffer allocated before the failure is freed before tj_fail throws.
    if (buf) tjFree(buf);
    tj_fail(compressor_slot(), "Failed to encode JPEG: ");
  }
  // The bytes are copied into an owned vector so the TurboJPEG buffer can be released with tjFree
  // straight after.
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

std::vector<uint8_t> encode_png(const ImageView& image) {
  if (image.channels != 1 && image.channels != 3 && image.channels != 4)
    bad_arg("PNG stores 1-, 3- or 4-channel images, got " + std::to_string(image.channels) + " channels");
  if (image.width <= 0 || image.height <= 0) bad_arg("Cannot encode an empty image");
  std::vector<uint8_t> out;
  try {
    // The Mat wraps the view without copying, and its step honours row_stride.
    cv::Mat mat(image.height, image.width, CV_8UC(image.channels), const_cast<uint8_t*>(image.data),
                size_t(image.row_stride));
    // OpenCV picks the PNG encoder from the ".png" extension.
    if (!cv::imencode(".png", mat, out)) bad_data("Failed to encode PNG");
  } catch (const cv::Exception& e) {
    bad_data(std::string("Failed to encode PNG: ") + e.what());
  }
  return out;
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> lz4_compress(const uint8_t* data, size_t size) {
  if (size > size_t(LZ4_MAX_INPUT_SIZE)) bad_arg("Data too large for LZ4");
  // size is at most LZ4_MAX_INPUT_SIZE here, so the int conversion and the bound are defined.
  const int bound = LZ4_compressBound(int(size));
  std::vector<uint8_t> out(size_t(bound) ? size_t(bound) : 1);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data()),
                                     int(size), bound);
  // A non-positive result only counts as failure when there was input to compress.
  if (n <= 0 && size > 0) bad_data("LZ4 compression failed");
  // Trims the worst-case buffer to the bytes actually produced, or to empty when n is not
  // positive.
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

void lz4_decompress(const uint8_t* data, size_t size, uint8_t* out, size_t out_size) {
  // Both lengths must fit the int parameters of LZ4_decompress_safe.
  if (size > 0x7FFFFFFF || out_size > 0x7FFFFFFF) bad_data("LZ4 block too large");
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out), int(size),
                                    int(out_size));
  // A block that decodes to fewer bytes than out_size is rejected too, so callers never get a
  // partly filled buffer.
  if (n < 0 || size_t(n) != out_size) bad_data("Corrupt LZ4 data");
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> store(const ImageView& image, StoredCodec codec, int rank) {
  // Every check runs before any output is built.
  check_storable(image, rank);
  const int w = image.width, h = image.height, c = image.channels;
  // Example: 640x480x3 gives 921600 payload bytes for kRaw.
  const size_t raw = checked_pixels_bytes(w, h, c);
  std::vector<uint8_t> out;
  switch (codec) {
    case StoredCodec::kRaw: {
      // The first 16 bytes are left for the header, which is written after the switch.
      out.resize(kStoredHeaderSize + raw);
      pack_rows(image, out.data() + kStoredHeaderSize);
      break;
    }
    case StoredCodec::kJpeg: {
      // Repeats encode_jpeg's channel rule with a frame-specific message.
      if (c != 1 && c != 3) bad_arg("JPEG stores 1- or 3-channel frames, got " + std::to_string(c) + " channels");
      std::vector<uint8_t> jpeg = encode_jpeg(image, kStoredJpegQuality);
      out.resize(kStoredHeaderSize + jpeg.size());
      std::memcpy(out.data() + kStoredHeaderSize, jpeg.data(), jpeg.size());
      break;
    }
    case StoredCodec::kLz4: {
      const uint8_t* src = image.data;
      std::unique_ptr<uint8_t[]> packed;
      // Only strided input is copied into a packed temporary. Packed input is compressed in place.
      if (image.row_stride != ptrdiff_t(w) * c) {
        packed.reset(new uint8_t[raw]);
        pack_rows(image, packed.get());
        src = packed.get();
      }
      // raw is at most 2^28 bytes, below LZ4's input limit, so int(raw) is exact.
      const int bound = LZ4_compressBound(int(raw));
      out.resize(kStoredHeaderSize + size_t(bound));
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(src),
                                         reinterpret_cast<char*>(out.data() + kStoredHeaderSize), int(raw), bound);
      // raw is always positive here, so any non-positive result is a failure.
      if (n <= 0) bad_data("LZ4 compression failed");
      out.resize(kStoredHeaderSize + size_t(n));
      break;
    }
    case StoredCodec::kFile:
      bad_arg("File-backed frames are written with store_to_file");
    default:
      bad_arg("Unknown stored codec " + std::to_string(int(codec)));
  }
  // Reached only by kRaw, kJpeg and kLz4; the other cases throw.
  write_header(out.data(), codec, w, h, c, rank);
  return out;
}

std::vector<uint8_t> store_to_file(const ImageView& image, const std::string& dir, int rank) {
  // The NUL check below matters because the path is later handed to C APIs that stop at the first
  // NUL.
  if (dir.empty()) bad_arg("A temporary directory is required to store frames as files");
  if (dir.find('\0') != std::string::npos) bad_arg("Invalid directory path");
  std::vector<uint8_t> record = store(image, StoredCodec::kLz4, rank);
  std::string path = dir;
  // dir is known to be non-empty, so back() is valid.
  if (path.back() != '/') path += '/';
  path += "frame-XXXXXX.qvf";
  // mkostemps replaces the six X's in place, so it needs a writable NUL-terminated copy. The
  // suffix length 4 keeps ".qvf" fixed.
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  // The file is created exclusively, and O_CLOEXEC keeps the descriptor out of child processes.
  Fd fd(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
  if (fd.fd < 0) io_error("Cannot create frame file in", dir, errno);
  // path now holds the generated file name that will be recorded.
  path.assign(tmpl.data());
  size_t done = 0;
  while (done < record.size()) {
    // Partial writes continue from done. EINTR retries without advancing.
    ssize_t n = ::write(fd.fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is reported as EIO. The partial file is unlinked before throwing.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      io_error("Cannot write frame file", path, err);
    }
    done += size_t(n);
  }
  // close is checked because deferred write errors can surface there.
  if (::close(fd.fd) != 0) {
    int err = errno;
    // The descriptor is disarmed before throwing, so Fd's destructor does not close it a second
    // time.
    fd.fd = -1;
    ::unlink(path.c_str());
    io_error("Cannot write frame file", path, err);
  }
  // Disarmed after the successful close for the same reason.
  fd.fd = -1;
  // The path is stored without a terminating NUL, and load_file takes its length from the record
  // size.
  std::vector<uint8_t> out(kStoredHeaderSize + path.size());
  write_header(out.data(), StoredCodec::kFile, image.width, image.height, image.channels, rank);
  // The recorded header keeps the image's shape and rank, which load_file matches against the
  // file's own header.
  std::memcpy(out.data() + kStoredHeaderSize, path.data(), path.size());
  return out;
}

StoredInfo stored_info(const uint8_t* data, size_t size) {
  // Only the header is validated. Payload length and content are checked by load_impl.
  if (!data || size < kStoredHeaderSize) bad_data("Invalid stored frame: too short");
  if (std::memcmp(data, "QVF", 3) != 0) bad_data("Invalid stored frame: bad magic");
  if (data[3] != 1) bad_data("Invalid stored frame: unsupported version " + std::to_string(data[3]));
  StoredInfo info;
  // kFile is the highest codec value, so any larger byte is rejected before the enum cast.
  if (data[4] > uint8_t(StoredCodec::kFile)) bad_data("Invalid stored frame: unknown codec " + std::to_string(data[4]));
  info.codec = StoredCodec(data[4]);
  info.channels = data[5];
  info.rank = data[6];
  // Sizes are read as unsigned 32-bit, so a huge value cannot turn negative before the range
  // checks below.
  const uint32_t w = le32(data + 8), h = le32(data + 12);
  if (info.channels < 1 || info.channels > 4) bad_data("Invalid stored frame: bad channel count");
  if ((info.rank != 2 && info.rank != 3) || (info.rank == 2 && info.channels != 1))
    bad_data("Invalid stored frame: bad array rank");
  // The same limits as check_storable; zero sides are invalid.
  if (w == 0 || h == 0 || w > uint32_t(kMaxSide) || h > uint32_t(kMaxSide) || uint64_t(w) * h > uint64_t(kMaxPixels))
    bad_data("Invalid stored frame: bad size");
  info.width = int(w);
  info.height = int(h);
  return info;
}

namespace {

Image load_impl(const uint8_t* data, size_t size, bool allow_file);

Image load_file(const StoredInfo& info, const uint8_t* data, size_t size) {
  // The payload bytes after the header form the path. stored_info has guaranteed that size is at
  // least the header size.
  std::string path(reinterpret_cast<const char*>(data + kStoredHeaderSize), size - kStoredHeaderSize);
  // An embedded NUL would make open see a shorter path than the one recorded, so it is rejected.
  if (path.empty() || path.find('\0') != std::string::npos) bad_data("Invalid stored frame: bad file path");
  // O_NOFOLLOW makes opening fail if the last path component is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) io_error("Cannot open frame file", path, errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) io_error("Cannot read frame file", path, errno);
  const size_t raw = checked_pixels_bytes(info.width, info.height, info.channels);
  // The largest kLz4 record this shape can produce. For example, 640x480x3 gives 921600 +
  // 921600/255 + 16 = 925230 LZ4 bytes, and 925246 with the header.
  const size_t limit = kStoredHeaderSize + size_t(LZ4_compressBound(int(raw)));
  // Non-regular files and sizes outside header..limit are refused before the buffer is allocated.
  if (!S_ISREG(st.st_mode) || st.st_size < off_t(kStoredHeaderSize) || size_t(st.st_size) > limit)
    bad_data("Invalid frame file " + path);
  std::vector<uint8_t> record(size_t(st.st_size));
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::read(fd.fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_error("Cannot read frame file", path, errno);
    // End of file before st_size bytes means the file shrank after fstat.
    if (n == 0) bad_data("Invalid frame file " + path + ": truncated");
    done += size_t(n);
  }
  // The file's own header is validated like any stored frame.
  StoredInfo inner = stored_info(record.data(), record.size());
  // The inner frame must be kLz4 with the outer width, height and channels. Rank is not compared.
  if (inner.codec != StoredCodec::kLz4 || inner.width != info.width || inner.height != info.height ||
      inner.channels != info.channels)
    bad_data("Invalid frame file " + path + ": content does not match");
  // allow_file is false, so a file that names another file is refused instead of being followed.
  return load_impl(record.data(), record.size(), false);
}

Image load_impl(const uint8_t* data, size_t size, bool allow_file) {
  const StoredInfo info = stored_info(data, size);
  const uint8_t* payload = data + kStoredHeaderSize;
  const size_t payload_size = size - kStoredHeaderSize;
  // stored_info has already bounded the sizes, so this is at most 2^28 bytes.
  const size_t raw = checked_pixels_bytes(info.width, info.height, info.channels);
  switch (info.codec) {
    case StoredCodec::kRaw: {
      // Raw payloads must match the packed size exactly, with no trailing bytes.
      if (payload_size != raw) bad_data("Invalid stored frame: payload size does not match");
      Image out = Image::allocate(info.width, info.height, info.channels);
      std::memcpy(out.data(), payload, raw);
      return out;
    }
    case StoredCodec::kJpeg: {
      if (info.channels != 1 && info.channels != 3) bad_data("Invalid stored frame: bad channel count for JPEG");
      // The requested format forces the recorded channel count, so only width and height need
      // checking afterwards.
      Image out = decode_jpeg(payload, payload_size, info.channels == 1 ? PixelFormat::kGray : PixelFormat::kBGR);
      // A JPEG whose size disagrees with the record header is refused.
      if (out.width() != info.width || out.height() != info.height)
        bad_data("Invalid stored frame: JPEG size does not match");
      return out;
    }
    case StoredCodec::kLz4: {
      Image out = Image::allocate(info.width, info.height, info.channels);
      // Throws unless the block expands to exactly the packed image size.
      lz4_decompress(payload, payload_size, out.data(), raw);
      return out;
    }
    case StoredCodec::kFile:
      // Reached with allow_file false only for a kFile record found inside a frame file.
      if (!allow_file) bad_data("Invalid stored frame: nested file reference");
      return load_file(info, data, size);
  }
  // Unreachable for headers accepted by stored_info. It ends the function with a throw for any
  // other enum value.
  bad_data("Invalid stored frame: unknown codec");
}

}  // namespace

// The public entry point allows one level of file indirection.
Image load(const uint8_t* data, size_t size) { return load_impl(data, size, true); }

}  // namespace qv::imaging
