/*
 * Validates a packed RGB buffer's size and moves it into the shared read-only storage that every
 * copy of the image points to.
 */
#include "avatar/rgb_image.hpp"

#include <string>

#include "avatar/errors.hpp"

namespace qv::avatar {

RGBImage::RGBImage(int width, int height, std::vector<uint8_t> pixels) : width_(width), height_(height) {
  require(width >= 0 && height >= 0, "RGBImage: negative size");
  // Multiplied in size_t so large sizes cannot overflow int; 2 × 1 needs 6 bytes.
  require(pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 3,
          "RGBImage: " + std::to_string(pixels.size()) + " bytes do not make a " + std::to_string(width) + " x " +
              std::to_string(height) + " RGB image");
  pixels_ = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
}

}  // namespace qv::avatar
