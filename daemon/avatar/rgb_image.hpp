// RGBImage: an immutable packed RGB image shared by reference. Width × height
// pixels, 3 bytes per pixel (red, green, blue), rows from top to bottom with
// no padding (3 × width bytes per row). Copies share one pixel buffer, which
// never changes after construction, so images can be handed between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv::avatar {

class RGBImage {
 public:
  RGBImage() = default;  // the empty 0 × 0 image
  // Takes the pixels (exactly 3 × width × height bytes, else PreconditionError).
  RGBImage(int width, int height, std::vector<uint8_t> pixels);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  size_t bytesPerRow() const noexcept { return static_cast<size_t>(width_) * 3; }
  bool empty() const noexcept { return size() == 0; }

  const uint8_t* data() const noexcept { return pixels_ ? pixels_->data() : nullptr; }
  size_t size() const noexcept { return pixels_ ? pixels_->size() : 0; }
  std::span<const uint8_t> bytes() const noexcept { return {data(), size()}; }
  // Pixel (x, y): its three bytes.
  const uint8_t* pixel(int x, int y) const noexcept {
    return data() + static_cast<size_t>(y) * bytesPerRow() + static_cast<size_t>(x) * 3;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> pixels_;
};

}  // namespace qv::avatar
