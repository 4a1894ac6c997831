/*
 * Converts a decoded video tensor into packed RGB images. It checks the shape, materialises the
 * video once as contiguous float32, then reads that planar buffer frame by frame, scaling and
 * interleaving the pixels. The optional timings separate the MLX evaluation, the pointer access
 * and the pixel loop.
 */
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
  // For example, T = 5 and startFrame = 7 give n = −2 and an empty result.
  if (n < 1) return {};
  const bool profile = std::getenv("TW_PROFILE_RENDER") != nullptr;

  // The video as dense float32 (a no-op for the decoder's output).
  const double t0 = wallSeconds();
  // contiguous guarantees the planar layout that the pointer arithmetic below assumes, and eval
  // must run before data() reads the buffer.
  mx::array dense = mx::contiguous(mx::astype(video, mx::float32));
  mx::eval(dense);
  const double t1 = wallSeconds();
  const float* values = dense.data<float>();
  const double t2 = wallSeconds();

  // One pass per frame: scale, clip, narrow and interleave the red, green and
  // blue planes. Comparisons written so that NaN fails them: it becomes 0
  // instead of reaching the narrowing conversion.
  std::vector<RGBImage> images;
  images.reserve(static_cast<size_t>(n));
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  const size_t stride = static_cast<size_t>(T) * plane;
  for (int64_t i = 0; i < n; ++i) {
    const size_t f = static_cast<size_t>(startFrame + i);
    std::vector<uint8_t> rgb(3 * plane);
    uint8_t* d = rgb.data();
    for (size_t c = 0; c < 3; ++c) {
      // With a batch of 1, channel c of frame f starts at c × T × H × W + f × H × W; for example,
      // T = 4 and H = W = 2 put channel 1 of frame 2 at 16 + 8 = 24.
      const float* src = values + c * stride + f * plane;
      for (size_t p = 0; p < plane; ++p) {
        // −1 maps to 0, 0 maps to 127.5 and is stored as 127, and 1 maps to 255.
        float x = (src[p] + 1.0f) * 127.5f;
        x = x > 0.0f ? x : 0.0f;
        x = x < 255.0f ? x : 255.0f;
        d[3 * p + c] = static_cast<uint8_t>(x);
      }
    }
    images.emplace_back(W, H, std::move(rgb));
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
