#include "avatar/frame_converter.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avatar/errors.hpp"
#include "avatar/loaders.hpp"

namespace qv::avatar {

namespace {

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<RGBImage> FrameConverter::videoToImages(const mx::array& video, int64_t startFrame) {
  require(video.ndim() == 5 && video.shape(0) == 1 && video.shape(1) == 3,
          "FrameConverter: the video must be [1, 3, T, H, W], got " + formatShape(video.shape()));
  require(startFrame >= 0, "FrameConverter: startFrame must not be negative");
  const int T = video.shape(2), H = video.shape(3), W = video.shape(4);
  const int64_t n = T - startFrame;
  if (n < 1) return {};
  const bool profile = std::getenv("TW_PROFILE_RENDER") != nullptr;

  const double t0 = wallSeconds();
  mx::array scaled = mx::clip(mx::multiply(mx::add(mx::astype(video, mx::float32), mx::array(1.0f)),
                                           mx::array(127.5f)),
                              mx::array(0.0f), mx::array(255.0f));
  // NaN survives clipping, and narrowing it to a byte is undefined: it becomes 0.
  scaled = mx::where(mx::isnan(scaled), mx::array(0.0f), scaled);
  mx::array pixels = mx::contiguous(mx::reshape(mx::astype(scaled, mx::uint8), {3, T, H, W}));
  mx::eval(pixels);
  const double t1 = wallSeconds();
  const uint8_t* bytes = pixels.data<uint8_t>();
  const double t2 = wallSeconds();

  std::vector<RGBImage> images;
  images.reserve(static_cast<size_t>(n));
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  const size_t stride = static_cast<size_t>(T) * plane;
  for (int64_t i = 0; i < n; ++i) {
    const size_t f = static_cast<size_t>(startFrame + i);
    const uint8_t* r = bytes + f * plane;
    const uint8_t* g = r + stride;
    const uint8_t* b = g + stride;
    std::vector<uint8_t> rgb(3 * plane);
    uint8_t* d = rgb.data();
    for (size_t p = 0; p < plane; ++p) {
      d[3 * p] = r[p];
      d[3 * p + 1] = g[p];
      d[3 * p + 2] = b[p];
    }
    images.emplace_back(static_cast<int>(W), static_cast<int>(H), std::move(rgb));
  }
  const double t3 = wallSeconds();
  if (profile) {
    std::printf("  [FrameConverter] mlx=%.1fms toData=%.1fms cg=%.1fms total=%.1fms (%d frames)\n",
                (t1 - t0) * 1000, (t2 - t1) * 1000, (t3 - t2) * 1000, (t3 - t0) * 1000, static_cast<int>(n));
    std::fflush(stdout);
  }
  return images;
}

}  // namespace qv::avatar
