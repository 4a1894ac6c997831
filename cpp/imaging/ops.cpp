// Resizing (OpenCV) and masked compositing of a crop into a frame.
#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging.hpp"

namespace qv::imaging {

namespace {

[[noreturn]] void bad_data(const std::string& message) { throw Error(ErrorKind::kBadData, message); }
[[noreturn]] void bad_arg(const std::string& message) { throw Error(ErrorKind::kInvalidArgument, message); }

std::string size_text(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

bool packed_rows_ok(const ImageView& v) { return v.row_stride >= ptrdiff_t(v.width) * v.channels; }

int cv_interpolation(Interpolation interp) {
  switch (interp) {
    case Interpolation::kArea:
      return cv::INTER_AREA;
    case Interpolation::kNearest:
      return cv::INTER_NEAREST;
    default:
      return cv::INTER_LINEAR;
  }
}

// Byte range [begin, end) that a view's pixels occupy.
std::pair<const uint8_t*, const uint8_t*> extent(const uint8_t* data, int w, int h, int c, ptrdiff_t stride) {
  if (w <= 0 || h <= 0) return {data, data};
  return {data, data + ptrdiff_t(h - 1) * stride + ptrdiff_t(w) * c};
}

bool overlaps(std::pair<const uint8_t*, const uint8_t*> a, std::pair<const uint8_t*, const uint8_t*> b) {
  return a.first < b.second && b.first < a.second;
}

// Per-thread scratch buffers of the compositing path (reused across calls).
struct BlendScratch {
  std::vector<uint8_t> crop;  // crop brought to the box size
  std::vector<uint8_t> mask;  // mask copy when it aliases the frame
  std::vector<uint8_t> row;   // one row of a 1-channel mask widened to the frame's channels
};

BlendScratch& scratch() {
  thread_local BlendScratch s;
  return s;
}

// out = round((a * m + f * (255 - m)) / 255), exact for all 8-bit inputs.
// All intermediate values fit 16 bits (a*m + f*(255-m) + 128 <= 65153), which
// lets the compiler process 8 or 16 bytes per instruction.
inline void blend_row(uint8_t* __restrict f, const uint8_t* __restrict a, const uint8_t* __restrict m, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t mm = m[i];
    const uint16_t v = uint16_t(uint16_t(a[i]) * mm + uint16_t(f[i]) * uint16_t(255 - mm) + 128);
    f[i] = uint8_t(uint16_t(v + (v >> 8)) >> 8);
  }
}

}  // namespace

void resize_into(const ImageView& src, const MutableImageView& dst, Interpolation interp) {
  if (src.channels < 1 || src.channels > 4) bad_arg("Unsupported channel count: " + std::to_string(src.channels));
  if (dst.channels != src.channels) bad_arg("Source and destination channel counts differ");
  if (src.empty()) bad_arg("Cannot resize an empty image (" + size_text(src.width, src.height) + ")");
  if (dst.width <= 0 || dst.height <= 0 || dst.width > kMaxSide || dst.height > kMaxSide)
    bad_arg("Invalid target size " + size_text(dst.width, dst.height) + " (each side must be 1.." +
            std::to_string(kMaxSide) + ")");
  if (!packed_rows_ok(src) || dst.row_stride < ptrdiff_t(dst.width) * dst.channels)
    bad_arg("Unsupported row stride");
  const size_t row = size_t(src.width) * src.channels;
  if (src.width == dst.width && src.height == dst.height) {
    for (int y = 0; y < src.height; ++y) std::memcpy(dst.row(y), src.row(y), row);
    return;
  }
  try {
    const cv::Mat in(src.height, src.width, CV_8UC(src.channels), const_cast<uint8_t*>(src.data),
                     size_t(src.row_stride));
    cv::Mat out(dst.height, dst.width, CV_8UC(dst.channels), dst.data, size_t(dst.row_stride));
    if (interp == Interpolation::kAuto) {
      // Shrinking by a whole factor of 2 or more on both sides: average
      // k x k blocks first (exact area averaging, OpenCV's fast path), then
      // interpolate the remaining factor (< 2) bilinearly. Several times
      // faster than area averaging by a fractional factor, at nearly its
      // quality. Other cases interpolate bilinearly.
      const int kx = src.width / dst.width, ky = src.height / dst.height;
      if (kx >= 2 && ky >= 2) {
        if (src.width % kx == 0 && src.height % ky == 0) {
          const int iw = src.width / kx, ih = src.height / ky;
          if (iw == dst.width && ih == dst.height) {
            cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
          } else {
            thread_local cv::Mat mid;
            mid.create(ih, iw, CV_8UC(src.channels));
            cv::resize(in, mid, mid.size(), 0, 0, cv::INTER_AREA);
            cv::resize(mid, out, out.size(), 0, 0, cv::INTER_LINEAR);
          }
        } else {
          cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
        }
      } else {
        cv::resize(in, out, out.size(), 0, 0, cv::INTER_LINEAR);
      }
    } else {
      cv::resize(in, out, out.size(), 0, 0, cv_interpolation(interp));
    }
    if (out.data != dst.data) bad_data("Resize did not write the destination");
  } catch (const cv::Exception& e) {
    bad_data(std::string("Resize failed: ") + e.what());
  }
}

Image resize(const ImageView& src, int width, int height, Interpolation interp) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    bad_arg("Invalid target size " + size_text(width, height) + " (each side must be 1.." + std::to_string(kMaxSide) +
            ")");
  if (src.channels < 1 || src.channels > 4) bad_arg("Unsupported channel count: " + std::to_string(src.channels));
  if (src.empty()) bad_arg("Cannot resize an empty image (" + size_text(src.width, src.height) + ")");
  Image out = Image::allocate(width, height, src.channels);
  resize_into(src, out.mutable_view(), interp);
  return out;
}

void blend_face_region(const MutableImageView& frame, int64_t x1, int64_t y1, int64_t width, int64_t height,
                       const ImageView& crop, const ImageView& mask) {
  const int64_t W = frame.width, H = frame.height;
  const int C = frame.channels;
  if (C < 1 || C > 4) bad_data("Unsupported frame channel count: " + std::to_string(C));
  if (frame.row_stride < ptrdiff_t(W) * C) bad_data("Unsupported frame row stride");
  // The face box must lie inside the frame (checked without overflow).
  if (x1 < 0 || y1 < 0 || width < 0 || height < 0 || width > W || height > H || x1 > W - width ||
      y1 > H - height) {
    bad_data("Face region (x1=" + std::to_string(x1) + ", y1=" + std::to_string(y1) + ", width=" +
             std::to_string(width) + ", height=" + std::to_string(height) + ") does not fit in the " +
             size_text(W, H) + " frame");
  }
  if (mask.width != width || mask.height != height)
    bad_data("Mask size " + size_text(mask.width, mask.height) + " does not match face region size " +
             size_text(width, height));
  if (mask.channels != 1 && mask.channels != C)
    bad_data("Mask has " + std::to_string(mask.channels) + " channels; expected 1 or " + std::to_string(C));
  if (width == 0 || height == 0) return;
  if (crop.channels != C)
    bad_data("Avatar crop has " + std::to_string(crop.channels) + " channels; the frame has " + std::to_string(C));
  if (crop.empty()) bad_data("Avatar crop is empty (" + size_text(crop.width, crop.height) + ")");
  if (!packed_rows_ok(crop) || !packed_rows_ok(mask)) bad_data("Unsupported row stride");

  const int w = int(width), h = int(height);
  const size_t box_row = size_t(w) * C;
  BlendScratch& s = scratch();
  const auto frame_extent = extent(frame.data, W, H, C, frame.row_stride);

  // Bring the crop to the box size (into scratch). A crop or mask that shares
  // memory with the frame is copied first so the writes cannot feed back.
  ImageView a = crop;
  if (crop.width != w || crop.height != h) {
    s.crop.resize(box_row * h);
    resize_into(crop, MutableImageView(s.crop.data(), w, h, C), Interpolation::kLinear);
    a = ImageView(s.crop.data(), w, h, C);
  } else if (overlaps(frame_extent, extent(crop.data, crop.width, crop.height, C, crop.row_stride))) {
    s.crop.resize(box_row * h);
    for (int y = 0; y < h; ++y) std::memcpy(s.crop.data() + y * box_row, crop.row(y), box_row);
    a = ImageView(s.crop.data(), w, h, C);
  }
  ImageView m = mask;
  if (overlaps(frame_extent, extent(mask.data, mask.width, mask.height, mask.channels, mask.row_stride))) {
    const size_t mrow = size_t(w) * mask.channels;
    s.mask.resize(mrow * h);
    for (int y = 0; y < h; ++y) std::memcpy(s.mask.data() + y * mrow, mask.row(y), mrow);
    m = ImageView(s.mask.data(), w, h, mask.channels);
  }

  if (m.channels == C) {
    for (int y = 0; y < h; ++y) blend_row(frame.row(int(y1) + y) + x1 * C, a.row(y), m.row(y), box_row);
    return;
  }
  // One weight per pixel: widen each mask row to the frame's channel count.
  s.row.resize(box_row);
  for (int y = 0; y < h; ++y) {
    const uint8_t* mr = m.row(y);
    uint8_t* wide = s.row.data();
    if (C == 3) {
      for (int x = 0; x < w; ++x) wide[3 * x] = wide[3 * x + 1] = wide[3 * x + 2] = mr[x];
    } else {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < C; ++c) wide[x * C + c] = mr[x];
    }
    blend_row(frame.row(int(y1) + y) + x1 * C, a.row(y), wide, box_row);
  }
}

}  // namespace qv::imaging
